#pragma once
// The texts of a failed removal of this PC, by the removal's code (30 to 34).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

struct RemovalText {
  // The Windows step's failure, when it had one: its installation code and detail.
  struct RegistrationFailure {
    std::int32_t code;
    std::optional<std::string_view> detail;
  };

  // 30 no result, 31 refused (the failure's own text; "removal_failed" or no failure: the
  // service could not remove itself), 32 unexpected answer, 34 approval declined; 33 and any
  // other code: the registration's text.
  static std::string for_removal(const Loc& loc, std::int32_t code,
                                 const std::optional<IpcFailure>& failure,
                                 std::optional<RegistrationFailure> registration);

  // Code 11 (not the installed copy): open it from Program Files; otherwise the part left
  // behind, then a line break and the trimmed detail when there is one.
  static std::string registration(const Loc& loc, std::optional<RegistrationFailure> registration);
};

}  // namespace quillmere::configurator_kit
