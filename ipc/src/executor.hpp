#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

namespace quillmere::ipc::detail {

// The executor to start independent tasks on from inside a task: a task's own executor is its
// strand, and a task started on it would be serialised with its starter.
inline asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

}  // namespace quillmere::ipc::detail
