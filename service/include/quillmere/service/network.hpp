#pragma once
// This computer's interfaces for the network access: the operational IPv4 adapters the status
// shows, every interface address (what the Mesh connection manager announces), the change
// watcher (a thread "quillmere-network-changes" that raises a change subscription whenever
// interface addresses change) and the console backend, which manages no firewall.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/base/async/wakeup.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/platform/network_interfaces.hpp"
#include "quillmere/service/network_access.hpp"

namespace quillmere::service::network {

inline constexpr std::string_view watcher_target = "quillmere_core::network_access::unmanaged";
inline constexpr std::string_view watcher_thread_name = "quillmere-network-changes";
inline constexpr std::chrono::seconds watcher_wait_limit{60};

namespace texts {
inline constexpr std::string_view cannot_watch = "could not watch network changes; polling instead";
inline constexpr std::string_view stopped_watching =
    "stopped watching network changes; polling instead";
}  // namespace texts

struct InterfaceAdapter {
  std::string name;
  std::string adapter_name;
  std::vector<base::SocketAddr> addresses;  // IPv4, each once, in the order first seen
  friend bool operator==(const InterfaceAdapter&, const InterfaceAdapter&) = default;
};

// The entries kept for the status: IPv4, up, not 127/8, not 169.254/16, grouped by adapter.
std::vector<InterfaceAdapter> adapters_of(
    const std::vector<platform::network::InterfaceEntry>& entries);
// The same over the system's lister, or its failure text.
[[nodiscard]] std::expected<std::vector<InterfaceAdapter>, std::string> adapter_addresses();
// Every address of every interface; never fails.
std::vector<base::SocketAddr> interface_addresses();

namespace detail {
struct SubscriptionState {
  std::mutex mutex;
  std::uint64_t version = 0;
  bool stopped = false;
  base::async::Listeners listeners;
};
}  // namespace detail

class ChangeNotifier;

enum class ChangeNotice { changed, stopped };

// The holder's side: a version the watcher raises once per batch of changes, the version seen,
// and whether the watcher stopped. Dropping it tells the watcher that nobody holds it any more.
class ChangeSubscription {
 public:
  // A new subscription (version 0, not stopped) and the side its watcher raises.
  static std::pair<std::unique_ptr<ChangeSubscription>, ChangeNotifier> create();

  std::uint64_t version() const;
  std::uint64_t seen() const { return seen_; }
  bool stopped() const;
  // Marks every change notified so far as seen.
  void mark_seen();
  // Waits until the version passes the seen one (changed) or the watcher stopped.
  asio::awaitable<ChangeNotice> changed();

 private:
  explicit ChangeSubscription(std::shared_ptr<detail::SubscriptionState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::SubscriptionState> state_;
  std::uint64_t seen_ = 0;
};

// The watcher's side; safe from any thread.
class ChangeNotifier {
 public:
  // Raises the version by one and wakes the holder; false when no holder is left.
  bool raise();
  bool holder_left() const { return state_.expired(); }
  // Sets the stopped flag and wakes the holder.
  void stop();

 private:
  friend class ChangeSubscription;
  explicit ChangeNotifier(std::weak_ptr<detail::SubscriptionState> state)
      : state_(std::move(state)) {}
  std::weak_ptr<detail::SubscriptionState> state_;
};

// Starts the watcher thread and waits until it has created its notifier; none when it could not
// (polling then).
std::unique_ptr<ChangeSubscription> watch_network_changes();

// The console backend: no firewall; with `on` the networks and the watcher come from this
// computer's interfaces, without it (the service state's placeholder) there are none.
class UnmanagedNetworkAccess final : public NetworkAccessBackend {
 public:
  explicit UnmanagedNetworkAccess(bool on) : on_(on) {}
  std::string computer_name() override;
  [[nodiscard]] AccessResult<std::vector<AdapterNetwork>> networks() override;
  std::shared_ptr<Firewall> firewall() override { return nullptr; }
  std::unique_ptr<ChangeSubscription> watch_network_changes() override;

 private:
  bool on_;
};

}  // namespace quillmere::service::network
