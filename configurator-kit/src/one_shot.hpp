#pragma once
// A one-shot completion: set once (later sets are ignored), awaited by any number of waiters,
// each resumed on its own executor, never inside the setter.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <optional>
#include <system_error>

#include "quillmere/base/async/watch.hpp"

namespace quillmere::configurator_kit {

template <class T>
class OneShot {
 public:
  OneShot() : cell_(std::optional<T>{}) {}

  // False when it was set already.
  bool complete(T value) {
    return cell_.modify_if([&](std::optional<T>& slot) {
      if (slot) return false;
      slot = std::move(value);
      return true;
    });
  }
  std::optional<T> peek() const { return cell_.get(); }

  // The value once set; a cancelled wait throws operation_aborted.
  asio::awaitable<T> wait() {
    auto receiver = cell_.subscribe();
    for (;;) {
      std::optional<T> now = receiver.peek();
      if (now) co_return std::move(*now);
      auto changed = co_await receiver.changed();
      if (!changed) throw std::system_error(asio::error::operation_aborted);
    }
  }

 private:
  base::async::Watch<std::optional<T>> cell_;
};

}  // namespace quillmere::configurator_kit
