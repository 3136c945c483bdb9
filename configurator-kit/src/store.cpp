#include "quillmere/configurator_kit/store.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "one_shot.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view target = "quillmere::configurator_kit::store";

IpcFailure failure_of(std::string code, std::string detail) {
  return IpcFailure{std::move(code), std::move(detail)};
}
IpcFailure not_connected() {
  return failure_of("not_connected", "The Configurator is not connected to the Node.");
}
IpcFailure connection_lost() {
  return failure_of("not_connected", "The Configurator lost its connection to the Node.");
}
IpcFailure settings_missing() {
  return failure_of("not_connected", "The settings have not arrived yet.");
}

// An object of "portal" and then the members `rest` writes.
PayloadWriter portal_object(std::string portal, std::function<void(json::JsonWriter&)> rest = {}) {
  return [portal = std::move(portal), rest = std::move(rest)](json::JsonWriter& w) {
    w.begin_object();
    w.key("portal");
    w.string(portal);
    if (rest) rest(w);
    w.end_object();
  };
}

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

// ---- session unlock

// One elevation change under way; it only counts for the connection it started on.
struct NodeStore::ElevationChange {
  struct Outcome {
    ElevationResult result;
    std::exception_ptr error;  // what ended the change unexpectedly
  };
  ElevationChange(std::shared_ptr<NodeConnection> c, bool was)
      : connection(std::move(c)), was_elevated(was) {}
  std::shared_ptr<NodeConnection> connection;
  bool was_elevated;
  OneShot<bool> signal;         // the Elevation event that flips the state
  OneShot<Outcome> completion;  // how the change ended
  bool joined = false;          // a protected call reports its failure; under the store lock
};

namespace {

asio::awaitable<bool> cancelled_now() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<std::optional<IpcFailure>> NodeStore::change_elevation_async(
    ElevationLauncher launcher, bool unlock_only) {
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  std::shared_ptr<ElevationChange> change;
  {
    std::lock_guard lock(lock_);
    if (change_ || !connection_ || cancelled) co_return std::nullopt;
    if (unlock_only && elevated_locked()) co_return std::nullopt;
    change = std::make_shared<ElevationChange>(connection_, elevated_locked());
    change_ = change;
  }
  auto completing = complete_elevation_change_async(change, std::move(launcher));
  co_await std::move(completing);
  auto waiting = change->completion.wait();
  ElevationChange::Outcome outcome = co_await std::move(waiting);
  if (outcome.error) std::rethrow_exception(outcome.error);
  std::lock_guard lock(lock_);
  if (change->joined) co_return std::nullopt;
  co_return outcome.result.failure;
}

asio::awaitable<void> NodeStore::complete_elevation_change_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  raise_changed();
  ElevationChange::Outcome outcome;
  try {
    auto requesting = request_elevation_change_async(change, std::move(launcher));
    auto got = co_await std::move(requesting);
    outcome.result = std::move(got);
  } catch (...) {
    outcome.error = std::current_exception();
  }
  {
    std::lock_guard lock(lock_);
    if (change_ == change) change_.reset();
    change->completion.complete(std::move(outcome));
  }
  raise_changed();
}

asio::awaitable<NodeStore::ElevationResult> NodeStore::request_elevation_change_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  std::optional<ElevationResult> result;
  bool aborted = false;
  try {
    auto stepping = elevation_steps_async(std::move(change), std::move(launcher));
    auto got = co_await std::move(stepping);
    result = std::move(got);
  } catch (const std::system_error&) {
    aborted = true;
  } catch (const asio::multiple_exceptions&) {
    aborted = true;
  }
  if (result) co_return std::move(*result);
  (void)aborted;
  // A wait that was cancelled: by the caller (no failure) or by a 5-second limit.
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  if (cancelled) co_return ElevationResult{false, std::nullopt};
  co_return ElevationResult{false, elevation_node_unavailable()};
}

