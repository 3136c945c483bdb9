#include "quillmere/mesh/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

using namespace quillmere;

namespace {

TEST(DataDir, ConsoleFolderPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"explicit folder wins",
       {{"QUILLMERE_DATA_DIR", "/srv/q"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/srv/q"},
      {"xdg data home", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/quillmere"},
      {"empty explicit counts as unset",
       {{"QUILLMERE_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}},
       "/x/quillmere"},
      {"relative xdg ignored",
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/quillmere"},
      {"home fallback", {{"HOME", "/h"}}, "/h/.local/share/quillmere"},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(mesh::data_dir::default_data_dir(env).string(), c.expected) << c.name;
  }
  auto nothing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(mesh::data_dir::default_data_dir(nothing).filename(), "quillmere");
  EXPECT_EQ(mesh::data_dir::service_data_dir(nothing).value().string(), "/var/lib/quillmere");
  auto program_data = [](std::string_view name) -> std::optional<std::string> {
    if (name == "ProgramData") return "/srv/pd";
    return std::nullopt;
  };
  EXPECT_EQ(mesh::data_dir::service_data_dir(program_data).value().string(), "/srv/pd/quillmere");
}

TEST(DataDir, EnsureCreatesPrivateFolders) {
  char tmpl[] = "/tmp/quillmere-datadir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root = tmpl;
  auto made = mesh::data_dir::ensure(root / "share" / "quillmere");
  ASSERT_TRUE(made);
  for (const auto& p : {root / "share", root / "share" / "quillmere"}) {
    struct stat info {};
    ASSERT_EQ(::stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
