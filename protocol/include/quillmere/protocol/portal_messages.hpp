#pragma once
// The renderer messages: what the Portal renderer draws arrives as one PortalMessage, a program to
// load, the layers to draw now, or the crossing strips to show. The records travel in two forms,
// both derived from the field lists below: one line of compact JSON on the renderer's standard
// input, and the compact binary form inside the session link's Program, Draw and Crossings
// requests. docs/renderer-messages.md describes both.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"

namespace quillmere::base::json {
class JsonWriter;
}

namespace quillmere::protocol::portal_messages {

// The stage of an animated part of a layer.
using PartStage = domain::Stage;

// The Screen edge a Portal layer sits on. Its codes differ from the domain's Edge (Left and Right
// come first here); the two are never converted into each other by their numbers.
enum class PortalEdge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };
constexpr auto describe(base::record::Tag<PortalEdge>) {
  return base::record::enumeration<PortalEdge>(
      base::record::unit("Left", PortalEdge::Left), base::record::unit("Right", PortalEdge::Right),
      base::record::unit("Top", PortalEdge::Top), base::record::unit("Bottom", PortalEdge::Bottom));
}

// A compiled Portal program: raw bytes on the link, padded base64 text in the JSON line and on the
// Configurator pipe.
struct ProgramCode {
  std::vector<std::uint8_t> bytes;
  bool operator==(const ProgramCode&) const = default;
};
// One JSON string, encoded straight into the writer's text.
void write_json(base::json::JsonWriter& w, const ProgramCode& code);
// Its diagnostic text is its size: "<3 bytes>".
void debug_form(std::string& out, const ProgramCode& code);

// A Portal program to load; a key and revision the renderer already holds is ignored there.
struct PortalProgram {
  std::string key;
  std::uint64_t revision = 0;
  ProgramCode code;
  std::vector<std::string> style_units;  // one unit per style value of a layer, same order
  bool operator==(const PortalProgram&) const = default;
};
constexpr auto describe(base::record::Tag<PortalProgram>) {
  return base::record::fields<PortalProgram>(
      "PortalProgram", base::record::required("key", &PortalProgram::key),
      base::record::required("revision", &PortalProgram::revision),
      base::record::required("code", &PortalProgram::code),
      base::record::required("style_units", &PortalProgram::style_units));
}

// Size factors of the flash frame, applied to the window's depth and span.
struct FlashFrame {
  double depth = 0.0;
  double span = 0.0;
  bool operator==(const FlashFrame&) const = default;
};
constexpr auto describe(base::record::Tag<FlashFrame>) {
  return base::record::fields<FlashFrame>("FlashFrame",
                                          base::record::required("depth", &FlashFrame::depth),
                                          base::record::required("span", &FlashFrame::span));
}

// The animated state of a layer.
struct View {
  domain::Part tail;
  domain::Part flash;
  std::optional<domain::Motion> motion;
  std::optional<double> anchor;  // the crossing's place along the edge, in edge_range units
  bool operator==(const View&) const = default;
};
constexpr auto describe(base::record::Tag<View>) {
  return base::record::fields<View>("View", base::record::required("tail", &View::tail),
                                    base::record::required("flash", &View::flash),
                                    base::record::optional("motion", &View::motion),
                                    base::record::optional("anchor", &View::anchor));
}

// One Portal drawn on one Screen for one attempt.
struct PortalLayer {
  std::uint64_t attempt = 0;
  domain::Screen screen;
  bool incoming = false;  // true on the crossing's target Screen
  PortalEdge edge = PortalEdge::Left;
  std::pair<double, double> edge_range;  // start and end along the edge, Layout millimetres
  double edge_length = 0.0;              // the range's length in display pixels
  std::string portal;                    // the Portal key whose program draws the layer
  bool fell_back = false;
  std::vector<double> style;
  std::vector<domain::Colour> colors;
  domain::Window window;
  FlashFrame flash_frame;
  float seed = 0.0F;
  double time = 0.0;
  View view;
  bool operator==(const PortalLayer&) const = default;
};
constexpr auto describe(base::record::Tag<PortalLayer>) {
  return base::record::fields<PortalLayer>(
      "PortalLayer", base::record::required("attempt", &PortalLayer::attempt),
      base::record::required("screen", &PortalLayer::screen),
      base::record::required("incoming", &PortalLayer::incoming),
      base::record::required("edge", &PortalLayer::edge),
      base::record::required("edge_range", &PortalLayer::edge_range),
      base::record::required("edge_length", &PortalLayer::edge_length),
      base::record::required("portal", &PortalLayer::portal),
      base::record::required("fell_back", &PortalLayer::fell_back),
      base::record::required("style", &PortalLayer::style),
      base::record::required("colors", &PortalLayer::colors),
      base::record::required("window", &PortalLayer::window),
      base::record::required("flash_frame", &PortalLayer::flash_frame),
      base::record::required("seed", &PortalLayer::seed),
      base::record::required("time", &PortalLayer::time),
      base::record::required("view", &PortalLayer::view));
}

