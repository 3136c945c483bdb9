#pragma once
// The system layer under the toasts: the Windows Runtime toast calls, and starting a process as
// the console user (the session helper's toast helper). Two implementations each: simulated ones,
// which record what would be shown or started and can be told to fail, and Win32 in the Windows
// build. The simulated process start is real: our own program, started with posix_spawn, with a
// real wait and a real kill; only the session, the user's token and environment are simulated.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/platform/input_system.hpp"

namespace quillmere::platform::windows {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): the notifier has no setting to read.
inline constexpr std::uint32_t element_not_found = 0x80070490;

// ---- the toast calls

class ToastApi {
 public:
  // A Windows Runtime object we hold one reference to; 0 is none.
  using Object = std::uintptr_t;
  virtual ~ToastApi() = default;
  // GetUserPreferredUILanguages(MUI_LANGUAGE_NAME), once for the length and once into a zeroed
  // buffer of that length: the buffer (names separated by NULs); none when either call failed.
  virtual std::optional<std::u16string> preferred_ui_languages() = 0;
  [[nodiscard]] virtual SystemResult<> initialize() = 0;  // RoInitialize(RO_INIT_MULTITHREADED)
  virtual void uninitialize() = 0;                        // RoUninitialize
  [[nodiscard]] virtual SystemResult<> set_app_user_model_id(std::u16string_view id) = 0;
  // An XmlDocument with the XML loaded (IXmlDocumentIO::LoadXml), then the toast made from it
  // (IToastNotificationFactory::CreateToastNotification); the document is released again.
  [[nodiscard]] virtual SystemResult<Object> create_toast(std::u16string_view xml) = 0;
  // IToastNotificationManagerStatics::CreateToastNotifierWithId.
  [[nodiscard]] virtual SystemResult<Object> create_notifier(std::u16string_view app_id) = 0;
  // IToastNotifier::get_Setting: 0 Enabled, else why toasts are off.
  [[nodiscard]] virtual SystemResult<std::int32_t> notification_setting(Object notifier) = 0;
  [[nodiscard]] virtual SystemResult<> show(Object notifier,
                                            Object toast) = 0;  // IToastNotifier::Show
  virtual void release(Object object) = 0;
};

// This build's toast calls: Win32 in the Windows build, the simulated ones elsewhere.
std::unique_ptr<ToastApi> make_toast_api();

// Toasts in memory: every toast handed over is recorded with the identity it was shown under.
class SimulatedToastApi final : public ToastApi {
 public:
  enum class Call : std::uint8_t { Initialize, AppId, CreateToast, CreateNotifier, Setting, Show };
  struct Shown {
    std::u16string app_id;
    std::u16string xml;
    bool operator==(const Shown&) const = default;
  };

  // The next `times` calls of that kind fail with the error.
  void fail(Call call, SystemError error, unsigned times = 1);
  void set_setting(std::int32_t setting);
  void set_languages(std::optional<std::u16string> languages);
  // Show never returns: a toast helper that hangs.
  void hang_on_show() { hang_ = true; }

  std::vector<Shown> shown() const;
  // RoInitialize calls not matched by RoUninitialize, and objects not released.
  int initialized() const;
  std::size_t live_objects() const;

  std::optional<std::u16string> preferred_ui_languages() override;
  [[nodiscard]] SystemResult<> initialize() override;
  void uninitialize() override;
  [[nodiscard]] SystemResult<> set_app_user_model_id(std::u16string_view id) override;
  [[nodiscard]] SystemResult<Object> create_toast(std::u16string_view xml) override;
  [[nodiscard]] SystemResult<Object> create_notifier(std::u16string_view app_id) override;
  [[nodiscard]] SystemResult<std::int32_t> notification_setting(Object notifier) override;
  [[nodiscard]] SystemResult<> show(Object notifier, Object toast) override;
  void release(Object object) override;

 private:
  std::optional<SystemError> failure(Call call);

  mutable std::mutex mutex_;
  std::map<Call, std::pair<SystemError, unsigned>> failures_;
  std::int32_t setting_ = 0;
  std::optional<std::u16string> languages_ = std::u16string(u"en-US\0\0", 7);
  bool hang_ = false;
  std::u16string app_id_;
  std::map<Object, std::u16string> objects_;  // toasts hold their XML, notifiers their identity
  Object next_ = 1;
  int initialized_ = 0;
  std::vector<Shown> shown_;
};

