#include "quillmere/portals/catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "quillmere/base/log.hpp"
#include "quillmere/package_testing/fixtures.hpp"

namespace quillmere::portals {
namespace {

namespace fs = std::filesystem;
using package::HostPlatform;
using package::OsVersion;
using package::TargetPlatform;
using package::testing::declaration_yaml;
using package::testing::windows_package;
using package::testing::write_file;
using package::testing::write_zip;
using Source = PortalPackageSource;

const HostPlatform host{TargetPlatform::windows, OsVersion::parse("10.0.22631").value()};
const std::string key_rule =
    "the file name is not a Portal key (letters and digits, starting with a letter)";

std::vector<std::uint8_t> macos_package(std::string_view name = "Mac") {
  return write_zip({{"portal.yaml", declaration_yaml(name, "1.0.0", "macos: {minimum: \"14.0\"}")},
                    {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                    {"portal.metallib", "MTLB"}});
}

std::vector<std::uint8_t> windows_needing(std::string_view minimum) {
  return write_zip(
      {{"portal.yaml",
        declaration_yaml("New", "1.0.0", fmt::format("windows: {{minimum: \"{}\"}}", minimum))},
       {"portal.frag.glsl", std::string(package::testing::fixture_source)},
       {"portal.dxbc", std::string(package::testing::fixture_dxbc)}});
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("quillmere-catalogue-{:08x}{:08x}",
                                                    std::random_device{}(), std::random_device{}());
    fs::create_directories(built_in());
    fs::create_directories(user());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path built_in() const { return root_ / "program" / "portals"; }
  fs::path user() const { return root_ / "data" / "portals"; }
  CatalogueFolders folders() const { return CatalogueFolders{built_in(), user()}; }

  static const CatalogueEntry& entry(const PortalCatalogue& c, std::string_view key,
                                     Source source) {
    for (const CatalogueEntry& e : c.entries) {
      if (e.key == key && e.source == source) return e;
    }
    ADD_FAILURE() << "no entry " << key;
    static const CatalogueEntry none;
    return none;
  }
  static std::string failure(const CatalogueEntry& e) {
    return e.failure() ? *e.failure() : "(package)";
  }

  fs::path root_;
};

TEST_F(CatalogueTest, TwoFoldersGiveEntriesOrderChoiceListingPreviewAndFallback) {
  write_file(built_in() / "spiral.portal", windows_package("Spiral", "1.0.0"));
  write_file(built_in() / "aurora.portal", windows_package("Aurora", "1.3.0"));
  write_file(user() / "aurora.portal", windows_package("Aurora", "1.2.0"));
  write_file(user() / "bloom.portal", windows_package("Aurora", "2.0.0"));
  write_file(user() / "nameless.portal",
             write_zip({{"portal.yaml", "name: [\n"},
                        {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                        {"portal.dxbc", std::string(package::testing::fixture_dxbc)}}));

  const PortalCatalogue c = build_catalogue(folders(), host);
  EXPECT_EQ(c.revision, 0u);
  ASSERT_EQ(c.entries.size(), 5u);
  const std::pair<std::string, Source> order[] = {{"aurora", Source::user},
                                                  {"aurora", Source::built_in},
                                                  {"bloom", Source::user},
                                                  {"nameless", Source::user},
                                                  {"spiral", Source::built_in}};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(c.entries[i].key, order[i].first);
    EXPECT_EQ(c.entries[i].source, order[i].second);
  }
  EXPECT_TRUE(c.entries[0].in_use);
  EXPECT_TRUE(c.entries[0].newer_builtin);
  EXPECT_FALSE(c.entries[1].in_use);
  EXPECT_EQ(*c.entries[0].version, "1.2.0");

  // Listing: by name ("Aurora" three times), then key; the nameless entry under its key, which
  // sorts after "Spiral" byte by byte.
  const auto listing = c.summaries();
  ASSERT_EQ(listing.size(), 5u);
  const std::pair<std::string, Source> listed[] = {{"aurora", Source::user},
                                                   {"aurora", Source::built_in},
                                                   {"bloom", Source::user},
                                                   {"spiral", Source::built_in},
                                                   {"nameless", Source::user}};
  for (std::size_t i = 0; i < std::size(listed); ++i) {
    EXPECT_EQ(listing[i].key, listed[i].first);
    EXPECT_EQ(listing[i].source, listed[i].second);
  }
  const ipc::PortalOption& user_aurora = listing[0];
  EXPECT_EQ(user_aurora.name, "Aurora");
  EXPECT_EQ(user_aurora.version, "1.2.0");
  EXPECT_EQ(user_aurora.interface_version, 2u);
  EXPECT_TRUE(user_aurora.usable);
  EXPECT_TRUE(user_aurora.in_use);
  EXPECT_TRUE(user_aurora.newer_builtin);
  EXPECT_EQ(user_aurora.skipped_reason, std::nullopt);
  ASSERT_TRUE(user_aurora.declaration.has_value());
  EXPECT_EQ(user_aurora.declaration->style,
            (std::vector<ipc::PortalSlider>{{"speed", "Speed", "%", 0, 10, 4}}));
  EXPECT_EQ(user_aurora.declaration->slots, (std::vector<ipc::PortalSlot>{{"glow", "Glow"}}));
  EXPECT_EQ(user_aurora.declaration->palettes,
            (std::vector<ipc::DeclaredPalette>{{"Default", {{"glow", {255, 128, 0}}}}}));
  const ipc::PortalOption& broken = listing[4];
  EXPECT_FALSE(broken.usable);
  EXPECT_FALSE(broken.in_use);
  EXPECT_EQ(broken.name, std::nullopt);
  EXPECT_EQ(broken.declaration, std::nullopt);
  EXPECT_EQ(broken.skipped_reason,
            "portal.yaml: not valid YAML: end of sequence flow not found at line 2 column 1");

  // Preview of the Portal in use.
  const auto preview = c.preview_portal("aurora", TargetPlatform::windows);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->interface_version, 2u);
#ifdef _WIN32
  EXPECT_EQ(preview->backend, ipc::PortalProgramBackend::d3d11);
  EXPECT_EQ(preview->code.bytes, std::vector<std::uint8_t>(package::testing::fixture_dxbc.begin(),
                                                           package::testing::fixture_dxbc.end()));
#else
  // The devices of this build compile the package's GLSL source, so the preview carries that,
  // labelled as such.
  const auto in_use = c.find_usable("aurora");
  ASSERT_TRUE(in_use.has_value());
  const std::string& source = in_use->package->source;
  EXPECT_EQ(preview->backend, ipc::PortalProgramBackend::glsl);
  EXPECT_EQ(preview->code.bytes, std::vector<std::uint8_t>(source.begin(), source.end()));
  EXPECT_FALSE(preview->code.bytes.empty());
#endif
  EXPECT_EQ(preview->window.depth, 50);
  EXPECT_EQ(preview->window.fade_out, 386);
  EXPECT_EQ(preview->window.curves.hold, ipc::PreviewCurve::linear);
  EXPECT_EQ(preview->window.curves.fade_out, ipc::PreviewCurve::smooth);
  EXPECT_EQ(preview->window.flash_depth, 1.0);
  EXPECT_EQ(preview->window.flash_span, 1.0);
  EXPECT_EQ(preview->declaration, *user_aurora.declaration);

  // Marking the user's package bad brings the installed one into use; unknown keys fall back.
  PortalCatalogue marked = c;
  const PackageRef user_package = *marked.entries[0].package();
  EXPECT_TRUE(marked.mark_bad("aurora", "the renderer could not load the program"));
  EXPECT_EQ(marked.revision, 0u);
  EXPECT_FALSE(entry(marked, "aurora", Source::user).in_use);
  EXPECT_TRUE(entry(marked, "aurora", Source::built_in).in_use);
  EXPECT_FALSE(entry(marked, "aurora", Source::built_in).newer_builtin);
  const auto usable = marked.find_usable("aurora");
  ASSERT_TRUE(usable.has_value());
  EXPECT_FALSE(usable->fallback);
  EXPECT_EQ(usable->package->declaration.version.text, "1.3.0");
  EXPECT_EQ(user_package->declaration.version.text, "1.2.0");  // still held here
  const auto relisted = marked.summaries();
  EXPECT_FALSE(relisted[0].usable);
  EXPECT_EQ(relisted[0].skipped_reason, "the renderer could not load the program");

  EXPECT_TRUE(marked.mark_bad("aurora", "bad too"));
  const auto fell_back = marked.find_usable("aurora");
  ASSERT_TRUE(fell_back.has_value());
  EXPECT_TRUE(fell_back->fallback);
  EXPECT_EQ(fell_back->package->declaration.name, "Spiral");
  EXPECT_EQ(marked.preview_portal("aurora", TargetPlatform::windows).error(),
            (PreviewError{PreviewError::Kind::PortalUnavailable,
                          "the renderer could not load the program"}));
  EXPECT_FALSE(marked.mark_bad("aurora", "nothing left"));
  EXPECT_TRUE(marked.mark_bad("spiral", "spiral too"));
  EXPECT_EQ(marked.find_usable("aurora"), std::nullopt);
  EXPECT_EQ(marked.find_usable("missing"), std::nullopt);
}

TEST_F(CatalogueTest, FileNamesKindsAndSizes) {
  write_file(built_in() / "Spiral.portal", windows_package());
  write_file(user() / "spiral.portal", windows_package());
  for (const char* name : {"my-portal.portal", "2d.portal", "a.b.portal"})
    write_file(user() / name, windows_package());
  // Made from UTF-8 code units: on Windows a path made from plain chars takes them in the
  // process's code page, which would create a different name than the one read back.
  write_file(user() / std::u8string_view(u8"\u00FCmlaut.portal"), windows_package());
  for (const char* name : {"spiral.PORTAL", "notes.txt", ".portal", "noextension"})
    write_file(user() / name, windows_package());
  fs::create_directory(user() / "old.portal");
  const auto exact = [] {
    auto bytes = windows_package();
    std::string program(1000, 'p');
    const auto size_of = [&] {
      return write_zip({{"portal.yaml", declaration_yaml()},
                        {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                        {"portal.dxbc", program}});
    };
    program.resize(program.size() + package::max_package_bytes - size_of().size(), 'p');
    return size_of();
  }();
  ASSERT_EQ(exact.size(), 1048576u);
  write_file(user() / "exact.portal", exact);
  auto over = exact;
  over.push_back(0);
  write_file(user() / "over.portal", over);

  base::log::TestSink sink;
  const auto built = portal_catalogue::load(built_in(), Source::built_in, host);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].key, "Spiral");
  EXPECT_NE(built[0].package(), nullptr);

