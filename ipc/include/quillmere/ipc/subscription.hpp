#pragma once
// The tasks a connection starts besides its writer: the subscription, which pushes the Node's
// whole picture once and then only the parts that changed, and the crossing preview, which hands
// the connection's previews to the running Node.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/ipc/elevation.hpp"
#include "quillmere/ipc/server.hpp"

namespace quillmere::ipc::subscription {

// Every wake compares, and at least this often.
inline constexpr std::chrono::milliseconds check_period{250};

// Pushes the ten snapshot events and Elevation, then on every wake (a change notification, a new
// replica view, a change of the connection's grant, the 250 ms tick) each part that differs from
// what was last pushed, Elevation first; a wake by the marks of requests compares only the parts
// they marked, so a request that marks none costs nothing here. A part is unchanged when its value
// is equal or its written form is (a NaN, written null, never equals itself and would be pushed at
// every check otherwise). Ends when a frame cannot be queued or a watch closes.
asio::awaitable<void> run(std::shared_ptr<server::PipeService> service,
                          std::shared_ptr<elevation::GrantCell> cell,
                          base::async::BoundedSender<NodeFrame> replies);

}  // namespace quillmere::ipc::subscription

namespace quillmere::ipc::crossing_preview {

using PreviewSender = base::async::Sender<std::optional<CrossingPreview>>;

// Takes the next process-wide owner id (the first is 1) and starts the connection's preview
// task; gives the sending end.
PreviewSender start(const asio::any_io_executor& ex, std::shared_ptr<server::PipeService> service);

// Queues a preview (none clears it) without waiting; dropped once the task has ended.
inline void submit(PreviewSender& sender, std::optional<CrossingPreview> preview) {
  (void)sender.send(std::move(preview));
}

// Hands each preview on in order; when the channel ends after a preview, one final none.
asio::awaitable<void> run(base::async::Receiver<std::optional<CrossingPreview>> previews,
                          std::shared_ptr<server::PipeService> service, std::uint64_t owner);

}  // namespace quillmere::ipc::crossing_preview
