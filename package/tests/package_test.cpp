#include "quillmere/package/package.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

#include "quillmere/package_testing/fixtures.hpp"

namespace quillmere::package {
namespace {

using package::testing::declaration_yaml;
using package::testing::fixture_dxbc;
using package::testing::fixture_source;
using package::testing::write_zip;
using package::testing::ZipEntry;

const std::string yaml = declaration_yaml();
const std::string glsl(fixture_source);
const std::string dxbc(fixture_dxbc);
const std::string metallib = "MTLB\x05\x06";
const std::string both_platforms = declaration_yaml(
    "Spiral", "1.0.0", "windows: {minimum: \"10.0.22000\"}\n  macos: {minimum: \"14.0\"}");

std::string outcome(const std::vector<std::uint8_t>& bytes) {
  const auto read = read_package(bytes);
  return read ? "ok" : text(read.error());
}

std::vector<std::uint8_t> replaced(std::vector<std::uint8_t> bytes, std::string_view from,
                                   std::string_view to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  std::copy(to.begin(), to.end(), at);
  return bytes;
}

std::vector<std::uint8_t> replaced_all(std::vector<std::uint8_t> bytes, std::string_view from,
                                       std::string_view to) {
  for (auto at = bytes.begin();
       (at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end();)
    at = std::copy(to.begin(), to.end(), at);
  return bytes;
}

// A Windows package padded to exactly `size` bytes.
std::vector<std::uint8_t> package_of_size(std::size_t size) {
  std::string program(1000, 'p');
  auto bytes =
      write_zip({{"portal.yaml", yaml}, {"portal.frag.glsl", glsl}, {"portal.dxbc", program}});
  program.resize(program.size() + size - bytes.size(), 'p');
  return write_zip({{"portal.yaml", yaml}, {"portal.frag.glsl", glsl}, {"portal.dxbc", program}});
}

TEST(ReadPackage, ReadsAWindowsPackage) {
  const auto read = read_package(package::testing::windows_package("Spiral", "1.2.3+b.4"));
  ASSERT_TRUE(read.has_value()) << text(read.error());
  EXPECT_EQ(read->declaration.name, "Spiral");
  EXPECT_EQ(read->yaml, declaration_yaml("Spiral", "1.2.3+b.4"));
  EXPECT_EQ(read->source, glsl);
  ASSERT_TRUE(read->dxbc.has_value());
  EXPECT_EQ(std::string(read->dxbc->begin(), read->dxbc->end()), dxbc);
  EXPECT_FALSE(read->metallib.has_value());
  EXPECT_EQ(read->header(), (PackageHeader{"Spiral", "1.2.3+b.4", 2}));

  const auto mac = read_package(
      write_zip({{"portal.yaml", declaration_yaml("M", "1.0.0", "macos: {minimum: \"14.0\"}")},
                 {"portal.frag.glsl", glsl},
                 {"portal.metallib", metallib}}));
  ASSERT_TRUE(mac.has_value()) << text(mac.error());
  EXPECT_EQ(std::string(mac->metallib->begin(), mac->metallib->end()), metallib);
  EXPECT_FALSE(mac->dxbc.has_value());

  EXPECT_TRUE(read_package(write_zip({{"portal.yaml", both_platforms},
                                      {"portal.frag.glsl", glsl},
                                      {"portal.metallib", metallib},
                                      {"portal.dxbc", dxbc}}))
                  .has_value());
}

TEST(ReadPackage, SizeLimit) {
  const auto exact = package_of_size(max_package_bytes);
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(outcome(exact), "ok");

  const std::vector<std::uint8_t> over(1048577, 0);
  const auto read = read_package(over);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (PackageError{PackageError::TooLarge{1048577, 1048576}}));
  EXPECT_EQ(text(read.error()), "the file is 1048577 bytes, over the limit of 1048576");
}

TEST(ReadPackage, EveryRefusalWithItsText) {
  const ZipEntry y{"portal.yaml", yaml};
  const ZipEntry g{"portal.frag.glsl", glsl};
  const ZipEntry d{"portal.dxbc", dxbc};
  const ZipEntry m{"portal.metallib", metallib};
  const std::string order =
      "; a package holds portal.yaml, portal.frag.glsl, portal.metallib, portal.dxbc in this order";
  const auto good = write_zip({y, g, d});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string outcome;
  };
  const std::string text_bytes = "no zip at all";
  std::vector<Case> cases = {
      {"not a zip", std::vector<std::uint8_t>(text_bytes.begin(), text_bytes.end()),
       "not a valid archive: Not a zip archive"},
      {"empty file", {}, "not a valid archive: \"portal.yaml\" is missing"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 10),
       "not a valid archive: Not a zip archive"},
      {"first entry misnamed", write_zip({{"readme.txt", "x"}, g, d}),
       "not a valid archive: entry 1 is \"readme.txt\", expected \"portal.yaml\""},
      {"name case matters", write_zip({{"Portal.yaml", yaml}, g, d}),
       "not a valid archive: entry 1 is \"Portal.yaml\", expected \"portal.yaml\""},
      {"only the declaration", write_zip({y}),
       "not a valid archive: \"portal.frag.glsl\" is missing"},
      {"second entry misnamed", write_zip({y, d, g}),
       "not a valid archive: entry 2 is \"portal.dxbc\", expected \"portal.frag.glsl\""},
      {"no program", write_zip({y, g}),
       "not a valid archive: it holds no program (portal.metallib or portal.dxbc)"},
      {"programs out of order", write_zip({y, g, d, m}),
       "not a valid archive: entry 4 is \"portal.metallib\"" + order},
      {"a folder named like a program", write_zip({y, g, d, {"portal.dxbc/", "", false, true}}),
       "not a valid archive: entry 4 is \"portal.dxbc/\"" + order},
      {"a name twice",
       replaced_all(write_zip({y, g, d, {"portal.dxbX", dxbc}}), "portal.dxbX", "portal.dxbc"),
       "not a valid archive: File already exists"},
      {"a folder entry", write_zip({y, g, {"extra/", "", false, true}, d}),
       "not a valid archive: entry 3 is \"extra/\"" + order},
      {"a fifth entry", write_zip({y, g, m, d, {"README", "x"}}),
       "not a valid archive: entry 5 is \"README\"" + order},
      {"a read-me first", write_zip({{"README", "x"}, y, g, d}),
       "not a valid archive: entry 1 is \"README\", expected \"portal.yaml\""},
      {"compressed source", write_zip({y, {"portal.frag.glsl", glsl, true}, d}),
       "not a valid archive: \"portal.frag.glsl\" is compressed; entries are stored"},
      {"compressed before a broken declaration",
       write_zip({{"portal.yaml", "name: [\n"}, g, {"portal.dxbc", dxbc, true}}),
       "not a valid archive: \"portal.dxbc\" is compressed; entries are stored"},
      {"checksum", replaced(good, dxbc, "DXBD"),
       "not a valid archive: \"portal.dxbc\" is unreadable: CRC error"},
      {"local header disagrees", replaced(good, "portal.dxbc", "portal.dxbd"),
       "not a valid archive: Zip archive inconsistent"},
      {"blank source", write_zip({y, {"portal.frag.glsl", " \n\r\n\t\f "}, d}),
       "not a valid archive: \"portal.frag.glsl\" is empty"},
      {"empty program", write_zip({y, g, {"portal.dxbc", ""}}),
       "not a valid archive: \"portal.dxbc\" is empty"},
      {"vertical tab is content", write_zip({y, {"portal.frag.glsl", "\v"}, d}), "ok"},
      {"declaration not UTF-8", write_zip({{"portal.yaml", yaml + "# \xC3\x28\n"}, g, d}),
       "not a valid archive: \"portal.yaml\" is not UTF-8 text"},
      {"source not UTF-8", write_zip({y, {"portal.frag.glsl", "\xFF"}, d}),
       "not a valid archive: \"portal.frag.glsl\" is not UTF-8 text"},
      {"declaration not YAML", write_zip({{"portal.yaml", "name: [Spiral\n"}, g, d}),
       "portal.yaml: not valid YAML: end of sequence flow not found at line 2 column 1"},
      {"declaration rule", write_zip({{"portal.yaml", yaml + "window: {depth: 0}\n"}, g, d}),
       "portal.yaml: window depth must be above 0"},
      {"no platforms", write_zip({{"portal.yaml", declaration_yaml("S", "1.0.0", "")}, g, d}),
       "not a valid archive: portal.yaml lists no platforms (the packer writes them)"},
      {"Windows listed without its program", write_zip({{"portal.yaml", both_platforms}, g, m}),
       "not a valid archive: portal.yaml lists Windows but the package has no portal.dxbc"},
      {"Windows without a minimum",
       write_zip({{"portal.yaml", declaration_yaml("S", "1.0.0", "windows: {}")}, g, d}),
       "not a valid archive: portal.yaml gives Windows no minimum version"},
      {"a macOS program not listed", write_zip({y, g, m, d}),
       "not a valid archive: the package holds portal.metallib but portal.yaml does not list "
       "macOS"},
      {"macOS checked before Windows",
       write_zip({{"portal.yaml", declaration_yaml("S", "1.0.0", "windows: {}")}, g, m, d}),
       "not a valid archive: the package holds portal.metallib but portal.yaml does not list "
       "macOS"},
  };
  // libzip writes an encrypted entry only with a crypto back-end; the Windows build's has none.
  if (zip_encryption_method_supported(ZIP_EM_AES_256, 1)) {
    cases.push_back({"encrypted", write_zip({y, g, {"portal.dxbc", dxbc, false, false, true}}),
                     "not a valid archive: No password provided"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.bytes), c.outcome);
  }
}

TEST(ReadPackage, HeaderOfAFailingDeclaration) {
  const ZipEntry g{"portal.frag.glsl", glsl};
  const ZipEntry d{"portal.dxbc", dxbc};
  const auto header_of = [&](const std::string& declaration) {
    const auto read = read_package(write_zip({{"portal.yaml", declaration}, g, d}));
    EXPECT_FALSE(read.has_value());
    const PackageHeader* h = read ? nullptr : read.error().header();
    return h ? *h : PackageHeader{{"(none)"}, {}, {}};
  };
  std::string three = yaml;
  three.replace(three.find("interface: 2"), 12, "interface: 3");
  EXPECT_EQ(header_of(three), (PackageHeader{"Spiral", "1.0.0", 3}));
  EXPECT_EQ(outcome(write_zip({{"portal.yaml", three}, g, d})),
            "portal.yaml: unsupported interface version 3; this build reads interface 2");
  EXPECT_EQ(header_of("name: [\n"), PackageHeader{});
}

}  // namespace
}  // namespace quillmere::package
