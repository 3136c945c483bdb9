#pragma once
// One connection from the Configurator to the service: the frame codec, the request writer and
// the connection that multiplexes requests by id and hands pushed events to one handler.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/lock.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/layout_records.hpp"
#include "quillmere/configurator_kit/pipe.hpp"
#include "quillmere/ipc/request_table.hpp"

namespace quillmere::base::json {
class JsonWriter;
}  // namespace quillmere::base::json

namespace quillmere::configurator_kit {

// Frames in both directions: a 4-byte little-endian length, then that many bytes of JSON.
struct FrameCodec {
  // The frame of a body: InvalidData "frame body too large: N" above max_frame_body.
  [[nodiscard]] static LinkResult<Bytes> frame(std::span<const std::uint8_t> body);
  [[nodiscard]] static LinkResult<Bytes> frame(std::string_view body);
  // One frame's body; none when the stream ended cleanly before the first header byte. An end
  // inside a frame is Io; an announced length above max_frame_body is InvalidData "frame body
  // too large: N" with only the header consumed.
  static asio::awaitable<LinkResult<std::optional<Bytes>>> read_body_async(PipeStream& stream);
};

// The frames of one stream read through a buffer: a read takes what the stream holds, so a small
// frame, header and body, usually costs one read, and frames that arrived together cost one.
// The same results as FrameCodec::read_body_async, frame by frame.
class FrameReader {
 public:
  explicit FrameReader(PipeStream& stream) : stream_(stream) {}
  asio::awaitable<LinkResult<std::optional<Bytes>>> next_async();

 private:
  PipeStream& stream_;
  Bytes buffer_;
  std::size_t start_ = 0;  // the unread bytes are [start_, end_)
  std::size_t end_ = 0;
};

// Writes the value of a request's "data" member: exactly one JSON value.
using PayloadWriter = std::function<void(base::json::JsonWriter&)>;

// What the Screen arrangement page previews: the Screen being moved and the topology as it would
// be, its Screens in the page's order.
struct CrossingPreviewRequest {
  std::string screen;
  std::uint64_t revision = 0;
  std::vector<Screen> screens;
};

// The request frames: {"id":N,"request":{"data":...,"type":"..."}}, compact, "data" only with a
// payload, floats in their shortest form.
struct Requests {
  [[nodiscard]] static LinkResult<Bytes> build(std::uint64_t id, std::string_view type,
                                               const PayloadWriter* payload = nullptr);
  [[nodiscard]] static LinkResult<Bytes> build(std::uint64_t id, ipc::RequestKind kind,
                                               const PayloadWriter* payload = nullptr) {
    return build(id, ipc::request_type(kind), payload);
  }
  [[nodiscard]] static LinkResult<Bytes> subscribe(std::uint64_t id);
  [[nodiscard]] static LinkResult<Bytes> get_topology(std::uint64_t id);
  [[nodiscard]] static LinkResult<Bytes> get_portal_program(std::uint64_t id,
                                                            std::string_view portal);
  [[nodiscard]] static LinkResult<Bytes> arrange_screen(std::uint64_t id, std::string_view screen,
                                                        double x, double y);
  [[nodiscard]] static LinkResult<Bytes> move_node(std::uint64_t id, std::string_view node,
                                                   double dx, double dy);
  [[nodiscard]] static LinkResult<Bytes> resize_screen(std::uint64_t id, std::string_view screen,
                                                       double x, double y, double width,
                                                       double height);
  [[nodiscard]] static LinkResult<Bytes> reset_screen_size(std::uint64_t id,
                                                           std::string_view screen);
  [[nodiscard]] static LinkResult<Bytes> set_crossing_preview(
      std::uint64_t id, const std::optional<CrossingPreviewRequest>& preview);

