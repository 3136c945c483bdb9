#include "quillmere/portals/programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "quillmere/base/log.hpp"
#include "quillmere/package_testing/fixtures.hpp"

namespace quillmere::portals {
namespace {

namespace fs = std::filesystem;
using package::testing::declaration_yaml;
using package::testing::windows_package;
using package::testing::write_file;
using protocol::portal_messages::PortalFailure;

// Records every program handed over; failures are queued by the test.
class RecordingOutput final : public platform::PortalOutput {
 public:
  void program(const PortalProgram& p) override { programs.push_back(p); }
  void draw(const std::vector<protocol::portal_messages::PortalLayer>&) override {}
  std::vector<PortalFailure> take_failures() override { return std::exchange(failures, {}); }
  void crossings(const std::vector<protocol::portal_messages::CrossingStrip>&) override {}

  std::vector<PortalProgram> programs;
  std::vector<PortalFailure> failures;
};

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("quillmere-programs-{:08x}{:08x}",
                                                    std::random_device{}(), std::random_device{}());
    fs::create_directories(built_in());
    fs::create_directories(user());
    write_file(built_in() / "spiral.portal", windows_package("Spiral", "1.0.0"));
    write_file(built_in() / "aurora.portal", windows_package("Aurora", "1.0.0"));
    write_file(user() / "aurora.portal", windows_package("Aurora", "2.0.0"));
    // Without a known OS version nothing is refused for its platform at load.
    write_file(user() / "mac.portal",
               package::testing::write_zip(
                   {{"portal.yaml", declaration_yaml("Mac", "1.0.0", "macos: {minimum: \"14.0\"}")},
                    {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                    {"portal.metallib", "MTLB"}}));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path built_in() const { return root_ / "program" / "portals"; }
  fs::path user() const { return root_ / "data" / "portals"; }

  std::shared_ptr<SharedCatalogue> catalogue() {
    return std::make_shared<SharedCatalogue>(CatalogueFolders{built_in(), user()},
                                             package::HostPlatform{});
  }

  fs::path root_;
};

TEST_F(ProgramsTest, OneProgramPerPackageHandedOverOnEveryCall) {
  auto output = std::make_shared<RecordingOutput>();
  PortalDrive drive(catalogue(), output);
  drive.resolve_portal("aurora");
  drive.resolve_portal("aurora");
  ASSERT_EQ(output->programs.size(), 2u);
  EXPECT_EQ(output->programs[0], output->programs[1]);
  // A copy: the later calls add to the list and may move its elements.
  const PortalProgram p = output->programs[0];
  EXPECT_EQ(p.key, "aurora");
  // The program this build's device compiles: the GLSL source, or the compiled Direct3D one.
#ifdef _WIN32
  const std::string_view code = package::testing::fixture_dxbc;
#else
  const std::string_view code = package::testing::fixture_source;
#endif
  EXPECT_EQ(p.code.bytes, std::vector<std::uint8_t>(code.begin(), code.end()));
  EXPECT_EQ(p.style_units, std::vector<std::string>{"%"});

  // An unknown key draws the fallback's program, under the fallback's key.
  drive.resolve_portal("unknown");
  EXPECT_EQ(output->programs.back().key, "spiral");
  EXPECT_GT(output->programs.back().revision, p.revision);

  // A reload gives new entries, so the program is built again with a higher revision.
  drive.catalogue()->reload();
  drive.resolve_portal("aurora");
  EXPECT_EQ(output->programs.back().key, "aurora");
  EXPECT_GT(output->programs.back().revision, output->programs[2].revision);
}

TEST_F(ProgramsTest, FailuresMarkTheCurrentPackageAndStaleOnesAreIgnored) {
  auto output = std::make_shared<RecordingOutput>();
  PortalDrive drive(catalogue(), output);
  drive.resolve_portal("aurora");
  const std::uint64_t first = output->programs.back().revision;
  drive.catalogue()->reload();
  drive.resolve_portal("aurora");
  const std::uint64_t second = output->programs.back().revision;
  ASSERT_GT(second, first);

  base::log::TestSink sink;
  output->failures = {PortalFailure{"aurora", first, "the renderer could not load the program"}};
  EXPECT_FALSE(drive.take_failures());
  EXPECT_EQ(drive.catalogue()->find_usable("aurora")->package->declaration.version.text, "2.0.0");
  EXPECT_TRUE(sink.events().empty());

  output->failures = {PortalFailure{"aurora", second, "the renderer could not load the program"}};
  EXPECT_TRUE(drive.take_failures());
  const auto events = sink.find(base::log::Level::Warn, "quillmere_core::portal::programs",
                                "marked a Portal package bad");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("portal"), "aurora");
  EXPECT_EQ(events[0].field("reason"), "the renderer could not load the program");
  // The installed package of the key comes into use.
  EXPECT_EQ(drive.catalogue()->find_usable("aurora")->package->declaration.version.text, "1.0.0");
  // The same failure again finds no program of that revision.
  output->failures = {PortalFailure{"aurora", second, "again"}};
  EXPECT_FALSE(drive.take_failures());

  drive.resolve_portal("aurora");
  const std::uint64_t third = output->programs.back().revision;
  output->failures = {PortalFailure{"aurora", third, "installed one fails too"}};
  EXPECT_TRUE(drive.take_failures());
  EXPECT_TRUE(drive.catalogue()->find_usable("aurora")->fallback);
}

TEST_F(ProgramsTest, PackagesWithoutAWindowsProgramAreMarkedOnFirstUse) {
  auto output = std::make_shared<RecordingOutput>();
  PortalDrive drive(catalogue(), output);
  base::log::TestSink sink;
  drive.resolve_portal("mac");
  EXPECT_TRUE(output->programs.empty());
  const auto events = sink.find(base::log::Level::Warn, "quillmere_core::portal::programs");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("portal"), "mac");
  EXPECT_EQ(events[0].field("reason"), "not built for this platform");
  const auto listing = drive.catalogue()->snapshot().summaries();
  const auto mac =
      std::find_if(listing.begin(), listing.end(), [](const auto& o) { return o.key == "mac"; });
  ASSERT_NE(mac, listing.end());
  EXPECT_EQ(mac->skipped_reason, "not built for this platform");
  EXPECT_TRUE(drive.catalogue()->find_usable("mac")->fallback);
}

TEST_F(ProgramsTest, FallbackMarksOnlySpiralItself) {
  auto output = std::make_shared<RecordingOutput>();
  PortalDrive drive(catalogue(), output);
  drive.resolve_portal("unknown");
  const PortalProgram spiral = output->programs.back();
  ASSERT_EQ(spiral.key, "spiral");

  // A failure keyed by a Portal that falls back changes nothing; "spiral" itself is marked.
  output->failures = {PortalFailure{"unknown", spiral.revision, "no"}};
  EXPECT_FALSE(drive.take_failures());
  output->failures = {PortalFailure{"spiral", spiral.revision, "spiral fails"}};
  EXPECT_TRUE(drive.take_failures());

  // Neither the key's own package nor "spiral": nothing is built or handed over.
  output->programs.clear();
  drive.resolve_portal("unknown");
  EXPECT_TRUE(output->programs.empty());
  EXPECT_FALSE(drive.catalogue()->find_usable("unknown").has_value());
}

}  // namespace
}  // namespace quillmere::portals
