#pragma once
// A catalogue in a temporary folder for the Portal store, drive and pick tests: "spiral" and
// "aurora" (one Style slider, one colour slot, one Palette) and "glow" (two colour slots, two
// Palettes, a flash frame), all for Windows.

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quillmere/package_testing/fixtures.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "quillmere/portals/decide.hpp"

namespace quillmere::portals::testing {

inline constexpr std::string_view glow_yaml =
    "name: Glow\n"
    "version: 1.0.0\n"
    "interface: 2\n"
    "order: 0\n"
    "style:\n"
    "  - {key: size, label: Size, min: 0, max: 10, unit: px, default: 2}\n"
    "  - {key: speed, label: Speed, min: 0, max: 10, unit: \"%\", default: 4}\n"
    "slots:\n"
    "  - {key: inner, label: Inner}\n"
    "  - {key: outer, label: Outer}\n"
    "palettes:\n"
    "  - {name: Ember, colors: {inner: [255, 0, 0], outer: [128, 0, 0]}}\n"
    "  - {name: Sea, colors: {inner: [0, 0, 255], outer: [0, 0, 128]}}\n"
    "flashFrame: {depth: 2}\n"
    "optIns: []\n"
    "platforms:\n"
    "  windows: {minimum: \"10.0.22000\"}\n";

class PortalFolder {
 public:
  // `keys`: which of "spiral", "aurora" and "glow" to install.
  explicit PortalFolder(const std::vector<std::string>& keys = {"spiral", "aurora", "glow"}) {
    root_ = std::filesystem::temp_directory_path() /
            fmt::format("quillmere-portals-{}-{}", ::getpid(), std::random_device{}());
    std::filesystem::create_directories(root_ / "built-in");
    std::filesystem::create_directories(root_ / "user");
    for (const std::string& key : keys) {
      const auto path = root_ / "built-in" / (key + ".portal");
      if (key == "glow") {
        package::testing::write_file(
            path, package::testing::write_zip(
                      {{"portal.yaml", std::string(glow_yaml)},
                       {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                       {"portal.dxbc", std::string(package::testing::fixture_dxbc)}}));
      } else {
        package::testing::write_file(path, package::testing::windows_package(key, "1.0.0"));
      }
    }
  }
  ~PortalFolder() { std::filesystem::remove_all(root_); }
  PortalFolder(const PortalFolder&) = delete;
  PortalFolder& operator=(const PortalFolder&) = delete;

  std::shared_ptr<SharedCatalogue> catalogue() const {
    return std::make_shared<SharedCatalogue>(CatalogueFolders{root_ / "built-in", root_ / "user"},
                                             package::HostPlatform{});
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quillmere::portals::testing
