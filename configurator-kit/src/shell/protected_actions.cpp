// Which requests need an unlocked session, and the look of the lock mark beside their controls.

#include "quillmere/configurator_kit/protected_actions.hpp"

namespace quillmere::configurator_kit {

bool ProtectedActions::contains(std::string_view request_type) {
  const auto kind = ipc::request_kind(request_type);
  return kind && contains(*kind);
}

LockMarkLook LockMark::look(bool locked) {
  return locked ? LockMarkLook{U'\uE72E', Msg::SessionUnlock}
                : LockMarkLook{U'\uE785', Msg::SessionLock};
}

}  // namespace quillmere::configurator_kit
