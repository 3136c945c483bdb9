// The Portal preview: the preview device's calls on a recording device (program cache, refused
// programs, the style block limit, the Portal's scissor, device loss), pixels on the preview device
// of the build, Mesa's OpenGL ES here and Direct3D 11 under Wine in the Windows build (the walls,
// the Portal only inside its rectangle, premultiplied blending, the built-in "spiral" as the
// renderer draws it and as Mesa drew it, a lost device made again), and the scene view with its
// thumbnails.

#include <QImage>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "preview_gpu.hpp"
#include "preview_scene_view.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/package/package.hpp"
#include "quillmere/renderer/recording_device.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;
using renderer::testing::RecordingDevice;

namespace {

// Installs a recording device as the shared one; the test keeps a pointer to it.
RecordingDevice* use_recording_device() {
  auto made = std::make_shared<RecordingDevice*>(nullptr);
  PreviewGpu::use_factory(
      [made]() -> std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> {
        auto d = std::make_unique<RecordingDevice>();
        *made = d.get();
        return d;
      });
  PreviewGpu::shared();
  return *made;
}

kit::PreviewSubject subject_with(std::string key, std::string code, std::size_t sliders = 1) {
  kit::PreviewSubject s;
  s.id.key = key;
  s.id.version = "1.0.0";
  s.id.declaration = "{}";
  s.program.code = kit::ByteBlock(std::vector<std::uint8_t>(code.begin(), code.end()));
  kit::PortalDeclaration d;
  d.style = kit::SharedList<kit::PortalSlider>(
      std::vector<kit::PortalSlider>(sliders, kit::PortalSlider{"s", {}, "", 0, 1, 0.5}));
  s.program.declaration = d;
  s.seed = 0.5;
  return s;
}

// A moment of the card glide when both Screens draw their Portal.
struct Moment {
  kit::PreviewScene scene{kit::PreviewWindows::default_window(), kit::PreviewPath::card(150)};
  double t = scene.cross_time() + 0.05;
};

std::vector<std::string> after(const std::vector<std::string>& calls, std::size_t from) {
  return {calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end()};
}

std::array<std::uint8_t, 4> pixel(const renderer::Image& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * image.width + x) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

bool close_to(const std::array<std::uint8_t, 4>& got, std::array<double, 3> want, int tolerance) {
  for (int c = 0; c < 3; ++c) {
    if (std::abs(got[c] - want[c] * 255) > tolerance) return false;
  }
  return got[3] == 255;
}

package::Package spiral_package() {
  std::ifstream in(std::filesystem::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal",
                   std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto package = package::read_package(bytes);
  if (!package) qFatal("the built-in spiral does not read");
  return *package;
}

// The subject the Portal page would build for the built-in spiral, with the program the service
// hands out for this build.
kit::PreviewSubject spiral_subject(const package::Package& package) {
  kit::PreviewSubject s;
  s.id.key = "spiral";
  s.id.version = "1";
  const auto code = renderer::system_device_program(package);
  s.program.code = kit::ByteBlock(code);
  kit::PortalDeclaration d;
  std::vector<kit::PortalSlider> sliders;
  for (const auto& x : package.declaration.style)
    sliders.push_back({x.key, x.label, x.unit, x.min, x.max, x.default_value});
  std::vector<kit::PortalSlot> slots;
  for (const auto& x : package.declaration.slots) slots.push_back({x.key, x.label});
  std::vector<kit::DeclaredPalette> palettes;
  for (const auto& p : package.declaration.palettes) {
    std::vector<std::pair<std::string, kit::Colour>> colours;
    for (const auto& [k, c] : p.colors) colours.push_back({k, kit::Colour(c.begin(), c.end())});
    palettes.push_back({p.name, kit::ColourMap(colours)});
  }
  d.style = sliders;
  d.slots = slots;
  d.palettes = palettes;
  s.program.declaration = d;
  s.seed = 0.375;
  return s;
}

// A Portal program of half-transparent grey everywhere (premultiplied), in the form this build's
// device takes.
std::string grey_program() {
#ifdef _WIN32
  static constexpr unsigned char bytes[] = {
#include "win32/grey_ps.inc"
  };
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
#else
  return "void main() { fragColor = vec4(0.25, 0.25, 0.25, 0.5); }";
#endif
}

// The real device of the build, reporting itself lost when told to: a real device cannot be
// removed on demand.
class LosingDevice final : public renderer::Device {
 public:
  explicit LosingDevice(std::unique_ptr<renderer::Device> real) : real_(std::move(real)) {}
  bool gone = false;
  int targets_made = 0;

  std::expected<std::shared_ptr<const renderer::Shader>, std::string> create_shader(
      const renderer::ProgramCode& code) override {
    return real_->create_shader(code);
  }
  std::expected<std::unique_ptr<renderer::RenderTarget>, renderer::EngineFailure> create_target()
      override {
    ++targets_made;
    return real_->create_target();
  }
  std::expected<void, renderer::EngineFailure> resize(renderer::RenderTarget& target,
                                                      std::uint32_t width,
                                                      std::uint32_t height) override {
    return real_->resize(target, width, height);
  }
  std::expected<void, renderer::EngineFailure> begin_window(renderer::RenderTarget& target,
                                                            std::uint32_t width,
                                                            std::uint32_t height) override {
    return real_->begin_window(target, width, height);
  }
  std::expected<void, renderer::EngineFailure> write_hop(const renderer::HopBlock& hop) override {
    return real_->write_hop(hop);
  }
  std::expected<void, renderer::EngineFailure> write_style(
      std::span<const renderer::StyleRow> rows) override {
    return real_->write_style(rows);
  }
  void set_scissor(const renderer::PixelRect& scissor) override { real_->set_scissor(scissor); }
  void draw(const renderer::Shader& shader) override { real_->draw(shader); }
  std::expected<void, renderer::EngineFailure> present(renderer::RenderTarget& target) override {
    if (gone) return std::unexpected(renderer::EngineFailure{0x887A0005, "the device was removed"});
    return real_->present(target);
  }
  std::expected<renderer::Image, renderer::EngineFailure> read_back(
      renderer::RenderTarget& target) override {
    return real_->read_back(target);
  }
  bool lost() override { return gone || real_->lost(); }

 private:
  std::unique_ptr<renderer::Device> real_;
};

// How far two pictures of one size are apart over every channel, in 0-255 steps: the mean and the
// largest absolute difference.
struct Difference {
  double mean = 0;
  int largest = 0;
};
Difference difference(const renderer::Image& a, const QImage& b) {
  const QImage rgba = b.convertToFormat(QImage::Format_RGBA8888);
  double sum = 0;
  int largest = 0;
  for (std::uint32_t y = 0; y < a.height; ++y) {
    const uchar* row = rgba.constScanLine(static_cast<int>(y));
    for (std::size_t i = 0; i < std::size_t{4} * a.width; ++i) {
      const int d = std::abs(int(a.rgba[std::size_t{4} * a.width * y + i]) - int(row[i]));
      sum += d;
      largest = std::max(largest, d);
    }
  }
  return {sum / static_cast<double>(a.rgba.size()), largest};
}

// One preview Screen drawn on a target of its own and read back.
renderer::Image draw_screen(PreviewGpu& gpu, const Moment& m, const kit::PreviewSubject* s,
                            int index, std::uint32_t w, std::uint32_t h) {
  auto target = gpu.device().create_target();
  if (!target || !gpu.device().resize(**target, w, h)) qFatal("no target");
  if (!gpu.encode(s, m.scene, index, 0, m.t, 1, 1, **target, w, h)) qFatal("encode failed");
  if (!gpu.device().present(**target)) qFatal("present failed");
  return *gpu.device().read_back(**target);
}

// Both Screens at the still moment as the preview draws them, against the renderer's own way: a
// device of its own, the program as the renderer compiles it, the renderer's style rows for the
// given units, values and colours, the same hop block and the same scissor over the same wall.
void compare_with_the_renderer(PreviewGpu& gpu, const kit::PreviewSubject& s,
                               const std::vector<std::uint8_t>& code,
                               const std::vector<std::string>& units,
                               const std::vector<double>& values,
                               const std::vector<domain::Colour>& colours) {
  const Moment m;
  const std::uint32_t w = 240, h = 180;
  const double scale = 1.2;
  auto mine = gpu.picture(&s, m.scene, scale, 1, w, h);
  QVERIFY(mine.has_value());
  const auto bare = gpu.picture(nullptr, m.scene, scale, 1, w, h);
  QVERIFY(bare.has_value());

  auto device = renderer::create_system_device();
  QVERIFY(device.has_value());
  auto program = (*device)->create_shader({code});
  QVERIFY(program.has_value());
  const std::string& wall_text = backdrop_program_source();
  auto wall =
      (*device)->create_shader({std::vector<std::uint8_t>(wall_text.begin(), wall_text.end())});
  QVERIFY(wall.has_value());
  auto target = (*device)->create_target();
  QVERIFY((*device)->resize(**target, w, h));
  const double t = m.scene.thumbnail_time();
  for (int index : {0, 1}) {
    QVERIFY((*device)->begin_window(**target, w, h));
    const auto constants = backdrop_constants(index, 1, w, h);
    renderer::HopBlock block;
    std::copy(constants.begin(), constants.end(), block.slots.begin());
    QVERIFY((*device)->write_hop(block));
    (*device)->set_scissor({0, 0, w, h});
    (*device)->draw(**wall);
    const auto d = m.scene.draw(index, t, s.seed, scale, w, h);
    QVERIFY(d.has_value());
    QVERIFY((*device)->write_hop(d->hop));
    QVERIFY((*device)->write_style(renderer::style_block::build(units, values, colours, scale)));
    (*device)->set_scissor(d->rect());
    (*device)->draw(**program);
    QVERIFY((*device)->present(**target));
    const auto reference = (*device)->read_back(**target);
    QVERIFY(reference.has_value());
    const renderer::Image& got = index == 0 ? mine->first : mine->second;
    QCOMPARE(got.rgba.size(), std::size_t{4} * w * h);
    QVERIFY2(got.rgba == reference->rgba, qPrintable(QString("Screen %1 differs").arg(index)));
    // And the Portal did paint: the picture is not the bare wall.
    QVERIFY((index == 0 ? bare->first : bare->second).rgba != got.rgba);
  }
}

}  // namespace

class PreviewTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void cleanup() {
    PreviewThumbnails::shared().clear();
    PreviewGpu::use_factory(nullptr);
  }

