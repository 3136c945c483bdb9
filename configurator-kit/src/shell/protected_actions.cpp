#include "quillmere/configurator_kit/protected_actions.hpp"

#include <algorithm>

namespace quillmere::configurator_kit {

bool ProtectedActions::contains(std::string_view request_type) {
  return std::ranges::find(types, request_type) != types.end();
}

LockMarkLook LockMark::look(bool locked) {
  return locked ? LockMarkLook{U'\uE72E', Msg::SessionUnlock}
                : LockMarkLook{U'\uE785', Msg::SessionLock};
}

}  // namespace quillmere::configurator_kit
