// The Win32 registration system for real: the scheme in the current user's registry and the
// Start-menu shortcut written and read back, and the service "Quillmere" created with the built
// quillmere-core.exe, started until its pipe answers, stopped and deleted through the service
// control manager. Skipped where a Quillmere service or its pipe exists already.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on
#include <gtest/gtest.h>
#include <userenv.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quillmere/base/testing/machine_lock.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/wine.hpp"
#include "quillmere/configurator_kit/node_registrar.hpp"
#include "quillmere/configurator_kit/registration_system.hpp"
#include "quillmere/service/config.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> scheme_of(IRegistrationSystem& system) {
  auto read = system.read_scheme();
  return read ? *read : std::optional<std::string>("error: " + read.error().message);
}

// ProgramData as the manager's environment block for a service has it (Wine 8 gives a service
// another one than a user).
fs::path manager_program_data() {
  HANDLE token = nullptr;
  void* block = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) return {};
  const BOOL made = CreateEnvironmentBlock(&block, token, FALSE);
  CloseHandle(token);
  if (!made) return {};
  fs::path found;
  for (auto* entry = static_cast<const wchar_t*>(block); *entry; entry += wcslen(entry) + 1) {
    const std::wstring_view variable(entry);
    constexpr std::wstring_view key = L"ProgramData=";
    if (variable.size() > key.size() && _wcsnicmp(entry, key.data(), key.size()) == 0)
      found = variable.substr(key.size());
  }
  DestroyEnvironmentBlock(block);
  return found;
}

TEST(WindowsRegistration, SchemeAndShortcutAreWrittenAndReadBack) {
  base::testing::TempFolder folder;
  auto system = make_registration_system(folder.path());
  if (system->read_scheme().value_or(std::nullopt) || system->shortcut_exists())
    GTEST_SKIP() << "a Quillmere registration exists on this machine";
  const std::string command = "\"C:\\Program Files\\Quillmere\\Quillmere.exe\" \"%1\"";
  ASSERT_TRUE(system->write_scheme("\"C:\\other.exe\" \"%1\""));
  ASSERT_TRUE(system->write_scheme(command));
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>(command));
  EXPECT_TRUE(system->delete_scheme());
  EXPECT_TRUE(system->delete_scheme());
  EXPECT_EQ(scheme_of(*system), std::optional<std::string>());

  auto written = system->write_shortcut("C:\\Program Files\\Quillmere\\Quillmere.exe");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(system->shortcut_exists());
  EXPECT_TRUE(system->delete_shortcut());
  EXPECT_TRUE(system->delete_shortcut());
  EXPECT_FALSE(system->shortcut_exists());
}

TEST(WindowsRegistration, MachineDataIsCreatedProtected) {
  base::testing::TempFolder folder;
  auto system = make_registration_system(folder.path(), folder.path() / "data");
  ASSERT_FALSE(system->machine_data_exists());
  auto created = system->create_machine_data(machine_data_sddl);
  ASSERT_TRUE(created) << created.error().message;
  auto inspected = system->inspect_machine_data();
  ASSERT_TRUE(inspected) << inspected.error().message;
  ASSERT_TRUE(inspected->is_directory);
  ASSERT_FALSE(inspected->items.empty());
  // Wine keeps a folder's own security only in part: it makes the folder the user's.
  if (!base::testing::under_wine()) {
    EXPECT_EQ(inspected->items[0].owner_sid, "S-1-5-32-544");
    EXPECT_EQ(inspected->items[0].write_grant_sids,
              (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
  }
  EXPECT_TRUE(NodeRegistrar(*system, folder.path()).assert_machine_data_protected());
  EXPECT_TRUE(system->delete_machine_data());
  EXPECT_FALSE(system->machine_data_exists());
}

TEST(WindowsRegistration, TheServiceIsCreatedStartedStoppedAndDeleted) {
  // One test at a time on this machine runs a Quillmere service.
  base::testing::MachineLock service_lock(base::testing::service_test_lock);
  ASSERT_TRUE(service_lock.held());
  base::testing::TempFolder folder;
  auto system = make_registration_system(folder.path());
  if (system->query_service() != ServiceState::NotInstalled)
    GTEST_SKIP() << "a Quillmere service exists on this machine";
  if (HANDLE held = ::OpenEventW(SYNCHRONIZE, FALSE, L"Global\\Quillmere.NodeReady")) {
    ::CloseHandle(held);
    GTEST_SKIP() << "a Quillmere service runs on this machine";
  }
  if (::WaitNamedPipeW(L"\\\\.\\pipe\\quillmere", 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND)
    GTEST_SKIP() << "the Quillmere pipe is served already";

  // The service's data folder, with a Node that binds an ephemeral loopback port; removed
  // afterwards unless it was there before.
  const fs::path program_data = manager_program_data();
  ASSERT_FALSE(program_data.empty());
  const fs::path data = program_data / "quillmere";
  const bool data_existed = fs::exists(data);
  if (!data_existed) {
    domain::NodeConfig config = service::config::defaults();
    config.bind = base::SocketAddr::v4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(service::config::save(data, config));
  }

  const fs::path program = fs::absolute(QUILLMERE_CORE);
  const ServiceDefinition definition{"Quillmere", "\"" + program.string() + "\" --windows-service",
                                     ServiceStartType::Automatic, std::nullopt};
  ASSERT_TRUE(system->create_service(definition));
  const auto again = system->create_service(definition);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message.starts_with("Could not create the Quillmere service: "));
  EXPECT_TRUE(again.error().message.ends_with(" (1073)")) << again.error().message;
  EXPECT_EQ(system->query_service(), ServiceState::Stopped);
  EXPECT_TRUE(system->stop_service());

  auto started = system->start_service();
  EXPECT_TRUE(started) << started.error().message;
  // The Node opens its pipe. Under Wine the service runs as the user rather than LocalSystem,
  // so the Configurator's probe refuses the pipe's server there, and only the pipe is seen.
  bool answered = false;
  for (int i = 0; i < 60 && !answered; ++i) {
    answered = base::testing::under_wine() ? ::WaitNamedPipeW(L"\\\\.\\pipe\\quillmere", 0) != 0
                                           : system->node_answers();
    if (!answered) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(system->query_service(), ServiceState::Running);
  EXPECT_TRUE(system->stop_service());
  for (int i = 0; i < 200 && system->query_service() != ServiceState::Stopped; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(system->query_service(), ServiceState::Stopped);
  EXPECT_TRUE(system->stop_service());
  EXPECT_TRUE(system->delete_service());
  EXPECT_EQ(system->query_service(), ServiceState::NotInstalled);
  std::error_code ignored;
  if (!data_existed) fs::remove_all(data, ignored);
}

}  // namespace
}  // namespace quillmere::configurator_kit
