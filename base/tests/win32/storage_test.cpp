// Stored files through the Win32 calls: exclusive temporary files with an owner-only access list,
// links and folders never taken for stored files, access lists standing in for modes. Runs under
// Wine, which keeps access lists as Unix modes (so only entries for Everyone change what it
// reports) and enforces nothing beyond them.
#include "quillmere/base/storage.hpp"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "quillmere/base/random.hpp"
#include "quillmere/base/win32/system.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using base::storage::Refusal;

namespace {

constexpr base::storage::StoredFileRules rules{.max_bytes = 64};
constexpr base::storage::StoredFileRules secret{.max_bytes = 64, .owner_only = true};

class WindowsStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quillmere-storage-" + base::random::hex_token128());
    dir_ = root_ / "data";
    ASSERT_TRUE(base::storage::create_data_folder(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Gives `path` the access list written in SDDL (replacing the one it has).
  static void set_access(const fs::path& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                       &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
    std::wstring name = path.wstring();
    EXPECT_EQ(
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr),
        ERROR_SUCCESS);
    ::LocalFree(descriptor);
  }

  static std::expected<bool, DWORD> open_to_others(const fs::path& path, bool write) {
    base::win32::Handle h(::CreateFileW(path.c_str(), READ_CONTROL,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return std::unexpected(::GetLastError());
    return base::win32::open_to_others(h.get(), write);
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(WindowsStorage, WritesReplacesAndLeavesOnlyTheTarget) {
  const fs::path target = dir_ / "a" / "mesh.json";
  ASSERT_TRUE(base::storage::write_atomically(target, std::string_view("old")));
  ASSERT_TRUE(base::storage::write_atomically(target, std::string_view("new")));
  auto read = base::storage::read_stored_file(target, secret);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or("<missing>"), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "a"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"mesh.json"});

  // The new folder and file let no one else in.
  for (const fs::path& p : {dir_ / "a", target}) {
    for (bool write : {false, true}) {
      auto open = open_to_others(p, write);
      ASSERT_TRUE(open) << p.string();
      EXPECT_FALSE(*open) << p.string() << (write ? " write" : " read");
    }
  }
}

TEST_F(WindowsStorage, MissingFileOrFolderReadsAsNothing) {
  for (const fs::path& p : {dir_ / "none.json", dir_ / "gone" / "none.json"}) {
    auto read = base::storage::read_stored_file(p, rules);
    ASSERT_TRUE(read) << p.string() << ": " << read.error().text();
    EXPECT_FALSE(read->has_value()) << p.string();
  }
}

TEST_F(WindowsStorage, EntriesThatAreNoRegularFileAreRefused) {
  const fs::path target = dir_ / "mesh.json";
  { std::ofstream(dir_ / "real.json") << "{}"; }
  struct Case {
    const char* name;
    bool (*make)(const fs::path& target, const fs::path& dir);
    Refusal refusal;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& t, const fs::path&) { return fs::create_directory(t); },
       Refusal::Folder},
      {"symbolic link to a file",
       [](const fs::path& t, const fs::path& d) {
         return ::CreateSymbolicLinkW(t.c_str(), (d / "real.json").c_str(), 0) != 0;
       },
       Refusal::SymbolicLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(target, ignored);
    if (!c.make(target, dir_)) {
      GTEST_SKIP() << c.name << " could not be made here (error " << ::GetLastError() << ")";
    }
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (c.refusal == Refusal::SymbolicLink && (attributes == INVALID_FILE_ATTRIBUTES ||
                                               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
      // Wine 8 makes a Unix link that it does not report as a reparse point (and cannot follow);
      // Windows reports the link itself.
      GTEST_SKIP() << "this system does not report symbolic links as reparse points (Wine)";
    }
    auto read = base::storage::read_stored_file(target, rules);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().refusal, c.refusal) << read.error().text();
    auto written = base::storage::write_atomically(target, std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().refusal, c.refusal) << written.error().text();
  }
}

TEST_F(WindowsStorage, TooLargeIsRefusedBeforeReading) {
  const fs::path target = dir_ / "big.json";
  ASSERT_TRUE(base::storage::write_atomically(target, std::string(65, 'x')));
  auto read = base::storage::read_stored_file(target, rules);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().refusal, Refusal::TooLarge);
  EXPECT_EQ(read.error().found, 65u);
  EXPECT_EQ(read.error().text(),
            target.string() + " is too large (at least 65 bytes; at most 64 are allowed)");
}

TEST_F(WindowsStorage, AccessListsOpenToOthersAreRefused) {
  const fs::path target = dir_ / "identity.json";
  ASSERT_TRUE(base::storage::write_atomically(target, std::string_view("{}")));

  // Everyone (WD) may read the secret: refused for it, not for a file that holds none.
  set_access(target, L"D:P(A;;FA;;;OW)(A;;FR;;;WD)");
  auto as_secret = base::storage::read_stored_file(target, secret);
  ASSERT_FALSE(as_secret);
  EXPECT_EQ(as_secret.error().refusal, Refusal::ReadableByOthers);
  EXPECT_EQ(as_secret.error().text(),
            target.string() +
                " can be read by other users; it holds a secret, so allow only its owner to read "
                "it (its access list)");
  EXPECT_TRUE(base::storage::read_stored_file(target, rules));

  // Everyone may change the data folder: nothing in it is read or written.
  set_access(dir_, L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FW;;;WD)");
  auto read = base::storage::read_stored_file(target, rules);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().refusal, Refusal::WritableByOthers);
  EXPECT_EQ(read.error().text(), "data folder " + dir_.string() +
                                     " can be changed by other users; allow only its owner to "
                                     "change it (its access list)");
  auto written = base::storage::write_atomically(target, std::string_view("{}"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().refusal, Refusal::WritableByOthers);
}

TEST_F(WindowsStorage, StaleTemporaryFilesOfGoneWritersAreRemoved) {
  // No process has an id this large (Windows ids are multiples of four below 2^32).
  const fs::path gone = base::storage::temporary_path(dir_ / "mesh.json", 0xFFFFFFF1, 7);
  const fs::path own =
      base::storage::temporary_path(dir_ / "mesh.json", ::GetCurrentProcessId(), 7);
  const fs::path unrelated = dir_ / "notes.tmp";
  for (const fs::path& p : {gone, own, unrelated}) std::ofstream(p) << "x";
  auto removed = base::storage::remove_stale_temporary_files(dir_);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_TRUE(fs::exists(unrelated));
}

TEST(WindowsStorageText, OsErrorsUseTheSystemText) {
  const base::storage::StorageError error{base::storage::StorageStep::Read, ERROR_ACCESS_DENIED,
                                          fs::path("C:\\d\\mesh.json")};
  EXPECT_EQ(error.text(), "could not read C:\\d\\mesh.json: Access denied (os error 5)");
}

}  // namespace
