#pragma once
// Join requests and available updates shown to the console user as toast notifications: the
// notice's JSON and command-line forms, the toast's texts and XML, and the per-user log that each
// shown (or failed) toast appends one line to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/platform/notices.hpp"

namespace quillmere::platform::windows {

// What one toast shows: a join request waiting for approval, or an available update.
struct ToastNotice {
  std::variant<JoinNotice, UpdateNotice> notice;

  // The strict reader of the compact JSON form ({"Join":{...}} or {"Update":{...}}); the notice
  // object may also be the array of its values.
  static json::ReadResult<ToastNotice> from_json(std::string_view bytes);

  friend bool operator==(const ToastNotice&, const ToastNotice&) = default;
};
constexpr auto describe(record::Tag<ToastNotice>) {
  return record::alternatives(&ToastNotice::notice, "Join", "Update");
}

// {"Join":{"request_id":7,"token":"…","display_name":"…","code":"…"}} without white space.
std::string to_json(const ToastNotice& notice);

// The command-line form: the compact JSON's bytes as lower-case hexadecimal, two digits a byte,
// so the argument holds neither spaces nor quotes.
std::string encode_hex(std::string_view bytes);
// Digits of either case; an odd count or any other character fails.
std::expected<std::string, std::string> decode_hex(std::string_view digits);
// The notice back from its command-line argument: the hexadecimal, then the JSON reader.
std::expected<ToastNotice, std::string> notice_from_argument(std::string_view argument);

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

}  // namespace windows_notify
}  // namespace quillmere::platform::windows
