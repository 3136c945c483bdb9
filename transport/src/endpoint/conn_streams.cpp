// A connection's streams: its table of them, and opening and accepting them.
#include "endpoint/engine_support.hpp"

namespace quillmere::transport::quic {

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamCore* ConnCore::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamCore>(sync_, id, local);
  streams_[id] = s;
  return s;
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::open_stream(bool bidi) {
  for (;;) {
    std::optional<Result<std::shared_ptr<StreamCore>>> done;
    {
      Locked locked(*sync_);
      if (closed_) {
        done = std::unexpected(failure());
      } else {
        std::int64_t id = -1;
        int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0)
          done = add_stream(id, true);
        else if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
          done = std::unexpected(TransportError::transport(ngtcp2_strerror(rv)));
      }
    }
    if (done) co_return std::move(*done);
    auto woke = co_await credit_signal_.wait([this, bidi] {
      return closed_ || (bidi ? ngtcp2_conn_get_streams_bidi_left(conn_)
                              : ngtcp2_conn_get_streams_uni_left(conn_)) > 0;
    });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

asio::awaitable<Result<std::shared_ptr<StreamCore>>> ConnCore::accept_stream(bool bidi) {
  auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
  for (;;) {
    std::optional<Result<std::shared_ptr<StreamCore>>> done;
    {
      Locked locked(*sync_);
      if (!queue.empty()) {
        done = std::move(queue.front());
        queue.pop_front();
      } else if (closed_) {
        done = std::unexpected(failure());
      }
    }
    if (done) co_return std::move(*done);
    auto woke = co_await incoming_signal_.wait([&] { return !queue.empty() || closed_; });
    if (!woke) co_return std::unexpected(cancelled());
  }
}

}  // namespace quillmere::transport::quic
