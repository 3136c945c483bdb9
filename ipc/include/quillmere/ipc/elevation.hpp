#pragma once
// Elevation sessions of the pipe: eleven kinds of request need a live grant on their connection.
// A connection asks for a one-time nonce (RequestElevation); another connection, whose client is
// an elevated administrator, hands the nonce back (GrantElevation) and the asking connection is
// granted. A grant ends 300 s after its last use or 1800 s after it was made, whichever comes
// first, on DropElevation, or when its connection ends. docs/pipe.md gives the exchange.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"

namespace quillmere::ipc::elevation {

inline constexpr std::chrono::seconds nonce_lifetime{60};
inline constexpr std::chrono::seconds idle_limit{300};
inline constexpr std::chrono::seconds absolute_limit{1800};

// A live grant.
struct ElevationGrant {
  base::clock::TimePoint granted_at;  // ends at granted_at + 1800 s at the latest
  base::clock::TimePoint last_used;   // ends at last_used + 300 s unless touched again
  base::clock::TimePoint due() const;
  bool operator==(const ElevationGrant&) const = default;
};

// The grant channel of one connection, shared by its attachment, its grant task, its
// subscription and every nonce issued to it.
struct GrantCell {
  explicit GrantCell(std::uint64_t id) : connection_id(id) {}
  base::async::Watch<std::optional<ElevationGrant>> grant{std::nullopt};
  const std::uint64_t connection_id;
};

// Checks the authorization of GrantAuthorizedElevation. No server installs one, so that request
// is always refused; the slot stays for a verifier that may come.
class AuthorizationVerifier {
 public:
  virtual ~AuthorizationVerifier() = default;
  // May block: it is run as blocking work.
  virtual bool verify(std::span<const std::uint8_t, 32> authorization) = 0;
};

struct NonceEntry {
  std::shared_ptr<GrantCell> connection;
  base::clock::TimePoint deadline;  // valid while now is strictly earlier
};

// The elevation state of one pipe server: the source of connection ids and the nonces issued and
// not yet used, behind "nonce lock".
class ElevationRegistry {
 public:
  ElevationRegistry() = default;
  // A verifier runs on `blocking`, a pool for blocking work.
  ElevationRegistry(std::shared_ptr<AuthorizationVerifier> verifier, asio::any_io_executor blocking)
      : verifier_(std::move(verifier)), blocking_(std::move(blocking)) {}

  std::uint64_t next_connection_id() { return next_id_.fetch_add(1); }
  const std::shared_ptr<AuthorizationVerifier>& verifier() const { return verifier_; }
  const asio::any_io_executor& blocking() const { return blocking_; }

  // A fresh nonce for the asking connection; its earlier nonces and every expired one go.
  std::string issue_nonce(const std::shared_ptr<GrantCell>& asking);
  // True when a grant was made to the nonce's connection. The nonce is used up whatever the
  // outcome; a connection cannot grant itself.
  bool redeem_nonce(const GrantCell& granting, std::string_view nonce);
  void forget_connection_nonces(std::uint64_t connection_id);

  std::size_t nonce_count();

 private:
  std::shared_ptr<AuthorizationVerifier> verifier_;
  asio::any_io_executor blocking_;
  std::atomic<std::uint64_t> next_id_{0};
  base::sync::NamedMutex<std::unordered_map<std::string, NonceEntry>> nonces_{"nonce lock"};
};

// Grant operations; each change raises the channel's version and wakes its receivers.
bool expire_if_due(GrantCell& cell, base::clock::TimePoint now);
bool touch_grant(GrantCell& cell, base::clock::TimePoint now);
bool drop_grant(GrantCell& cell);
bool is_elevated(GrantCell& cell);
inline base::async::WatchReceiver<std::optional<ElevationGrant>> watch_grant(
    const GrantCell& cell) {
  return cell.grant.subscribe();
}

// Ends the grant when it becomes due; runs until aborted.
asio::awaitable<void> run_grant_task(std::shared_ptr<GrantCell> cell);

// 32 lowercase hexadecimal digits of 128 fresh random bits (also the join-request tokens).
std::string random_token();

// 32 bytes from exactly 64 hexadecimal digits (either case), else none.
std::optional<std::array<std::uint8_t, 32>> decode_authorization(std::string_view text);

// The elevation state of one connection, from its first frame to its end. Detaching (the
// destructor) stops the grant task, forgets the connection's nonces and ends its grant.
class ElevationAttachment {
 public:
  ElevationAttachment(const ElevationAttachment&) = delete;
  ElevationAttachment& operator=(const ElevationAttachment&) = delete;
  ~ElevationAttachment();

  const std::shared_ptr<GrantCell>& cell() const { return cell_; }
  ElevationRegistry& registry() const { return *registry_; }

 private:
  friend std::unique_ptr<ElevationAttachment> attach_connection(
      const asio::any_io_executor& ex, std::shared_ptr<ElevationRegistry> registry);
  ElevationAttachment(std::shared_ptr<GrantCell> cell, std::shared_ptr<ElevationRegistry> registry,
                      base::async::Task grant_task)
      : cell_(std::move(cell)),
        registry_(std::move(registry)),
        grant_task_(std::move(grant_task)) {}
  std::shared_ptr<GrantCell> cell_;
  std::shared_ptr<ElevationRegistry> registry_;
  base::async::Task grant_task_;
};

std::unique_ptr<ElevationAttachment> attach_connection(const asio::any_io_executor& ex,
                                                       std::shared_ptr<ElevationRegistry> registry);

// The GrantAuthorizedElevation check: the verifier's answer on the decoded authorization, then
// the redemption of the nonce.
asio::awaitable<bool> check_authorized_elevation(const ElevationAttachment& attachment,
                                                 std::string nonce, std::string authorization);

}  // namespace quillmere::ipc::elevation

namespace quillmere::ipc::routing {

// The request goes on to the service's request handling unchanged.
struct Forward {};
// GrantAuthorizedElevation: the connection runs elevation::check_authorized_elevation.
struct AuthorizedCheck {
  std::string nonce;
  std::string authorization;
};
using GateOutcome = std::variant<Forward, NodeResponse, AuthorizedCheck>;

// True for the kinds the request table marks unlocked (eleven): they need a live grant.
bool is_gated(const IpcRequest& request);

// The gate every request but Subscribe and SetCrossingPreview passes: refuses a gated request
// without a live grant (and touches the grant of one that passes), and answers the four
// elevation requests.
GateOutcome check_elevation(const elevation::ElevationAttachment& attachment, bool client_is_admin,
                            const IpcRequest& request);

// Error permission_denied "The elevation was refused".
NodeResponse elevation_refused();

}  // namespace quillmere::ipc::routing
