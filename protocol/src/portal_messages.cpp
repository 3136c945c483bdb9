#include "quillmere/protocol/portal_messages.hpp"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>

#include "quillmere/base/base64.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/protocol/portal_codec.hpp"

namespace quillmere::protocol::portal_messages {

// ---- the code's two forms

void write_json(base::json::JsonWriter& w, const ProgramCode& code) { w.base64_string(code.bytes); }

template <base::json::Source S>
base::json::Status read_json(S& s, ProgramCode& out) {
  std::string_view text;
  if (auto st = s.read_string_view(text, "a base64 string"); !st) return st;
  if (auto ok = base::base64::decode_to(out.bytes, text); !ok)
    return s.fail(
        fmt::format("invalid value: {}, expected a base64 string", base::base64::text(ok.error())));
  return {};
}

void write_value(binary_codec::Writer& w, const ProgramCode& code) {
  binary_codec::write_value(w, code.bytes);
}
binary_codec::Result<void> read_value(binary_codec::Reader& r, ProgramCode& code) {
  return binary_codec::read_value(r, code.bytes);
}

void debug_form(std::string& out, const ProgramCode& code) {
  out += fmt::format("<{} bytes>", code.bytes.size());
}

// ---- the JSON line

std::string portal_line(const PortalMessage& message) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact, 128);
  write_json(w, message);
  std::string line = w.take();
  line += '\n';
  return line;
}

std::expected<PortalMessage, std::string> read_portal_line(std::string_view line) {
  auto message = base::json::read_text<PortalMessage>(line);
  if (!message) return std::unexpected(message.error().text());
  return std::move(*message);
}

// ---- numbers the line cannot carry

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Puts a field's name in front of the path found below it.
bool found_in(bool found, std::string& path, std::string_view name) {
  if (found)
    path.insert(0, path.empty() || path[0] == '[' ? std::string(name) : fmt::format("{}.", name));
  return found;
}

// Walks a value as the reader reads its JSON form: a float that stands where null is not taken
// must be finite. A present optional float may be anything (a non-finite one reads back absent);
// a present optional record still needs its own required floats.
template <class T>
bool find_unwritable(const T& v, std::string& path) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(v);
  } else if constexpr (is_optional<T>::value) {
    if constexpr (std::is_floating_point_v<typename T::value_type>) {
      return false;
    } else {
      return v && find_unwritable(*v, path);
    }
  } else if constexpr (is_vector<T>::value) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (find_unwritable(v[i], path)) return found_in(true, path, fmt::format("[{}]", i));
    }
    return false;
  } else if constexpr (requires {
                         v.first;
                         v.second;
                       }) {
    return found_in(find_unwritable(v.first, path), path, "0") ||
           found_in(find_unwritable(v.second, path), path, "1");
  } else if constexpr (base::record::DescribedRecord<T>) {
    return std::apply(
        [&](const auto&... f) {
          return (found_in(find_unwritable(v.*(f.member), path), path, f.name) || ...);
        },
        base::record::description<T>.fields);
  } else {
    return false;
  }
}

template <class T>
std::optional<std::string> unwritable(const T& value) {
  std::string path;
  if (!find_unwritable(value, path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> unwritable_field(const PortalLayer& layer) { return unwritable(layer); }
std::optional<std::string> unwritable_field(const CrossingStrip& strip) {
  return unwritable(strip);
}

// ---- the pipe

namespace {

class PortalWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "portal write"; }
  std::string message(int) const override { return std::string(partial_portal_message); }
};

}  // namespace

const std::error_category& portal_write_category() {
  static const PortalWriteCategory category;
  return category;
}

std::error_code make_error_code(PortalWriteErrc e) {
  return {static_cast<int>(e), portal_write_category()};
}

std::expected<PortalWrite, std::error_code> write_portal_message(int fd,
                                                                 const PortalMessage& message,
                                                                 PortalPipeWrite write) {
  const std::string line = portal_line(message);
  auto written = write(fd, line);
  if (!written) return std::unexpected(written.error());
  if (*written == 0) return PortalWrite{true};
  if (*written == line.size()) return PortalWrite{false};
  return std::unexpected(make_error_code(PortalWriteErrc::Partial));
}

}  // namespace quillmere::protocol::portal_messages
