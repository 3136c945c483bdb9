#pragma once
// The arrangement editor: the drag or resize in progress on the Layout canvas, the one request a
// finished drag needs, the released position kept on screen until the service's Topology catches
// up, and the failure of the last request. The pointer interaction turns canvas pointer events
// into selection, stacking, panning, zooming and the editor's drags.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/arrangement.hpp"
#include "quillmere/ipc/requests.hpp"

namespace quillmere::configurator_kit {

// The canvas commands, in the pipe's own records: a Screen placed at an absolute origin, every
// Screen of a Node moved by a delta, a Screen given an origin and a manual size (mm).
using ArrangementRequest = std::variant<ipc::ScreenResize, ipc::request::MoveNode, ipc::ScreenMove>;

// What the editor needs of the Node model. Every request completes with a failure or none, and
// never throws for a lost connection.
class ArrangementStore {
 public:
  virtual ~ArrangementStore() = default;
  virtual std::optional<ConfiguratorTopology> topology() const = 0;
  virtual std::optional<SharedList<MemberStatus>> members() const = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> arrange_screen_async(ipc::ScreenMove r) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> move_node_async(ipc::request::MoveNode r) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> resize_screen_async(ipc::ScreenResize r) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> forget_screen_async(std::string screen) = 0;
  virtual asio::awaitable<std::optional<IpcFailure>> reset_screen_size_async(
      std::string screen) = 0;
};

struct ArrangementCommands {
  // The one request a finished drag needs, or none when it changes nothing or its subject has
  // left the Topology.
  static std::optional<ArrangementRequest> request_for(const ConfiguratorTopology& topology,
                                                       const ArrangementDrag& drag);
  static bool saves(const ConfiguratorTopology& topology, const ArrangementDrag& drag) {
    return request_for(topology, drag).has_value();
  }
  static asio::awaitable<std::optional<IpcFailure>> send_async(ArrangementStore& store,
                                                               ConfiguratorTopology topology,
                                                               ArrangementDrag drag);
};

enum class FailedAction : std::uint8_t { Arrange = 0, Forget = 1, ResetSize = 2 };

class ArrangementEditor {
 public:
  static constexpr double snap_dips = 5;
  static constexpr double clamp_dips = 24;

  // A finished drag whose request is in flight or whose result has not come back in a Topology.
  struct Released {
    ArrangementDrag drag;
    std::uint64_t revision = 0;
    std::int64_t token = 0;
  };

  // The settle delay runs on the injectable clock (base::clock) on `executor`.
  ArrangementEditor(ArrangementStore& store, asio::any_io_executor executor,
                    std::chrono::nanoseconds settle_delay = std::chrono::seconds(1));
  ~ArrangementEditor();
  ArrangementEditor(const ArrangementEditor&) = delete;
  ArrangementEditor& operator=(const ArrangementEditor&) = delete;

  // Raised synchronously after every visible change; handlers may read the editor.
  void on_changed(std::function<void()> handler);

  std::optional<IpcFailure> failure() const;
  FailedAction failed_action() const;
  // Changes whenever the failure is replaced or cleared, so that a new failure equal to the
  // previous one still counts as new.
  std::uint64_t failure_serial() const;
  std::optional<DragSubject> subject() const;
  std::optional<std::string> resizing_screen() const;
  std::optional<Released> released() const;
  // A fresh snapshot on every read; none before the first Topology.
  std::optional<ArrangementLayout> layout() const;

  void begin(const DragSubject& subject);
  bool begin_resize(const std::string& screen_id, ResizeCorner corner);
  // dx, dy: the pointer's total displacement since the press, mm.
  void move(double dx, double dy, double scale, const std::optional<Bounds>& clamp);
  void resize(double x, double y, double scale);
  // Completes when the request, if any, has been answered.
  asio::awaitable<void> end_async();
  void cancel();
  asio::awaitable<void> forget_async(std::string screen_id);
  asio::awaitable<void> reset_size_async(std::string screen_id);

 private:
  asio::awaitable<void> settle_async(std::int64_t token);
  void raise_changed();

  ArrangementStore& store_;
  asio::any_io_executor executor_;
  std::chrono::nanoseconds settle_delay_;
  mutable std::recursive_mutex lock_;
  std::optional<ArrangementDrag> current_;
  std::optional<Released> released_;
  std::optional<IpcFailure> failure_;
  FailedAction failed_action_ = FailedAction::Arrange;
  std::uint64_t failure_serial_ = 0;
  std::int64_t release_counter_ = 0;
  std::vector<std::function<void()>> changed_;
  std::vector<base::async::Task> settles_;
};

class ArrangementInteraction {
 public:
  static constexpr double drag_dips = 3;
  static constexpr double corner_dips = 9;

  struct Pan {
    double start_x = 0;
    double start_y = 0;
    Viewport viewport;
    bool moved = false;
    friend bool operator==(const Pan&, const Pan&) = default;
  };
  struct Press {
    std::optional<DragSubject> subject;
    Text screen;  // absent for a frame press
    bool was_selected = false;
    double start_x = 0;
    double start_y = 0;
    double scale = 1;
    bool dragging = false;
    bool moved = false;
    friend bool operator==(const Press&, const Press&) = default;
  };
  struct Resize {
    std::string screen;
    ResizeCorner corner = ResizeCorner::BottomRight;
    bool dragging = false;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  using Gesture = std::variant<Pan, Press, Resize>;

  ArrangementInteraction(ArrangementEditor& editor, ArrangementCanvasState& canvas);

  void on_changed(std::function<void()> handler);
  const std::optional<Gesture>& gesture() const { return gesture_; }
  bool dragging() const;
  std::optional<ResizeCorner> resizing_corner() const;

  std::optional<std::pair<std::string, ResizeCorner>> corner_at(const ArrangementLayout& layout,
                                                                double x, double y) const;
  void down(double x, double y);
  void move(double x, double y);
  // The release action (the page's release of its pointer capture) runs before the result is
  // returned; the result is the editor's end of the drag or resize, or nothing to do.
  asio::awaitable<void> up_async(std::function<void()> release_action = {});
  void click(const Gesture& ended);
  void cancel();
  void wheel(double delta, double x, double y);

 private:
  void raise_changed();

  ArrangementEditor& editor_;
  ArrangementCanvasState& canvas_;
  std::optional<Gesture> gesture_;
  std::vector<std::function<void()>> changed_;
};

}  // namespace quillmere::configurator_kit