// ---- processes of the console user

// WaitForSingleObject's answers.
inline constexpr std::uint32_t wait_object_0 = 0;
inline constexpr std::uint32_t wait_timeout = 258;

// A started process; dropping it closes the handle, not the process.
class UserProcess {
 public:
  virtual ~UserProcess() = default;
  // WaitForSingleObject: the wait status, or the thread's last error when the wait failed.
  [[nodiscard]] virtual SystemResult<std::uint32_t> wait(std::chrono::milliseconds limit) = 0;
  [[nodiscard]] virtual SystemResult<std::uint32_t> exit_code() = 0;  // GetExitCodeProcess
  [[nodiscard]] virtual SystemResult<> terminate(std::uint32_t exit_code) = 0;
};

using TokenHandle = std::uintptr_t;
using EnvironmentHandle = std::uintptr_t;

// What a process of the console user is started with: the program, its command line (its first
// word the program's fixed name, then the arguments, which hold no spaces), and the bytes its
// standard input gives before it ends.
struct UserProcessStart {
  std::filesystem::path application;
  std::string command_line;
  std::string input;
};

class UserSessionApi {
 public:
  virtual ~UserSessionApi() = default;
  [[nodiscard]] virtual SystemResult<std::filesystem::path>
  own_executable() = 0;  // GetModuleFileNameW
  [[nodiscard]] virtual SystemResult<std::uint32_t>
  process_session_id() = 0;  // ProcessIdToSessionId
  [[nodiscard]] virtual SystemResult<TokenHandle> query_user_token(
      std::uint32_t session) = 0;  // WTSQueryUserToken
  virtual void close_token(TokenHandle token) = 0;
  // CreateEnvironmentBlock for the token, without this process's environment.
  [[nodiscard]] virtual SystemResult<EnvironmentHandle> create_environment_block(
      TokenHandle token) = 0;
  virtual void destroy_environment_block(EnvironmentHandle environment) = 0;
  // CreateProcessAsUserW on "winsta0\default", no window, the environment block, this process's
  // current folder, and nothing inherited but the read end of the pipe that is its standard
  // input; the input is written and the pipe closed.
  [[nodiscard]] virtual SystemResult<std::unique_ptr<UserProcess>> create_process_as_user(
      TokenHandle token, EnvironmentHandle environment, const UserProcessStart& start) = 0;
};

// This build's: Win32 in the Windows build, elsewhere the simulated console user of this
// program (/proc/self/exe) with this process's environment.
std::unique_ptr<UserSessionApi> make_user_session_api();

// A console user signed in to session 1; the processes are real children of this process.
class SimulatedUserSession final : public UserSessionApi {
 public:
  enum class Call : std::uint8_t {
    OwnExecutable,
    SessionId,
    UserToken,
    Environment,
    CreateProcess
  };
  struct Started {
    UserProcessStart start;
    std::vector<std::string> environment;
  };

  // `environment`: the user's, as NAME=value entries.
  SimulatedUserSession(std::filesystem::path executable, std::vector<std::string> environment);
  void fail(Call call, SystemError error);
  // No user signed in: WTSQueryUserToken fails with ERROR_NO_TOKEN.
  void sign_out();
  std::vector<Started> started() const;
  // Tokens and environment blocks handed out and not yet given back.
  std::size_t open_handles() const;

  [[nodiscard]] SystemResult<std::filesystem::path> own_executable() override;
  [[nodiscard]] SystemResult<std::uint32_t> process_session_id() override;
  [[nodiscard]] SystemResult<TokenHandle> query_user_token(std::uint32_t session) override;
  void close_token(TokenHandle token) override;
  [[nodiscard]] SystemResult<EnvironmentHandle> create_environment_block(
      TokenHandle token) override;
  void destroy_environment_block(EnvironmentHandle environment) override;
  [[nodiscard]] SystemResult<std::unique_ptr<UserProcess>> create_process_as_user(
      TokenHandle token, EnvironmentHandle environment, const UserProcessStart& start) override;

 private:
  std::optional<SystemError> failure(Call call);

  mutable std::mutex mutex_;
  std::filesystem::path executable_;
  std::vector<std::string> environment_;
  bool signed_in_ = true;
  std::map<Call, SystemError> failures_;
  std::size_t tokens_ = 0;
  std::size_t environments_ = 0;
  std::vector<Started> started_;
};

}  // namespace quillmere::platform::windows
