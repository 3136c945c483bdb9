#pragma once
// The status texts the title bar and the pane's card show, kept apart from the join-link
// declarations (which the window's other headers bring in).

#include <string>

namespace quillmere::configurator_kit {

class Loc;
struct StatusOverview;

// The chip's text of the overview: empty for Pending.
std::string status_chip_text(const Loc& loc, const StatusOverview& overview);

}  // namespace quillmere::configurator_kit
