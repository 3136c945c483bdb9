#pragma once
// The process's one preview device: the renderer's device of this build (OpenGL ES 3 on Mesa here,
// Direct3D 11 in the Windows build), made on first use on the UI thread, with the Configurator's
// own small programs (the wordmark's aurora, the preview's walls) and the Portal previews drawn
// into targets that are read back as images.

#include <QImage>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/configurator_kit/preview_scene.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::configurator {

class PreviewGpu {
 public:
  using DeviceFactory =
      std::function<std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure>()>;

  // None when no device can be made; a failed creation is final for the process.
  static PreviewGpu* shared();
  // After a failed present or read-back: when the device says it is lost, it is dropped (the
  // next shared() makes a new one) and the generation rises, so every target is made again.
  static void check_lost();
  // Raised by one on every loss.
  static std::uint64_t generation();
  // Tests: the device maker from now on (create_preview_device by default); forgets the current
  // device and a failed creation.
  static void use_factory(DeviceFactory factory);

  renderer::Device& device() { return *device_; }

  // The subject's Portal program, made once per program identity (at most 48 kept); none when
  // the device refused its code, which is not tried again while the device lives.
  std::shared_ptr<const renderer::Shader> shader(const configurator_kit::PreviewSubject& subject);
  // One of the Configurator's own programs by name ("aurora", "backdrop"); none when it does not
  // compile (not tried again).
  const renderer::Shader* own_shader(const std::string& name);
  // Draws the program over a transparent target of the size with the 20 floats as its constant
  // block (b0), and reads the picture back (premultiplied).
  std::optional<renderer::Image> draw_own(const renderer::Shader& shader,
                                          const std::array<float, 20>& block, std::uint32_t width,
                                          std::uint32_t height);
  // One preview Screen into the target: its wall, then the subject's Portal clipped to the
  // Portal's rectangle. False when the device failed (the caller then asks check_lost).
  bool encode(const configurator_kit::PreviewSubject* subject,
              const configurator_kit::PreviewScene& scene, int index, std::int32_t run, double t,
              double scale, double raster, renderer::RenderTarget& target, std::uint32_t width,
              std::uint32_t height);
  // Both Screens at the scene's still moment, left first, read back (premultiplied RGBA).
  std::optional<std::pair<renderer::Image, renderer::Image>> picture(
      const configurator_kit::PreviewSubject* subject, const configurator_kit::PreviewScene& scene,
      double scale, double raster, std::uint32_t width, std::uint32_t height);

  explicit PreviewGpu(std::unique_ptr<renderer::Device> device) : device_(std::move(device)) {}

  static constexpr std::size_t max_cached_shaders = 48;
  static constexpr std::size_t max_style_floats = renderer::max_style_rows * 4;
  std::size_t cached_shaders() const { return shaders_.size(); }

 private:
  std::unique_ptr<renderer::Device> device_;
  std::unique_ptr<renderer::RenderTarget> target_;
  std::unique_ptr<renderer::RenderTarget> picture_target_;
  std::map<std::string, std::shared_ptr<const renderer::Shader>> own_;
  std::map<std::string, std::shared_ptr<const renderer::Shader>> shaders_;
  std::set<std::string> failed_;
};

// One Screen's render target, made on the shared device when first needed, sized on every use,
// and made again after a device loss.
class PreviewTarget {
 public:
  // The target at this pixel size; none without a device or below 2 x 2 pixels.
  renderer::RenderTarget* view(PreviewGpu& gpu, std::uint32_t width, std::uint32_t height);
  void dispose();

 private:
  std::unique_ptr<renderer::RenderTarget> target_;
  std::uint64_t generation_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
};

// The wall behind each preview Screen: 16 floats (frame, window, top, bottom) for "backdrop".
std::array<float, 16> backdrop_constants(int index, double raster, double width, double height);

// The preview's device of this build: Direct3D 11 in the Windows build (the hardware driver, else
// the software rasteriser WARP, with the preview's own "vertex.dxbc"), OpenGL ES 3 on Mesa
// elsewhere.
std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> create_preview_device();
#ifdef _WIN32
// The same on the given drivers only, in their order (tests).
std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> create_preview_device(
    std::vector<renderer::D3d11Driver> drivers);
#endif

// The aurora and backdrop programs in the form the device of this build takes: GLSL ES text after
// the renderer's prelude, or the compiled pixel shader on Direct3D 11.
const std::string& aurora_program_source();
const std::string& backdrop_program_source();

// A read-back image as a premultiplied QImage.
QImage to_qimage(const renderer::Image& image);

}  // namespace quillmere::configurator