  void encode_draws_the_wall_then_the_portal_in_its_rectangle() {
    RecordingDevice* device = use_recording_device();
    PreviewGpu& gpu = *PreviewGpu::shared();
    auto target = device->create_target();
    const Moment m;
    const kit::PreviewSubject s = subject_with("a", "portal");
    QVERIFY(gpu.encode(&s, m.scene, 1, 0, m.t, 2, 1, **target, 300, 300));
    const auto d = m.scene.draw(1, m.t, 0.5, 2, 300, 300);
    QVERIFY(d.has_value());
    const std::vector<std::string> want = {"begin 300x300", "shader 1"};  // the wall's program
    QCOMPARE(std::vector<std::string>(device->calls.begin(), device->calls.begin() + 2), want);
    const std::vector<std::string> rest = {
        "hop",
        "scissor 0 0 300 300",
        "draw 1",
        "shader 2",
        "hop",
        "style 1",
        QStringLiteral("scissor %1 %2 %3 %4").arg(d->x).arg(d->y).arg(d->w).arg(d->h).toStdString(),
        "draw 2"};
    QCOMPARE(after(device->calls, 2), rest);
    QCOMPARE(device->hops.back(), d->hop);
    QCOMPARE(device->hops.front().slots[0], 300.0f);  // the wall's frame width
    // No subject: the wall alone.
    const std::size_t n = device->calls.size();
    QVERIFY(gpu.encode(nullptr, m.scene, 0, 0, m.t, 2, 1, **target, 300, 300));
    QCOMPARE(after(device->calls, n),
             (std::vector<std::string>{"begin 300x300", "hop", "scissor 0 0 300 300", "draw 1"}));
  }

