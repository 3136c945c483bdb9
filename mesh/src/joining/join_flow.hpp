#pragma once
// The join flow: how a Node that is alone asks a member of another Mesh to admit it, and how a
// member answers, waits for a user's decision and admits the asking Node.
//
// Both sides talk on one bidirectional stream that the asking Node opens: JoinRequest, then the
// member's JoinPending (its Node id and the request's lifetime), the member's JoinDecision and,
// after an approval, the asking Node's JoinConfirm as the first message of the new link.
//
// `JoinFlow` is the join state of the connection manager; it runs only on the manager task. The
// tasks it starts (one asking task, one serve task per pending request) report back through
// JoinEvents only.

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/handshake.hpp"
#include "connections/local_addresses.hpp"
#include "joining/join_events.hpp"
#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/mesh/joining_types.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::mesh {

namespace join_targets {
inline constexpr std::string_view notify = "quillmere_core::mesh::join";
}

namespace joining {

inline constexpr base::clock::Duration lookup_limit = 3s;
inline constexpr base::clock::Duration connect_limit = 10s;
inline constexpr base::clock::Duration answer_limit = 10s;
inline constexpr base::clock::Duration decision_grace = 5s;
inline constexpr base::clock::Duration confirm_limit = 10s;
inline constexpr base::clock::Duration refusal_write_limit = 1s;
inline constexpr base::clock::Duration refusal_flush_limit = 1s;

// How long the member says its decision may take, from its JoinPending, on the clock's own
// nanoseconds: at most a quarter of the clock's range (about 73 years), so that the answer's
// instant plus it and the grace never overflow whatever number the member sent.
constexpr base::clock::Duration join_lifetime(std::uint64_t expires_in_ms) {
  constexpr auto most = base::clock::Duration::max() / 4;
  constexpr auto most_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(most).count());
  return std::chrono::milliseconds(std::min(expires_in_ms, most_ms));
}

// ---- the member's side

struct ServeJoin {
  handshake::JoinRequestArrived arrival;
  std::string own_id;
  base::clock::Duration join_timeout = standard_join_timeout;
  JoinEvents events;
  std::uint64_t request = 0;
  base::async::Receiver<JoinVerdict> verdict;
};
// Answers the request, waits for the decision or the end of the asking Node's connection, and
// carries the decision out.
asio::awaitable<void> serve_join_request(ServeJoin serve);

// Writes the refusal (1 s), ends the stream and waits up to 1 s for the asking Node to take it,
// then closes the connection with code 0 and the refusal's text; failures on the way are ignored.
asio::awaitable<void> send_decision(protocol::messages::join_decision::Refused refusal,
                                    transport::SendStream& send, transport::Connection& connection);
asio::awaitable<void> refuse_request(protocol::messages::join_decision::Refused refusal,
                                     std::unique_ptr<transport::SendStream> send,
                                     std::shared_ptr<transport::Connection> connection);

// ---- the asking side

struct AskToJoin {
  std::shared_ptr<transport::Endpoint> endpoint;
  std::shared_ptr<Replica> replica;
  std::string own_id;
  transport::endpoint::Fingerprint own_fingerprint;
  JoinTarget target;
  // For a discovered Node: its addresses and the Node id that must answer.
  std::vector<base::SocketAddr> discovered;
  std::optional<std::string> expected_member;
  std::uint64_t attempt = 0;
  JoinEvents events;
  LocalAddresses local;
  Resolver resolver;
};
asio::awaitable<void> ask_to_join(AskToJoin ask);

}  // namespace joining

// ---- the manager's join state

// What the join flow needs of the connection manager that owns it.
class JoinHost {
 public:
  virtual ~JoinHost() = default;
  // The manager's add_link.
  virtual void add_link(AuthenticatedLink link, std::optional<PeerMessage> first) = 0;
  // This Node took over another Mesh: tells the Node.
  virtual void joined_mesh() = 0;
  // Refreshes LAN discovery and returns the addresses of that Node (empty: not visible).
  virtual std::vector<base::SocketAddr> discovered_addresses(std::string_view node) = 0;
};

struct JoinFlowSettings {
  asio::any_io_executor executor;
  std::string own_id;
  transport::endpoint::Fingerprint fingerprint;
  std::shared_ptr<Replica> replica;
  std::shared_ptr<transport::Endpoint> endpoint;
  JoinEvents events;
  LocalAddresses local;
  base::clock::Duration join_timeout = standard_join_timeout;
  Resolver resolver;  // empty: the system resolver
};

class JoinFlow {
 public:
  JoinFlow(JoinFlowSettings settings, JoinHost& host);
  ~JoinFlow();
  JoinFlow(const JoinFlow&) = delete;
  JoinFlow& operator=(const JoinFlow&) = delete;

  // The pending requests in id order, and this Node's own join status.
  base::async::WatchReceiver<std::vector<PendingJoin>> pending() const {
    return pending_list_.subscribe();
  }
  base::async::WatchReceiver<JoinStatus> status() const { return status_.subscribe(); }
  // Rises each time a join completed with the first full exchange with the sponsor.
  base::async::WatchReceiver<std::uint64_t> completed() const { return completed_.subscribe(); }

  void handle(JoinEvent event);

  // The member's side.
  void on_request(handshake::JoinRequestArrived arrival);
  void decide(command::DecideJoin decision);
  // Ends the requests whose deadline has come.
  void expire_join_requests();
  // The earliest deadline of the pending requests, none without any.
  std::optional<base::clock::TimePoint> next_expiry() const;
  // Leaving the Mesh: approvals not yet confirmed lapse.
  void drop_approving();

  // The asking side.
  void join(command::JoinMesh request);
  void cancel(command::CancelJoin request);
  // Aborts the running attempt; its caller is told "The join request was withdrawn".
  void withdraw_join();

  // The member that admitted this Node, until the first complete exchange with it.
  const std::optional<std::string>& sponsor() const { return sponsor_; }
  // The sponsor's final batch was merged: the join is complete.
  void caught_up_with_sponsor();

  // Manager shutdown: aborts the asking task and ends every pending request.
  void shutdown();

 private:
  struct Pending {
    PendingJoin record;
    base::async::BoundedSender<JoinVerdict> verdict;
  };

  void on(link_event::JoinEnded& e);
  void on(link_event::JoinProgress& e);
  void on(link_event::JoinWithdrawn& e);
  void on(link_event::JoinLinkReady& e);
  void publish();
  void fail_join(JoinFailure failure, base::SocketAddr address);
  void refuse(handshake::JoinRequestArrived& arrival, protocol::messages::JoinRefusal kind,
              std::string text);

  JoinFlowSettings settings_;
  JoinHost& host_;

  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, PendingJoin> approving_;
  std::uint64_t request_counter_ = 0;
  base::async::Watch<std::vector<PendingJoin>> pending_list_{std::vector<PendingJoin>{}};

  std::uint64_t attempt_ = 0;
  base::async::Task asking_;
  std::optional<base::async::BoundedSender<std::expected<JoinWaiting, JoinFailure>>> waiting_;
  std::optional<std::string> sponsor_;
  base::async::Watch<JoinStatus> status_{JoinStatus{}};
  base::async::Watch<std::uint64_t> completed_{0};
};

}  // namespace quillmere::mesh
