// The one preview device of the process and the programs compiled on it, shared by every view.

#include "preview_gpu.hpp"

#include <algorithm>

#include "quillmere/base/log.hpp"

namespace quillmere::configurator {

namespace {
constexpr std::string_view target = "quillmere::configurator::preview";
}

namespace {

struct SharedState {
  PreviewGpu::DeviceFactory factory;
  std::unique_ptr<PreviewGpu> gpu;
  bool unavailable = false;
  std::uint64_t generation = 0;
};

SharedState& state() {
  static SharedState s;
  return s;
}

// The key of a program identity in the caches.
std::string id_key(const configurator_kit::PreviewProgramId& id) {
  std::string k;
  for (const auto& part :
       {id.key.value_or(std::string()), id.version.value_or(std::string()),
        std::string(id.source == configurator_kit::PortalPackageSource::User ? "user" : "built_in"),
        id.declaration}) {
    k += part;
    k += '\x1f';
  }
  return k;
}

}  // namespace

PreviewGpu* PreviewGpu::shared() {
  SharedState& s = state();
  if (s.gpu || s.unavailable) return s.gpu.get();
  auto device = s.factory ? s.factory() : create_preview_device();
  if (!device) {
    base::log::warn(target, "no preview device", {base::log::field("reason", device.error().text)});
    s.unavailable = true;
    return nullptr;
  }
  s.gpu = std::make_unique<PreviewGpu>(std::move(*device));
  return s.gpu.get();
}

void PreviewGpu::check_lost() {
  SharedState& s = state();
  if (!s.gpu || !s.gpu->device_->lost()) return;
  base::log::warn(target, "the preview device was lost; it is made again");
  s.gpu.reset();
  ++s.generation;
}

std::uint64_t PreviewGpu::generation() { return state().generation; }

void PreviewGpu::use_factory(DeviceFactory factory) {
  SharedState& s = state();
  s.gpu.reset();
  s.unavailable = false;
  ++s.generation;
  s.factory = std::move(factory);
}

std::shared_ptr<const renderer::Shader> PreviewGpu::shader(
    const configurator_kit::PreviewSubject& subject) {
  const std::string key = id_key(subject.id);
  if (const auto it = shaders_.find(key); it != shaders_.end()) return it->second;
  if (failed_.contains(key)) return nullptr;
  renderer::ProgramCode code;
  const auto bytes = subject.program.code.bytes();
  code.bytes.assign(bytes.begin(), bytes.end());
  auto made = device_->create_shader(code);
  if (!made) {
    base::log::warn(target, "a Portal program does not compile for the preview",
                    {base::log::field("portal", subject.id.key.value_or(std::string())),
                     base::log::field("reason", made.error())});
    failed_.insert(key);
    return nullptr;
  }
  if (shaders_.size() >= max_cached_shaders) shaders_.clear();
  shaders_.emplace(key, *made);
  return *made;
}

const renderer::Shader* PreviewGpu::own_shader(const std::string& name) {
  if (const auto it = own_.find(name); it != own_.end()) return it->second.get();
  const std::string* text = name == "aurora"     ? &aurora_program_source()
                            : name == "backdrop" ? &backdrop_program_source()
                                                 : nullptr;
  std::shared_ptr<const renderer::Shader> made;
  if (text) {
    renderer::ProgramCode code;
    code.bytes.assign(text->begin(), text->end());
    auto shader = device_->create_shader(code);
    if (shader) {
      made = *shader;
    } else {
      base::log::warn(
          target, "an own program does not compile",
          {base::log::field("program", name), base::log::field("reason", shader.error())});
    }
  }
  own_.emplace(name, made);
  return made.get();
}

std::optional<renderer::Image> PreviewGpu::draw_own(const renderer::Shader& shader,
                                                    const std::array<float, 20>& block,
                                                    std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (!target_) {
    auto made = device_->create_target();
    if (!made) return std::nullopt;
    target_ = std::move(*made);
  }
  if (!device_->resize(*target_, width, height)) return std::nullopt;
  if (!device_->begin_window(*target_, width, height)) return std::nullopt;
  renderer::HopBlock hop;
  std::copy(block.begin(), block.end(), hop.slots.begin());
  if (!device_->write_hop(hop)) return std::nullopt;
  device_->set_scissor({0, 0, width, height});
  device_->draw(shader);
  if (!device_->present(*target_)) return std::nullopt;
  auto image = device_->read_back(*target_);
  if (!image) return std::nullopt;
  return std::move(*image);
}

std::array<float, 16> backdrop_constants(int index, double s, double width, double height) {
  struct Wall {
    std::array<double, 3> top, bottom;
    std::array<float, 4> window;
  };
  static constexpr Wall walls[2] = {
      {{0.09, 0.13, 0.25}, {0.17, 0.23, 0.43}, {0.12f, 0.2f, 0.5f, 0.5f}},
      {{0.23, 0.12, 0.27}, {0.06, 0.09, 0.18}, {0.45f, 0.28f, 0.45f, 0.46f}},
  };
  const Wall& w = walls[index == 0 ? 0 : 1];
  if (!(s > 0)) s = 1;
  const auto f = [](double v) { return static_cast<float>(v); };
  return {f(width),
          f(height),
          f(std::max(2.0, height / s * 0.05) * s),
          f(std::max(2.0, height / s * 0.03) * s),
          f(w.window[0] * width),
          f(w.window[1] * height),
          f(w.window[2] * width),
          f(w.window[3] * height),
          f(w.top[0]),
          f(w.top[1]),
          f(w.top[2]),
          1,
          f(w.bottom[0]),
          f(w.bottom[1]),
          f(w.bottom[2]),
          1};
}

bool PreviewGpu::encode(const configurator_kit::PreviewSubject* subject,
                        const configurator_kit::PreviewScene& scene, int index, std::int32_t run,
                        double t, double scale, double raster, renderer::RenderTarget& target,
                        std::uint32_t width, std::uint32_t height) {
  if (!device_->begin_window(target, width, height)) return false;
  if (const renderer::Shader* wall = own_shader("backdrop")) {
    const auto constants = backdrop_constants(index, raster, width, height);
    renderer::HopBlock block;
    std::copy(constants.begin(), constants.end(), block.slots.begin());
    if (!device_->write_hop(block)) return false;
    device_->set_scissor({0, 0, width, height});
    device_->draw(*wall);
  }
  if (!subject) return true;
  const auto program = shader(*subject);
  if (!program) return true;
  const auto draw = scene.draw(index, t, subject->seed, scale, static_cast<std::int32_t>(width),
                               static_cast<std::int32_t>(height));
  if (!draw || draw->w <= 0 || draw->h <= 0) return true;
  const std::vector<float> rows = subject->style_rows(run, scale);
  // The style buffer holds 1,024 rows: a Portal that needs more shows only its wall.
  if (rows.size() > max_style_floats) return true;
  std::vector<renderer::StyleRow> style(rows.size() / 4);
  for (std::size_t i = 0; i < style.size(); ++i)
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(4 * i), 4, style[i].begin());
  if (!device_->write_hop(draw->hop)) return false;
  if (!device_->write_style(style)) return false;
  device_->set_scissor(draw->rect());
  device_->draw(*program);
  return true;
}

