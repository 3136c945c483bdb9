#pragma once
// Awaiting work that runs on another executor (the pool, a socket's strand) with the awaiting
// coroutine's cancellation delivered there.
//
// `co_await asio::co_spawn(other, op, use_awaitable)` in asio 1.22 connects the inner coroutine's
// cancellation state straight to the outer slot: a task abort, emitted on the outer coroutine's
// strand, then runs the inner operation's cancellation handler at once on that thread while the
// inner coroutine may be starting or finishing that very operation on another. run_on() starts the
// inner coroutine on a strand with a cancellation signal of its own and forwards each outer
// cancellation to that strand (dispatched), so the inner slots are only ever touched there.
// The awaiting coroutine waits for the inner one to end in any case, as co_spawn does: a
// cancelled inner operation ends with operation_aborted, which reaches the awaiting coroutine.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillmere::base::async {

using Strand = asio::strand<asio::any_io_executor>;

namespace detail {

template <class T>
struct RunOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct RunOnSignature<void> {
  using type = void(std::exception_ptr);
};

template <class T>
struct RunOnInitiation {
  Strand strand;

  template <class Handler>
  void operator()(Handler handler, asio::awaitable<T> op) const {
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (!outer.is_connected()) {
      // Nothing can cancel the awaiting coroutine, so nothing reaches the inner one either.
      asio::co_spawn(strand, std::move(op), std::move(handler));
      return;
    }
    // Emitted on the strand only, where the inner coroutine installs and clears its handlers.
    // The inner coroutine's cancellation state lives in the signal, which the handler in the
    // outer slot keeps: that handler stays until the awaiting coroutine resumes, after the inner
    // one has ended. It is assigned before the inner coroutine starts, whose completion (which
    // clears the outer slot) is handed to the outer executor and cannot overtake it.
    auto signal = std::make_shared<asio::cancellation_signal>();
    outer.assign([strand = strand, signal](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
    asio::co_spawn(strand, std::move(op),
                   asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
  }
};

}  // namespace detail

// Runs `op` on `strand` and gives its result (or rethrows its exception) to the awaiting
// coroutine, which resumes on its own executor. Build it in a statement of its own and await the
// named result (g++ 12, docs/async.md).
template <class T>
asio::awaitable<T> run_on(Strand strand, asio::awaitable<T> op) {
  using Signature = typename detail::RunOnSignature<T>::type;
  auto running = asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      detail::RunOnInitiation<T>{std::move(strand)}, asio::use_awaitable, std::move(op));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    co_return co_await std::move(running);
  }
}

// The same on a strand of its own over `executor` (a pool run by several threads).
template <class T>
asio::awaitable<T> run_on(const asio::any_io_executor& executor, asio::awaitable<T> op) {
  return run_on(asio::make_strand(executor), std::move(op));
}

}  // namespace quillmere::base::async
