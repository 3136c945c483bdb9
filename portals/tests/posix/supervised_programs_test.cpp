// The program store over the supervised renderer: a package whose program the real renderer
// cannot load is marked bad, and its key draws "spiral" from then on.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "quillmere/package_testing/fixtures.hpp"
#include "quillmere/platform/portal_guard.hpp"
#include "quillmere/platform/windows_portal_output.hpp"
#include "quillmere/portals/programs.hpp"

namespace quillmere::portals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SupervisedPrograms, APackageTheRendererCannotLoadIsMarkedBad) {
  const fs::path root = fs::temp_directory_path() /
                        fmt::format("quillmere-supervised-{:08x}", std::random_device{}());
  fs::create_directories(root / "program" / "portals");
  fs::create_directories(root / "data" / "portals");
  fs::copy_file(fs::path(QUILLMERE_BUILTIN_PORTALS) / "spiral.portal",
                root / "program" / "portals" / "spiral.portal");
  // The fixture's program is not OpenGL ES 3.00 (it writes gl_FragColor).
  package::testing::write_file(root / "data" / "portals" / "aurora.portal",
                               package::testing::windows_package("Aurora", "1.0.0"));
  auto catalogue = std::make_shared<SharedCatalogue>(
      CatalogueFolders{root / "program" / "portals", root / "data" / "portals"},
      package::HostPlatform{});
  auto supervisor =
      platform::start_portal_supervisor(platform::process_launcher(QUILLMERE_PORTAL_RENDERER),
                                        std::make_shared<platform::SimulatedSession>());
  ASSERT_TRUE(supervisor);
  auto output = std::make_shared<platform::GuardedPortalOutput>(
      std::make_shared<platform::WindowsPortalOutput>(*supervisor));
  supervisor->reset();
  PortalDrive drive(catalogue, output);

  ASSERT_FALSE(catalogue->find_usable("aurora")->fallback);
  drive.resolve_portal("aurora");
  bool marked = false;
  for (int i = 0; i < 2000 && !marked; ++i) {
    std::this_thread::sleep_for(10ms);
    marked = drive.take_failures();
  }
  EXPECT_TRUE(marked);
  EXPECT_TRUE(catalogue->find_usable("aurora")->fallback);
  // The fallback's own program loads.
  drive.resolve_portal("aurora");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(drive.take_failures());
  output.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmere::portals
