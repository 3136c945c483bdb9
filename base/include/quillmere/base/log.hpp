#pragma once
// Logging facade: every module logs through log::event with its module path as the target
// (e.g. "quillmere_core::mesh::node"). Output goes through spdlog; which events are written is
// decided by directives `target=level,...` (target prefixes, longest match wins, a bare `level`
// sets the default) read from SPDLOG_LEVEL. NO_COLOR switches colour off.

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn", "error"
std::string_view text(Level level);

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// Field values often carry outside text (a peer's name, a reader's failure that quotes a file's
// content), so no value is longer than this: a longer one keeps its first bytes, cut at a UTF-8
// character boundary, followed by the marker " ... (N bytes, cut)" with its full length.
inline constexpr std::size_t max_field_bytes = 4096;

// The value as a field holds it (see max_field_bytes).
std::string field_value(std::string_view value);

// Builds a field from a module error value (through its text()) or anything fmt can format.
template <class T>
Field field(std::string_view name, const T& value) {
  if constexpr (requires {
                  { text(value) } -> std::convertible_to<std::string_view>;
                }) {
    return Field{std::string(name), field_value(text(value))};
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return Field{std::string(name), field_value(value)};
  } else {
    return Field{std::string(name), field_value(fmt::format("{}", value))};
  }
}

// Writes one event if the filter lets it through; attached TestSinks see every event. Field
// values built without `field` are cut the same way.
void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

// True when the filter lets an event of this level and target through (use it to skip building
// costly fields).
bool enabled(Level level, std::string_view target);

inline void trace(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  event(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  event(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  event(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  event(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  event(Level::Error, target, message, std::move(fields));
}

// The line text of an event after the level: `target: message name=value ...`. Values that are
// empty or hold spaces, quotes, '=' or control characters are quoted and escaped, so that one
// event is always one line and fields always read back as name=value.
std::string format_line(std::string_view target, std::string_view message,
                        const std::vector<Field>& fields);

// Parsed directives. Unknown level words make a directive ignored.
class Filter {
 public:
  // Default filter: info for every target.
  Filter();
  static Filter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default
    int threshold;       // lowest Level value written; 5 = off
  };
  std::vector<Directive> directives_;  // ordered so that the first match is the best
  int default_threshold_;
  int most_verbose_;
};

// Replaces the process-wide filter (programs call this for --log options; tests rarely need it).
void set_filter(std::string_view directives);
// Re-reads SPDLOG_LEVEL and NO_COLOR. The first event does this by itself.
void init_from_environment();

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of the first field with this name.
  std::optional<std::string> field(std::string_view name) const;
};

// Attaches an in-memory sink for the lifetime of the object; it receives every event (the
// filter does not apply), from every thread.
class TestSink {
 public:
  TestSink();
  ~TestSink();
  TestSink(const TestSink&) = delete;
  TestSink& operator=(const TestSink&) = delete;

  std::vector<Event> events() const;
  // Events whose target starts with target_prefix and whose message contains message_part.
  std::vector<Event> find(Level level, std::string_view target_prefix,
                          std::string_view message_part = {}) const;
  bool contains(Level level, std::string_view target_prefix,
                std::string_view message_part = {}) const;
  void clear();

  struct State;

 private:
  State* state_;
};

}  // namespace quillmere::base::log
