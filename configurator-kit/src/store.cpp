// The Node store: the connection loop, the latest state the service pushed, change notification.

#include "quillmere/configurator_kit/store.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "store_shared.hpp"

// The store's state, its connection loop and the join-request links; the unlock steps are in
// store_unlock.cpp, the requests in store_requests.cpp.

namespace quillmere::configurator_kit {

using namespace store_detail;

namespace {

namespace json = base::json;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

NodeLink link_of(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connecting:
      return NodeLink::Connecting;
    case ConnectionState::Connected:
      return NodeLink::Connected;
    default:
      return NodeLink::Unreachable;
  }
}

NodeStore::NodeStore(asio::any_io_executor executor, std::string pipe_name,
                     base::clock::Duration retry_delay, std::optional<TimeSource> time)
    : NodeStore(
          std::move(executor),
          [pipe_name = std::move(pipe_name)](NodeConnection::EventHandler handler) {
            return NodeConnection::connect_async(pipe_name, std::move(handler));
          },
          retry_delay, std::move(time)) {}

NodeStore::NodeStore(asio::any_io_executor executor, NodeConnector connector,
                     base::clock::Duration retry_delay, std::optional<TimeSource> time)
    : executor_(std::move(executor)),
      connector_(std::move(connector)),
      retry_delay_(retry_delay),
      deadlines_(time ? std::move(*time) : TimeSource::system()) {}

// ---- state

std::optional<ConfiguratorTopology> NodeStore::topology() const {
  std::lock_guard lock(lock_);
  return topology_;
}
NodeSlices NodeStore::slices() const {
  std::lock_guard lock(lock_);
  return slices_;
}
NodeLink NodeStore::link() const {
  std::lock_guard lock(lock_);
  return link_of(state_);
}
StatusOverview NodeStore::overview() const {
  std::lock_guard lock(lock_);
  return StatusOverview::from(link_of(state_), slices_);
}
ConnectionState NodeStore::state() const {
  std::lock_guard lock(lock_);
  return state_;
}
ConnectionFailure NodeStore::failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}
bool NodeStore::has_been_connected() const {
  std::lock_guard lock(lock_);
  return has_been_connected_;
}
bool NodeStore::elevated_locked() const {
  return connection_ && slices_.elevation && slices_.elevation->elevated;
}
bool NodeStore::is_elevated() const {
  std::lock_guard lock(lock_);
  return elevated_locked();
}
bool NodeStore::can_toggle_elevation() const {
  std::lock_guard lock(lock_);
  return connection_ != nullptr && change_ == nullptr;
}
std::optional<OpenedJoinRequest> NodeStore::opened() const {
  std::lock_guard lock(lock_);
  return opened_;
}
bool NodeStore::requires_unlock(std::string_view type) const {
  return ProtectedActions::contains(type) && !is_elevated();
}
IpcFailure NodeStore::elevation_node_unavailable() { return failure_of("not_connected", ""); }
IpcFailure NodeStore::unexpected_elevation_reply() { return failure_of("unexpected_response", ""); }

std::int64_t NodeStore::seconds_left(std::uint64_t join_request) const {
  std::lock_guard lock(lock_);
  return deadlines_.seconds_left(join_request);
}
std::int64_t NodeStore::outgoing_seconds_left() const {
  std::lock_guard lock(lock_);
  return deadlines_.outgoing_seconds_left();
}
std::shared_ptr<NodeConnection> NodeStore::connection() const {
  std::lock_guard lock(lock_);
  return connection_;
}

void NodeStore::add_changed(std::function<void()> handler) {
  std::lock_guard lock(handlers_lock_);
  changed_.push_back(std::move(handler));
}

void NodeStore::raise_changed() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(handlers_lock_);
    handlers = changed_;
  }
  for (auto& h : handlers) h();
}

template <class F>
void NodeStore::replace_slices(F change) {
  NodeSlices next = slices_;
  change(next);
  slices_ = std::move(next);
}

