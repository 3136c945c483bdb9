#include "quillmere/base/async/error.hpp"

namespace quillmere::base::async {

std::string_view text(AsyncError e) {
  switch (e) {
    case AsyncError::Closed:
      return "channel closed";
    case AsyncError::Empty:
      return "channel empty";
    case AsyncError::Full:
      return "channel full";
  }
  return "channel closed";
}

}  // namespace quillmere::base::async