  PortalCatalogue c;
  c.entries = portal_catalogue::load(user(), Source::user, host);
  c.sort_entries();
  std::vector<std::string> keys;
  for (const CatalogueEntry& e : c.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"2d", "a.b", "exact", "my-portal", "old", "over",
                                            "spiral", "\xC3\xBCmlaut"}));
  EXPECT_EQ(failure(entry(c, "2d", Source::user)), key_rule);
  EXPECT_EQ(failure(entry(c, "a.b", Source::user)), key_rule);
  EXPECT_EQ(failure(entry(c, "my-portal", Source::user)), key_rule);
  EXPECT_EQ(failure(entry(c, "\xC3\xBCmlaut", Source::user)), key_rule);
  EXPECT_EQ(failure(entry(c, "old", Source::user)),
            "a directory, not a package; Portals are loaded from .portal files");
  EXPECT_EQ(failure(entry(c, "exact", Source::user)), "(package)");
  EXPECT_EQ(failure(entry(c, "over", Source::user)),
            "the file is 1048577 bytes, over the limit of 1048576");
  EXPECT_TRUE(entry(c, "spiral", Source::user).in_use);
  for (const CatalogueEntry& e : c.entries) {
    if (e.failure()) {
      EXPECT_FALSE(e.name.has_value()) << e.key;
    }
  }

  const auto skipped =
      sink.find(base::log::Level::Warn, "quillmere_core::portal::catalogue", "skipped");
  EXPECT_EQ(skipped.size(), 6u);

  sink.clear();
  EXPECT_TRUE(portal_catalogue::load(root_ / "missing" / "portals", Source::user, host).empty());
  EXPECT_TRUE(sink.events().empty());
}

