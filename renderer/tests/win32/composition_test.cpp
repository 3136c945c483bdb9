// The Portal windows' swap chains for composition, with the system's Direct3D and windows (under
// Wine on the build machine, which has neither DirectComposition nor, without an X server,
// Direct3D).
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/wine.hpp"
#include "quillmere/renderer/engine.hpp"
#include "quillmere/renderer/recording_device.hpp"

namespace quillmere::renderer {
namespace {

std::size_t swap_chain_warnings(const base::log::TestSink& sink) {
  return sink.find(base::log::Level::Warn, "quillmere_portal::engine", texts::no_swap_chain).size();
}

// A window composed by another composer than the system's own takes no swap chain, as a window
// whose swap chain the system refuses: the engine says so once and draws every window off the
// screen, into the target's own texture.
TEST(PortalComposition, AWindowThatTakesNoSwapChainIsDrawnOffTheScreen) {
  base::log::TestSink sink;
  auto windows = create_system_window_system(
      [](std::uintptr_t) -> std::expected<std::shared_ptr<void>, EngineFailure> {
        return std::make_shared<int>(0);
      });
  testing::RecordingDevice device;
  auto engine = Engine::start(device, *windows, {}, Clock::now());
  ASSERT_TRUE(engine) << engine.error().text;
  ASSERT_FALSE((*engine)->displays().empty());
  for (const auto& record : (*engine)->displays()) {
    for (const auto& w : record.windows) {
      EXPECT_TRUE(windows->composed(w.window));
      EXPECT_FALSE(w.composed);
      EXPECT_TRUE(w.target);
    }
  }
  EXPECT_EQ(swap_chain_warnings(sink), 1u);
  const auto warning =
      sink.find(base::log::Level::Warn, "quillmere_portal::engine", texts::no_swap_chain);
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("error"), "the device has no swap chain for composition");
}

// Direct3D under an X server: a target either gets its swap chain for composition, whose back
// buffer is then resized, drawn, presented and read back, or (Wine) the refusal leaves it drawing
// into its own texture.
TEST(Direct3dComposition, ATargetDrawsIntoItsSwapChainOrItsOwnTexture) {
  auto device = create_system_device();
  if (!device) GTEST_SKIP() << "no Direct3D device here: " << device.error().text;
  auto target = (*device)->create_target();
  ASSERT_TRUE(target) << target.error().text;
  auto content = (*device)->compose(**target);
  if (content) {
    EXPECT_NE(*content, nullptr);
    // Shown in a window of the system's own composition where it has one.
    auto windows = create_system_window_system();
    auto id = windows->create_window(WindowKind::IncomingPortal, "Quillmere incoming portal", 255);
    ASSERT_TRUE(id) << id.error().text;
    if (windows->composed(*id)) {
      auto shown = windows->set_content(*id, *content);
      EXPECT_TRUE(shown) << shown.error().text;
    }
  } else {
    EXPECT_TRUE(base::testing::under_wine()) << content.error().text;
    EXPECT_NE(content.error().code, 0u);
  }
  ASSERT_TRUE((*device)->resize(**target, 64, 32));
  ASSERT_TRUE((*device)->begin_window(**target, 64, 32));
  auto presented = (*device)->present(**target);
  ASSERT_TRUE(presented) << presented.error().text;
  auto image = (*device)->read_back(**target);
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->height, 32u);
}

// The drivers are tried in their order: with no hardware device the software rasteriser (WARP)
// draws; a list that makes no device fails as having no device. A device that works is not lost.
TEST(Direct3dComposition, DevicesAreMadeOnTheFirstDriverThatWorks) {
  auto hardware = create_d3d11_device();
  if (!hardware) GTEST_SKIP() << "no Direct3D device here: " << hardware.error().text;
  EXPECT_FALSE((*hardware)->lost());
  D3d11Options warp;
  warp.drivers = {D3d11Driver::warp};
  auto device = create_d3d11_device(warp);
  ASSERT_TRUE(device) << device.error().text;
  auto target = (*device)->create_target();
  ASSERT_TRUE(target && (*device)->resize(**target, 8, 8));
  ASSERT_TRUE((*device)->begin_window(**target, 8, 8));
  ASSERT_TRUE((*device)->present(**target));
  EXPECT_FALSE((*device)->lost());
  D3d11Options none;
  none.drivers = {};
  auto failed = create_d3d11_device(none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 0x80004005u);
  EXPECT_TRUE(failed.error().text.starts_with("no Direct3D 11 device")) << failed.error().text;
}

}  // namespace
}  // namespace quillmere::renderer
