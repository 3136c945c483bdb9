#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmere/service/update_clock.hpp"

namespace quillmere::service {

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

asio::awaitable<void> SystemClock::sleep(base::clock::Duration duration) const {
  base::clock::Timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quillmere::service
