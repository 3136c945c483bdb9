// A pair of in-memory byte streams joined end to end, the demo Node's stand-in for a pipe.

#include <algorithm>
#include <cstring>
#include <system_error>

#include "quillmere/base/async/select.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"

namespace quillmere::configurator_kit {

std::pair<std::unique_ptr<DemoStream>, std::unique_ptr<DemoStream>> DemoStream::create_pair() {
  auto [to_server, server_in] = base::async::channel<Bytes>();
  auto [to_client, client_in] = base::async::channel<Bytes>();
  std::unique_ptr<DemoStream> client(new DemoStream(std::move(to_server), std::move(client_in)));
  std::unique_ptr<DemoStream> server(new DemoStream(std::move(to_client), std::move(server_in)));
  return {std::move(client), std::move(server)};
}

asio::awaitable<LinkResult<std::size_t>> DemoStream::read_some(std::span<std::uint8_t> into) {
  if (into.empty()) co_return std::size_t{0};
  while (at_ >= block_.size()) {
    bool ended = false;
    try {
      auto closing = closed_.subscribe();
      if (closing.peek()) co_return std::size_t{0};
      auto selecting = base::async::select(in_, closing);
      auto next = co_await std::move(selecting);
      // This end closed, or a completed queue: the end of the stream.
      if (next.index() == 0 && std::get<0>(next)) {
        block_ = std::move(*std::get<0>(next));
        at_ = 0;
      } else {
        ended = true;
      }
    } catch (const std::system_error&) {
      co_return std::unexpected(LinkError::cancelled());
    }
    if (ended) co_return std::size_t{0};
  }
  const std::size_t n = std::min(into.size(), block_.size() - at_);
  std::memcpy(into.data(), block_.data() + at_, n);
  at_ += n;
  co_return n;
}

asio::awaitable<LinkResult<void>> DemoStream::write_all(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!out_ || !out_->send(Bytes(bytes.begin(), bytes.end())))
    co_return std::unexpected(LinkError{LinkError::Kind::Io, "The demo connection is closed.", {}});
  co_return LinkResult<void>{};
}

void DemoStream::close() {
  std::lock_guard lock(mutex_);
  out_.reset();
  closed_.set(true);
}

}  // namespace quillmere::configurator_kit