  void programs_are_cached_refused_once_and_flushed_at_the_49th() {
    RecordingDevice* device = use_recording_device();
    PreviewGpu& gpu = *PreviewGpu::shared();
    const kit::PreviewSubject bad = subject_with("bad", "bad");
    QVERIFY(!gpu.shader(bad));
    QVERIFY(!gpu.shader(bad));
    QCOMPARE(std::count(device->calls.begin(), device->calls.end(), "shader failed"), 1);
    // A refused program leaves the Screen with its wall.
    auto target = device->create_target();
    const Moment m;
    const std::size_t n = device->calls.size();
    QVERIFY(gpu.encode(&bad, m.scene, 1, 0, m.t, 2, 1, **target, 300, 300));
    QVERIFY(std::find(device->calls.begin() + static_cast<std::ptrdiff_t>(n), device->calls.end(),
                      "style 1") == device->calls.end());

    for (int i = 0; i < 48; ++i) QVERIFY(gpu.shader(subject_with("p" + std::to_string(i), "x")));
    QCOMPARE(gpu.cached_shaders(), std::size_t{48});
    const int made = device->shaders_made;
    QVERIFY(gpu.shader(subject_with("p3", "x")));
    QCOMPARE(device->shaders_made, made);  // kept
    QVERIFY(gpu.shader(subject_with("p48", "x")));
    QCOMPARE(gpu.cached_shaders(), std::size_t{1});
    QVERIFY(gpu.shader(subject_with("p3", "x")));
    QCOMPARE(device->shaders_made, made + 2);  // made again after the flush
  }

