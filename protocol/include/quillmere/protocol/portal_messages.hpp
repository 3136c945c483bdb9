#pragma once
// The renderer messages: what the Portal renderer draws arrives as one PortalMessage, a program to
// load, the layers to draw now, or the crossing strips to show. The records travel in two forms:
// one line of compact JSON on the renderer's standard input, and the compact binary form inside the
// session link's Program, Draw and Crossings requests. docs/renderer-messages.md describes both.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"

namespace quillmere::portal_messages {

// The stage of an animated part of a layer.
using PartStage = Stage;

// The Screen edge a Portal layer sits on. Its codes differ from the domain's Edge (Left and Right
// come first here); the two are never converted into each other by their numbers.
enum class PortalEdge : std::uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };
std::string_view name(PortalEdge edge);

// A Portal program to load; a key and revision the renderer already holds is ignored there.
struct PortalProgram {
  std::string key;
  std::uint64_t revision = 0;
  std::vector<std::uint8_t> code;        // the compiled program
  std::vector<std::string> style_units;  // one unit per style value of a layer, same order
  bool operator==(const PortalProgram&) const = default;
};

// Size factors of the flash frame, applied to the window's depth and span.
struct FlashFrame {
  double depth = 0.0;
  double span = 0.0;
  bool operator==(const FlashFrame&) const = default;
};

// The animated state of a layer.
struct View {
  Part tail;
  Part flash;
  std::optional<Motion> motion;
  std::optional<double> anchor;  // the crossing's place along the edge, in edge_range units
  bool operator==(const View&) const = default;
};

// One Portal drawn on one Screen for one attempt.
struct PortalLayer {
  std::uint64_t attempt = 0;
  Screen screen;
  bool incoming = false;  // true on the crossing's target Screen
  PortalEdge edge = PortalEdge::Left;
  std::array<double, 2> edge_range{};  // start and end along the edge, Layout millimetres
  double edge_length = 0.0;            // the range's length in display pixels
  std::string portal;                  // the Portal key whose program draws the layer
  bool fell_back = false;
  std::vector<double> style;
  std::vector<Colour> colors;
  Window window;
  FlashFrame flash_frame;
  float seed = 0.0F;
  double time = 0.0;
  View view;
  bool operator==(const PortalLayer&) const = default;
};

// A crossing preview strip along one edge of a system display (desktop pixels).
struct CrossingStrip {
  DesktopRect display;
  Edge edge = Edge::Right;
  double start = 0.0;
  double end = 0.0;
  bool operator==(const CrossingStrip&) const = default;
};

// A program the Portal output could not show, and why.
struct PortalFailure {
  std::string key;
  std::uint64_t revision = 0;
  std::string reason;
  bool operator==(const PortalFailure&) const = default;
};

// The three messages; each JSON line is an object with one member named after its kind.
struct ProgramMessage {
  PortalProgram program;
  bool operator==(const ProgramMessage&) const = default;
};
struct DrawMessage {
  std::vector<PortalLayer> layers;
  bool operator==(const DrawMessage&) const = default;
};
struct CrossingsMessage {
  std::vector<CrossingStrip> strips;
  bool operator==(const CrossingsMessage&) const = default;
};
using PortalMessage = std::variant<ProgramMessage, DrawMessage, CrossingsMessage>;

}  // namespace quillmere::portal_messages
