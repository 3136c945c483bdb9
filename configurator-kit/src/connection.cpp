// One pipe connection to the service: length-prefixed frames, requests by id, pushed events.

#include "quillmere/configurator_kit/connection.hpp"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;

constexpr std::string_view reader_target = "quillmere::configurator_kit::connection";

LinkError too_large(std::uint64_t length) {
  return LinkError::invalid_data("frame body too large: " + std::to_string(length));
}

// Reads exactly `into.size()` bytes; an early end is Io.
asio::awaitable<LinkResult<void>> read_exact(PipeStream& stream, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto reading = stream.read_some(into.subspan(done));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0)
      co_return std::unexpected(
          LinkError{LinkError::Kind::Io, "the stream ended inside a frame", {}});
    done += *got;
  }
  co_return LinkResult<void>();
}

json::JsonWriter compact_writer() {
  return json::JsonWriter(json::JsonWriter::Form::Compact, json::JsonWriter::Floats::Shortest);
}

void write_point(json::JsonWriter& w, std::string_view key, double x, double y) {
  w.key(key);
  w.begin_object();
  w.key("x");
  w.f64(x);
  w.key("y");
  w.f64(y);
  w.end_object();
}

}  // namespace

// ---- frames

LinkResult<Bytes> FrameCodec::frame(std::span<const std::uint8_t> body) {
  if (body.size() > max_frame_body) return std::unexpected(too_large(body.size()));
  Bytes out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

LinkResult<Bytes> FrameCodec::frame(std::string_view body) {
  return frame(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

asio::awaitable<LinkResult<std::optional<Bytes>>> FrameCodec::read_body_async(PipeStream& stream) {
  std::uint8_t header[4];
  // The first read alone may meet the end: a clean end comes between frames, while one inside a
  // frame is a failure (read_exact).
  auto first = stream.read_some(std::span(header, 4));
  auto got = co_await std::move(first);
  if (!got) co_return std::unexpected(std::move(got).error());
  if (*got == 0) co_return std::optional<Bytes>();
  auto rest = read_exact(stream, std::span(header + *got, 4 - *got));
  auto completed = co_await std::move(rest);
  if (!completed) co_return std::unexpected(std::move(completed).error());
  const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                               std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
  if (length > max_frame_body) co_return std::unexpected(too_large(length));
  Bytes body(length);
  auto reading = read_exact(stream, std::span(body));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read).error());
  co_return std::optional<Bytes>(std::move(body));
}

// Reads of at least this much; a larger frame grows the buffer to its size, which goes back to
// this once emptied.
constexpr std::size_t read_chunk = 64 * 1024;

asio::awaitable<LinkResult<std::optional<Bytes>>> FrameReader::next_async() {
  for (;;) {
    const std::size_t held = end_ - start_;
    std::size_t needed = 4;
    if (held >= 4) {
      const std::uint8_t* header = buffer_.data() + start_;
      const std::uint32_t length = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                                   std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
      if (length > max_frame_body) {
        start_ += 4;
        co_return std::unexpected(too_large(length));
      }
      if (held - 4 >= length) {
        const auto body_at = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + 4);
        Bytes body(body_at, body_at + length);
        start_ += 4 + length;
        if (start_ == end_) {
          start_ = end_ = 0;
          if (buffer_.size() > read_chunk) Bytes(read_chunk).swap(buffer_);
        }
        co_return std::optional<Bytes>(std::move(body));
      }
      needed = 4 + std::size_t(length);
    }
    if (start_ > 0) {
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      end_ = held;
      start_ = 0;
    }
    if (buffer_.size() < std::max(needed, read_chunk)) buffer_.resize(std::max(needed, read_chunk));
    auto reading = stream_.read_some(std::span(buffer_).subspan(end_));
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(std::move(got).error());
    if (*got == 0) {
      // A clean end comes between frames; one inside a frame is a failure.
      if (held == 0) co_return std::optional<Bytes>();
      co_return std::unexpected(
          LinkError{LinkError::Kind::Io, "the stream ended inside a frame", {}});
    }
    end_ += *got;
  }
}

// ---- requests

LinkResult<Bytes> Requests::build(std::uint64_t id, std::string_view type,
                                  const PayloadWriter* payload) {
  auto w = compact_writer();
  w.begin_object();
  w.key("id");
  w.u64(id);
  w.key("request");
  w.begin_object();
  if (payload && *payload) {
    w.key("data");
    (*payload)(w);
  }
  w.key("type");
  w.string(type);
  w.end_object();
  w.end_object();
  if (w.refused())
    return std::unexpected(
        LinkError::unwritable(std::string(configurator_kit::text(WriteError::NonFinite))));
  return FrameCodec::frame(w.take());
}

LinkResult<Bytes> Requests::subscribe(std::uint64_t id) {
  return build(id, ipc::RequestKind::Subscribe);
}
LinkResult<Bytes> Requests::get_topology(std::uint64_t id) {
  return build(id, ipc::RequestKind::GetTopology);
}

