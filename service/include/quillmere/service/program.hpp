#pragma once
// The entry of quillmere-core: the first argument picks one of five modes, and the mode's
// failure becomes "Error: {}" on standard error and exit code 1.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::service::program {

enum class Mode : std::uint8_t { Toast, RemoveFirewallRules, Service, Session, Console };

// The four switches, compared exactly (case-sensitive); anything else, a first argument that is
// not valid UTF-8, or none is console mode. Only the first argument selects.
Mode mode_of(std::optional<std::string_view> first_argument);
// "--windows-toast", ...; empty for console mode.
std::string_view switch_of(Mode mode);

// The session helper (--windows-session): serves the link on standard input and output until the
// service closes it.
[[nodiscard]] std::expected<void, std::string> run_session_helper_mode();

// The whole program: picks the mode and runs it; returns the process's exit code.
int main(int argc, char** argv);

}  // namespace quillmere::service::program
