// The Portal renderer started for real on Windows: its launch (restricted token, private pipe),
// its 32-bit exit code, and its supervision end to end. Drawing needs Direct3D, which Wine has
// only under an X server (scripts/wine-run --x11); without one the renderer ends with its device's
// failure, which is what these tests then check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "quillmere/base/log.hpp"
#include "quillmere/package/package.hpp"
#include "quillmere/platform/portal_guard.hpp"
#include "quillmere/platform/windows_portal_output.hpp"
#include "quillmere/renderer/device.hpp"

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool direct3d() { return std::getenv("QUILLMERE_NO_DIRECT3D") == nullptr; }

std::vector<std::uint8_t> spiral_program() {
  std::ifstream in(fs::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal", std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto package = package::read_package(bytes);
  EXPECT_TRUE(package);
  return package ? renderer::system_device_program(*package) : std::vector<std::uint8_t>{};
}

// The status once it has ended, waiting at most 20 s.
std::optional<std::optional<std::uint32_t>> wait_exit(RendererProcess& renderer) {
  for (int i = 0; i < 2000; ++i) {
    if (auto status = renderer.exited()) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(RendererLaunch, TheRendererReadsItsPipeAndEndsWithItsWholeStatus) {
  auto launcher = process_launcher(QUILLMERE_PORTAL_RENDERER);
  for (const auto desktop : {RendererDesktop::Default, RendererDesktop::Winlogon}) {
    SCOPED_TRACE(std::string(name(desktop)));
    auto renderer = launcher->launch(desktop);
    ASSERT_TRUE(renderer) << renderer.error().message();
    if (!direct3d()) {
      // The device fails before anything is drawn: its HRESULT is the exit code, all 32 bits.
      const auto status = wait_exit(**renderer);
      ASSERT_TRUE(status && *status);
      EXPECT_GE(**status, 0x80000000U);
      EXPECT_NE(**status & 0xF0000000U, 0xF0000000U);
      continue;
    }
    const auto good = spiral_program();
    ASSERT_TRUE((*renderer)->write(PortalMessage::program({"good", 1, {good}, {}})));
    ASSERT_TRUE((*renderer)->write(PortalMessage::draw({})));
    EXPECT_FALSE((*renderer)->exited());
    // A program the device refuses ends it with the high bits and the revision's low 28.
    ASSERT_TRUE((*renderer)->write(PortalMessage::program(
        {"broken", 0x123456789, {{'n', 'o', 't', ' ', 'D', 'X', 'B', 'C'}}, {}})));
    const auto status = wait_exit(**renderer);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ(**status, 0xF3456789U);
  }
}

TEST(RendererLaunch, EndingARunningRendererClosesItsPipe) {
  if (!direct3d()) GTEST_SKIP() << "without Direct3D the renderer does not keep running";
  auto renderer = process_launcher(QUILLMERE_PORTAL_RENDERER)->launch(RendererDesktop::Default);
  ASSERT_TRUE(renderer) << renderer.error().message();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*renderer)->exited());
  (*renderer)->end();
  EXPECT_TRUE((*renderer)->exited());
  EXPECT_FALSE((*renderer)->write(PortalMessage::draw({})));
}

TEST(RendererSupervision, AProgramTheRendererCannotLoadComesBackAsAFailure) {
  if (!direct3d()) GTEST_SKIP() << "the renderer needs Direct3D to load programs";
  auto supervisor = start_portal_supervisor(process_launcher(QUILLMERE_PORTAL_RENDERER),
                                            std::make_shared<SimulatedSession>());
  ASSERT_TRUE(supervisor);
  GuardedPortalOutput output(std::make_shared<WindowsPortalOutput>(*supervisor));
  supervisor->reset();
  base::log::TestSink sink;
  output.program({"good", 1, {spiral_program()}, {}});
  output.program({"broken", 2, {{'b', 'a', 'd'}}, {}});
  std::vector<protocol::portal_messages::PortalFailure> failures;
  for (int i = 0; i < 2000 && failures.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    failures = output.take_failures();
  }
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0], (protocol::portal_messages::PortalFailure{
                             "broken", 2, "the renderer could not load the program"}));
}

}  // namespace
}  // namespace quillmere::platform
