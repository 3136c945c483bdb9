// The status texts of the title bar and the pane's card.

#include "quillmere/configurator_kit/window_texts.hpp"

#include "quillmere/configurator_kit/loc/loc_status.hpp"

namespace quillmere::configurator_kit {

std::string status_chip_text(const Loc& loc, const StatusOverview& overview) {
  return LocStatus::chip(loc, overview);
}

}  // namespace quillmere::configurator_kit