// ---- the loop

ConnectionFailure NodeStore::classify(const LinkError& error) const {
  using Kind = LinkError::Kind;
  switch (error.kind) {
    case Kind::Timeout:
    case Kind::NotFound:
      return ConnectionFailure::NodeUnavailable;
    case Kind::AccessDenied:
      return ConnectionFailure::AccessDenied;
    case Kind::Refused:
      return ConnectionFailure::Refused;
    case Kind::InvalidData:
      return ConnectionFailure::Protocol;
    default:
      return has_been_connected() ? ConnectionFailure::Lost : ConnectionFailure::NodeUnavailable;
  }
}

void NodeStore::set_connection(std::shared_ptr<NodeConnection> connection, ConnectionState state,
                               ConnectionFailure failure) {
  const bool given = connection != nullptr;
  {
    std::lock_guard lock(lock_);
    connection_ = std::move(connection);
    if (!given) {
      opened_.reset();
      replace_slices([](NodeSlices& s) {
        s.elevation.reset();
        s.available_update.reset();
      });
    }
    state_ = state;
    failure_ = failure;
    if (state == ConnectionState::Connected) has_been_connected_ = true;
  }
  raise_changed();
  if (given) start_link_opener();
}

void NodeStore::apply(const NodeEvent& event) {
  if (std::holds_alternative<node_event::Other>(event)) return;
  {
    std::lock_guard lock(lock_);
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, node_event::Topology>) {
            topology_ = e.value;
          } else if constexpr (std::is_same_v<E, node_event::Status>) {
            replace_slices([&](NodeSlices& s) { s.status = e.value; });
            deadlines_.apply_status(e.value);
          } else if constexpr (std::is_same_v<E, node_event::Members>) {
            replace_slices([&](NodeSlices& s) { s.members = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::DiscoveredNodes>) {
            replace_slices([&](NodeSlices& s) { s.discovered = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::JoinRequests>) {
            if (opened_) {
              const auto items = e.value.items();
              const bool listed = std::any_of(items.begin(), items.end(), [&](const auto& r) {
                return r.matches(opened_->request);
              });
              if (!listed) opened_.reset();
            }
            replace_slices([&](NodeSlices& s) { s.join_requests = e.value; });
            deadlines_.apply_requests(e.value);
          } else if constexpr (std::is_same_v<E, node_event::Settings>) {
            replace_slices([&](NodeSlices& s) { s.mesh_settings = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::Config>) {
            replace_slices([&](NodeSlices& s) { s.node_config = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::Elevation>) {
            replace_slices([&](NodeSlices& s) { s.elevation = e.value; });
            if (change_ && change_->connection == connection_ &&
                e.value.elevated != change_->was_elevated)
              change_->signal.complete(true);
          } else if constexpr (std::is_same_v<E, node_event::NetworkAccess>) {
            replace_slices([&](NodeSlices& s) { s.network_access = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::PortalCatalogue>) {
            replace_slices([&](NodeSlices& s) { s.portal_catalogue = e.value; });
          } else if constexpr (std::is_same_v<E, node_event::AvailableUpdate>) {
            replace_slices([&](NodeSlices& s) { s.available_update = e.value; });
          }
        },
        event);
  }
  raise_changed();
}

asio::awaitable<void> NodeStore::run_async() {
  auto executor = co_await asio::this_coro::executor;
  NodeConnection::EventHandler handler = [this](const NodeEvent& e) { apply(e); };
  for (;;) {
    // Checked in place: awaiting anything once cancelled would throw.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    ConnectionFailure report = ConnectionFailure::Lost;
    bool cancelled = false;
    std::optional<LinkError> failed;
    std::shared_ptr<NodeConnection> connection;
    try {
      auto connecting = connector_(handler);
      auto opened = co_await std::move(connecting);
      if (!opened) {
        failed = std::move(opened).error();
      } else {
        connection = std::move(*opened);
        auto subscribing = connection->subscribe_async();
        auto answer = co_await std::move(subscribing);
        if (!answer) {
          failed = std::move(answer).error();
        } else if (answer->type != "Ok") {
          failed = LinkError::refused(answer->failure);
        } else {
          set_connection(connection, ConnectionState::Connected, ConnectionFailure::None);
          auto joining = connection->reader().join();
          co_await std::move(joining);
        }
      }
    } catch (const std::system_error&) {
      cancelled = true;
    }
    if (failed && failed->kind == LinkError::Kind::Cancelled) cancelled = true;
    auto after = co_await asio::this_coro::cancellation_state;
    if (after.cancelled() != asio::cancellation_type::none) cancelled = true;
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    // The connection goes before anything else, so that no event of it is applied once the
    // store has dropped it.
    if (connection) {
      auto disposing = connection->dispose_async();
      co_await std::move(disposing);
    }
    if (cancelled) break;
    if (failed) report = classify(*failed);
    set_connection(nullptr, ConnectionState::Disconnected, report);
    base::clock::Timer timer(executor, retry_delay_);
    auto [waited] = co_await timer.async_wait(use_tuple);
    if (waited) break;
  }
  co_await asio::this_coro::reset_cancellation_state();
  set_connection(nullptr, ConnectionState::Disconnected, ConnectionFailure::None);
}

// ---- join-request links

void NodeStore::handle_join_link(JoinRequestLink link) {
  {
    std::lock_guard lock(lock_);
    link_queue_.push_back(std::move(link));
  }
  start_link_opener();
}

void NodeStore::start_link_opener() {
  {
    std::lock_guard lock(lock_);
    if (opening_links_ || !connection_ || link_queue_.empty()) return;
    opening_links_ = true;
  }
  base::async::spawn(executor_, std::string(target),
                     [this]() { return open_queued_links_async(); });
}

asio::awaitable<void> NodeStore::open_queued_links_async() {
  for (;;) {
    std::shared_ptr<NodeConnection> used;
    std::optional<JoinRequestLink> link;
    {
      std::lock_guard lock(lock_);
      if (!connection_ || link_queue_.empty()) {
        opening_links_ = false;
        co_return;
      }
      used = connection_;
      link = link_queue_.front();
    }
    PayloadWriter payload = [id = link->id(), token = link->token()](json::JsonWriter& w) {
      w.begin_object();
      w.key("id");
      w.u64(id);
      w.key("token");
      w.string(token);
      w.end_object();
    };
    auto sending = used->request_async(ipc::RequestKind::OpenJoinRequest, std::move(payload));
    auto answer = co_await std::move(sending);
    const bool lost =
        !answer && (answer.error().io() || answer.error().kind == LinkError::Kind::Disposed);
    bool opened_one = false;
    std::optional<std::string> malformed;
    {
      std::lock_guard lock(lock_);
      if (lost || connection_ != used) {
        // Kept for the next connection.
        opening_links_ = false;
        co_return;
      }
      if (auto at = std::find(link_queue_.begin(), link_queue_.end(), *link);
          at != link_queue_.end())
        link_queue_.erase(at);
      if (answer && answer->type == "OpenedJoinRequest" && answer->data &&
          answer->data->as_object()) {
        auto request = json_forms::read<JoinRequestStatus>(*answer->data);
        if (!request) {
          // A malformed answer ends the run (its link is gone); the rest of the queue waits for
          // the next link or connection.
          opening_links_ = false;
          malformed = request.error().message;
        }
        if (request && *request && (*request)->id == link->id()) {
          ++activation_counter_;
          opened_ = OpenedJoinRequest{std::move(**request), activation_counter_};
          opened_one = true;
        }
      }
    }
    if (malformed) {
      base::log::warn(target, "the answer to a join-request link did not read",
                      {base::log::field("error", *malformed)});
      co_return;
    }
    if (opened_one) raise_changed();
  }
}
}  // namespace quillmere::configurator_kit