// A sparse file far over the limit, and over what 32 bits hold: its size comes from its
// attributes, never from reading it. The Windows runtime refuses to grow a file beyond the disk's
// free space, sparse or not, so on a fuller disk the case cannot be set up.
TEST_F(CatalogueTest, AFileFarOverTheLimitIsJudgedByItsSize) {
  write_file(user() / "huge.portal", {});
  std::error_code grown;
  fs::resize_file(user() / "huge.portal", 5'000'000'000, grown);
  if (grown) GTEST_SKIP() << "a 5 GB file cannot be made here: " << grown.message();

  base::log::TestSink sink;
  PortalCatalogue c;
  c.entries = portal_catalogue::load(user(), Source::user, host);
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(failure(entry(c, "huge", Source::user)),
            "the file is 5000000000 bytes, over the limit of 1048576");
  EXPECT_FALSE(c.entries[0].name.has_value());
}

// A link in the folder is never followed, whether it points to a package or nowhere.
TEST_F(CatalogueTest, LinksAreNotRead) {
  write_file(built_in() / "Spiral.portal", windows_package());
  std::error_code linked;
  fs::create_symlink(built_in() / "Spiral.portal", user() / "linked.portal", linked);
  if (linked) GTEST_SKIP() << "this system cannot create symbolic links: " << linked.message();
  fs::create_symlink(user() / "gone", user() / "dangling.portal");
  if (!fs::is_symlink(fs::symlink_status(user() / "linked.portal")))
    GTEST_SKIP() << "this system does not report symbolic links as links (Wine)";

  base::log::TestSink sink;
  PortalCatalogue c;
  c.entries = portal_catalogue::load(user(), Source::user, host);
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(failure(entry(c, "linked", Source::user)), "not a regular file");
  EXPECT_EQ(failure(entry(c, "dangling", Source::user)), "not a regular file");
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::portal::catalogue",
                            fmt::format("Portal package {} skipped: not a regular file",
                                        (user() / "linked.portal").string())));
}