  void style_block_holds_at_most_4096_floats() {
    RecordingDevice* device = use_recording_device();
    PreviewGpu& gpu = *PreviewGpu::shared();
    auto target = device->create_target();
    const Moment m;
    // 1,024 sliders are 4,096 floats; 1,025 are 4,100.
    const kit::PreviewSubject fits = subject_with("fits", "x", 1024);
    const kit::PreviewSubject over = subject_with("over", "x", 1025);
    QVERIFY(gpu.encode(&fits, m.scene, 1, 0, m.t, 2, 1, **target, 300, 300));
    QCOMPARE(device->calls.back(), std::string("draw 2"));
    QVERIFY(std::find(device->calls.begin(), device->calls.end(), "style 1024") !=
            device->calls.end());
    const std::size_t n = device->calls.size();
    QVERIFY(gpu.encode(&over, m.scene, 1, 0, m.t, 2, 1, **target, 300, 300));
    const auto tail = after(device->calls, n);
    QVERIFY(std::none_of(tail.begin(), tail.end(),
                         [](const std::string& c) { return c.starts_with("style"); }));
    // The wall is drawn, the Portal's program (shader 3) is not.
    QVERIFY(std::find(tail.begin(), tail.end(), "draw 1") != tail.end());
    QVERIFY(std::find(tail.begin(), tail.end(), "draw 3") == tail.end());
  }