asio::awaitable<NodeStore::ElevationResult> NodeStore::elevation_steps_async(
    std::shared_ptr<ElevationChange> change, ElevationLauncher launcher) {
  using namespace asio::experimental::awaitable_operators;
  // What a failed step of the connection gives.
  auto failed = [](const LinkError& e) -> std::optional<IpcFailure> {
    if (e.kind == LinkError::Kind::InvalidData) return unexpected_elevation_reply();
    if (e.kind == LinkError::Kind::Cancelled) return std::nullopt;
    return elevation_node_unavailable();
  };
  NodeConnection& connection = *change->connection;
  if (!change->was_elevated) {
    auto requesting = ElevationHelper::request_nonce_async(connection);
    auto limited = base::async::within(elevation_answer_limit, std::move(requesting));
    auto asked = co_await std::move(limited);
    if (!asked) co_return ElevationResult{false, elevation_node_unavailable()};
    if (!*asked) {
      const auto failure = failed(asked->error());
      if (!failure) throw std::system_error(asio::error::operation_aborted);
      co_return ElevationResult{false, failure};
    }
    if (!(*asked)->nonce) co_return ElevationResult{false, (*asked)->failure};
    {
      std::lock_guard lock(lock_);
      if (connection_ != change->connection || change->connection->closed())
        co_return ElevationResult{false, elevation_node_unavailable()};
    }
    auto launching = launcher(*(*asked)->nonce);
    const std::int32_t exit_code = co_await std::move(launching);
    switch (exit_code) {
      case 0:
        break;
      case 50:
        co_return ElevationResult{false, IpcFailure{"elevation_refused", ""}};
      case 51:
        co_return ElevationResult{false, elevation_node_unavailable()};
      case 53:
        co_return ElevationResult{false, std::nullopt};
      default:
        co_return ElevationResult{false, IpcFailure{"elevation_launch_failed", ""}};
    }
  } else {
    auto dropping = connection.request_async("DropElevation", std::nullopt);
    auto limited = base::async::within(elevation_answer_limit, std::move(dropping));
    auto answer = co_await std::move(limited);
    if (!answer) co_return ElevationResult{false, elevation_node_unavailable()};
    if (!*answer) {
      const auto failure = failed(answer->error());
      if (!failure) throw std::system_error(asio::error::operation_aborted);
      co_return ElevationResult{false, failure};
    }
    if (!(*answer)->is_ok())
      co_return ElevationResult{false, (*answer)->failure.value_or(unexpected_elevation_reply())};
  }
  // The confirmation: the Elevation event, or the end of the connection.
  auto signalled = change->signal.wait();
  auto ended = change->connection->reader().join();
  auto racing = std::move(signalled) || std::move(ended);
  auto limited = base::async::within(elevation_answer_limit, std::move(racing));
  auto which = co_await std::move(limited);
  if (!which) co_return ElevationResult{false, elevation_node_unavailable()};
  if (which->index() == 0) co_return ElevationResult{true, std::nullopt};
  co_return ElevationResult{false, elevation_node_unavailable()};
}