TEST_F(CatalogueTest, ReaderFailuresAndPlatformsKeepTheHeader) {
  std::string three = declaration_yaml("Three", "3.1.0");
  three.replace(three.find("interface: 2"), 12, "interface: 3");
  write_file(user() / "three.portal",
             write_zip({{"portal.yaml", three},
                        {"portal.frag.glsl", std::string(package::testing::fixture_source)},
                        {"portal.dxbc", std::string(package::testing::fixture_dxbc)}}));
  write_file(user() / "mac.portal", macos_package("Mac"));
  write_file(user() / "future.portal", windows_needing("10.0.26100"));
  write_file(user() / "current.portal", windows_needing("10.0.22631"));

  base::log::TestSink sink;
  PortalCatalogue c;
  c.entries = portal_catalogue::load(user(), Source::user, host);
  c.sort_entries();
  const CatalogueEntry& t = entry(c, "three", Source::user);
  EXPECT_EQ(failure(t),
            "portal.yaml: unsupported interface version 3; this build reads interface 2");
  EXPECT_EQ(t.name, "Three");
  EXPECT_EQ(t.version, "3.1.0");
  EXPECT_EQ(t.interface_version, 3u);
  const CatalogueEntry& m = entry(c, "mac", Source::user);
  EXPECT_EQ(failure(m), "not built for this platform");
  EXPECT_EQ(m.name, "Mac");
  EXPECT_EQ(m.interface_version, 2u);
  EXPECT_EQ(failure(entry(c, "future", Source::user)), "needs Windows 10.0.26100");
  EXPECT_EQ(failure(entry(c, "current", Source::user)), "(package)");
  EXPECT_TRUE(sink.contains(base::log::Level::Info, "quillmere_core::portal::catalogue",
                            "mac.portal skipped: not built for this platform"));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::portal::catalogue",
                            "three.portal skipped: portal.yaml: unsupported interface version 3"));

  // Without a known OS version nothing is refused for its platform; a preview then finds that
  // the package has no program for the platform asked for.
  PortalCatalogue unjudged;
  unjudged.entries = portal_catalogue::load(user(), Source::user, std::nullopt);
  unjudged.sort_entries();
  EXPECT_NE(entry(unjudged, "mac", Source::user).package(), nullptr);
  EXPECT_NE(entry(unjudged, "future", Source::user).package(), nullptr);
  EXPECT_EQ(unjudged.preview_portal("mac", TargetPlatform::windows).error(),
            (PreviewError{PreviewError::Kind::PortalUnavailable, "not built for this platform"}));
  const auto metal = unjudged.preview_portal("mac", TargetPlatform::macos);
  ASSERT_TRUE(metal.has_value());
  EXPECT_EQ(metal->backend, ipc::PortalProgramBackend::metal);
  EXPECT_EQ(
      unjudged.preview_portal("none", TargetPlatform::windows).error(),
      (PreviewError{PreviewError::Kind::PortalNotFound, "No local package has this Portal key"}));
  EXPECT_EQ(code(unjudged.preview_portal("none", TargetPlatform::windows).error()),
            "portal_not_found");
}