std::optional<std::pair<renderer::Image, renderer::Image>> PreviewGpu::picture(
    const configurator_kit::PreviewSubject* subject, const configurator_kit::PreviewScene& scene,
    double scale, double raster, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  if (!picture_target_) {
    auto made = device_->create_target();
    if (!made) return std::nullopt;
    picture_target_ = std::move(*made);
  }
  if (!device_->resize(*picture_target_, width, height)) return std::nullopt;
  std::array<renderer::Image, 2> images;
  for (int index : {0, 1}) {
    if (!encode(subject, scene, index, 0, scene.thumbnail_time(), scale, raster, *picture_target_,
                width, height))
      return std::nullopt;
    if (!device_->present(*picture_target_)) return std::nullopt;
    auto image = device_->read_back(*picture_target_);
    if (!image) return std::nullopt;
    images[index] = std::move(*image);
  }
  return std::pair{std::move(images[0]), std::move(images[1])};
}

renderer::RenderTarget* PreviewTarget::view(PreviewGpu& gpu, std::uint32_t width,
                                            std::uint32_t height) {
  if (width <= 1 || height <= 1) return nullptr;
  if (target_ && generation_ != PreviewGpu::generation()) dispose();
  if (!target_) {
    auto made = gpu.device().create_target();
    if (!made) return nullptr;
    target_ = std::move(*made);
    generation_ = PreviewGpu::generation();
  }
  if (width != width_ || height != height_) {
    if (!gpu.device().resize(*target_, width, height)) {
      dispose();
      return nullptr;
    }
    width_ = width;
    height_ = height;
  }
  return target_.get();
}

void PreviewTarget::dispose() {
  target_.reset();
  width_ = height_ = 0;
}

QImage to_qimage(const renderer::Image& image) {
  QImage q(reinterpret_cast<const uchar*>(image.rgba.data()), static_cast<int>(image.width),
           static_cast<int>(image.height), static_cast<int>(image.width * 4),
           QImage::Format_RGBA8888_Premultiplied);
  return q.copy();
}

}  // namespace quillmere::configurator
