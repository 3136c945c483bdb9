// Data folders on Windows: the service's in ProgramData, a console Node's in the roaming
// application-data folder unless QUILLMERE_DATA_DIR names one.
#include "quillmere/mesh/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quillmere/base/random.hpp"

using namespace quillmere;

namespace {

mesh::data_dir::Environment environment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WindowsDataDir, ServiceAndConsoleFolders) {
  EXPECT_EQ(mesh::data_dir::service_data_dir(environment({{"ProgramData", "C:\\ProgramData"}}))
                .value()
                .string(),
            "C:\\ProgramData\\quillmere");
  for (const auto& unset : {environment({}), environment({{"ProgramData", ""}})}) {
    auto missing = mesh::data_dir::service_data_dir(unset);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "ProgramData is unavailable");
  }

  EXPECT_EQ(
      mesh::data_dir::default_data_dir(environment({{"QUILLMERE_DATA_DIR", "D:\\q"}})).string(),
      "D:\\q");
  // The roaming folder comes from the shell, not from the environment.
  const auto roaming = mesh::data_dir::default_data_dir(environment({{"QUILLMERE_DATA_DIR", ""}}));
  EXPECT_EQ(roaming.filename(), "quillmere");
  EXPECT_EQ(roaming.parent_path().filename(), "Roaming") << roaming.string();
}

TEST(WindowsDataDir, EnsureMakesThePrivateFolder) {
  const auto root = std::filesystem::temp_directory_path() / base::random::hex_token128();
  auto made = mesh::data_dir::ensure(root / "Roaming" / "quillmere");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  std::filesystem::remove_all(root);
}

}  // namespace