  // Payload writers of the other request types, for the Node store.
  static PayloadWriter text(Text value);  // a JSON string, null for none
  static PayloadWriter number(std::uint64_t value);
  static PayloadWriter boolean(bool value);
};

// One open conversation with the service. The reader task alone reads the stream: it completes
// waiting requests by id, skips frames that do not decode and calls the event handler with every
// event, one at a time and in stream order. Writers share the stream under one lock, so frames
// never interleave. When the reader ends every waiting request fails with Closed, and so does
// every later request; the owner then disposes the connection and opens a new one.
class NodeConnection : public std::enable_shared_from_this<NodeConnection> {
 public:
  using EventHandler = std::function<void(const NodeEvent&)>;
  // The complete frame of a request, given its id.
  using FrameBuilder = std::function<LinkResult<Bytes>(std::uint64_t id)>;

  // Takes the stream and starts the reader on `executor` at once.
  static std::shared_ptr<NodeConnection> open(const asio::any_io_executor& executor,
                                              std::unique_ptr<PipeStream> stream,
                                              EventHandler handler);
  // Opens the named pipe (open_pipe) and a connection on it.
  static asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> connect_async(
      std::string pipe_name, EventHandler handler);

  NodeConnection(const NodeConnection&) = delete;
  NodeConnection& operator=(const NodeConnection&) = delete;
  ~NodeConnection();

  // Sends one request with the next id (the first is 1) and waits for its answer. Cancelling the
  // awaiting coroutine gives Cancelled and drops a later answer. Failures: Closed when the
  // connection has ended or the write failed, InvalidData "undecodable response", the builder's
  // own failure.
  asio::awaitable<LinkResult<NodeResponse>> send_async(FrameBuilder builder);
  asio::awaitable<LinkResult<NodeResponse>> request_async(std::string type,
                                                          std::optional<PayloadWriter> payload);
  asio::awaitable<LinkResult<NodeResponse>> request_async(ipc::RequestKind kind,
                                                          std::optional<PayloadWriter> payload) {
    return request_async(std::string(ipc::request_type(kind)), std::move(payload));
  }

  asio::awaitable<LinkResult<NodeResponse>> subscribe_async();
  asio::awaitable<LinkResult<NodeResponse>> get_topology_async();
  asio::awaitable<LinkResult<NodeResponse>> arrange_screen_async(std::string screen, double x,
                                                                 double y);
  asio::awaitable<LinkResult<NodeResponse>> move_node_async(std::string node, double dx, double dy);
  asio::awaitable<LinkResult<NodeResponse>> resize_screen_async(std::string screen, double x,
                                                                double y, double width,
                                                                double height);
  asio::awaitable<LinkResult<NodeResponse>> reset_screen_size_async(std::string screen);
  asio::awaitable<LinkResult<NodeResponse>> set_crossing_preview_async(
      std::optional<CrossingPreviewRequest> preview);
  asio::awaitable<LinkResult<NodeResponse>> get_portal_program_async(std::string portal);

  // The reader task; finished once the connection has ended.
  const base::async::Task& reader() const { return reader_; }
  bool closed() const { return closed_.load(); }
  // How many requests wait for their answers.
  std::size_t pending() const;

  // Ends the connection (waiting requests fail with Closed), closes the stream and waits for the
  // reader to finish. Called once by the owner, also after the reader has ended by itself.
  asio::awaitable<void> dispose_async();

 private:
  using Reply = LinkResult<NodeResponse>;
  NodeConnection(std::unique_ptr<PipeStream> stream, EventHandler handler);
  asio::awaitable<void> read_until_closed_async();
  std::optional<base::async::Sender<Reply>> take_pending(std::uint64_t id);
  void drain();

  std::unique_ptr<PipeStream> stream_;
  EventHandler handler_;
  base::async::AsyncMutex write_lock_;
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, base::async::Sender<Reply>> pending_;
  std::atomic<std::uint64_t> last_id_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  base::async::Task reader_;
};

}  // namespace quillmere::configurator_kit