LinkResult<Bytes> Requests::get_portal_program(std::uint64_t id, std::string_view portal) {
  const PayloadWriter payload = [&](json::JsonWriter& w) {
    w.begin_object();
    w.key("portal");
    w.string(portal);
    w.end_object();
  };
  return build(id, ipc::RequestKind::GetPortalProgram, &payload);
}

LinkResult<Bytes> Requests::arrange_screen(std::uint64_t id, std::string_view screen, double x,
                                           double y) {
  const PayloadWriter payload = [&](json::JsonWriter& w) {
    w.begin_object();
    write_point(w, "origin", x, y);
    w.key("screen");
    w.string(screen);
    w.end_object();
  };
  return build(id, ipc::RequestKind::ArrangeScreen, &payload);
}

LinkResult<Bytes> Requests::move_node(std::uint64_t id, std::string_view node, double dx,
                                      double dy) {
  const PayloadWriter payload = [&](json::JsonWriter& w) {
    w.begin_object();
    write_point(w, "delta", dx, dy);
    w.key("node");
    w.string(node);
    w.end_object();
  };
  return build(id, ipc::RequestKind::MoveNode, &payload);
}

LinkResult<Bytes> Requests::resize_screen(std::uint64_t id, std::string_view screen, double x,
                                          double y, double width, double height) {
  const PayloadWriter payload = [&](json::JsonWriter& w) {
    w.begin_object();
    write_point(w, "origin", x, y);
    w.key("screen");
    w.string(screen);
    // The service's record lists the height first.
    w.key("size");
    w.begin_object();
    w.key("height");
    w.f64(height);
    w.key("width");
    w.f64(width);
    w.end_object();
    w.end_object();
  };
  return build(id, ipc::RequestKind::ResizeScreen, &payload);
}

LinkResult<Bytes> Requests::reset_screen_size(std::uint64_t id, std::string_view screen) {
  const PayloadWriter payload = text(std::string(screen));
  return build(id, ipc::RequestKind::ResetScreenSize, &payload);
}

LinkResult<Bytes> Requests::set_crossing_preview(
    std::uint64_t id, const std::optional<CrossingPreviewRequest>& preview) {
  const PayloadWriter payload = [&](json::JsonWriter& w) {
    w.begin_object();
    w.key("preview");
    if (!preview) {
      w.null();
    } else {
      w.begin_object();
      w.key("screen");
      w.string(preview->screen);
      w.key("topology");
      w.begin_object();
      w.key("revision");
      w.u64(preview->revision);
      w.key("screens");
      w.begin_array();
      for (const Screen& s : preview->screens) json_forms::write<Screen>(w, s);
      w.end_array();
      w.end_object();
      w.end_object();
    }
    w.end_object();
  };
  return build(id, ipc::RequestKind::SetCrossingPreview, &payload);
}

PayloadWriter Requests::text(Text value) {
  return [value = std::move(value)](json::JsonWriter& w) {
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  };
}

PayloadWriter Requests::number(std::uint64_t value) {
  return [value](json::JsonWriter& w) { w.u64(value); };
}

PayloadWriter Requests::boolean(bool value) {
  return [value](json::JsonWriter& w) { w.boolean(value); };
}

// ---- the connection

NodeConnection::NodeConnection(std::unique_ptr<PipeStream> stream, EventHandler handler)
    : stream_(std::move(stream)), handler_(std::move(handler)) {}

NodeConnection::~NodeConnection() {
  stopping_ = true;
  if (stream_) stream_->close();
}

std::shared_ptr<NodeConnection> NodeConnection::open(const asio::any_io_executor& executor,
                                                     std::unique_ptr<PipeStream> stream,
                                                     EventHandler handler) {
  std::shared_ptr<NodeConnection> c(new NodeConnection(std::move(stream), std::move(handler)));
  // The reader holds the connection until it ends; dispose_async (or the stream's end) ends it.
  c->reader_ = base::async::spawn(executor, std::string(reader_target),
                                  [c]() { return c->read_until_closed_async(); });
  return c;
}

std::size_t NodeConnection::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

std::optional<base::async::Sender<NodeConnection::Reply>> NodeConnection::take_pending(
    std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return std::nullopt;
  auto sender = std::move(found->second);
  pending_.erase(found);
  return sender;
}

