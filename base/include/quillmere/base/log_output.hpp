#pragma once
// Where the process's log goes. A program decides it once, before its mode starts: standard
// output or standard error, a writer of its own (a log file), or nowhere; the filter from
// SPDLOG_LEVEL or fixed directives; colour escapes or none; the target shown or left out. Every
// event still goes through the facade (base/log.hpp), and attached TestSinks see every event.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::base::log {

// Takes finished lines, each with its line end, one at a time under the log's lock. A failure
// text is reported on standard error by the logging library in its own words; logging goes on.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual std::optional<std::string> write(std::string_view line) = 0;
};

enum class Destination : std::uint8_t { StandardError, StandardOutput, Writer, Nowhere };

struct Output {
  Destination destination = Destination::StandardError;
  std::unique_ptr<LineWriter> writer;  // for Destination::Writer
  // Colour escapes around the level on a standard stream, terminal or not, NO_COLOR or not.
  bool colour = false;
  // The line shows the event's target before the message.
  bool show_target = true;
  // Fixed directives; none: SPDLOG_LEVEL, read now (default info for every target).
  std::optional<std::string> directives;
  // Only fields whose name it passes are written; none: every field.
  std::function<bool(std::string_view field_name)> keep_field;
};

// Installs the process's log. Only the first call installs; a later call drops its output and
// answers false.
bool install_output(Output output);

}  // namespace quillmere::base::log
