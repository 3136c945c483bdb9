#pragma once

#include <string>

namespace quillmere::configurator_kit::loc_system {

// The user's interface culture as a language tag ("ru-RU"), or the empty name (invariant) when
// the system names none.
std::string ui_culture();

}  // namespace quillmere::configurator_kit::loc_system
