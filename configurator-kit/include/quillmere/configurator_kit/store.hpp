#pragma once
// The Configurator's live model of the Node on this PC: one connection to the service kept alive
// (connect, subscribe, wait for its end, classify why it ended, pause, again), the latest state
// the service pushed, one change notification per change, one operation per request the pages
// send, and the queue of join-request links opened once connected.
//
// The store lock guards every field and is held only for short reads and replacements: never
// while awaiting, sending, connecting or raising Changed. Changed is raised on the thread that
// caused the change (a connection's reader, the loop, the link opener), after the lock is
// released. The store must outlive the coroutines it runs (run_async and the link opener).

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/configurator_kit/elevation.hpp"
#include "quillmere/configurator_kit/join_links.hpp"
#include "quillmere/configurator_kit/protected_actions.hpp"
#include "quillmere/configurator_kit/settings_records.hpp"
#include "quillmere/configurator_kit/status_overview.hpp"

namespace quillmere::configurator_kit {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2 };

enum class ConnectionFailure : std::uint8_t {
  None = 0,
  NodeUnavailable = 1,  // the service's pipe was not reachable
  AccessDenied = 2,     // opening the pipe was refused
  Refused = 3,          // the service answered Subscribe with something other than Ok
  Protocol = 4,         // the answer to Subscribe did not decode
  Lost = 5,             // an established connection ended
};

NodeLink link_of(ConnectionState state);

// Opens one connection with the given event handler; cancelled with the awaiting coroutine.
using NodeConnector = std::function<asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>>(
    NodeConnection::EventHandler)>;

// A Portal preview program, or why there is none.
struct PortalProgramAnswer {
  std::optional<PortalPreviewProgram> program;
  std::optional<IpcFailure> failure;
};

class NodeStore {
 public:
  // Sends one request on the connection given.
  using SendFunction =
      std::function<asio::awaitable<LinkResult<NodeResponse>>(NodeConnection& connection)>;

  // Connects through the named pipe (NodeConnection::connect_async).
  NodeStore(asio::any_io_executor executor, std::string pipe_name,
            base::clock::Duration retry_delay, std::optional<TimeSource> time = std::nullopt);
  NodeStore(asio::any_io_executor executor, NodeConnector connector,
            base::clock::Duration retry_delay, std::optional<TimeSource> time = std::nullopt);
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // ---- state, each read under the lock
  std::optional<ConfiguratorTopology> topology() const;
  NodeSlices slices() const;
  NodeLink link() const;
  // The summary of this PC that the status card and the title bar show, made from the link and
  // the slices read together, so that it always matches the data it comes from.
  StatusOverview overview() const;
  ConnectionState state() const;
  ConnectionFailure failure() const;
  bool has_been_connected() const;
  bool is_elevated() const;
  bool can_toggle_elevation() const;
  std::optional<OpenedJoinRequest> opened() const;
  // Whether a request of this type needs the session unlocked first.
  bool requires_unlock(std::string_view type) const;
  std::int64_t seconds_left(std::uint64_t join_request) const;
  std::int64_t outgoing_seconds_left() const;
  // The connection in use, if any.
  std::shared_ptr<NodeConnection> connection() const;

  // Adds a callback of the change notification; there is no removal.
  void add_changed(std::function<void()> handler);

  // ---- the connection loop and its parts
  // Runs until the awaiting coroutine is cancelled; ends Disconnected with no failure.
  asio::awaitable<void> run_async();
  void set_connection(std::shared_ptr<NodeConnection> connection, ConnectionState state,
                      ConnectionFailure failure);
  ConnectionFailure classify(const LinkError& error) const;
  // The event handler of every connection.
  void apply(const NodeEvent& event);

  // ---- join-request links
  void handle_join_link(JoinRequestLink link);

  // The failures of an elevation change that finds no connection or an unexpected answer.
  static IpcFailure elevation_node_unavailable();
  static IpcFailure unexpected_elevation_reply();

  // ---- session unlock
  // How an elevation change ended: confirmed by the Elevation event, or not (a failure, or none
  // when the user declined or the caller cancelled).
  struct ElevationResult {
    bool confirmed = false;
    std::optional<IpcFailure> failure;
  };
  // The limit on the nonce request or DropElevation, and again on the Elevation event that
  // confirms the change.
  static constexpr base::clock::Duration elevation_answer_limit = std::chrono::seconds(5);

