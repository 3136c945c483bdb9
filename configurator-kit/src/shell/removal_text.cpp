// The texts of a failed removal of this PC, by the removal's exit code.

#include "quillmere/configurator_kit/removal_text.hpp"

#include "quillmere/base/utf8.hpp"

namespace quillmere::configurator_kit {

std::string RemovalText::for_removal(const Loc& loc, std::int32_t code,
                                     const std::optional<IpcFailure>& failure,
                                     std::optional<RegistrationFailure> registration) {
  switch (code) {
    case 30:
      return std::string(loc[Msg::RemovalUnreachable]);
    case 31:
      if (!failure || failure->code == "removal_failed")
        return std::string(loc[Msg::RemovalFailed]);
      return loc.for_failure(*failure);
    case 32:
      return std::string(loc[Msg::ErrorUnexpectedAnswer]);
    case 34:
      return std::string(loc[Msg::RemovalCancelled]);
    default:
      return RemovalText::registration(loc, registration);
  }
}

std::string RemovalText::registration(const Loc& loc,
                                      std::optional<RegistrationFailure> registration) {
  if (registration && registration->code == 11) return std::string(loc[Msg::RemovalWrongLocation]);
  std::string text(loc[Msg::RemovalRegistration]);
  if (registration && registration->detail) {
    const std::string_view trimmed = base::utf8::trim_white_space(*registration->detail);
    if (!trimmed.empty()) {
      text += '\n';
      text += trimmed;
    }
  }
  return text;
}

}  // namespace quillmere::configurator_kit