  void a_lost_device_rebuilds_every_target() {
    RecordingDevice* first = use_recording_device();
    PreviewTarget a, b;
    QVERIFY(a.view(*PreviewGpu::shared(), 100, 50));
    QVERIFY(b.view(*PreviewGpu::shared(), 100, 50));
    QVERIFY(!a.view(*PreviewGpu::shared(), 1, 50));  // too small to draw on
    QCOMPARE(first->targets_made, 2);
    PreviewGpu::check_lost();  // not lost: kept
    QVERIFY(PreviewGpu::shared()->device().lost() == false);
    const auto generation = PreviewGpu::generation();
    first->is_lost = true;
    PreviewGpu::check_lost();
    QCOMPARE(PreviewGpu::generation(), generation + 1);
    PreviewGpu* again = PreviewGpu::shared();
    QVERIFY(again != nullptr);
    auto* second = static_cast<RecordingDevice*>(&again->device());
    QVERIFY(a.view(*again, 100, 50));
    QVERIFY(b.view(*again, 100, 50));
    QCOMPARE(second->targets_made, 2);
    QCOMPARE(second->calls, (std::vector<std::string>{"resize 100x50", "resize 100x50"}));
  }

  void without_a_device_nothing_is_drawn_and_nothing_spins() {
    int asked = 0;
    PreviewGpu::use_factory(
        [&]() -> std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> {
          ++asked;
          return std::unexpected(renderer::EngineFailure{1, "no device"});
        });
    QVERIFY(!PreviewGpu::shared());
    QVERIFY(!PreviewGpu::shared());
    QCOMPARE(asked, 1);  // a failed creation is final
    PreviewSceneView view(false);
    view.resize(600, 150);
    view.show();
    view.set_live(true);
    QVERIFY(!view.playing());
    view.set_live(false);
    QCOMPARE(PreviewThumbnails::shared().pending(), std::size_t{0});
    QTest::qWait(50);
    QCOMPARE(PreviewThumbnails::shared().drawn(), 0);
  }

  // The walls: the top colour (under the light strip) at the top-left, the bottom colour at the
  // bottom-right. Also run on Direct3D 11, whose wall program is a twin of the GLSL one.
  void walls_are_the_gradient_under_the_strip() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const std::uint32_t w = 200, h = 160;
    const Moment m;
    const renderer::Image left = draw_screen(*gpu, m, nullptr, 0, w, h);
    const renderer::Image right = draw_screen(*gpu, m, nullptr, 1, w, h);
    const auto lit = [](std::array<double, 3> c) {
      for (double& v : c) v += 0.1 * (1 - v);
      return c;
    };
    QVERIFY(close_to(pixel(left, 0, 0), lit({0.09, 0.13, 0.25}), 2));
    QVERIFY(close_to(pixel(left, w - 1, h - 1), {0.17, 0.23, 0.43}, 2));
    QVERIFY(close_to(pixel(right, 0, 0), lit({0.23, 0.12, 0.27}), 2));
    QVERIFY(close_to(pixel(right, w - 1, h - 1), {0.06, 0.09, 0.18}, 2));
  }

  // A Portal that paints half-transparent grey everywhere: over the wall inside its rectangle
  // only, blended as premultiplied colour (src + dst·(1 − αs)).
  void portal_scissor_and_blend() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const std::uint32_t w = 200, h = 160;
    const Moment m;
    const renderer::Image right = draw_screen(*gpu, m, nullptr, 1, w, h);
    const kit::PreviewSubject s = subject_with("grey", grey_program());
    const renderer::Image portal = draw_screen(*gpu, m, &s, 1, w, h);
    const auto d = m.scene.draw(1, m.t, s.seed, 1, w, h);
    QVERIFY(d && d->w > 0 && d->h > 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool inside = x >= std::uint32_t(d->x) && x < std::uint32_t(d->x + d->w) &&
                            y >= std::uint32_t(d->y) && y < std::uint32_t(d->y + d->h);
        const auto got = pixel(portal, x, y);
        const auto wall = pixel(right, x, y);
        if (!inside) {
          if (got != wall) QFAIL(qPrintable(QString("painted outside at %1,%2").arg(x).arg(y)));
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          const double want = 0.25 * 255 + wall[c] * 0.5;
          if (std::abs(got[c] - want) > 1.01)
            QFAIL(qPrintable(
                QString("blend at %1,%2: %3 for %4").arg(x).arg(y).arg(got[c]).arg(want)));
        }
        QCOMPARE(got[3], std::uint8_t{255});
      }
    }
  }

  // The preview's own vertex program and blocks against the renderer's device, on either build.
  void spiral_matches_the_renderer_program() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const package::Package package = spiral_package();
    const kit::PreviewSubject s = spiral_subject(package);
    // The renderer's style rows for the declaration's defaults and first palette.
    std::vector<std::string> units;
    std::vector<double> values;
    for (const auto& x : package.declaration.style) {
      units.push_back(x.unit);
      values.push_back(x.default_value);
    }
    std::vector<domain::Colour> colours;
    for (const auto& slot : package.declaration.slots)
      colours.push_back(package.declaration.palettes.front().colors.at(slot.key));
    compare_with_the_renderer(*gpu, s, renderer::system_device_program(package), units, values,
                              colours);
  }

