#pragma once
#include <string_view>

namespace quillmere::base::async {

enum class AsyncError {
  Closed,  // the other side is gone or closed the channel, and nothing is left to receive
  Empty,   // nothing to receive right now (try_ forms only)
  Full,    // a bounded channel has no room right now (try_ forms only)
};

std::string_view text(AsyncError e);

}  // namespace quillmere::base::async
