#pragma once
// The crossing preview of the selected Screen: while a Screen is selected on the Layout canvas the
// service shows its crossing strips on the real displays. The publisher turns the canvas's stream
// of wanted previews (one per redraw, many per second during a drag) into a calm stream of
// SetCrossingPreview requests: at most one per minimum spacing, each carrying the latest wanted
// preview, the standing preview repeated every renewal interval, one request on the pipe at a
// time, and one request for no preview when the selection goes away.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/configurator_kit/arrangement.hpp"
#include "quillmere/configurator_kit/connection.hpp"

namespace quillmere::configurator_kit {

class NodeStore;

struct CrossingPreviews {
  // Screens of a request compare by value, the system display by its bounds, primary flag and
  // members; floats exactly, with a NaN equal to a NaN.
  static bool same_screen(const Screen& a, const Screen& b);
  // The same Screen id, revision and Screens element by element.
  static bool same(const std::optional<CrossingPreviewRequest>& a,
                   const std::optional<CrossingPreviewRequest>& b);
  // What the canvas asks to preview: none unless a preview may be shown, a Screen is selected and
  // the layout's active Screens hold it (a disconnected Screen gets none); else that Screen with
  // the layout's revision and active Screens as drawn.
  static std::optional<CrossingPreviewRequest> drawn(
      const std::optional<ArrangementSelection>& selection, const ArrangementLayout* layout,
      bool may_show);
};

// Sends one preview (or none, which stops the service's preview); the failure it yields is not
// reported. A thrown std::system_error (I/O, cancellation) skips the entry; any other error ends
// the sender loop.
using CrossingPreviewSender = std::function<asio::awaitable<std::optional<IpcFailure>>(
    std::optional<CrossingPreviewRequest>)>;

class CrossingPreviewPublisher {
 public:
  static constexpr base::clock::Duration default_spacing = std::chrono::milliseconds(50);
  static constexpr base::clock::Duration default_renewal = std::chrono::milliseconds(500);

  // Runs its transmissions, renewals and sender loop on a thread of its own.
  explicit CrossingPreviewPublisher(CrossingPreviewSender send,
                                    base::clock::Duration spacing = default_spacing,
                                    base::clock::Duration renewal = default_renewal);
  // The same on the given executor (a test's io_context on virtual time).
  CrossingPreviewPublisher(asio::any_io_executor executor, CrossingPreviewSender send,
                           base::clock::Duration spacing = default_spacing,
                           base::clock::Duration renewal = default_renewal);
  // Disposes, then ends the own thread, if any.
  ~CrossingPreviewPublisher();
  CrossingPreviewPublisher(const CrossingPreviewPublisher&) = delete;
  CrossingPreviewPublisher& operator=(const CrossingPreviewPublisher&) = delete;

  // The sender through the Node model: each request runs on the store's executor.
  static CrossingPreviewSender through(NodeStore& store, asio::any_io_executor store_executor);

  // What should be previewed now; returns at once. Unchanged previews schedule nothing.
  void show(std::optional<CrossingPreviewRequest> request);
  // Stops: nothing is sent afterwards (entries still queued may be dropped).
  void dispose();

 private:
  struct Shared;
  void start(asio::any_io_executor executor);

  std::unique_ptr<asio::io_context> own_io_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace quillmere::configurator_kit