// A crossing preview strip along one edge of a system display (desktop pixels).
struct CrossingStrip {
  domain::DesktopRect display;
  domain::Edge edge = domain::Edge::Right;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const CrossingStrip&) const = default;
};
constexpr auto describe(base::record::Tag<CrossingStrip>) {
  return base::record::fields<CrossingStrip>(
      "CrossingStrip", base::record::required("display", &CrossingStrip::display),
      base::record::required("edge", &CrossingStrip::edge),
      base::record::required("start", &CrossingStrip::start),
      base::record::required("end", &CrossingStrip::end));
}

// A program the Portal output could not show, and why.
struct PortalFailure {
  std::string key;
  std::uint64_t revision = 0;
  std::string reason;
  bool operator==(const PortalFailure&) const = default;
};
constexpr auto describe(base::record::Tag<PortalFailure>) {
  return base::record::fields<PortalFailure>(
      "PortalFailure", base::record::required("key", &PortalFailure::key),
      base::record::required("revision", &PortalFailure::revision),
      base::record::required("reason", &PortalFailure::reason));
}

// One message to the renderer: a JSON line is an object with one member named after its kind.
struct PortalMessage {
  std::variant<PortalProgram, std::vector<PortalLayer>, std::vector<CrossingStrip>> value;
  bool operator==(const PortalMessage&) const = default;

  static PortalMessage program(PortalProgram p) { return {std::move(p)}; }
  static PortalMessage draw(std::vector<PortalLayer> layers) { return {std::move(layers)}; }
  static PortalMessage crossings(std::vector<CrossingStrip> strips) { return {std::move(strips)}; }
};
constexpr auto describe(base::record::Tag<PortalMessage>) {
  return base::record::alternatives(&PortalMessage::value, "Program", "Draw", "Crossings");
}

// ---- the JSON line

// The message as one line: compact JSON and a line feed. An absent optional value and a
// non-finite number are null; a null where a number is required makes the reader refuse the
// line, so senders keep such layers back (see `unwritable_field`).
std::string portal_line(const PortalMessage& message);

// Reads one line without its line ending. The failure text names what was expected and where.
[[nodiscard]] std::expected<PortalMessage, std::string> read_portal_line(std::string_view line);

// The first number in the layer that its JSON line would carry as null where the reader requires a
// number (a NaN or infinite value in a field that is not optional), as its path of field names
// ("time", "view.tail.rise", "style[2]"); none when the whole layer reads back.
std::optional<std::string> unwritable_field(const PortalLayer& layer);
std::optional<std::string> unwritable_field(const CrossingStrip& strip);

// ---- writing to the renderer's pipe

struct PortalWrite {
  bool full = false;  // the pipe took nothing because its buffer is full
};

// The failure when a pipe took only part of a line.
inline constexpr std::string_view partial_portal_message = "partial portal message";

enum class PortalWriteErrc { Partial = 1 };
const std::error_category& portal_write_category();
std::error_code make_error_code(PortalWriteErrc e);

// The one write call a line is handed to: bytes written, or the write's own failure.
using PortalPipeWrite = std::expected<std::size_t, std::error_code> (*)(int fd,
                                                                        std::span<const char>);
// One write on a non-blocking pipe. A line is never cut: one that does not fit the pipe's free
// room takes nothing (0 bytes), as a full pipe does. A reader that is gone gives EPIPE, without
// SIGPIPE.
[[nodiscard]] std::expected<std::size_t, std::error_code> write_to_pipe(
    int fd, std::span<const char> bytes);

// Writes the message as one line in exactly one write on the non-blocking pipe `fd`: all of it
// (full false), none of it because the pipe is full (full true), the write's failure, or
// "partial portal message" when only part of the line went out. Nothing is retried.
[[nodiscard]] std::expected<PortalWrite, std::error_code> write_portal_message(
    int fd, const PortalMessage& message, PortalPipeWrite write = write_to_pipe);

}  // namespace quillmere::protocol::portal_messages

template <>
struct std::is_error_code_enum<quillmere::protocol::portal_messages::PortalWriteErrc>
    : std::true_type {};
