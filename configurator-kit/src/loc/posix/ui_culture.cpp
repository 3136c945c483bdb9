// The interface culture of a POSIX session: the locale that names the language of messages
// (LC_ALL, then LC_MESSAGES, then LANG), "ll_CC.codeset@modifier" turned into "ll-CC".

#include "loc/ui_culture.hpp"

#include <cstdlib>
#include <string_view>

namespace quillmere::configurator_kit::loc_system {

std::string ui_culture() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (!value || !*value) continue;
    std::string_view name(value);
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") return {};
    std::string tag(name);
    for (char& c : tag)
      if (c == '_') c = '-';
    return tag;
  }
  return {};
}

}  // namespace quillmere::configurator_kit::loc_system
