#pragma once
// The graphics device the overlay engine draws with, as a few primitives: programs, one render
// target per window (its back buffer), and the fixed steps of drawing one window. Here it is
// OpenGL ES 3 on Mesa (EGL without a window system); tests that need exact call sequences use a
// recording device. The Windows build draws with Direct3D 11.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/package/package.hpp"
#include "quillmere/renderer/layer_geometry.hpp"

namespace quillmere::renderer {

using protocol::portal_messages::ProgramCode;

// Why the engine ended: a system error code (an HRESULT on Windows; 0 when the failure carries
// none) and its description.
struct EngineFailure {
  std::uint32_t code = 0;
  std::string text;
  bool operator==(const EngineFailure&) const = default;
};
// E_FAIL: a device call failed without a code of its own.
inline constexpr std::uint32_t generic_failure_code = 0x80004005;

class Shader {
 public:
  virtual ~Shader() = default;
};

// One window's back buffer.
class RenderTarget {
 public:
  virtual ~RenderTarget() = default;
};

// An image read back from a render target: rows from the top, 4 bytes per pixel (premultiplied
// red, green, blue, alpha).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// What one window draws per layer.
struct DrawItem {
  std::shared_ptr<const Shader> shader;
  HopBlock hop;
  std::vector<StyleRow> rows;
  PixelRect scissor;
};

// The most style rows a layer may have; the style buffer holds this many.
inline constexpr std::size_t max_style_rows = 1024;

class Device {
 public:
  virtual ~Device() = default;
  // Compiles a Portal program; a failure means the program cannot be drawn.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const Shader>, std::string> create_shader(
      const ProgramCode& code) = 0;
  // A new back buffer of 1 x 1 pixels.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RenderTarget>, EngineFailure>
  create_target() = 0;
  [[nodiscard]] virtual std::expected<void, EngineFailure> resize(RenderTarget& target,
                                                                  std::uint32_t width,
                                                                  std::uint32_t height) = 0;

  // The steps of drawing one window: bind the target, clear it to transparent, set the
  // premultiplied "over" blend, the rasteriser with scissor on and the full viewport.
  [[nodiscard]] virtual std::expected<void, EngineFailure> begin_window(RenderTarget& target,
                                                                        std::uint32_t width,
                                                                        std::uint32_t height) = 0;
  // Refills the hop block (b0) and the style block (b1) for the next draw.
  [[nodiscard]] virtual std::expected<void, EngineFailure> write_hop(const HopBlock& hop) = 0;
  [[nodiscard]] virtual std::expected<void, EngineFailure> write_style(
      std::span<const StyleRow> rows) = 0;
  // x, y from the target's top-left corner.
  virtual void set_scissor(const PixelRect& scissor) = 0;
  // One triangle covering the viewport, shaded by the program.
  virtual void draw(const Shader& shader) = 0;
  // The window's image is complete (presented).
  [[nodiscard]] virtual std::expected<void, EngineFailure> present(RenderTarget& target) = 0;
  // Gives a 1 x 1 target a swap chain for composition whose back buffer is drawn into from then
  // on, and hands it back (the system's IUnknown) for the window's composition to show. A device
  // without one refuses, and the target keeps its own texture.
  [[nodiscard]] virtual std::expected<void*, EngineFailure> compose(RenderTarget& /*target*/) {
    return std::unexpected(
        EngineFailure{0x80004001, "the device has no swap chain for composition"});
  }

  [[nodiscard]] virtual std::expected<Image, EngineFailure> read_back(RenderTarget& target) = 0;

  // Whether the device is gone for good (removed, its context lost) and must be made again; asked
  // after a failed present. A device that cannot tell says no.
  virtual bool lost() { return false; }
};

// OpenGL ES 3 through EGL on the default device without a window system (Mesa's surfaceless
// platform, llvmpipe where there is no GPU). Linux only.
[[nodiscard]] std::expected<std::unique_ptr<Device>, EngineFailure> create_gles_device();
// How a Direct3D 11 device is made. The overlay engine takes the defaults: the default adapter's
// hardware driver only, with its own full-viewport vertex shader. The Configurator's preview falls
// back to the software rasteriser (WARP) and brings its own vertex program.
enum class D3d11Driver { hardware, warp };
struct D3d11Options {
  // Tried in this order; the first that makes a device is kept.
  std::vector<D3d11Driver> drivers{D3d11Driver::hardware};
  // A compiled vertex shader (vs_5_0, input SV_VertexID, output SV_Position) that covers the
  // viewport with vertices 0 to 2; empty: the engine's own.
  std::vector<std::uint8_t> vertex_program;
};
// Direct3D 11 on the default adapter. Windows only.
[[nodiscard]] std::expected<std::unique_ptr<Device>, EngineFailure> create_d3d11_device(
    const D3d11Options& options = {});
// The device of this build: OpenGL ES 3 on Linux, Direct3D 11 on Windows.
[[nodiscard]] std::expected<std::unique_ptr<Device>, EngineFailure> create_system_device();
// The program of a package that this build's device compiles: its GLSL source on Linux, its
// compiled Direct3D program (portal.dxbc; none when it has none) on Windows.
std::vector<std::uint8_t> system_device_program(const package::Package& package);
// Which of a package's programs that is.
enum class ProgramForm : std::uint8_t { glsl, dxbc };
ProgramForm system_device_program_form();

// Writes the image as an 8-bit RGBA PNG file.
[[nodiscard]] std::expected<void, std::string> write_png(const std::string& path,
                                                         const Image& image);

}  // namespace quillmere::renderer
