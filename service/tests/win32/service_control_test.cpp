// quillmere-core.exe run for real as a Windows service: this test is the service control
// manager's client (the service is registered, started, asked to stop and deleted with the
// Win32 calls), and the service host on the other side is the real dispatcher, control handler
// and status reports.
//
// The service is registered under a name of its own and asked, through its registry
// environment, to keep its data in the test's folder. Wine 8's manager does not apply that value:
// there the service keeps its data in the prefix's ProgramData, which the test removes afterwards
// unless it was there before. The pipe and the Node ready event have fixed names, so the tests
// skip on a machine where a Quillmere service holds them.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on
#include <gtest/gtest.h>
#include <userenv.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "quillmere/base/testing/machine_lock.hpp"
#include "quillmere/base/testing/read_file.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/ipc_testing/pipe_client.hpp"
#include "quillmere/service/config.hpp"
#include "quillmere/service/windows_host.hpp"

namespace quillmere::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::win32::wide;

const std::string service_pipe = R"(\\.\pipe\quillmere)";
const std::wstring ready_event_name = wide(windows_host::node_ready_event_name);

// ProgramData as the manager's environment block for a service has it, which is built from the
// profile rather than inherited (Wine 8 gives a service C:\users\Public, a user C:\ProgramData).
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

bool under_wine() { return base::win32::running_under_wine(); }

std::string failure(std::string_view call) {
  return std::string(call) + ": " + base::win32::error_text(GetLastError());
}

using base::testing::read_file;

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test at a time on this machine runs a Quillmere service.
    ASSERT_TRUE(service_lock_.held()) << "the service tests' machine lock";
    // A Quillmere service of this machine would answer in place of the test's.
    if (HANDLE held = OpenEventW(SYNCHRONIZE, FALSE, ready_event_name.c_str())) {
      CloseHandle(held);
      GTEST_SKIP() << "a Quillmere service runs on this machine";
    }
    if (WaitNamedPipeW(wide(service_pipe).c_str(), 0) || GetLastError() != ERROR_FILE_NOT_FOUND)
      GTEST_SKIP() << "the pipe " << service_pipe << " is served already";

    if (under_wine()) {
      const fs::path program_data = manager_program_data();
      ASSERT_FALSE(program_data.empty()) << "no ProgramData in the manager's environment";
      data_dir_ = program_data / "quillmere";
      machine_dir_existed_ = fs::exists(data_dir_);
    } else {
      data_dir_ = root_.path() / "quillmere";
    }

    manager_.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_.h, nullptr) << failure("OpenSCManagerW");
    name_ = L"QuillmereTest" + std::to_wstring(GetCurrentProcessId());
    // The manager starts the program from another folder: the path is a full one.
    const fs::path program = fs::absolute(QUILLMERE_CORE);
    const std::wstring command = L"\"" + program.wstring() + L"\" --windows-service";
    service_.h =
        CreateServiceW(manager_.h, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_.h, nullptr) << failure("CreateServiceW");

    // The variables the manager adds to the service's environment: its data folder is the test's.
    const std::wstring environment = L"ProgramData=" + root_.path().wstring() + L'\0';
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name_;
    const LSTATUS set = RegSetKeyValueW(
        HKEY_LOCAL_MACHINE, key.c_str(), L"Environment", REG_MULTI_SZ, environment.c_str(),
        static_cast<DWORD>((environment.size() + 1) * sizeof(wchar_t)));
    ASSERT_EQ(set, ERROR_SUCCESS) << "RegSetKeyValueW: " << base::win32::error_text(set);
  }

  // Also after a failed step: a running service is stopped, and the registration goes.
  void TearDown() override {
    if (service_.h == nullptr) return;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service_.h, &status) && status.dwCurrentState != SERVICE_STOPPED) {
      ControlService(service_.h, SERVICE_CONTROL_STOP, &status);
      wait_for(SERVICE_STOPPED, 20s);
    }
    wait_for_process();
    EXPECT_TRUE(DeleteService(service_.h)) << failure("DeleteService");
    std::error_code ignored;
    if (under_wine() && !machine_dir_existed_) fs::remove_all(data_dir_, ignored);
  }

  // The process ends a moment after its last report; its log stays open until then. The next
  // start is another process.
  void wait_for_process() {
    if (process_.valid()) WaitForSingleObject(process_.get(), 10000);
    process_.reset();
  }

  // How the service's process ended, for a failure's message.
  std::string process_end() const {
    DWORD code = 0;
    if (!process_.valid() || !GetExitCodeProcess(process_.get(), &code)) return "process unknown";
    if (code == STILL_ACTIVE) return "the process still runs";
    return "the process ended with exit code " + std::to_string(code);
  }

  // The text of the service's logs.
  std::string logs() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(data_dir_, ignored))
      if (entry.path().extension() == ".log") text += read_file(entry.path());
    return text;
  }

  // Waits until the manager reports `state` (or STOPPED); the last status. Keeps a handle of the
  // service's process.
  SERVICE_STATUS_PROCESS wait_for(DWORD state, std::chrono::milliseconds limit) {
    SERVICE_STATUS_PROCESS status{};
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      DWORD needed = 0;
      if (!QueryServiceStatusEx(service_.h, SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        break;
      if (!process_.valid() && status.dwProcessId != 0)
        process_ = base::win32::Handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                   FALSE, status.dwProcessId));
      if (status.dwCurrentState == state || status.dwCurrentState == SERVICE_STOPPED) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return status;
  }

  base::testing::MachineLock service_lock_{base::testing::service_test_lock};
  base::testing::TempFolder root_;
  ServiceHandle manager_;
  ServiceHandle service_;
  std::wstring name_;
  base::win32::Handle process_;
  // Where the service keeps its data.
  fs::path data_dir_;
  bool machine_dir_existed_ = false;
};

