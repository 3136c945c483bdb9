// The interface culture of a Windows session: the user's display language.

#include "loc/ui_culture.hpp"

#include <windows.h>

#include "quillmere/base/utf8.hpp"

namespace quillmere::configurator_kit::loc_system {

std::string ui_culture() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const LCID lcid = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  const int length = LCIDToLocaleName(lcid, name, LOCALE_NAME_MAX_LENGTH, 0);
  if (length <= 1) return {};
  std::u16string units(reinterpret_cast<const char16_t*>(name),
                       static_cast<std::size_t>(length - 1));
  return base::utf8::from_utf16(units);
}

}  // namespace quillmere::configurator_kit::loc_system