#ifdef _WIN32
  // One of the demo Node's Direct3D programs, which the Portal page's preview plays in the
  // Windows build, the same way.
  void demo_program_matches_the_renderer_program() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const kit::DemoPortals demo(false);
    const auto declaration = demo.declaration("ripple");
    QVERIFY(declaration.has_value());
    std::ifstream in(std::filesystem::path(QUILLMERE_DEMO_PROGRAMS) / "ripple.dxbc",
                     std::ios::binary);
    const std::vector<std::uint8_t> code{std::istreambuf_iterator<char>(in), {}};
    QVERIFY(!code.empty());
    kit::PreviewSubject s;
    s.id.key = "ripple";
    s.program.code = kit::ByteBlock(code);
    s.program.declaration = *declaration;
    s.seed = 0.625;
    std::vector<std::string> units;
    std::vector<double> values;
    for (const auto& x : declaration->style.items()) {
      units.push_back(x.unit.value_or(std::string()));
      values.push_back(x.default_value);
    }
    std::vector<domain::Colour> colours;
    for (const auto& slot : declaration->slots.items()) {
      const kit::Colour* c =
          declaration->palettes.items()[0].colors.find(slot.key.value_or(std::string()));
      QVERIFY(c && c->size() == 3);
      colours.push_back({(*c)[0], (*c)[1], (*c)[2]});
    }
    compare_with_the_renderer(*gpu, s, code, units, values, colours);
  }
#endif

  // The built-in "spiral" against the picture Mesa's OpenGL ES drew of it (the preview's GLSL
  // twin), kept beside the tests: on Mesa it must still be that picture, on Direct3D 11 close to
  // it. QUILLMERE_WRITE_PREVIEW_FIXTURE=1 on the Mesa build writes the picture again.
  void spiral_matches_the_mesa_picture() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const package::Package package = spiral_package();
    const kit::PreviewSubject s = spiral_subject(package);
    const Moment m;
    const std::uint32_t w = 240, h = 180;
    const auto mine = gpu->picture(&s, m.scene, 1.2, 1, w, h);
    QVERIFY(mine.has_value());
    const std::filesystem::path folder = QUILLMERE_PREVIEW_FIXTURES;
#ifdef _WIN32
    // Rasterisers differ in rounding and in their sine and power functions; the picture is close
    // but not equal.
    constexpr double tolerance = 1.0;
#else
    constexpr double tolerance = 0.05;
    if (qEnvironmentVariableIsSet("QUILLMERE_WRITE_PREVIEW_FIXTURE")) {
      for (int index : {0, 1}) {
        const auto path = folder / ("spiral_" + std::to_string(index) + ".png");
        QVERIFY(renderer::write_png(path.string(), index == 0 ? mine->first : mine->second));
      }
    }
