#pragma once
// Join requests and available updates shown to the console user as toast notifications: the
// notice's JSON and command-line forms, the toast's texts and XML, and the per-user log that each
// shown (or failed) toast appends one line to.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/json_fwd.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/platform/notices.hpp"
#include "quillmere/platform/windows/toast_system.hpp"

namespace quillmere::platform::windows {

// What one toast shows: a join request waiting for approval, or an available update.
struct ToastNotice {
  std::variant<JoinNotice, UpdateNotice> notice;

  // The strict reader of the compact JSON form ({"Join":{...}} or {"Update":{...}}); the notice
  // object may also be the array of its values.
  static base::json::ReadResult<ToastNotice> from_json(std::string_view bytes);

  friend bool operator==(const ToastNotice&, const ToastNotice&) = default;
};
constexpr auto describe(base::record::Tag<ToastNotice>) {
  return base::record::alternatives(&ToastNotice::notice, "Join", "Update");
}

// {"Join":{"request_id":7,"token":"…","display_name":"…","code":"…"}} without white space.
std::string to_json(const ToastNotice& notice);

// The command-line form: the compact JSON's bytes as lower-case hexadecimal, two digits a byte,
// so the argument holds neither spaces nor quotes.
std::string encode_hex(std::string_view bytes);
// Digits of either case; an odd count or any other character fails.
[[nodiscard]] std::expected<std::string, std::string> decode_hex(std::string_view digits);
// The notice back from its command-line argument: the hexadecimal, then the JSON reader.
[[nodiscard]] std::expected<ToastNotice, std::string> notice_from_argument(
    std::string_view argument);

namespace windows_notify {

struct ToastTexts {
  std::string title;
  std::string body;
  friend bool operator==(const ToastTexts&, const ToastTexts&) = default;
};

// A six-character ASCII code as "123 456"; any other code as it stands.
std::string shown_code(std::string_view code);
ToastTexts join_texts(const JoinNotice& notice);
// Russian when the language's primary subtag is "ru" (any case), English otherwise.
ToastTexts update_texts(std::string_view version, std::string_view language);
// What Windows opens when the toast is clicked: the join-request link, or "quillmere://open".
std::string launch_argument(const ToastNotice& notice);

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string escape_xml(std::string_view text);
// The protocol-activated toast with the escaped launch argument, title and body.
std::string toast_xml(std::string_view launch, std::string_view title, std::string_view body);

// "request={id} join-request toast" or "version={version} update toast". The version comes from
// the update service, so its control characters are escaped: it can never break a log line.
std::string toast_label(const ToastNotice& notice);
// "join-notification.log" or "update-notification.log".
std::string_view log_file_name(const ToastNotice& notice);
// "{label} was accepted" or "{label} failed: {failure}", with a final line feed; control
// characters of the failure are escaped as in the label. The join token never appears.
std::string log_line(const ToastNotice& notice, const std::expected<void, std::string>& result);
// Appends the toast's log line under `{local_app_data}/Quillmere`, creating the folder; nothing
// is written without a folder. A failure is logged as a warning and changes nothing else.
void append_log_line(const std::optional<std::filesystem::path>& local_app_data,
                     const ToastNotice& notice, const std::expected<void, std::string>& result);

// ---- showing a toast

// What the notifier's setting allows: go ahead (Enabled, or no setting to read), or why not.
[[nodiscard]] std::expected<void, std::string> check_notification_setting(
    const SystemResult<std::int32_t>& setting);
// Shows one toast through the toast calls, logs the outcome and appends the log line under the
// folder (none: no log line); the failure text, if any.
[[nodiscard]] std::expected<void, std::string> show_toast(
    ToastApi& api, const ToastNotice& notice,
    const std::optional<std::filesystem::path>& local_app_data);
// The same with the folder that LOCALAPPDATA names.
[[nodiscard]] std::expected<void, std::string> show_toast(ToastApi& api, const ToastNotice& notice);

// ---- the toast helper process

// The crash-reporting consent handed on to the toast helper: "on" once crash reporting was
// started in this process, else "off".
void note_crash_reporting_started();
std::string_view crash_consent();

// The notice as it travels on the helper's command line: a join request without its token,
// which the helper reads from its standard input instead, where other processes of the user
// cannot see it.
ToastNotice without_token(const ToastNotice& notice);
// "quillmere-core --windows-toast {hex} {consent}"
std::string toast_command_line(std::string_view hex_notice, std::string_view consent);
// Starts this program in the toast mode as the console user of this process's session; the
// process handle, or the system error of the step that failed.
[[nodiscard]] SystemResult<std::unique_ptr<UserProcess>> start_toast_process(
    UserSessionApi& api, const ToastNotice& notice);
// The toast mode: `arguments` are those after the mode switch (the notice, then the consent,
// which is not read here); a join notice's token comes from `input`.
[[nodiscard]] std::expected<void, std::string> run_toast_helper(
    std::span<const std::string> arguments, ToastApi& api, std::istream& input);

// ---- the two routes of each notice

// How long the session helper waits for an update toast's process.
inline constexpr auto update_toast_limit = std::chrono::milliseconds(4000);

// Node kind user: the toast on a thread of this process.
[[nodiscard]] std::expected<void, std::string> notify_join_here(std::shared_ptr<ToastApi> api,
                                                                const JoinNotice& notice);
[[nodiscard]] std::expected<void, std::string> notify_update_here(std::shared_ptr<ToastApi> api,
                                                                  const UpdateNotice& notice);
// Node kind session helper: the toast helper process in the console user's session.
[[nodiscard]] std::expected<void, std::string> notify_join_as_user(UserSessionApi& api,
                                                                   const JoinNotice& notice);
[[nodiscard]] std::expected<void, std::string> notify_update_as_user(
    UserSessionApi& api, const UpdateNotice& notice,
    std::chrono::milliseconds limit = update_toast_limit);

namespace toast_texts {
inline constexpr std::string_view missing_notice = "missing Windows notification";
inline constexpr std::string_view missing_token = "missing join-request token on standard input";
inline constexpr std::string_view update_thread_panicked =
    "the update notification thread panicked";
inline constexpr std::string_view update_timed_out = "the update toast process timed out";
}  // namespace toast_texts

}  // namespace windows_notify
}  // namespace quillmere::platform::windows
