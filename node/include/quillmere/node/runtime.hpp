#pragma once
// The running Node: `Node::run` brings a Node up on its desktop (replica checks, desktop,
// endpoint, connection manager, held input, the input-source task) and hands back a
// `RunningNode`; `supervise_input_loop` takes it apart again in a fixed order. The input-source
// task is the Node's main loop: it serves the stop signal, Mesh events, local input, replica
// changes and the desktop state, and publishes the status the Configurator shows.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/lock.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/nearest.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/bind_endpoint.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/protocol/frame.hpp"
#include "quillmere/protocol/registers.hpp"
#include "quillmere/transport/identity.hpp"
#include "quillmere/transport/quic_endpoint.hpp"
#include "quillmere/transport/transport.hpp"

namespace quillmere::node {

// ---- the error of Node operations

struct HopError {
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct NodeStopped {
    bool operator==(const NodeStopped&) const = default;
  };
  // transport, protocol, hop, timeout, node stopped, other (a bare message)
  std::variant<transport::TransportError, protocol::frame::FrameError, domain::NearestError,
               Timeout, NodeStopped, std::string>
      error;

  [[nodiscard]] static HopError other(std::string text) { return HopError{std::move(text)}; }

  // "Transport", "Protocol", "Hop", "Timeout", "NodeStopped", "Other"
  std::string_view debug_name() const;
  // "transport: {}", "protocol: {}", "hop: {}", "timed out waiting for mesh", "node stopped",
  // or the message itself.
  std::string text() const;
};
inline std::string text(const HopError& e) { return e.text(); }

// A failed Windows step of the service host: "{step}: {source}".
struct StepError {
  std::string_view step;
  std::string source;
  std::string text() const;
  std::string debug() const;
};
inline std::string text(const StepError& e) { return e.text(); }

// ---- the input-source state record (what status readers see)

struct CaptureStatus {
  platform::Accessibility accessibility = platform::Accessibility::Unknown;
  std::optional<std::string> message;
  bool operator==(const CaptureStatus&) const = default;

  // Accessibility "unknown", "Capture has not started.".
  static CaptureStatus not_started();
  static CaptureStatus of(const platform::CaptureState& state);
};

struct FocusSummary {
  std::string holder;  // the lease holder
  std::string focus_node;
  std::string screen;
  std::uint64_t epoch = 0;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const FocusSummary&) const = default;
};

struct InputSourceStatus {
  std::optional<FocusSummary> focus;
  CaptureStatus capture = CaptureStatus::not_started();
  std::vector<std::string> cannot_insert;
  bool input_source = false;
  bool accepts_insertion = false;
  bool operator==(const InputSourceStatus&) const = default;
};

namespace input_source {
// Stores the capture status; true (and readers woken) only when it differs from the stored one.
bool set_capture_status(base::async::Watch<InputSourceStatus>& status, CaptureStatus capture);
// Stores every member but the capture status; true (and readers woken) only on a change.
bool publish_state(base::async::Watch<InputSourceStatus>& status, const InputSourceStatus& next);
}  // namespace input_source

// ---- start and stop

namespace texts {
inline constexpr std::string_view listening = "Node listening for members";
inline constexpr std::string_view displays_unread =
    "could not read this Node\u2019s displays at startup";
inline constexpr std::string_view loop_error = "the input loop stopped with an error";
inline constexpr std::string_view loop_failed = "the input loop task failed";
inline constexpr std::string_view focus_screen_lost =
    "the focused Screen left the Topology; Focus returns to this Node's own Screen";
// "The Mesh settings belong to {}, not {}"
std::string foreign_replica(std::string_view replica_node, std::string_view own_node);
// "Could not restore held input: {}"
std::string held_input_unrestored(std::string_view failure);
}  // namespace texts

