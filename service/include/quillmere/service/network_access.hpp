#pragma once
// Network access: the two inbound firewall rules that let other Nodes reach this PC (QUIC on the
// listen port and mDNS on 5353), kept in line with the network-access setting, and the state the
// status reports (the computer's networks, the firewall's state, the last apply failure).
//
// The platform stands behind NetworkAccessBackend (WindowsNetworkAccess in service mode,
// UnmanagedNetworkAccess in console mode) and its Firewall. The reconcile runs after every
// Configurator request, from the network task at start, every 15 s and after every interface
// change; reconciles never overlap.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/async/lock.hpp"
#include "quillmere/domain/node_config.hpp"

namespace quillmere::service {

namespace network {
class ChangeSubscription;
}

// One firewall rule as the service writes and reads it. `enabled` as read back: on, inbound and
// allowing.
struct FirewallRule {
  std::string name;
  std::string description;
  std::string grouping;
  std::string application_name;
  std::string local_ports;
  std::string remote_addresses;
  std::uint32_t protocol = 0;
  std::uint32_t profiles = 0;  // 1 domain, 2 private, 4 public
  bool enabled = false;
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;

  // Whether this rule, found in the firewall, still is the desired rule.
  bool matches(const FirewallRule& desired) const;
};

struct FirewallState {
  std::optional<std::string> product;  // another vendor's product owning the firewall category
  bool domain_enabled = true;
  bool private_enabled = true;
  bool public_enabled = true;
  friend bool operator==(const FirewallState&, const FirewallState&) = default;
};

// The Network List Manager's category of a network.
enum class NetworkCategory : std::uint8_t {
  public_network,
  private_network,
  domain_authenticated,
  unknown
};

struct AdapterNetwork {
  std::string adapter;                      // the network interface's name
  std::vector<base::SocketAddr> addresses;  // IPv4
  std::optional<std::string> name;          // the network's name
  NetworkCategory category = NetworkCategory::unknown;
  friend bool operator==(const AdapterNetwork&, const AdapterNetwork&) = default;
};

template <class T = void>
using AccessResult = std::expected<T, std::string>;

// The firewall: every operation is blocking and gives its failure as text.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual std::string program_path() const = 0;
  [[nodiscard]] virtual AccessResult<FirewallState> state() = 0;
  [[nodiscard]] virtual AccessResult<std::vector<FirewallRule>> rules() = 0;
  // The rules found under these names; a name without a rule is skipped.
  [[nodiscard]] virtual AccessResult<std::vector<FirewallRule>> rules_named(
      const std::vector<std::string>& names) = 0;
  [[nodiscard]] virtual AccessResult<> add_rule(const FirewallRule& rule) = 0;
  [[nodiscard]] virtual AccessResult<> remove_rule(const std::string& name) = 0;
};

class NetworkAccessBackend {
 public:
  virtual ~NetworkAccessBackend() = default;
  // The computer's physical DNS host name; empty when unreadable.
  virtual std::string computer_name() = 0;
  [[nodiscard]] virtual AccessResult<std::vector<AdapterNetwork>> networks() = 0;
  // None when this backend manages no firewall.
  virtual std::shared_ptr<Firewall> firewall() = 0;
  // None: the caller polls.
  virtual std::unique_ptr<network::ChangeSubscription> watch_network_changes() = 0;
};

// Keeps one kind of failure from being logged again and again.
struct FailureLog {
  std::optional<std::string> last;
  std::uint64_t repeats = 0;

  // Whether to log `text`: only when it differs from the last one; a repeat is counted.
  bool record(std::string_view text);
  // The repeats of the failure recorded, when one was.
  std::optional<std::uint64_t> clear();
};