// One test, since the service's pipe and event names are the machine's: a start while the Node
// ready event is held fails at once, and once it is free the service runs until stopped.
TEST_F(ServiceControl, StartsOnlyWhileItsReadyEventIsFreeAndRunsUntilStopped) {
  // The folder exists, as an installed service's does: the log of a failed start goes there.
  // The Node binds an ephemeral loopback port, so that it meets no other test's Node.
  if (!machine_dir_existed_) {
    domain::NodeConfig config = config::defaults();
    config.bind = base::SocketAddr::v4({127, 0, 0, 1}, 0);
    ASSERT_TRUE(config::save(data_dir_, config));
  }
  {
    base::win32::Handle held(CreateEventW(nullptr, TRUE, FALSE, ready_event_name.c_str()));
    ASSERT_TRUE(held.valid()) << failure("CreateEventW");
    // Wine 8's manager answers a start whose first report is STOPPED (there is no start-pending
    // report) with ERROR_SERVICE_REQUEST_TIMEOUT, after that report; Windows reports the start.
    if (!StartServiceW(service_.h, 0, nullptr)) {
      ASSERT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT) << failure("StartServiceW");
    }
    const SERVICE_STATUS_PROCESS stopped = wait_for(SERVICE_STOPPED, 60s);
    ASSERT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(stopped.dwWin32ExitCode, windows_host::error_already_exists);
    wait_for_process();
    const std::string log = logs();
    EXPECT_NE(log.find("Windows service stopped"), std::string::npos) << log;
    EXPECT_NE(log.find("create the Node ready event"), std::string::npos) << log;
  }

  ASSERT_TRUE(StartServiceW(service_.h, 0, nullptr)) << failure("StartServiceW");
  const SERVICE_STATUS_PROCESS running = wait_for(SERVICE_RUNNING, 60s);
  ASSERT_EQ(running.dwCurrentState, SERVICE_RUNNING) << "exit code " << running.dwWin32ExitCode;
  EXPECT_EQ(running.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);

  // The Node sets its ready event once its pipe listens, and answers there.
  std::optional<ipc::testing::PipeClient> client;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    client.emplace(service_pipe, 200ms);
    if (client->connected()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client && client->connected()) << "no pipe " << service_pipe << "\n" << logs();
  ASSERT_TRUE(client->send(1, R"({"type":"Ping"})"));
  EXPECT_EQ(client->frame(), R"({"id":1,"response":{"type":"Pong"}})");
  {
    base::win32::Handle ready(OpenEventW(SYNCHRONIZE, FALSE, ready_event_name.c_str()));
    ASSERT_TRUE(ready.valid()) << failure("OpenEventW");
    EXPECT_EQ(WaitForSingleObject(ready.get(), 0), WAIT_OBJECT_0);
  }
  for (const char* file : {"config.json", "identity.json", "mesh.json"})
    EXPECT_TRUE(fs::is_regular_file(data_dir_ / file)) << file;

  // A control the service does not take changes nothing.
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(service_.h, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(wait_for(SERVICE_RUNNING, 0ms).dwCurrentState, SERVICE_RUNNING);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(service_.h, SERVICE_CONTROL_STOP, &status))
      << failure("ControlService");
  const SERVICE_STATUS_PROCESS stopped = wait_for(SERVICE_STOPPED, 20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(stopped.dwCurrentState, SERVICE_STOPPED) << process_end();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u) << logs();
  // Noticed within a supervision pause, then the Node's shutdown within the stopping report's
  // wait hint.
  EXPECT_LT(took, 1s + 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  // The pipe closed with the Node.
  EXPECT_EQ(client->frame(), "");
}

}  // namespace
}  // namespace quillmere::service
