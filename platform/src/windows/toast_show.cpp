// Showing a toast, the toast helper process that shows one in the console user's session, and
// the two routes by which the Windows desktop hands a notice on.

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "quillmere/base/app_identity.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/notices.hpp"
#include "quillmere/platform/windows/toast.hpp"

namespace quillmere::platform::windows::windows_notify {
namespace {

constexpr std::string_view target = "quillmere_core::desktop::windows_notify";
// A join-request token is 32 digits; anything much longer on the helper's input is not one.
constexpr std::size_t token_read_limit = 256;

std::atomic<bool> crash_reporting_started{false};

void name_thread(std::string_view name) {
  // Linux keeps 15 bytes of a thread's name.
  (void)pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

// The first name of a list of NUL-separated language names.
std::string first_language(const std::optional<std::u16string>& names) {
  if (!names) return {};
  const std::u16string_view all(*names);
  return base::utf8::from_utf16(all.substr(0, all.find(u'\0')));
}

std::expected<void, std::string> failed(const SystemError& error) {
  return std::unexpected(error.text);
}

// Steps 4 to 9: the toast handed to Windows once the runtime is initialised.
std::expected<void, std::string> hand_over(ToastApi& api, const ToastNotice& notice,
                                           const std::string& language) {
  ToastTexts texts;
  if (const auto* join = std::get_if<JoinNotice>(&notice.notice))
    texts = join_texts(*join);
  else
    texts = update_texts(std::get<UpdateNotice>(notice.notice).version, language);
  const std::u16string xml =
      base::utf8::to_utf16(toast_xml(launch_argument(notice), texts.title, texts.body));
  const std::u16string app_id = base::utf8::to_utf16(base::app_user_model_id);
  if (SystemResult<> set = api.set_app_user_model_id(app_id); !set) return failed(set.error());
  const SystemResult<ToastApi::Object> toast = api.create_toast(xml);
  if (!toast) return failed(toast.error());
  std::expected<void, std::string> result;
  const SystemResult<ToastApi::Object> notifier = api.create_notifier(app_id);
  if (!notifier) {
    result = std::unexpected(fmt::format("toast identity unavailable: {}", notifier.error().text));
  } else {
    result = check_notification_setting(api.notification_setting(*notifier));
    if (result) {
      if (SystemResult<> shown = api.show(*notifier, *toast); !shown)
        result = std::unexpected(fmt::format("toast was refused: {}", shown.error().text));
    }
    api.release(*notifier);
  }
  api.release(*toast);
  return result;
}

std::optional<std::filesystem::path> local_app_data() {
  const char* folder = std::getenv("LOCALAPPDATA");
  if (!folder) return std::nullopt;
  return std::filesystem::path(folder);
}

}  // namespace

std::expected<void, std::string> check_notification_setting(
    const SystemResult<std::int32_t>& setting) {
  if (!setting) {
    if (setting.error().code == element_not_found) return {};
    return std::unexpected(
        fmt::format("could not read the Windows notification setting: {}", setting.error().text));
  }
  if (*setting == 0) return {};
  return std::unexpected(
      fmt::format("Windows notifications are disabled (NotificationSetting({}))", *setting));
}

std::expected<void, std::string> show_toast(
    ToastApi& api, const ToastNotice& notice,
    const std::optional<std::filesystem::path>& local_app_data) {
  const std::string label = toast_label(notice);
  std::string language;
  if (std::holds_alternative<UpdateNotice>(notice.notice))
    language = first_language(api.preferred_ui_languages());
  std::expected<void, std::string> result;
  if (SystemResult<> initialized = api.initialize(); !initialized) {
    result = failed(initialized.error());
  } else {
    result = hand_over(api, notice, language);
    api.uninitialize();
  }
  if (result)
    base::log::info(target, "showed Windows notification", {base::log::field("label", label)});
  else
    base::log::warn(target, "could not show Windows notification",
                    {base::log::field("label", label), base::log::field("error", result.error())});
  append_log_line(local_app_data, notice, result);
  return result;
}

std::expected<void, std::string> show_toast(ToastApi& api, const ToastNotice& notice) {
  return show_toast(api, notice, local_app_data());
}

// ---- the toast helper process

void note_crash_reporting_started() { crash_reporting_started = true; }
std::string_view crash_consent() { return crash_reporting_started ? "on" : "off"; }

ToastNotice without_token(const ToastNotice& notice) {
  ToastNotice out = notice;
  if (auto* join = std::get_if<JoinNotice>(&out.notice)) join->token.clear();
  return out;
}

std::string toast_command_line(std::string_view hex_notice, std::string_view consent) {
  return fmt::format("quillmere-core --windows-toast {} {}", hex_notice, consent);
}

SystemResult<std::unique_ptr<UserProcess>> start_toast_process(UserSessionApi& api,
                                                               const ToastNotice& notice) {
  const SystemResult<std::filesystem::path> executable = api.own_executable();
  if (!executable) return std::unexpected(executable.error());
  UserProcessStart start;
  start.application = *executable;
  start.command_line =
      toast_command_line(encode_hex(to_json(without_token(notice))), crash_consent());
  if (const auto* join = std::get_if<JoinNotice>(&notice.notice)) start.input = join->token + "\n";
  const SystemResult<std::uint32_t> session = api.process_session_id();
  if (!session) return std::unexpected(session.error());
  const SystemResult<TokenHandle> token = api.query_user_token(*session);
  if (!token) return std::unexpected(token.error());
  const SystemResult<EnvironmentHandle> environment = api.create_environment_block(*token);
  if (!environment) {
    api.close_token(*token);
    return std::unexpected(environment.error());
  }
  auto process = api.create_process_as_user(*token, *environment, start);
  api.destroy_environment_block(*environment);
  api.close_token(*token);
  return process;
}

std::expected<void, std::string> run_toast_helper(std::span<const std::string> arguments,
                                                  ToastApi& api, std::istream& input) {
  if (arguments.empty()) return std::unexpected(std::string(toast_texts::missing_notice));
  auto notice = notice_from_argument(arguments[0]);
  if (!notice) return std::unexpected(std::move(notice.error()));
  if (auto* join = std::get_if<JoinNotice>(&notice->notice); join && join->token.empty()) {
    std::string token;
    for (char c; token.size() <= token_read_limit && input.get(c) && c != '\n';) token += c;
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty() || token.size() > token_read_limit)
      return std::unexpected(std::string(toast_texts::missing_token));
    join->token = std::move(token);
  }
  return show_toast(api, *notice);
}

// ---- the routes

std::expected<void, std::string> notify_join_here(std::shared_ptr<ToastApi> api,
                                                  const JoinNotice& notice) {
  try {
    std::thread([api = std::move(api), notice] {
      name_thread("join-notification");
      try {
        (void)show_toast(*api, ToastNotice{notice});  // logged by show_toast
      } catch (const std::exception& e) {
        base::log::error(target, "join notification failed", {base::log::field("error", e.what())});
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return {};
}

std::expected<void, std::string> notify_update_here(std::shared_ptr<ToastApi> api,
                                                    const UpdateNotice& notice) {
  std::expected<void, std::string> result;
  bool panicked = false;
  try {
    std::thread thread([&] {
      name_thread("update-notification");
      try {
        result = show_toast(*api, ToastNotice{notice});
      } catch (...) {
        panicked = true;
      }
    });
    thread.join();
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  if (panicked) return std::unexpected(std::string(toast_texts::update_thread_panicked));
  return result;
}

std::expected<void, std::string> notify_join_as_user(UserSessionApi& api,
                                                     const JoinNotice& notice) {
  auto process = start_toast_process(api, ToastNotice{notice});
  if (!process) {
    base::log::warn(target, "could not start the console user's toast process",
                    {base::log::field("error", process.error().text),
                     base::log::field("request", notice.request_id)});
    return std::unexpected(process.error().text);
  }
  // Nothing waits for a join toast: its handle is closed here and the process runs on.
  return {};
}

std::expected<void, std::string> notify_update_as_user(UserSessionApi& api,
                                                       const UpdateNotice& notice,
                                                       std::chrono::milliseconds limit) {
  auto started = start_toast_process(api, ToastNotice{notice});
  if (!started) return std::unexpected(started.error().text);
  UserProcess& process = **started;
  const SystemResult<std::uint32_t> waited = process.wait(limit);
  if (!waited) return std::unexpected(waited.error().text);
  if (*waited == wait_object_0) {
    const SystemResult<std::uint32_t> code = process.exit_code();
    if (!code) return std::unexpected(code.error().text);
    if (*code == 0) return {};
    return std::unexpected(fmt::format("the update toast process failed (exit code {})", *code));
  }
  if (*waited == wait_timeout) {
    (void)process.terminate(1);
    return std::unexpected(std::string(toast_texts::update_timed_out));
  }
  return std::unexpected(
      fmt::format("unexpected wait status for the update toast: WAIT_EVENT({})", *waited));
}

}  // namespace quillmere::platform::windows::windows_notify