namespace network_access {

inline constexpr std::string_view target = "quillmere_core::network_access";
inline constexpr std::string_view private_rule_name = "Quillmere (Private networks)";
inline constexpr std::string_view public_rule_name = "Quillmere (Public networks)";
inline constexpr std::string_view own_group = "Quillmere";
inline constexpr std::uint16_t mdns_port = 5353;

namespace texts {
inline constexpr std::string_view changed_outside =
    "the Windows Firewall rules changed outside Quillmere; restoring them";
inline constexpr std::string_view apply_again = "the Windows Firewall rules apply again";
inline constexpr std::string_view apply_failed = "could not apply the Windows Firewall rules";
inline constexpr std::string_view read_failed = "could not read the network access state";
}  // namespace texts

// The state under the network-access lock.
struct State {
  std::vector<AdapterNetwork> networks;
  std::optional<std::vector<FirewallRule>> applied_rules;
  std::optional<std::string> apply_error;
  FailureLog apply_failures;
  FirewallState firewall;
  FailureLog read_failures;
};

}  // namespace network_access

// One per service: the backend, the computer's name and the network-access state.
class NetworkAccess {
 public:
  // Reads the computer's name from the backend once.
  explicit NetworkAccess(std::shared_ptr<NetworkAccessBackend> backend);
  NetworkAccess(const NetworkAccess&) = delete;
  NetworkAccess& operator=(const NetworkAccess&) = delete;

  const std::string& computer_name() const { return computer_name_; }
  NetworkAccessBackend& backend() const { return *backend_; }
  // For blocking jobs, which may outlive this object.
  std::shared_ptr<NetworkAccessBackend> shared_backend() const { return backend_; }
  // Whether the backend manages a firewall (the status's "managed").
  bool managed() const;

  // A copy of the state, under the network-access lock.
  network_access::State state() const;
  // Runs fn on the state under the network-access lock (held only for that, never across a wait).
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(fn)(state_);
  }

  base::async::AsyncMutex& reconcile_lock() { return reconcile_lock_; }

 private:
  std::string computer_name_;
  std::shared_ptr<NetworkAccessBackend> backend_;
  mutable std::mutex state_mutex_;
  network_access::State state_;
  base::async::AsyncMutex reconcile_lock_;
};

// What the reconcile and the network task need of the service state. The service state provides
// it; the request handler calls network_access::reconcile after every request.
class NetworkAccessHost {
 public:
  virtual ~NetworkAccessHost() = default;
  virtual bool shutting_down() const = 0;
  // The Node configuration as it stands (its bind address and network-access setting).
  virtual domain::NodeConfig node_config() const = 0;
  // The port of the running Node's listen address, read under the Node slot lock; none when no
  // Node runs or it has no listen address.
  virtual asio::awaitable<std::optional<std::uint16_t>> running_node_port() = 0;
  virtual NetworkAccess& network_access() = 0;
  // The pool for blocking work.
  virtual asio::any_io_executor blocking_executor() = 0;
};

namespace network_access {

// The port list: each port once, ascending, joined with "," ("5353,9240").
std::string port_list(const std::set<std::uint16_t>& ports);

// The private rule when `private_on`, then the public rule when `public_on`.
std::vector<FirewallRule> desired_rules(bool private_on, bool public_on,
                                        std::string_view program_path,
                                        const std::set<std::uint16_t>& ports);

// Of the rules found, those of the own group are the desired ones, each matched.
bool rules_in_place(const std::vector<FirewallRule>& desired,
                    const std::vector<FirewallRule>& found);

// Brings the firewall rules in line with the setting. `force` skips the quick check by name.
asio::awaitable<void> reconcile(NetworkAccessHost& service, bool force);
// The same; true when it applied the rules, and so wrote the state the status reports.
asio::awaitable<bool> reconcile_applied(NetworkAccessHost& service, bool force);

// Re-reads the networks and the firewall's state.
asio::awaitable<void> refresh_state(NetworkAccess& access, asio::any_io_executor blocking);

}  // namespace network_access

namespace network {

inline constexpr std::chrono::seconds task_interval{15};
inline constexpr std::chrono::seconds change_settle{1};

// The network task: a forced pass at start, a pass every 15 s (the first at once), and a forced
// pass 1 s after an interface change. Ends at the first wake-up after the service began shutting
// down.
asio::awaitable<void> network_task(NetworkAccessHost& service);

}  // namespace network

}  // namespace quillmere::service
