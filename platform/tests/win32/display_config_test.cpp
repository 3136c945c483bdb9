// The display configuration read through Win32 itself (run under Wine on the build machine): the
// Screens must describe the same desktop the monitor and system-metric calls describe.
#include <gtest/gtest.h>

#include <algorithm>

#include "quillmere/platform/windows/displays.hpp"
#include "quillmere/platform/windows_capture/tracking.hpp"
#include "quillmere/platform/windows_input.hpp"

namespace quillmere::platform::windows {
namespace {

TEST(Win32Displays, TheScreensReadAreTheMonitorsOfTheVirtualScreen) {
  std::shared_ptr<DisplayConfigApi> api = make_display_config_api();
  WindowsDisplays displays(api);
  const auto screens = displays.read("node-w");
  ASSERT_TRUE(screens) << screens.error();
  ASSERT_FALSE(screens->empty());

  const std::shared_ptr<InputSystem> input = make_input_system();
  const SystemResult<std::vector<IntRect>> monitors = input->monitors();
  ASSERT_TRUE(monitors) << monitors.error().text;
  ASSERT_EQ(screens->size(), monitors->size());
  for (const IntRect& monitor : *monitors) {
    const domain::DesktopRect bounds = windows_capture::desktop_rect(monitor);
    EXPECT_TRUE(std::any_of(screens->begin(), screens->end(),
                            [&](const domain::Screen& s) { return s.system->bounds == bounds; }))
        << "no Screen for the monitor at " << monitor.left << "," << monitor.top;
  }

  // The primary display comes first, at the origin, with the primary monitor's size.
  const domain::Screen& primary = screens->front();
  ASSERT_TRUE(primary.system && primary.system->primary);
  EXPECT_EQ(primary.system->bounds,
            (domain::DesktopRect{0, 0, double(input->system_metric(win32_values::sm_cxscreen)),
                                 double(input->system_metric(win32_values::sm_cyscreen))}));

  // Together the Screens span exactly the virtual screen.
  double left = primary.system->bounds.x, top = primary.system->bounds.y;
  double right = left + primary.system->bounds.width, bottom = top + primary.system->bounds.height;
  for (const domain::Screen& s : *screens) {
    const domain::DesktopRect& b = s.system->bounds;
    left = std::min(left, b.x);
    top = std::min(top, b.y);
    right = std::max(right, b.x + b.width);
    bottom = std::max(bottom, b.y + b.height);
    EXPECT_EQ(s.pixel_width, b.width);
    EXPECT_EQ(s.pixel_height, b.height);
    ASSERT_FALSE(s.system->members.empty());
    EXPECT_TRUE(s.system->members.front().id.starts_with("ccd:")) << s.system->members.front().id;
    EXPECT_FALSE(s.system->members.front().name.empty());
    EXPECT_GT(s.width, 0);
    EXPECT_GT(s.height, 0);
  }
  EXPECT_EQ((domain::DesktopRect{left, top, right - left, bottom - top}),
            (domain::DesktopRect{double(input->system_metric(win32_values::sm_xvirtualscreen)),
                                 double(input->system_metric(win32_values::sm_yvirtualscreen)),
                                 double(input->system_metric(win32_values::sm_cxvirtualscreen)),
                                 double(input->system_metric(win32_values::sm_cyvirtualscreen))}));

  // The configuration as queried goes back through the validation step of an apply: the records
  // come back byte for byte in the form the system gave them.
  const auto config = ccd::query_active_display_config(*api);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(api->set_config(config->paths, config->modes, ccd::set_config_flags(*config, false)),
            0);
}

}  // namespace
}  // namespace quillmere::platform::windows
