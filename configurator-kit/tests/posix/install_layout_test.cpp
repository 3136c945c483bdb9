// Where the running program stands, and the outcome file as the parent reads it.
#include <gtest/gtest.h>

#include "quillmere/configurator_kit/node_registration.hpp"
#include "registration_fixture.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace fs = std::filesystem;
using testing::Machine;
using testing::write_text;

TEST(InstallLayout, OnlyTheRealInstalledCopyIsInstalled) {
  Machine machine;
  const fs::path program = machine.install / "quillmere";
  write_text(program, "", fs::perms::owner_all);
  std::optional<fs::path> found;
  EXPECT_EQ(InstallLayout::check(machine.program_files, program, &found),
            InstallLocation::Installed);
  EXPECT_EQ(found, program);
  EXPECT_EQ(InstallLayout::check(machine.program_files,
                                 machine.install / ".." / "Quillmere" / "quillmere"),
            InstallLocation::Installed);

  struct Case {
    std::string name;
    fs::path program_files;
    fs::path process;
  };
  // A copy elsewhere, a link to the program, and an install folder that is a link.
  fs::create_directories(machine.root / "copy" / "Quillmere");
  write_text(machine.root / "copy" / "Quillmere" / "quillmere", "", fs::perms::owner_all);
  fs::create_directory(machine.root / "linked");
  fs::create_symlink(program, machine.root / "linked" / "quillmere");
  fs::create_directory(machine.root / "junction");
  fs::create_directory_symlink(machine.install, machine.root / "junction" / "Quillmere");
  const std::vector<Case> cases = {
      {"a copy elsewhere", machine.program_files,
       machine.root / "copy" / "Quillmere" / "quillmere"},
      {"another name", machine.program_files, machine.install / "quillmere-core"},
      {"letter case differs", machine.program_files, machine.install / "Quillmere"},
      {"the folder is a link", machine.root / "junction",
       machine.root / "junction" / "Quillmere" / "quillmere"},
      {"unknown process path", machine.program_files, {}},
      {"no Program Files", {}, program},
  };
  for (const Case& c : cases) {
    found = fs::path("stale");
    EXPECT_EQ(InstallLayout::check(c.program_files, c.process, &found),
              InstallLocation::WrongFolder)
        << c.name;
    EXPECT_EQ(found, std::nullopt) << c.name;
  }
  fs::remove(program);
  fs::create_symlink(machine.root / "copy" / "Quillmere" / "quillmere", program);
  EXPECT_EQ(InstallLayout::check(machine.program_files, program), InstallLocation::WrongFolder);
}

TEST(OutcomeFile, ReadAsTheParentReadsIt) {
  Machine machine;
  const fs::path program = machine.install / "quillmere";
  EXPECT_EQ(NodeRegistration::take_error_detail(machine.install), std::nullopt);
  NodeRegistration::record_outcome(program, std::nullopt, false);
  EXPECT_TRUE(fs::exists(machine.install / "install-error.txt"));
  EXPECT_EQ(NodeRegistration::take_error_detail(machine.install), std::nullopt);
  NodeRegistration::record_outcome(program, " \n\t", false);
  EXPECT_EQ(NodeRegistration::take_error_detail(machine.install), std::nullopt);
  NodeRegistration::record_outcome(program, "Could not do it.", false);
  EXPECT_EQ(NodeRegistration::take_error_detail(machine.install), "Could not do it.");
  // Cut to 2000 characters, never inside one.
  std::string long_text;
  for (int i = 0; i < 2100; ++i) long_text += "é";
  NodeRegistration::record_outcome(program, long_text, false);
  const auto cut = NodeRegistration::take_error_detail(machine.install);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, long_text.substr(0, 4000));
  NodeRegistration::record_outcome(program, std::nullopt, true);
  EXPECT_FALSE(fs::exists(machine.install / "install-error.txt"));
  NodeRegistration::record_outcome(program, std::nullopt, true);
}

}  // namespace
}  // namespace quillmere::configurator_kit
