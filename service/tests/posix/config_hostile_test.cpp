#include <gtest/gtest.h>

#include "quillmere/base/testing/hostile_files.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::service::config {
namespace {

TEST(NodeConfigFile, HostileCases) {
  base::testing::check_hostile_cases({
      .name = std::string(file_name),
      .valid_content = R"({"node_id":"desk","mdns_enabled":false,"layout_toggle":{},)"
                       R"("use_platform_backends":false})",
      .max_bytes = max_file_bytes,
      .owner_only = false,
      .load =
          [](const std::filesystem::path& file) {
            auto loaded = load_or_create(file.parent_path(), false);
            if (!loaded) return loaded.error().text();
            if (loaded->node_id != "desk") return std::string("another configuration was loaded");
            return std::string();
          },
  });
}

}  // namespace
}  // namespace quillmere::service::config