#endif
    for (int index : {0, 1}) {
      const auto path = folder / ("spiral_" + std::to_string(index) + ".png");
      QImage mesa(QString::fromStdString(path.string()));
      QVERIFY2(!mesa.isNull(), qPrintable(QString::fromStdString(path.string())));
      QCOMPARE(mesa.width(), int(w));
      QCOMPARE(mesa.height(), int(h));
      const Difference diff = difference(index == 0 ? mine->first : mine->second, mesa);
      qInfo("Screen %d: from the Mesa picture, mean difference %.4f, largest %d", index, diff.mean,
            diff.largest);
      QVERIFY2(diff.mean <= tolerance,
               qPrintable(QString("Screen %1: %2").arg(index).arg(diff.mean)));
    }
  }

  // A real device that reports itself lost: check_lost drops it, the next shared() makes a new
  // one, every target is made again on it, and they draw what they drew before.
  void a_lost_real_device_is_made_again() {
    std::vector<LosingDevice*> made;
    PreviewGpu::use_factory(
        [&]() -> std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> {
          auto real = create_preview_device();
          if (!real) return std::unexpected(real.error());
          auto d = std::make_unique<LosingDevice>(std::move(*real));
          made.push_back(d.get());
          return d;
        });
    if (!PreviewGpu::shared()) QSKIP("no preview device on this machine");
    const Moment m;
    const kit::PreviewSubject s = subject_with("grey", grey_program());
    const std::uint32_t w = 120, h = 90;
    PreviewTarget a, b;
    const auto draw_both = [&](std::array<renderer::Image, 2>& out) {
      PreviewGpu* gpu = PreviewGpu::shared();
      int index = 0;
      for (PreviewTarget* t : {&a, &b}) {
        renderer::RenderTarget* view = t->view(*gpu, w, h);
        if (!view || !gpu->encode(&s, m.scene, index, 0, m.t, 1, 1, *view, w, h)) return false;
        if (!gpu->device().present(*view)) return false;
        auto image = gpu->device().read_back(*view);
        if (!image) return false;
        out[index++] = std::move(*image);
      }
      return true;
    };
    std::array<renderer::Image, 2> before, again;
    QVERIFY(draw_both(before));
    PreviewGpu::check_lost();  // a device that is not lost is kept
    QCOMPARE(made.size(), std::size_t{1});
    made.front()->gone = true;
    QVERIFY(!draw_both(again));  // the present fails
    const auto generation = PreviewGpu::generation();
    PreviewGpu::check_lost();
    QCOMPARE(PreviewGpu::generation(), generation + 1);
    QVERIFY(draw_both(again));
    QCOMPARE(made.size(), std::size_t{2});
    QCOMPARE(made.back()->targets_made, 2);
    QVERIFY(before[0].rgba == again[0].rgba);
    QVERIFY(before[1].rgba == again[1].rgba);
    QVERIFY(before[0].rgba != before[1].rgba);
  }

#ifdef _WIN32
  // The software rasteriser, the preview's device where there is no hardware driver, draws the
  // same walls and Portal as the hardware device.
  void warp_draws_what_the_hardware_device_draws() {
    PreviewGpu::use_factory(nullptr);
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const Moment m;
    const kit::PreviewSubject s = subject_with("grey", grey_program());
    const renderer::Image hardware = draw_screen(*gpu, m, &s, 1, 160, 120);
    PreviewGpu::use_factory(
        []() -> std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> {
          return create_preview_device({renderer::D3d11Driver::warp});
        });
    gpu = PreviewGpu::shared();
    QVERIFY(gpu != nullptr);
    const renderer::Image warp = draw_screen(*gpu, m, &s, 1, 160, 120);
    QCOMPARE(warp.rgba.size(), hardware.rgba.size());
    QVERIFY(warp.rgba == hardware.rgba);
  }