  // The lock toggle: flips the elevation of the current connection, one change at a time (none
  // at once while a change is under way, without a connection or when cancelled; with
  // `unlock_only`, also when already elevated). None when a protected action took the change
  // over. Cancelled with the awaiting coroutine.
  asio::awaitable<std::optional<IpcFailure>> change_elevation_async(ElevationLauncher launcher,
                                                                    bool unlock_only);

  using MayRun = std::function<bool()>;
  using ProtectedAction = std::function<asio::awaitable<void>()>;
  using Confirmation = std::function<asio::awaitable<bool>()>;
  // Runs an action that needs an unlocked session: unlocks first when needed (joining a change
  // that is unlocking already), and then only for the newest protected call, only while
  // `may_run` still holds, the session is elevated on the same connection and no lock is in
  // progress, after the confirmation when one is given. Errors of the action and the
  // confirmation propagate.
  asio::awaitable<std::optional<IpcFailure>> run_protected_async(
      ElevationLauncher launcher, MayRun may_run, ProtectedAction action,
      std::optional<Confirmation> confirmation);

  // ---- requests: none is success
  asio::awaitable<std::optional<IpcFailure>> command(SendFunction send, std::string expected);
  // The same, expecting the answer the pipe's request table gives a request of that kind.
  asio::awaitable<std::optional<IpcFailure>> command(SendFunction send, ipc::RequestKind kind) {
    return command(std::move(send), std::string(ipc::answer_type(kind)));
  }

  asio::awaitable<std::optional<IpcFailure>> arrange_screen_async(std::string screen, double x,
                                                                  double y);
  asio::awaitable<std::optional<IpcFailure>> move_node_async(std::string node, double dx,
                                                             double dy);
  asio::awaitable<std::optional<IpcFailure>> resize_screen_async(std::string screen, double x,
                                                                 double y, double width,
                                                                 double height);
  asio::awaitable<std::optional<IpcFailure>> reset_screen_size_async(std::string screen);
  asio::awaitable<std::optional<IpcFailure>> set_crossing_preview_async(
      std::optional<CrossingPreviewRequest> preview);
  asio::awaitable<std::optional<IpcFailure>> forget_screen_async(std::string screen);
  asio::awaitable<std::optional<IpcFailure>> start_mesh_async();
  asio::awaitable<std::optional<IpcFailure>> stop_mesh_async();
  asio::awaitable<std::optional<IpcFailure>> approve_join_async(std::uint64_t join_request);
  asio::awaitable<std::optional<IpcFailure>> reject_join_async(std::uint64_t join_request);
  asio::awaitable<std::optional<IpcFailure>> cancel_join_async();
  asio::awaitable<std::optional<IpcFailure>> join_discovered_node_async(std::string node);
  asio::awaitable<std::optional<IpcFailure>> join_mesh_async(Text address);
  asio::awaitable<std::optional<IpcFailure>> remove_member_async(std::string node);
  asio::awaitable<std::optional<IpcFailure>> leave_mesh_async();
  asio::awaitable<std::optional<IpcFailure>> remove_node_async();
  asio::awaitable<std::optional<IpcFailure>> set_portal_choice_async(PortalChoiceMode mode,
                                                                     std::string portal);
  asio::awaitable<std::optional<IpcFailure>> set_favourite_async(std::string portal,
                                                                 bool favourite);
  asio::awaitable<std::optional<IpcFailure>> edit_palettes_async(std::string portal,
                                                                 PaletteEdit edit);
  // The same with any writer of the edit.
  asio::awaitable<std::optional<IpcFailure>> edit_palettes_async(std::string portal,
                                                                 PayloadWriter edit);
  asio::awaitable<std::optional<IpcFailure>> set_portal_style_async(
      std::string portal, std::vector<std::pair<std::string, double>> values);
  asio::awaitable<std::optional<IpcFailure>> reset_portal_style_async(std::string portal);
  asio::awaitable<std::optional<IpcFailure>> reload_portals_async();
  asio::awaitable<PortalProgramAnswer> get_portal_program_async(std::string portal);
  // Absent arguments keep their current values.
  asio::awaitable<std::optional<IpcFailure>> set_hop_settings_async(
      std::optional<double> hop_speed, std::optional<bool> system_transitions,
      std::optional<bool> corner_drift, std::optional<bool> corner_tilt,
      std::optional<bool> physical_portal_size);
  asio::awaitable<std::optional<IpcFailure>> set_clipboard_sharing_async(
      std::optional<bool> relay, std::optional<bool> relay_concealed);
  asio::awaitable<std::optional<IpcFailure>> set_network_access_async(
      std::optional<bool> private_networks, std::optional<bool> public_networks);
  asio::awaitable<std::optional<IpcFailure>> set_lan_discovery_async(bool on);
  asio::awaitable<std::optional<IpcFailure>> set_crash_reporting_async(bool on);
  asio::awaitable<std::optional<IpcFailure>> set_layout_toggle_override_async(
      std::optional<Chord> chord);
  // Normalised first; nothing is sent when it is the current address; a running Mesh is
  // stopped and started again so that the new address takes effect.
  asio::awaitable<std::optional<IpcFailure>> set_listen_address_async(Text typed);

