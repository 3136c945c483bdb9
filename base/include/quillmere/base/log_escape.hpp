#pragma once
// The escaping that keeps one log event on one line, for texts from outside that are written to
// other line-based logs as well.

#include <string>
#include <string_view>

namespace quillmere::base::log {

// Appends `v` with line feed, carriage return and tab as "\n", "\r", "\t" and the other control
// characters as "\x1b"; with `escape_quote` also the double quote and the backslash.
void append_escaped(std::string& out, std::string_view v, bool escape_quote);

}  // namespace quillmere::base::log
