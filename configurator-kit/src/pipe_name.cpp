// The service's pipe name on Windows: the one a variable names in full, or the default.

#include <cctype>

#include "quillmere/configurator_kit/pipe.hpp"

namespace quillmere::configurator_kit {

std::string windows_pipe_name(std::optional<std::string_view> variable) {
  constexpr std::string_view fallback = "quillmere";
  if (!variable || variable->size() < 9) return std::string(fallback);
  const std::string_view v = *variable;
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  const bool prefixed = v.substr(0, 4) == "\\\\.\\" && lower(v[4]) == 'p' && lower(v[5]) == 'i' &&
                        lower(v[6]) == 'p' && lower(v[7]) == 'e' && v[8] == '\\';
  if (!prefixed) return std::string(fallback);
  return std::string(v.substr(9));
}

}  // namespace quillmere::configurator_kit