 private:
  // Sends a request and expects the answer the pipe's request table gives it.
  asio::awaitable<std::optional<IpcFailure>> simple(ipc::RequestKind kind,
                                                    std::optional<PayloadWriter> payload);
  struct ElevationChange;
  bool elevated_locked() const;
  asio::awaitable<void> complete_elevation_change_async(std::shared_ptr<ElevationChange> change,
                                                        ElevationLauncher launcher);
  asio::awaitable<ElevationResult> request_elevation_change_async(
      std::shared_ptr<ElevationChange> change, ElevationLauncher launcher);
  asio::awaitable<ElevationResult> elevation_steps_async(std::shared_ptr<ElevationChange> change,
                                                         ElevationLauncher launcher);
  bool can_run(std::int64_t generation, const std::shared_ptr<NodeConnection>& connection,
               const MayRun& may_run, bool cancelled) const;

  void raise_changed();
  void start_link_opener();
  asio::awaitable<void> open_queued_links_async();
  template <class F>
  void replace_slices(F change);

  asio::any_io_executor executor_;
  NodeConnector connector_;
  base::clock::Duration retry_delay_;

  mutable std::mutex lock_;
  std::optional<ConfiguratorTopology> topology_;
  std::shared_ptr<NodeConnection> connection_;
  NodeSlices slices_;
  JoinDeadlines deadlines_;
  std::vector<JoinRequestLink> link_queue_;
  std::optional<OpenedJoinRequest> opened_;
  std::uint64_t activation_counter_ = 0;
  ConnectionState state_ = ConnectionState::Connecting;
  ConnectionFailure failure_ = ConnectionFailure::None;
  bool opening_links_ = false;
  bool has_been_connected_ = false;
  std::shared_ptr<ElevationChange> change_;
  std::int64_t protected_generation_ = 0;

  std::mutex handlers_lock_;
  std::vector<std::function<void()>> changed_;
};

// The store as the Layout canvas editor sees it: the Topology and member list are the store's,
// each command is the store's matching request. The store must outlive it.
class NodeArrangementStore : public ArrangementStore {
 public:
  explicit NodeArrangementStore(NodeStore& store) : store_(store) {}

  std::optional<ConfiguratorTopology> topology() const override;
  std::optional<SharedList<MemberStatus>> members() const override;
  asio::awaitable<std::optional<IpcFailure>> arrange_screen_async(ipc::ScreenMove r) override;
  asio::awaitable<std::optional<IpcFailure>> move_node_async(ipc::request::MoveNode r) override;
  asio::awaitable<std::optional<IpcFailure>> resize_screen_async(ipc::ScreenResize r) override;
  asio::awaitable<std::optional<IpcFailure>> forget_screen_async(std::string screen) override;
  asio::awaitable<std::optional<IpcFailure>> reset_screen_size_async(std::string screen) override;

 private:
  NodeStore& store_;
};

}  // namespace quillmere::configurator_kit
