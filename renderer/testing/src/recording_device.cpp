#include "quillmere/renderer/recording_device.hpp"

#include <fmt/format.h>

namespace quillmere::renderer::testing {

std::expected<std::shared_ptr<const Shader>, std::string> RecordingDevice::create_shader(
    const ProgramCode& code) {
  if (std::string(code.bytes.begin(), code.bytes.end()) == "bad") {
    calls.push_back("shader failed");
    return std::unexpected("0:1(1): error: syntax error");
  }
  const int n = ++shaders_made;
  calls.push_back(fmt::format("shader {}", n));
  return std::make_shared<RecordedShader>(n, live_shaders);
}

std::expected<std::unique_ptr<RenderTarget>, EngineFailure> RecordingDevice::create_target() {
  ++targets_made;
  return std::make_unique<RecordedTarget>();
}

std::expected<void, EngineFailure> RecordingDevice::resize(RenderTarget& target,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
  auto& t = static_cast<RecordedTarget&>(target);
  t.width = width;
  t.height = height;
  calls.push_back(fmt::format("resize {}x{}", width, height));
  return {};
}

std::expected<void, EngineFailure> RecordingDevice::begin_window(RenderTarget&, std::uint32_t width,
                                                                 std::uint32_t height) {
  if (fail_begin) return std::unexpected(*std::exchange(fail_begin, std::nullopt));
  calls.push_back(fmt::format("begin {}x{}", width, height));
  return {};
}

std::expected<void, EngineFailure> RecordingDevice::write_hop(const HopBlock& hop) {
  calls.push_back("hop");
  hops.push_back(hop);
  return {};
}

std::expected<void, EngineFailure> RecordingDevice::write_style(std::span<const StyleRow> rows) {
  calls.push_back(fmt::format("style {}", rows.size()));
  return {};
}

void RecordingDevice::set_scissor(const PixelRect& s) {
  calls.push_back(fmt::format("scissor {} {} {} {}", s.x, s.y, s.width, s.height));
}

void RecordingDevice::draw(const Shader& shader) {
  calls.push_back(fmt::format("draw {}", static_cast<const RecordedShader&>(shader).number));
}

std::expected<void, EngineFailure> RecordingDevice::present(RenderTarget&) {
  calls.push_back("present");
  return {};
}

std::expected<Image, EngineFailure> RecordingDevice::read_back(RenderTarget& target) {
  auto& t = static_cast<RecordedTarget&>(target);
  return Image{t.width, t.height, std::vector<std::uint8_t>(std::size_t{4} * t.width * t.height)};
}

}  // namespace quillmere::renderer::testing