bool NodeStore::can_run(std::int64_t generation, const std::shared_ptr<NodeConnection>& connection,
                        const MayRun& may_run, bool cancelled) const {
  if (cancelled || !may_run()) return false;
  std::lock_guard lock(lock_);
  return protected_generation_ == generation && connection_ == connection &&
         !connection->closed() && elevated_locked() && !(change_ && change_->was_elevated);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::run_protected_async(
    ElevationLauncher launcher, MayRun may_run, ProtectedAction action,
    std::optional<Confirmation> confirmation) {
  auto asking = cancelled_now();
  const bool cancelled = co_await std::move(asking);
  if (cancelled || !may_run()) co_return std::nullopt;
  std::shared_ptr<NodeConnection> connection;
  std::shared_ptr<ElevationChange> change;
  bool started = false;
  std::int64_t generation = 0;
  {
    std::lock_guard lock(lock_);
    if (!connection_ || connection_->closed()) co_return std::nullopt;
    if (change_ && change_->was_elevated) co_return std::nullopt;
    connection = connection_;
    if (change_ && change_->connection != connection) co_return std::nullopt;
    generation = ++protected_generation_;
    if (!change_ && !elevated_locked()) {
      change_ = std::make_shared<ElevationChange>(connection, false);
      started = true;
    }
    change = change_;
    if (change) change->joined = true;
  }
  if (change) {
    base::async::Task completing;
    if (started) {
      completing = base::async::spawn(executor_, std::string(target),
                                      [this, change, launcher = std::move(launcher)]() {
                                        return complete_elevation_change_async(change, launcher);
                                      });
    }
    std::optional<ElevationChange::Outcome> outcome;
    try {
      auto waiting = change->completion.wait();
      auto got = co_await std::move(waiting);
      outcome = std::move(got);
    } catch (const std::system_error&) {
      // Cancelled: a change this call started goes with it.
      if (completing.valid()) completing.abort();
      co_return std::nullopt;
    }
    if (outcome->error) std::rethrow_exception(outcome->error);
    {
      std::lock_guard lock(lock_);
      if (protected_generation_ != generation) co_return std::nullopt;
    }
    if (!outcome->result.confirmed) co_return outcome->result.failure;
  }
  auto checking = cancelled_now();
  bool now_cancelled = co_await std::move(checking);
  if (!can_run(generation, connection, may_run, now_cancelled)) co_return std::nullopt;
  if (confirmation) {
    auto asking_user = (*confirmation)();
    const bool confirmed = co_await std::move(asking_user);
    if (!confirmed) co_return std::nullopt;
    auto again = cancelled_now();
    now_cancelled = co_await std::move(again);
    if (!can_run(generation, connection, may_run, now_cancelled)) co_return std::nullopt;
  }
  auto acting = action();
  co_await std::move(acting);
  co_return std::nullopt;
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
    auto sending = used->request_async("OpenJoinRequest", std::move(payload));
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

// ---- requests

asio::awaitable<std::optional<IpcFailure>> NodeStore::command(SendFunction send,
                                                              std::string expected) {
  auto connection = this->connection();
  if (!connection) co_return not_connected();
  auto sending = send(*connection);
  auto answer = co_await std::move(sending);
  if (!answer) {
    const LinkError& e = answer.error();
    if (e.io() || e.kind == LinkError::Kind::InvalidData) co_return connection_lost();
    // The caller was cancelled: it unwinds.
    throw std::system_error(asio::error::operation_aborted);
  }
  if (answer->type == expected) co_return std::nullopt;
  if (answer->failure) co_return answer->failure;
  co_return failure_of("unexpected_response", "Unexpected response: " + answer->type);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::simple(std::string type,
                                                             std::optional<PayloadWriter> payload,
                                                             std::string expected) {
  SendFunction send = [type = std::move(type), payload = std::move(payload)](NodeConnection& c) {
    return c.request_async(type, payload);
  };
  auto running = command(std::move(send), std::move(expected));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::arrange_screen_async(std::string screen,
                                                                           double x, double y) {
  SendFunction send = [screen = std::move(screen), x, y](NodeConnection& c) {
    return c.arrange_screen_async(screen, x, y);
  };
  auto running = command(std::move(send), "Ok");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::move_node_async(std::string node, double dx,
                                                                      double dy) {
  SendFunction send = [node = std::move(node), dx, dy](NodeConnection& c) {
    return c.move_node_async(node, dx, dy);
  };
  auto running = command(std::move(send), "Ok");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::resize_screen_async(std::string screen,
                                                                          double x, double y,
                                                                          double width,
                                                                          double height) {
  SendFunction send = [screen = std::move(screen), x, y, width, height](NodeConnection& c) {
    return c.resize_screen_async(screen, x, y, width, height);
  };
  auto running = command(std::move(send), "Ok");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::reset_screen_size_async(std::string screen) {
  SendFunction send = [screen = std::move(screen)](NodeConnection& c) {
    return c.reset_screen_size_async(screen);
  };
  auto running = command(std::move(send), "Ok");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_crossing_preview_async(
    std::optional<CrossingPreviewRequest> preview) {
  SendFunction send = [preview = std::move(preview)](NodeConnection& c) {
    return c.set_crossing_preview_async(preview);
  };
  auto running = command(std::move(send), "Ok");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::forget_screen_async(std::string screen) {
  return simple("ForgetScreen", Requests::text(std::move(screen)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::start_mesh_async() {
  return simple("StartMesh", std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::stop_mesh_async() {
  return simple("StopMesh", std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::approve_join_async(
    std::uint64_t join_request) {
  return simple("ApproveJoin", Requests::number(join_request));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::reject_join_async(
    std::uint64_t join_request) {
  return simple("RejectJoin", Requests::number(join_request));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::cancel_join_async() {
  return simple("CancelJoin", std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::join_discovered_node_async(std::string node) {
  return simple("JoinDiscoveredNode", Requests::text(std::move(node)), "Join");
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::join_mesh_async(Text address) {
  return simple("JoinMesh", Requests::text(std::move(address)), "Join");
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::remove_member_async(std::string node) {
  return simple("RemoveMember", Requests::text(std::move(node)));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::leave_mesh_async() {
  return simple("LeaveMesh", std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::remove_node_async() {
  return simple("RemoveNode", std::nullopt);
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::reload_portals_async() {
  return simple("ReloadPortals", std::nullopt);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_portal_choice_async(PortalChoiceMode mode,
                                                                              std::string portal) {
  PayloadWriter payload = [mode, portal = std::move(portal)](json::JsonWriter& w) {
    w.begin_object();
    w.key("mode");
    json_forms::write<PortalChoiceMode>(w, mode);
    w.key("portal");
    w.string(portal);
    w.end_object();
  };
  return simple("SetPortalChoice", std::move(payload));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_favourite_async(std::string portal,
                                                                          bool favourite) {
  return simple("SetFavourite", portal_object(std::move(portal), [favourite](json::JsonWriter& w) {
                  w.key("favourite");
                  w.boolean(favourite);
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::edit_palettes_async(std::string portal,
                                                                          PaletteEdit edit) {
  return edit_palettes_async(std::move(portal),
                             [edit = std::move(edit)](json::JsonWriter& w) { edit.write(w); });
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::edit_palettes_async(std::string portal,
                                                                          PayloadWriter edit) {
  return simple("EditPalettes",
                portal_object(std::move(portal), [edit = std::move(edit)](json::JsonWriter& w) {
                  w.key("edit");
                  edit(w);
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_portal_style_async(
    std::string portal, std::vector<std::pair<std::string, double>> values) {
  // Keys in ordinal (byte) order, whatever order the caller gave.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return simple("SetPortalStyle",
                portal_object(std::move(portal), [values = std::move(values)](json::JsonWriter& w) {
                  w.key("values");
                  w.begin_object();
                  for (const auto& [key, value] : values) {
                    w.key(key);
                    w.f64(value);
                  }
                  w.end_object();
                }));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::reset_portal_style_async(std::string portal) {
  return simple("ResetPortalStyle", portal_object(std::move(portal)));
}

asio::awaitable<PortalProgramAnswer> NodeStore::get_portal_program_async(std::string portal) {
  auto kept = std::make_shared<std::optional<PortalPreviewProgram>>();
  SendFunction send = [portal = std::move(portal),
                       kept](NodeConnection& c) -> asio::awaitable<LinkResult<NodeResponse>> {
    auto asking = c.get_portal_program_async(portal);
    auto answer = co_await std::move(asking);
    if (answer) *kept = answer->portal_program;
    co_return answer;
  };
  auto running = command(std::move(send), "PortalProgram");
  auto failure = co_await std::move(running);
  if (failure) co_return PortalProgramAnswer{std::nullopt, std::move(failure)};
  co_return PortalProgramAnswer{std::move(*kept), std::nullopt};
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_hop_settings_async(
    std::optional<double> hop_speed, std::optional<bool> system_transitions,
    std::optional<bool> corner_drift, std::optional<bool> corner_tilt,
    std::optional<bool> physical_portal_size) {
  const auto current = slices().mesh_settings;
  if (!current) co_return settings_missing();
  PayloadWriter payload = [hop = hop_speed.value_or(current->hop_speed),
                           transitions = system_transitions.value_or(current->system_transitions),
                           drift = corner_drift.value_or(current->corner_drift),
                           tilt = corner_tilt.value_or(current->corner_tilt),
                           physical = physical_portal_size.value_or(current->physical_portal_size)](
                              json::JsonWriter& w) {
    w.begin_object();
    w.key("hop_speed");
    w.f64(hop);
    w.key("system_transitions");
    w.boolean(transitions);
    w.key("corner_drift");
    w.boolean(drift);
    w.key("corner_tilt");
    w.boolean(tilt);
    w.key("physical_portal_size");
    w.boolean(physical);
    w.end_object();
  };
  auto running = simple("SetHopSettings", std::move(payload));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_clipboard_sharing_async(
    std::optional<bool> relay, std::optional<bool> relay_concealed) {
  const auto current = slices().mesh_settings;
  if (!current) co_return settings_missing();
  const ClipboardPolicy base = current->clipboard.value_or(ClipboardPolicy{});
  const ClipboardPolicy policy{relay.value_or(base.relay),
                               relay_concealed.value_or(base.relay_concealed)};
  PayloadWriter payload = [policy](json::JsonWriter& w) {
    json_forms::write<ClipboardPolicy>(w, policy);
  };
  auto running = simple("SetClipboardSharing", std::move(payload));
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_network_access_async(
    std::optional<bool> private_networks, std::optional<bool> public_networks) {
  const NodeSlices s = slices();
  std::optional<NetworkAccessSetting> base;
  if (s.network_access && s.network_access->setting) {
    base = s.network_access->setting;
  } else if (s.node_config && s.node_config->network_access) {
    base = s.node_config->network_access;
  }
  if (!base) co_return settings_missing();
  const NetworkAccessSetting setting{private_networks.value_or(base->private_networks),
                                     public_networks.value_or(base->public_networks)};
  PayloadWriter payload = [setting](json::JsonWriter& w) {
    json_forms::write<NetworkAccessSetting>(w, setting);
  };
  auto running = simple("SetNetworkAccess", std::move(payload), "NetworkAccess");
  co_return co_await std::move(running);
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_lan_discovery_async(bool on) {
  return simple("SetLanDiscovery", Requests::boolean(on));
}
asio::awaitable<std::optional<IpcFailure>> NodeStore::set_crash_reporting_async(bool on) {
  return simple("SetCrashReporting", Requests::boolean(on));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_layout_toggle_override_async(
    std::optional<Chord> chord) {
  PayloadWriter payload = [chord](json::JsonWriter& w) {
    w.begin_object();
    w.key("chord");
    json_forms::write<Chord>(w, chord);
    w.end_object();
  };
  return simple("SetLayoutToggleOverride", std::move(payload));
}

asio::awaitable<std::optional<IpcFailure>> NodeStore::set_listen_address_async(Text typed) {
  const auto address =
      ListenAddress::parse(typed ? std::optional<std::string_view>(*typed) : std::nullopt);
  if (!address) co_return failure_of("invalid_listen_address", "Not an IP address");
  const NodeSlices s = slices();
  if (!s.node_config) co_return settings_missing();
  if (s.node_config->bind && *s.node_config->bind == address->text()) co_return std::nullopt;
  const bool running = s.status && s.status->mesh_running;
  auto setting = simple("SetListenAddress", Requests::text(address->text()));
  auto set = co_await std::move(setting);
  if (set || !running) co_return set;
  auto stopping = stop_mesh_async();
  auto stopped = co_await std::move(stopping);
  if (stopped) co_return stopped;
  auto starting = start_mesh_async();
  co_return co_await std::move(starting);
}

// ---- the editor's view of the store

std::optional<ConfiguratorTopology> NodeArrangementStore::topology() const {
  return store_.topology();
}

std::optional<SharedList<MemberStatus>> NodeArrangementStore::members() const {
  return store_.slices().members;
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::arrange_screen_async(
    request::ArrangeScreen r) {
  return store_.arrange_screen_async(std::move(r.screen), r.origin.x, r.origin.y);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::move_node_async(
    request::MoveNode r) {
  return store_.move_node_async(std::move(r.node), r.delta.x, r.delta.y);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::resize_screen_async(
    request::ResizeScreen r) {
  return store_.resize_screen_async(std::move(r.screen), r.origin.x, r.origin.y, r.size.width,
                                    r.size.height);
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::forget_screen_async(
    std::string screen) {
  return store_.forget_screen_async(std::move(screen));
}

asio::awaitable<std::optional<IpcFailure>> NodeArrangementStore::reset_screen_size_async(
    std::string screen) {
  return store_.reset_screen_size_async(std::move(screen));
}

}  // namespace quillmere::configurator_kit
