// The built-in "spiral" package drawn at a crossing on this build's device (OpenGL ES 3 on Mesa's
// llvmpipe without a display server; Direct3D 11 on Windows, which Wine draws through the X
// server's OpenGL): both halves appear, in the window rectangles their geometry gives, painted
// only inside their scissor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "quillmere/package/package.hpp"
#include "quillmere/renderer/engine.hpp"
#include "quillmere/renderer/layer_fixtures.hpp"

namespace quillmere::renderer {
namespace {

namespace fs = std::filesystem;

package::Package spiral_package() {
  std::ifstream in(fs::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto package = package::read_package(bytes);
  EXPECT_TRUE(package) << (package ? "" : package::text(package.error()));
  return *package;
}

TEST(BuiltInSpiral, IsAUsableWindowsPackage) {
  const auto package = spiral_package();
  EXPECT_EQ(package.declaration.name, "Spiral");
  ASSERT_TRUE(package.dxbc);
  EXPECT_EQ(std::string(package.dxbc->begin(), package.dxbc->begin() + 4), "DXBC");
}

TEST(BuiltInSpiral, DrawsBothHalvesOfACrossing) {
  auto device = create_system_device();
  // Wine's null graphics driver has no Direct3D; scripts/wine-run says so in this variable, and
  // runs these tests again under a virtual X server.
  if (!device && std::getenv("QUILLMERE_NO_DIRECT3D")) GTEST_SKIP() << device.error().text;
  ASSERT_TRUE(device) << device.error().text;
  SimulatedWindowSystem windows({{{0, 0, 1920, 1080}, 96}, {{1920, 0, 3840, 1080}, 96}});
  auto engine = Engine::start(**device, windows, {}, Clock::now());
  ASSERT_TRUE(engine);

  const auto package = spiral_package();
  PortalProgram program{"spiral", 1, {system_device_program(package)}, {}};
  std::vector<double> style;
  for (const auto& slider : package.declaration.style) {
    program.style_units.push_back(slider.unit);
    style.push_back(slider.default_value);
  }
  ASSERT_TRUE((*engine)->program(program));

  // The pointer crosses from the right edge of the left display to the left edge of the right one.
  PortalLayer outgoing = testing::base_layer();
  outgoing.screen = testing::display_screen(0, 0, 1920, 1080);
  outgoing.edge = PortalEdge::Right;
  outgoing.style = style;
  outgoing.colors = {{52, 199, 89}};
  outgoing.view.flash = {1, 1, 0, 0.1, domain::Stage::Full};
  outgoing.time = 0.4;
  PortalLayer incoming = outgoing;
  incoming.screen = testing::display_screen(1920, 0, 1920, 1080);
  incoming.edge = PortalEdge::Left;
  incoming.incoming = true;
  ASSERT_TRUE((*engine)->draw({outgoing, incoming}, Clock::now()));

  const fs::path out = fs::temp_directory_path() / "quillmere-spiral";
  fs::create_directories(out);
  const auto& displays = (*engine)->displays();
  ASSERT_EQ(displays.size(), 2U);
  for (std::size_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    const PortalLayer& layer = d == 0 ? outgoing : incoming;
    const auto geometry = slots::layer_geometry(layer, 1920, 1080, 1);
    ASSERT_TRUE(geometry);
    const auto& slot = displays[d].windows[0];
    const auto window = windows.window(slot.window);
    ASSERT_TRUE(window && window->visible);
    const auto& r = geometry->window;
    EXPECT_EQ(window->rect,
              (ScreenRect{static_cast<std::int32_t>(displays[d].rect.left + r.x),
                          static_cast<std::int32_t>(r.y),
                          static_cast<std::int32_t>(displays[d].rect.left + r.x + r.width),
                          static_cast<std::int32_t>(r.y + r.height)}));

    auto image = (**device).read_back(*slot.target);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, r.width);
    ASSERT_EQ(image->height, r.height);
    ASSERT_TRUE(write_png((out / fmt::format("display-{}.png", d)).string(), *image));
    const auto& s = geometry->scissor;
    std::size_t painted = 0;
    std::size_t outside = 0;
    for (std::uint32_t y = 0; y < image->height; ++y) {
      for (std::uint32_t x = 0; x < image->width; ++x) {
        if (image->rgba[(std::size_t{y} * image->width + x) * 4 + 3] == 0) continue;
        ++painted;
        if (x < s.x || y < s.y || x >= s.x + s.width || y >= s.y + s.height) ++outside;
      }
    }
    EXPECT_EQ(outside, 0U);
    // Most of the painted area shows the spiral.
    EXPECT_GT(painted, static_cast<std::size_t>(s.width * s.height) / 4);
  }
}

}  // namespace
}  // namespace quillmere::renderer