void NodeConnection::drain() {
  std::unordered_map<std::uint64_t, base::async::Sender<Reply>> left;
  {
    std::lock_guard lock(pending_mutex_);
    left.swap(pending_);
  }
  for (auto& [id, sender] : left) (void)sender.send(Reply(std::unexpected(LinkError::closed())));
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::send_async(FrameBuilder builder) {
  const std::uint64_t id = ++last_id_;
  auto [sender, receiver] = base::async::channel<Reply>();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.insert_or_assign(id, std::move(sender));
  }
  // The entry is stored before the flag is read and the reader sets the flag before it drains:
  // a request either sees the flag here or is failed by the drain.
  if (closed_.load()) {
    take_pending(id);
    co_return std::unexpected(LinkError::closed());
  }

  // One writer at a time: the frames of two requests must never interleave on the stream.
  std::optional<base::async::AsyncMutex::Guard> guard;
  bool cancelled = false;
  try {
    auto locking = write_lock_.lock();
    auto granted = co_await std::move(locking);
    guard.emplace(std::move(granted));
  } catch (const std::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    take_pending(id);
    co_return std::unexpected(LinkError::cancelled());
  }
  auto frame = builder(id);
  if (!frame) {
    guard.reset();
    take_pending(id);
    co_return std::unexpected(std::move(frame).error());
  }
  auto writing = stream_->write_all(*frame);
  auto wrote = co_await std::move(writing);
  guard.reset();
  if (!wrote) {
    take_pending(id);
    if (wrote.error().io() || wrote.error().kind == LinkError::Kind::Disposed)
      co_return std::unexpected(LinkError::closed());
    co_return std::unexpected(std::move(wrote).error());
  }

  std::optional<std::expected<Reply, base::async::AsyncError>> got;
  try {
    // The reader that takes the answer hands it over as a continuation: the request resumes on
    // the reader's thread once the reader waits again, instead of waking a second thread for it.
    auto waiting = receiver.recv(base::async::Resume::Continued);
    auto received = co_await std::move(waiting);
    got.emplace(std::move(received));
  } catch (const std::system_error&) {
    cancelled = true;
  }
  if (cancelled) {
    // A later answer finds no entry and is dropped.
    take_pending(id);
    co_return std::unexpected(LinkError::cancelled());
  }
  if (!*got) co_return std::unexpected(LinkError::closed());
  co_return std::move(**got);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::request_async(
    std::string type, std::optional<PayloadWriter> payload) {
  FrameBuilder builder = [type = std::move(type), payload = std::move(payload)](std::uint64_t id) {
    return Requests::build(id, type, payload ? &*payload : nullptr);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::subscribe_async() {
  FrameBuilder builder = &Requests::subscribe;
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::get_topology_async() {
  FrameBuilder builder = &Requests::get_topology;
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::arrange_screen_async(std::string screen,
                                                                               double x, double y) {
  FrameBuilder builder = [screen = std::move(screen), x, y](std::uint64_t id) {
    return Requests::arrange_screen(id, screen, x, y);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::move_node_async(std::string node,
                                                                          double dx, double dy) {
  FrameBuilder builder = [node = std::move(node), dx, dy](std::uint64_t id) {
    return Requests::move_node(id, node, dx, dy);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::resize_screen_async(std::string screen,
                                                                              double x, double y,
                                                                              double width,
                                                                              double height) {
  FrameBuilder builder = [screen = std::move(screen), x, y, width, height](std::uint64_t id) {
    return Requests::resize_screen(id, screen, x, y, width, height);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::reset_screen_size_async(
    std::string screen) {
  FrameBuilder builder = [screen = std::move(screen)](std::uint64_t id) {
    return Requests::reset_screen_size(id, screen);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::set_crossing_preview_async(
    std::optional<CrossingPreviewRequest> preview) {
  FrameBuilder builder = [preview = std::move(preview)](std::uint64_t id) {
    return Requests::set_crossing_preview(id, preview);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<LinkResult<NodeResponse>> NodeConnection::get_portal_program_async(
    std::string portal) {
  FrameBuilder builder = [portal = std::move(portal)](std::uint64_t id) {
    return Requests::get_portal_program(id, portal);
  };
  auto sending = send_async(std::move(builder));
  co_return co_await std::move(sending);
}

asio::awaitable<void> NodeConnection::read_until_closed_async() {
  try {
    FrameReader frames(*stream_);
    for (;;) {
      auto reading = frames.next_async();
      auto body = co_await std::move(reading);
      // A failed read (the stream broke or was closed, an oversized frame) ends the reader
      // quietly, exactly as a clean end does.
      if (!body || !*body) break;
      const std::string_view text(reinterpret_cast<const char*>((*body)->data()), (*body)->size());
      auto frame = NodeFrame::decode(text);
      if (!frame) continue;  // not an answer or an event we can read: skipped
      if (auto* response = std::get_if<node_frame::Response>(&frame->value)) {
        if (auto sender = take_pending(response->id))
          (void)sender->send(Reply(std::move(response->value)));
      } else if (auto* undecodable = std::get_if<node_frame::UndecodableResponse>(&frame->value)) {
        // An answer that does not read still ends its own request instead of leaving it waiting.
        if (auto sender = take_pending(undecodable->id))
          (void)sender->send(
              Reply(std::unexpected(LinkError::invalid_data("undecodable response"))));
      } else {
        handler_(std::get<node_frame::Event>(frame->value).value);
      }
    }
  } catch (...) {
    closed_ = true;
    drain();
    throw;
  }
  closed_ = true;
  drain();
}

asio::awaitable<void> NodeConnection::dispose_async() {
  stopping_ = true;
  stream_->close();
  if (reader_.valid()) {
    auto joining = reader_.join();
    co_await std::move(joining);
  }
}

asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> NodeConnection::connect_async(
    std::string pipe_name, EventHandler handler) {
  auto opening = open_pipe(std::move(pipe_name));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  auto executor = co_await asio::this_coro::executor;
  co_return open(executor, std::move(*stream), std::move(handler));
}

}  // namespace quillmere::configurator_kit
