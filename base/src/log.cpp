#include "quillmere/base/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "log_colour.hpp"
#include "quillmere/base/log_escape.hpp"
#include "quillmere/base/log_output.hpp"

namespace quillmere::base::log {
namespace {

constexpr int off_threshold = 5;

std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) {
    if (c != ' ' && c != '\t')
      lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn" || lower == "warning") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return off_threshold;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

// How an installed output shapes its lines.
struct LineStyle {
  bool show_target = true;
  std::function<bool(std::string_view)> keep_field;
};

struct State {
  std::shared_mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const LineStyle> style = std::make_shared<LineStyle>();
  std::atomic<bool> output_installed{false};
  std::vector<TestSink::State*> sinks;
  std::atomic<bool> initialised{false};
  std::atomic<int> sink_count{0};
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

int level_index(Level l) { return static_cast<int>(l); }

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

void ensure_initialised();

}  // namespace

void append_escaped(std::string& out, std::string_view v, bool escape_quote) {
  for (unsigned char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += escape_quote ? "\\\\" : "\\";
        break;
      case '"':
        if (escape_quote)
          out += "\\\"";
        else
          out += '"';
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

struct TestSink::State {
  mutable std::mutex mutex;
  std::vector<Event> events;
};

std::string_view text(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "error";
}

Filter::Filter() : default_threshold_(2), most_verbose_(2) {}

Filter Filter::parse(std::string_view directives) {
  Filter f;
  std::vector<Directive> list;
  while (true) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto l = parse_level(item)) {
          f.default_threshold_ = *l;
        } else {
          // A bare word that is no level names a target to show at every level.
          list.push_back(Directive{std::string(item), 0});
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        if (auto l = parse_level(item.substr(eq + 1))) {
          if (target.empty()) {
            f.default_threshold_ = *l;
          } else {
            // A later directive for the same target replaces the earlier one.
            std::erase_if(list, [&](const Directive& d) { return d.target == target; });
            list.push_back(Directive{std::string(target), *l});
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Longest target first: the first directive that matches an event is then the narrowest one.
  std::stable_sort(list.begin(), list.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  f.directives_ = std::move(list);
  f.most_verbose_ = f.default_threshold_;
  for (const auto& d : f.directives_) f.most_verbose_ = std::min(f.most_verbose_, d.threshold);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int l = level_index(level);
  // Below every threshold: dropped without looking at the directives, the common case of trace
  // and debug events.
  if (l < most_verbose_) return false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target)) return l >= d.threshold;
  }
  return l >= default_threshold_;
}

namespace {

void install(Filter f) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(f);
}

// Hands each formatted line to the output's writer; a failure becomes the logging library's own
// report on standard error.
class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriterSink(std::unique_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (auto failed = writer_->write(std::string_view(line.data(), line.size())))
      throw spdlog::spdlog_ex(*failed);
  }
  void flush_() override {}

 private:
  std::unique_ptr<LineWriter> writer_;
};

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("quillmere", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  // Warnings and errors go out at once, so that a crash right after cannot take them along.
  logger->flush_on(spdlog::level::warn);
  return logger;
}

std::shared_ptr<spdlog::logger> make_stderr_logger() {
  const bool colour_off = std::getenv("NO_COLOR") != nullptr;
  const auto mode = colour_off ? spdlog::color_mode::never : spdlog::color_mode::automatic;
  return make_logger(std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
}

Filter environment_filter() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  return env ? Filter::parse(env) : Filter();
}

void append_message(std::string& line, std::string_view message, const std::vector<Field>& fields,
                    const std::function<bool(std::string_view)>& keep_field) {
  append_escaped(line, message, false);
  for (const auto& f : fields) {
    if (keep_field && !keep_field(f.name)) continue;
    line += ' ';
    append_escaped(line, f.name, false);
    line += '=';
    if (needs_quotes(f.value)) {
      line += '"';
      append_escaped(line, f.value, true);
      line += '"';
    } else {
      line += f.value;
    }
  }
}

void ensure_initialised() {
  auto& s = state();
  if (s.initialised.load(std::memory_order_acquire)) return;
  init_from_environment();
}

}  // namespace

void init_from_environment() {
  auto& s = state();
  Filter f = environment_filter();
  auto logger = make_stderr_logger();
  {
    std::unique_lock lock(s.mutex);
    s.filter = std::move(f);
    s.logger = std::move(logger);
  }
  s.initialised.store(true, std::memory_order_release);
}

bool install_output(Output output) {
  auto& s = state();
  if (s.output_installed.exchange(true)) return false;
  Filter f = output.directives ? Filter::parse(*output.directives) : environment_filter();
  const auto mode = output.colour ? coloured_mode() : spdlog::color_mode::never;
  spdlog::sink_ptr sink;
  switch (output.destination) {
    case Destination::StandardError:
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
      break;
    case Destination::StandardOutput:
      sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
      break;
    case Destination::Writer:
      if (output.writer) {
        sink = std::make_shared<WriterSink>(std::move(output.writer));
        break;
      }
      [[fallthrough]];
    case Destination::Nowhere:
      sink = std::make_shared<spdlog::sinks::null_sink_mt>();
      break;
  }
  auto style =
      std::make_shared<LineStyle>(LineStyle{output.show_target, std::move(output.keep_field)});
  auto logger = make_logger(std::move(sink));
  {
    std::unique_lock lock(s.mutex);
    s.filter = std::move(f);
    s.logger = std::move(logger);
    s.style = std::move(style);
  }
  s.initialised.store(true, std::memory_order_release);
  return true;
}

void set_filter(std::string_view directives) {
  ensure_initialised();
  install(Filter::parse(directives));
}

bool enabled(Level level, std::string_view target) {
  ensure_initialised();
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

std::string format_line(std::string_view target, std::string_view message,
                        const std::vector<Field>& fields) {
  std::string line;
  line.reserve(target.size() + message.size() + 16 * fields.size() + 2);
  line.append(target);
  line += ": ";
  append_message(line, message, fields, {});
  return line;
}

std::string field_value(std::string_view value) {
  if (value.size() <= max_field_bytes) return std::string(value);
  std::size_t keep = max_field_bytes;
  // Never end inside a character: step back over continuation bytes to the start of the cut one.
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{} ... ({} bytes, cut)", value.substr(0, keep), value.size());
}

void event(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
  for (auto& f : fields) {
    if (f.value.size() > max_field_bytes) f.value = field_value(f.value);
  }
  ensure_initialised();
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<const LineStyle> style;
  bool write = false;
  bool to_sinks = s.sink_count.load(std::memory_order_acquire) > 0;
  {
    std::shared_lock lock(s.mutex);
    write = s.filter.enabled(level, target);
    // Copied as shared pointers: a logger or style replaced meanwhile stays alive for this line,
    // which is written after the lock is released.
    if (write) {
      logger = s.logger;
      style = s.style;
    }
    if (to_sinks) {
      for (auto* sink : s.sinks) {
        std::lock_guard sink_lock(sink->mutex);
        sink->events.push_back(Event{level, std::string(target), std::string(message), fields});
      }
    }
  }
  if (write && logger) {
    std::string line;
    if (style->show_target) {
      line.append(target);
      line += ": ";
    }
    append_message(line, message, fields, style->keep_field);
    logger->log(to_spdlog(level), "{}", line);
  }
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

TestSink::TestSink() : state_(new State()) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.sinks.push_back(state_);
  s.sink_count.fetch_add(1, std::memory_order_release);
}

TestSink::~TestSink() {
  {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    std::erase(s.sinks, state_);
    s.sink_count.fetch_sub(1, std::memory_order_release);
  }
  delete state_;
}

std::vector<Event> TestSink::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<Event> TestSink::find(Level level, std::string_view target_prefix,
                                  std::string_view message_part) const {
  std::vector<Event> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->events) {
    if (e.level == level && std::string_view(e.target).starts_with(target_prefix) &&
        e.message.find(message_part) != std::string::npos) {
      out.push_back(e);
    }
  }
  return out;
}

bool TestSink::contains(Level level, std::string_view target_prefix,
                        std::string_view message_part) const {
  return !find(level, target_prefix, message_part).empty();
}

void TestSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
}

}  // namespace quillmere::base::log