TEST_F(CatalogueTest, TheUsersCopyWinsAndNewerBuiltinFollowsPrecedence) {
  struct Case {
    const char* name;
    const char* user_version;  // null: the user's file fails to read
    const char* built_in_version;
    bool newer_builtin;
  };
  const Case cases[] = {
      {"older user copy", "1.2.0", "1.3.0", true},
      {"build metadata only", "1.3.0", "1.3.0+build.5", false},
      {"equal", "1.3.0", "1.3.0", false},
      {"user pre-release", "1.3.0-beta", "1.3.0", true},
      {"newer user copy", "2.0.0", "1.3.0", false},
      {"user copy fails", nullptr, "1.3.0", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PortalCatalogue c;
    CatalogueEntry b{"aurora",
                     std::make_shared<const package::Package>(
                         *package::read_package(windows_package("A", k.built_in_version))),
                     "A",
                     k.built_in_version,
                     2,
                     Source::built_in};
    CatalogueEntry u{"aurora", std::string("broken"), {}, {}, {}, Source::user};
    if (k.user_version)
      u.state = std::make_shared<const package::Package>(
          *package::read_package(windows_package("A", k.user_version)));
    c.entries = {b, u};
    c.sort_entries();
    ASSERT_EQ(c.entries[0].source, Source::user);
    EXPECT_EQ(c.entries[0].in_use, k.user_version != nullptr);
    EXPECT_EQ(c.entries[1].in_use, k.user_version == nullptr);
    EXPECT_EQ(c.entries[0].newer_builtin, k.newer_builtin);
    EXPECT_FALSE(c.entries[1].newer_builtin);
  }
}

TEST_F(CatalogueTest, SharedCatalogueReloadsAndMarksOnlyTheCurrentPackage) {
  write_file(built_in() / "spiral.portal", windows_package("Spiral", "1.0.0"));
  write_file(user() / "aurora.portal", windows_package("Aurora", "1.0.0"));
  SharedCatalogue shared(folders(), host);
  EXPECT_EQ(shared.snapshot().revision, 0u);
  const auto first = shared.find_usable("aurora");
  ASSERT_TRUE(first.has_value());

  write_file(user() / "aurora.portal", windows_package("Aurora", "1.1.0"));
  write_file(user() / "bloom.portal", windows_package("Bloom", "1.0.0"));
  shared.reload();
  const PortalCatalogue now = shared.snapshot();
  EXPECT_EQ(now.revision, 1u);
  EXPECT_EQ(now.entries.size(), 3u);
  EXPECT_EQ(first->package->declaration.version.text, "1.0.0");  // lives on after the reload
  const auto second = shared.find_usable("aurora");
  EXPECT_EQ(second->package->declaration.version.text, "1.1.0");

  // The package from before the reload is no longer the one in use: nothing is marked.
  EXPECT_FALSE(shared.mark_with("aurora", first->package, "stale"));
  // A key that already falls back is left alone.
  EXPECT_FALSE(shared.mark_with("missing", shared.find_usable("spiral")->package, "no"));
  EXPECT_TRUE(shared.mark_with("aurora", second->package, "could not load"));
  EXPECT_TRUE(shared.find_usable("aurora")->fallback);
  EXPECT_EQ(shared.read([](const PortalCatalogue& c) { return c.revision; }), 1u);
  EXPECT_TRUE(shared.mark_with("spiral", shared.find_usable("spiral")->package, "spiral too"));
  EXPECT_EQ(shared.find_usable("aurora"), std::nullopt);

  shared.reload();
  EXPECT_EQ(shared.snapshot().revision, 2u);
  EXPECT_FALSE(shared.find_usable("aurora")->fallback);

  const auto service = CatalogueFolders::of_service(root_ / "data");
  EXPECT_EQ(service.user, root_ / "data" / "portals");
  ASSERT_TRUE(service.built_in.has_value());
  EXPECT_EQ(service.built_in->filename(), "portals");
}

}  // namespace
}  // namespace quillmere::portals
