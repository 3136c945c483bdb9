#pragma once
// The process's one preview device: the renderer's device of this build (OpenGL ES 3 on Mesa here,
// Direct3D 11 in the Windows build), made on first use on the UI thread, with the Configurator's
// own small programs (the wordmark's aurora) drawn into targets that are read back as images.

#include <QImage>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "quillmere/renderer/device.hpp"

namespace quillmere::configurator {

class PreviewGpu {
 public:
  // None when no device can be made (the curtains then stay empty).
  static PreviewGpu* shared();

  // One of the Configurator's own programs by name ("aurora"); none when it does not compile.
  const renderer::Shader* own_shader(const std::string& name);
  // Draws the program over a transparent target of the size with the 20 floats as its constant
  // block (b0), and reads the picture back (premultiplied).
  std::optional<renderer::Image> draw_own(const renderer::Shader& shader,
                                          const std::array<float, 20>& block, std::uint32_t width,
                                          std::uint32_t height);

  explicit PreviewGpu(std::unique_ptr<renderer::Device> device) : device_(std::move(device)) {}

 private:
  std::unique_ptr<renderer::Device> device_;
  std::unique_ptr<renderer::RenderTarget> target_;
  std::shared_ptr<const renderer::Shader> aurora_;
  bool aurora_tried_ = false;
};

// The aurora program's text for the device of this build.
const std::string& aurora_program_source();

// A read-back image as a premultiplied QImage.
QImage to_qimage(const renderer::Image& image);

}  // namespace quillmere::configurator