struct NodeStart {
  std::string node_id;
  transport::NodeIdentity identity;
  std::vector<domain::Screen> displays_to_record;
  std::vector<domain::Screen> fallback_displays;
  std::optional<std::string> model;
  std::optional<std::string> os;
  base::clock::Duration join_request_lifetime = std::chrono::seconds(120);
  base::SocketAddr bind_address;
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::Displays> displays;  // used instead of the desktop's when present
  std::shared_ptr<platform::ClipboardBackend> clipboard;  // likewise
  bool poll_displays = false;      // read the displays every 2 s instead of on change notices
  asio::any_io_executor blocking;  // for desktop calls that block; none: the Node's executor
  std::shared_ptr<mesh::MdnsBackendFactory> discovery;
  std::shared_ptr<mesh::Replica> replica;
  BindEndpoint bind;                             // empty: endpoint::bind
  mesh::InterfaceAddresses interface_addresses;  // empty: the system's
  base::clock::Duration crossing_preview_lifetime = std::chrono::seconds(3);
  // The Portal packages; none: this Node draws no Portals (attempts still reach the members).
  std::shared_ptr<portals::SharedCatalogue> catalogue;
  domain::LayoutToggleConfig layout_toggle;
};

// An absolute pointer position on the Layout canvas (millimetres).
struct PointerPosition {
  domain::Point at;
  bool operator==(const PointerPosition&) const = default;
};

// What the service feeds the input-source task as local input: a captured event (display
// pixels) or an absolute pointer position, and the instant it was taken.
struct LocalInput {
  std::variant<platform::CapturedEvent, PointerPosition> event;
  base::clock::TimePoint at;
};

// What a Configurator connection's crossing preview channel carries: the preview to show for
// that connection, or none when its preview ended.
struct PreviewItem {
  std::uint64_t connection = 0;
  std::optional<ipc::CrossingPreview> preview;
};

struct RunningNode {
  std::optional<mesh::Connections> connections;
  std::vector<base::async::Task> tasks;
  base::async::BoundedSender<LocalInput> local_input;
  base::async::BoundedSender<std::monostate> stop;
  base::async::Sender<PreviewItem> previews;
  base::async::Watch<protocol::registers::ClipboardPolicy> flags;
  base::async::Watch<InputSourceStatus> status;
  base::async::Task input_task;
  // What the input-source task returned, once it returned.
  std::shared_ptr<std::optional<std::expected<void, HopError>>> input_result;
  base::SocketAddr listen;
  // The last outcome of the Clipboard relay, for the status.
  base::async::Watch<std::optional<domain::ClipboardOutcome>> clipboard_outcome{std::nullopt};
  // The layout-toggle chords the input-source task checks keys against.
  base::async::Watch<domain::LayoutToggleConfig> layout_toggle{domain::LayoutToggleConfig{}};
};

struct Node {
  static asio::awaitable<std::expected<RunningNode, HopError>> run(NodeStart start);
  // Records the Screens this Node's desktop reports for its displays under the replica's own
  // Node id: whether a Screen register changed, or the record operation's failure text.
  [[nodiscard]] static std::expected<bool, std::string> store_own_screens(
      mesh::Replica& replica, std::vector<domain::Screen> screens);
};

// The stop sequence: ends the Node's tasks, stops the input-source task (which ends Focus on
// this Node and shows the cursor however it ended), then shuts the connection manager down.
asio::awaitable<void> supervise_input_loop(RunningNode node);

// Leaving the Mesh, as the service asks it of a running Node; "The Node stopped" once the
// manager has ended.
struct LeaveRequest {
  static asio::awaitable<std::expected<void, std::string>> request(
      const mesh::Connections& connections);
};

// The service's state lock: one permit, waiters served in order, never blocking a thread.
class InputSourceHandle {
 public:
  asio::awaitable<base::async::AsyncMutex::Guard> lock() { return mutex_.lock(); }

 private:
  base::async::AsyncMutex mutex_;
};

}  // namespace quillmere::node
