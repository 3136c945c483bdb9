#pragma once
// A coroutine started on an io_context that the test thread drives, its result kept where the
// test reads it: set by the completion on the driving thread itself (a future's completion would
// run on another thread, later).

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillmere::configurator_kit::testing {

template <class T>
class Spawned {
 public:
  Spawned() = default;
  explicit Spawned(std::shared_ptr<std::optional<T>> slot) : slot_(std::move(slot)) {}
  bool valid() const { return slot_ != nullptr; }
  bool ready() const { return slot_ && slot_->has_value(); }
  T get() {
    if (!ready()) throw std::logic_error("the coroutine has not finished");
    return std::move(**slot_);
  }

 private:
  std::shared_ptr<std::optional<T>> slot_;
};

template <class T>
Spawned<T> spawned(asio::io_context& io, asio::awaitable<T> work) {
  auto slot = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(work), [slot](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    slot->emplace(std::move(value));
  });
  return Spawned<T>(slot);
}

}  // namespace quillmere::configurator_kit::testing
