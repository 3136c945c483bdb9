#pragma once
// The culture the user's interface runs in, read from the system (one source per platform).

#include <string>

namespace quillmere::configurator_kit::loc_system {

// The user's interface culture as a language tag ("ru-RU"), or the empty name (invariant) when
// the system names none.
std::string ui_culture();

}  // namespace quillmere::configurator_kit::loc_system
