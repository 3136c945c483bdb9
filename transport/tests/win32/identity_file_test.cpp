// The identity file on Windows: made once with an owner-only access list, read back unchanged.
#include <gtest/gtest.h>
#include <windows.h>

#include <quillmere/base/random.hpp>
#include <quillmere/base/win32/system.hpp>
#include <quillmere/transport/identity.hpp>

namespace quillmere::transport::endpoint {
namespace {

namespace fs = std::filesystem;

TEST(WindowsIdentityFile, CreatedPrivateOnceAndReadBack) {
  const fs::path root =
      fs::temp_directory_path() / ("quillmere-identity-" + base::random::hex_token128());
  const fs::path path = root / "data" / "identity.json";
  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1)
      << "no temporary file stays behind";
  {
    base::win32::Handle file(::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    auto readable = base::win32::open_to_others(file.get(), false);
    ASSERT_TRUE(readable.has_value());
    EXPECT_FALSE(*readable) << "the private key is readable by others";
  }
  auto loaded = load_or_create_identity(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->cert_der, created->cert_der);
  EXPECT_EQ(loaded->key_pkcs8, created->key_pkcs8);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillmere::transport::endpoint
