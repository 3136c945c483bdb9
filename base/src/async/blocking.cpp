#include "quillmere/base/async/blocking.hpp"

#include <fmt/format.h>

namespace quillmere::base::async {

std::string blocking_job_failed(std::string_view what) {
  return fmt::format("the blocking job failed: {}", what);
}

}  // namespace quillmere::base::async