#endif

  void view_layout_and_modes() {
    struct Case {
      double width, gap;
    } cases[] = {{1000, 12}, {200, 4}};
    for (const Case& c : cases) QCOMPARE(PreviewLayout::of(c.width, 100).gap, c.gap);
    QVERIFY(!PreviewLayout::of(8, 100).drawable());
    QVERIFY(!PreviewLayout::of(100, 8).drawable());
    QCOMPARE(ScenePointer::frame({10, 20}, 0.1, {1, 1}), QRectF(9.45, 19.45, 17.6, 17.6));

    use_recording_device();
    PreviewSceneView tiny(true);
    tiny.resize(8, 100);
    tiny.step();
    QVERIFY(!tiny.pointer_rect());

    PreviewSceneView card(true);
    card.resize(336, 160);
    card.show();
    card.set_live(true);
    QVERIFY(card.playing());
    const double first = card.timeline().start();
    QTest::qWait(30);
    card.set_live(false);
    QVERIFY(!card.playing());
    card.set_live(true);
    QVERIFY(card.timeline().start() > first);  // the card's glide starts again

    PreviewSceneView stage(false);
    stage.resize(600, 150);
    stage.show();
    stage.set_live(true);
    const std::uint64_t seed = stage.timeline().seed();
    QVERIFY(seed < (std::uint64_t{1} << 63));
    stage.set_live(false);
    stage.set_live(true);
    QCOMPARE(stage.timeline().seed(), seed);
    const double start = stage.timeline().start();
    stage.step();
    QCOMPARE(stage.timeline().start(), start);  // the stage keeps its sequence
    QCOMPARE(PreviewSceneView::stage_run(), stage.timeline().run());
    QVERIFY(stage.pointer_rect().has_value());
  }

  void thumbnails_are_drawn_once_per_key_and_kept_to_160() {
    RecordingDevice* device = use_recording_device();
    PreviewThumbnails& thumbs = PreviewThumbnails::shared();
    auto subject = std::make_shared<const kit::PreviewSubject>(subject_with("a", "x"));
    QCOMPARE(PreviewThumbnails::key_of(nullptr, 1.5), std::string("backdrop@1.5"));

    PreviewSceneView one(true), two(true);
    one.resize(168, 80);
    two.resize(168, 80);
    thumbs.clear();
    one.set_subject(subject);
    two.set_subject(subject);
    const std::size_t asked = thumbs.pending();
    QVERIFY(asked >= 1);
    // The same subject again asks for nothing new.
    one.set_subject(std::make_shared<const kit::PreviewSubject>(subject_with("a", "x")));
    QCOMPARE(thumbs.pending(), asked);
    QTRY_COMPARE(thumbs.pending(), std::size_t{0});
    QCOMPARE(thumbs.drawn(), 1);
    QVERIFY(thumbs.cached(PreviewThumbnails::key_of(subject.get(), one.devicePixelRatioF())));
    // Two Screens of round(82·r) x round(80·r).
    QVERIFY(std::find(device->calls.begin(), device->calls.end(), "resize 82x80") !=
            device->calls.end());

    thumbs.clear();
    std::vector<std::string> keys;
    for (int i = 0; i < 161; ++i) {
      auto s =
          std::make_shared<const kit::PreviewSubject>(subject_with("k" + std::to_string(i), "x"));
      keys.push_back(PreviewThumbnails::key_of(s.get(), 1));
      QVERIFY(!thumbs.picture(s, 1, nullptr));
      thumbs.draw_next();
    }
    QCOMPARE(thumbs.size(), std::size_t{160});
    QVERIFY(!thumbs.cached(keys.front()));
    QVERIFY(thumbs.cached(keys[1]));
    QVERIFY(thumbs.cached(keys.back()));
  }
};

std::unique_ptr<QObject> make_preview_test() { return std::make_unique<PreviewTest>(); }

}  // namespace quillmere::configurator

#include "preview_test.moc"
