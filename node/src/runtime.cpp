#include "quillmere/node/runtime.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <cmath>
#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/node/clipboard_relay.hpp"
#include "quillmere/node/displays.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/held_input.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/join.hpp"
#include "quillmere/node/log_targets.hpp"
#include "quillmere/node/routing.hpp"
#include "quillmere/platform/network_interfaces.hpp"

namespace quillmere::node {

namespace {
constexpr std::string_view node_target = "quillmere_core::mesh::node";
constexpr std::string_view side_target = "quillmere_core::mesh::input_source::side";
constexpr std::size_t local_input_capacity = 128;
}  // namespace

// ---- errors

std::string_view HopError::debug_name() const {
  static constexpr std::string_view names[] = {"Transport", "Protocol",    "Hop",
                                               "Timeout",   "NodeStopped", "Other"};
  return names[error.index()];
}

std::string HopError::text() const {
  switch (error.index()) {
    case 0:
      return "transport: " + std::get<0>(error).text();
    case 1:
      return "protocol: " + std::get<1>(error).text();
    case 2:
      return "hop: " + std::string(domain::text(std::get<2>(error)));
    case 3:
      return "timed out waiting for mesh";
    case 4:
      return "node stopped";
    default:
      return std::get<5>(error);
  }
}

std::string StepError::text() const { return fmt::format("{}: {}", step, source); }
std::string StepError::debug() const {
  return fmt::format("StepError {{ step: {:?}, source: {:?} }}", step, source);
}

std::string texts::foreign_replica(std::string_view replica_node, std::string_view own_node) {
  return fmt::format("The Mesh settings belong to {}, not {}", replica_node, own_node);
}
std::string texts::held_input_unrestored(std::string_view failure) {
  return fmt::format("Could not restore held input: {}", failure);
}

std::expected<bool, std::string> Node::store_own_screens(mesh::Replica& replica,
                                                         std::vector<domain::Screen> screens) {
  const std::string own = replica.node_id();
  auto recorded = replica.record_system_arrangement(std::move(screens), own, std::nullopt);
  if (!recorded) return std::unexpected(recorded.error().text());
  return *recorded;
}

// ---- status

CaptureStatus CaptureStatus::not_started() {
  return CaptureStatus{platform::Accessibility::Unknown, "Capture has not started."};
}

CaptureStatus CaptureStatus::of(const platform::CaptureState& state) {
  return CaptureStatus{state.accessibility, state.unavailable};
}

bool input_source::set_capture_status(base::async::Watch<InputSourceStatus>& status,
                                      CaptureStatus capture) {
  return status.modify_if([&](InputSourceStatus& stored) {
    if (stored.capture == capture) return false;
    stored.capture = std::move(capture);
    return true;
  });
}

bool input_source::publish_state(base::async::Watch<InputSourceStatus>& status,
                                 const InputSourceStatus& next) {
  return status.modify_if([&](InputSourceStatus& stored) {
    InputSourceStatus candidate = next;
    candidate.capture = stored.capture;
    if (candidate == stored) return false;
    stored = std::move(candidate);
    return true;
  });
}

// ---- start

namespace {

using Failed = std::unexpected<HopError>;

// What this Node records about itself before it starts: its Member entry, its model and the
// displays the caller read. The Node runs without them, so a failure is only logged.
void record_own_member(mesh::Replica& replica, const NodeStart& start,
                       const transport::endpoint::Fingerprint& fingerprint) {
  if (auto own = replica.ensure_own_member(fingerprint.bytes); !own)
    base::log::warn(node_target, "could not record this Node's Member entry",
                    {base::log::field("error", own.error().text())});
  if (auto updated = replica.update_own_member(start.model, start.os); !updated)
    base::log::warn(node_target, "could not record this Node's model",
                    {base::log::field("error", updated.error().text())});
  if (!start.displays_to_record.empty()) {
    if (auto recorded = replica.record_own_displays(start.displays_to_record, {}, std::nullopt);
        !recorded)
      base::log::warn(node_target, "could not record this Node's displays",
                      {base::log::field("error", recorded.error().text())});
  }
}

// The displays the display watcher starts from: read now when there is a reader, else the ones
// the caller gave.
std::vector<domain::Screen> start_displays(const NodeStart& start,
                                           const std::shared_ptr<platform::Displays>& reader) {
  std::vector<domain::Screen> displays = start.fallback_displays;
  if (reader) {
    auto read = reader->read(start.node_id);
    if (read)
      displays = std::move(*read);
    else
      base::log::info(node_target, texts::displays_unread,
                      {base::log::field("error", read.error())});
  }
  return displays;
}

// Binds the Mesh endpoint and records the address it listens on in this Node's Member entry.
std::expected<transport::endpoint::BoundEndpoint, HopError> bind_endpoint(
    const asio::any_io_executor& executor, const NodeStart& start, mesh::Replica& replica) {
  auto bind = start.bind ? start.bind : BindEndpoint(transport::endpoint::bind);
  auto bound = bind(executor, start.identity, start.bind_address);
  if (!bound) return Failed(HopError{bound.error()});
  if (!bound->local.is_unspecified()) {
    if (auto set = replica.set_member_addresses(start.node_id, bound->local); !set)
      base::log::warn(node_target, "could not record this Node's address",
                      {base::log::field("error", set.error().text())});
  }
  base::log::info(node_target, texts::listening,
                  {base::log::field("node", start.node_id),
                   base::log::field("listen_addr", bound->local.to_string())});
  return std::move(*bound);
}

// The clipboard thread and the relay between it and the members; fails when the thread does
// not start.
std::expected<base::async::Task, HopError> start_clipboard(
    const asio::any_io_executor& executor, const NodeStart& start,
    const platform::DesktopParts& parts, mesh::Connections& connections,
    base::async::Watch<protocol::registers::ClipboardPolicy>& flags,
    base::async::Watch<InputSourceStatus>& status, ClipboardOutcomeWatch& clipboard_outcome) {
  auto policy_state = std::make_shared<clipboard::PolicyState>(flags.get());
  auto [reports_tx, reports_rx] = base::async::channel<clipboard::ClipboardStep>();
  auto commands = clipboard::spawn_thread(start.clipboard ? start.clipboard : parts.clipboard,
                                          policy_state, std::move(reports_tx));
  if (!commands)
    return Failed(HopError::other(
        StepError{"start the clipboard thread", std::move(commands.error())}.text()));
  auto relay = std::make_unique<ClipboardRelay>(start.node_id, std::move(*commands),
                                                flags.subscribe(), clipboard_outcome);
  return clipboard::start_relay(
      executor, std::move(relay), clipboard_outcome, member_links(connections.mesh_links()),
      clipboard::RelayInputs{std::move(reports_rx), std::move(connections.clipboard.copies),
                             std::move(connections.clipboard.events), status.subscribe(),
                             flags.subscribe(), std::move(policy_state)});
}

// The Topology input is routed on, and this Node's own Screen in it. An own Screen left out for
// its bounds gives way to this Node's default Screen, as in a changed Topology; a Node that has
// no Screen at all still fails here.
struct StartTopology {
  domain::Topology topology;
  domain::Screen own;
};
std::expected<StartTopology, std::string> start_topology(const domain::Topology& replicated,
                                                         const std::string& node_id) {
  domain::Topology topology = routing::routable_topology(replicated);
  if (routing::own_screen(replicated, node_id) && !routing::own_screen(topology, node_id))
    topology.ensure_node_screen(node_id);
  auto own = routing::own_screen(topology, node_id);
  if (!own) return std::unexpected(std::move(own.error()));
  return StartTopology{std::move(topology), std::move(*own)};
}

// The connection manager on the bound endpoint.
mesh::Connections start_connections(const asio::any_io_executor& executor, const NodeStart& start,
                                    const transport::endpoint::BoundEndpoint& bound,
                                    const transport::endpoint::Fingerprint& fingerprint) {
  return mesh::ConnectionManager::start(mesh::ManagerStart{
      executor, bound.endpoint, fingerprint, bound.local, start.replica,
      start.interface_addresses ? start.interface_addresses
                                : mesh::InterfaceAddresses(platform::network::interface_addresses),
      start.join_request_lifetime, start.discovery});
}

// A start that fails once the connection manager runs: the tasks started so far end and the
// manager shuts down before the failure is returned.
asio::awaitable<std::expected<RunningNode, HopError>> abandon_start(
    std::vector<base::async::Task>& tasks, mesh::Connections& connections, HopError error) {
  for (base::async::Task& t : tasks) t.abort();
  tasks.clear();
  auto shut = co_await connections.shutdown();
  (void)shut;
  co_return Failed(std::move(error));
}

// This Node's Focus Node part, with the input it held when it last stopped, kept beside the
// replica's file, released.
std::expected<FocusNode, HeldInputError> restore_focus_node(const NodeStart& start,
                                                            const mesh::Replica& replica,
                                                            const platform::DesktopParts& parts) {
  std::optional<std::filesystem::path> data_dir;
  if (replica.path()) data_dir = replica.path()->parent_path();
  return FocusNode::create(start.node_id, parts.input, held_input::path(data_dir));
}

// The watches the clipboard relay shares with the input-source task and the Node's owner.
struct SideWatches {
  base::async::Watch<protocol::registers::ClipboardPolicy>& flags;
  base::async::Watch<InputSourceStatus>& status;
  ClipboardOutcomeWatch& clipboard_outcome;
};

// The tasks beside the input-source task: the placement task, the display watcher, the
// clipboard thread with its relay, and the join notices. Fails when the clipboard thread does
// not start; what started before it is in `tasks` then.
std::expected<void, HopError> start_side_tasks(
    const asio::any_io_executor& executor, const NodeStart& start,
    const platform::DesktopParts& parts, const std::shared_ptr<platform::Displays>& display_reader,
    std::vector<domain::Screen> displays, mesh::Connections& connections, SideWatches watches,
    std::vector<base::async::Task>& tasks) {
  tasks.push_back(join::spawn_placement_task(executor, NodeContext{start.node_id, start.replica},
                                             display_reader, connections.caught_up));
  tasks.push_back(node::displays::start_watcher(
      executor, node::displays::WatcherStart{
                    display_reader, start.poll_displays, std::move(displays),
                    NodeContext{start.node_id, start.replica}, connections.caught_up}));
  auto relay = start_clipboard(executor, start, parts, connections, watches.flags, watches.status,
                               watches.clipboard_outcome);
  if (!relay) return std::unexpected(std::move(relay.error()));
  tasks.push_back(std::move(*relay));
  tasks.push_back(join::start_notices(executor, start.blocking ? start.blocking : executor,
                                      start.desktop, connections.join_requests));
  return {};
}

// What the input-source state starts with beside its Topology: the layout-toggle chords, the
// capture, the links, the displays, the previews' output and, when this Node draws Portals, the
// Portal state, with the task that draws it.
void attach_start_parts(InputSource& state, const asio::any_io_executor& executor,
                        const NodeStart& start, const platform::DesktopParts& parts,
                        const std::shared_ptr<platform::Displays>& display_reader,
                        mesh::Connections& connections,
                        std::shared_ptr<platform::CaptureSession> capture, bool capture_usable,
                        bool desktop_accepts, std::vector<base::async::Task>& tasks) {
  state.set_layout_toggle(start.layout_toggle);
  state.attach_capture(std::move(capture), start.desktop, capture_usable, desktop_accepts);
  state.attach_links(connections.mesh_links());
  state.attach_displays(display_reader);
  state.attach_previews(start.crossing_preview_lifetime, parts.portal_output);
  if (start.catalogue) {
    auto drawn =
        std::make_shared<portals::PortalState>(start.node_id, start.catalogue, parts.portal_output);
    state.attach_portals(drawn, start.catalogue);
    tasks.push_back(portals::spawn_drive_task(executor, std::move(drawn), parts.portal_output));
  }
}

// The input-source task; `result` receives how its loop ended.
base::async::Task spawn_input_task(
    const asio::any_io_executor& executor, std::shared_ptr<InputSource> state, LoopInputs inputs,
    std::shared_ptr<std::optional<std::expected<void, HopError>>> result) {
  return base::async::spawn(executor, std::string(targets::input_source),
                            [state = std::move(state), inputs = std::move(inputs),
                             result = std::move(result)]() mutable -> asio::awaitable<void> {
                              auto running = input_source::run(std::move(state), std::move(inputs));
                              auto ended = co_await std::move(running);
                              *result = std::move(ended);
                            });
}

}  // namespace

asio::awaitable<std::expected<RunningNode, HopError>> Node::run(NodeStart start) {
  auto executor = co_await asio::this_coro::executor;
  mesh::Replica& replica = *start.replica;

  if (replica.node_id() != start.node_id)
    co_return Failed(HopError::other(texts::foreign_replica(replica.node_id(), start.node_id)));

  const transport::endpoint::Fingerprint fingerprint =
      transport::endpoint::Fingerprint::of_certificate(start.identity.cert_der);
  record_own_member(replica, start, fingerprint);

  auto started = start.desktop->start();
  if (!started) co_return Failed(HopError::other(started.error()));
  platform::DesktopParts parts = std::move(*started);
  const std::shared_ptr<platform::Displays> display_reader =
      start.displays ? start.displays : parts.displays;
  std::vector<domain::Screen> displays = start_displays(start, display_reader);

  auto bound = bind_endpoint(executor, start, replica);
  if (!bound) co_return Failed(std::move(bound.error()));

  mesh::Connections connections = start_connections(executor, start, *bound, fingerprint);
  std::vector<base::async::Task> tasks;

  base::async::Watch<protocol::registers::ClipboardPolicy> flags(replica.view()->clipboard);
  base::async::Watch<InputSourceStatus> status(InputSourceStatus{});
  ClipboardOutcomeWatch clipboard_outcome(std::nullopt);
  auto side = start_side_tasks(executor, start, parts, display_reader, std::move(displays),
                               connections, SideWatches{flags, status, clipboard_outcome}, tasks);
  if (!side) {
    auto failing = abandon_start(tasks, connections, std::move(side.error()));
    co_return co_await std::move(failing);
  }

  auto capture_start = start.desktop->capture();
  auto [local_tx, local_rx] = base::async::bounded_channel<LocalInput>(local_input_capacity);
  auto [stop_tx, stop_rx] = base::async::bounded_channel<std::monostate>(1);

  auto views = replica.subscribe();
  const std::shared_ptr<const mesh::ReplicaView> view = replica.view();

  auto routed = start_topology(view->topology, start.node_id);
  if (!routed) {
    auto failing = abandon_start(tasks, connections, HopError::other(std::move(routed.error())));
    co_return co_await std::move(failing);
  }

  platform::StartedCapture capture = co_await std::move(capture_start);

  auto desktop_state = start.desktop->watch_state();
  const bool capture_usable =
      desktop_state.get() && capture.state.accessibility != platform::Accessibility::Missing;

  auto restored = restore_focus_node(start, replica, parts);
  if (!restored) {
    auto failing = abandon_start(
        tasks, connections, HopError::other(texts::held_input_unrestored(restored.error().text())));
    co_return co_await std::move(failing);
  }

  auto state = std::make_shared<InputSource>(
      start.node_id, std::move(routed->topology), routed->own, std::move(*restored),
      Sender{start.node_id, member_links(connections.mesh_links()), {}}, start.replica, flags,
      status);
  attach_start_parts(*state, executor, start, parts, display_reader, connections,
                     std::shared_ptr<platform::CaptureSession>(std::move(capture.session)),
                     capture_usable, desktop_state.get(), tasks);
  // The start steps of Focus coordination: the members learn whether this Node's capture runs,
  // and a Node that the lease rules elect takes the lease.
  auto syncing = state->sync_capture_state();
  co_await std::move(syncing);
  auto claiming = state->claim_free_lease();
  co_await std::move(claiming);
  state->publish_status();

  base::async::Watch<domain::LayoutToggleConfig> layout_toggle = state->layout_toggle();
  auto [previews_tx, previews_rx] = base::async::channel<PreviewItem>();
  auto result = std::make_shared<std::optional<std::expected<void, HopError>>>();
  LoopInputs inputs{std::move(stop_rx), std::move(previews_rx), std::move(connections.events),
                    std::move(views),   std::move(local_rx),    std::move(desktop_state)};
  base::async::Task input_task =
      spawn_input_task(executor, std::move(state), std::move(inputs), result);

  RunningNode node{std::move(connections),
                   std::move(tasks),
                   std::move(local_tx),
                   std::move(stop_tx),
                   std::move(previews_tx),
                   std::move(flags),
                   std::move(status),
                   std::move(input_task),
                   std::move(result),
                   bound->local,
                   std::move(clipboard_outcome),
                   std::move(layout_toggle)};
  co_return node;
}

// ---- stop

asio::awaitable<void> supervise_input_loop(RunningNode node) {
  for (base::async::Task& t : node.tasks) t.abort();
  node.tasks.clear();

  auto stopping = node.stop.send(std::monostate{});
  auto sent = co_await std::move(stopping);
  (void)sent;  // closed: the task has already ended

  auto joining = node.input_task.join();
  const base::async::TaskOutcome outcome = co_await std::move(joining);
  if (outcome == base::async::TaskOutcome::Completed) {
    if (*node.input_result && !**node.input_result)
      base::log::warn(side_target, texts::loop_error,
                      {base::log::field("error", (**node.input_result).error().text())});
  } else {
    base::log::warn(side_target, texts::loop_failed,
                    {base::log::field("error", std::string(base::async::text(outcome)))});
  }

  mesh::Connections connections = std::move(*node.connections);
  {
    RunningNode rest = std::move(node);  // the channel ends and watches go now
  }
  auto shutting = connections.shutdown();
  auto shut = co_await std::move(shutting);
  (void)shut;
}

asio::awaitable<std::expected<void, std::string>> LeaveRequest::request(
    const mesh::Connections& connections) {
  auto leaving = connections.leave_mesh();
  auto left = co_await std::move(leaving);
  if (!left) co_return std::unexpected(left.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace quillmere::node
