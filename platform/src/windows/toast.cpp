// The toast's pure parts: the notice's forms, the texts in both languages, the XML and the
// per-user log line.

#include "quillmere/platform/windows/toast.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "quillmere/base/hex.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/base/log_escape.hpp"
#include "quillmere/platform/notices.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::string_view target = "quillmere_core::desktop::windows_notify";

// Control characters as escapes ("\n", "\x1b"), as in our own log events, so a text from outside
// stays on its one line of a notification log.
std::string escape_controls(std::string_view text) {
  std::string out;
  base::log::append_escaped(out, text, false);
  return out;
}

}  // namespace

base::json::ReadResult<ToastNotice> ToastNotice::from_json(std::string_view bytes) {
  // The notice arrives from another process: a value nested past 128 levels fails even where it
  // is only skipped.
  return base::json::read_text<ToastNotice>(bytes, base::json::Nesting::Stored);
}

std::string to_json(const ToastNotice& notice) { return base::json::write_compact_json(notice); }

// The notice crosses the toast helper's command line as hex: no quote or blank of an outside text
// (a display name) can change its arguments.
std::string encode_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::expected<std::string, std::string> decode_hex(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  std::string out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = base::hex::digit_value(digits[i]);
    const int low = base::hex::digit_value(digits[i + 1]);
    if (high < 0 || low < 0) {
      const std::size_t at = high < 0 ? i : i + 1;
      return std::unexpected(fmt::format("invalid character {:?} at position {}",
                                         std::string_view(&digits[at], 1), at));
    }
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::expected<ToastNotice, std::string> notice_from_argument(std::string_view argument) {
  auto bytes = decode_hex(argument);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  auto notice = ToastNotice::from_json(*bytes);
  if (!notice) return std::unexpected(notice.error().text());
  return std::move(*notice);
}

namespace windows_notify {

std::string shown_code(std::string_view code) {
  const bool ascii = code.size() == 6 && std::ranges::all_of(code, [](char c) {
                       return static_cast<unsigned char>(c) < 0x80;
                     });
  if (!ascii) return std::string(code);
  return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

ToastTexts join_texts(const JoinNotice& notice) {
  return {"Quillmere", fmt::format("{} wants to join this Mesh. Code {}.", notice.display_name,
                                   shown_code(notice.code))};
}

ToastTexts update_texts(std::string_view version, std::string_view language) {
  const std::string_view primary = language.substr(0, language.find_first_of("-_"));
  const bool russian = primary.size() == 2 && (primary[0] == 'r' || primary[0] == 'R') &&
                       (primary[1] == 'u' || primary[1] == 'U');
  if (russian)
    return {
        "Доступно обновление Quillmere",
        fmt::format("Доступна версия {}. Откройте Quillmere, чтобы узнать подробности.", version)};
  return {"Quillmere update available",
          fmt::format("Version {} is available. Open Quillmere to see what's new.", version)};
}

std::string launch_argument(const ToastNotice& notice) {
  if (const auto* join = std::get_if<JoinNotice>(&notice.notice))
    return platform::join_request_url(join->request_id, join->token);
  return "quillmere://open";
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string toast_xml(std::string_view launch, std::string_view title, std::string_view body) {
  return fmt::format(
      "<toast activationType=\"protocol\" launch=\"{}\"><visual><binding "
      "template=\"ToastGeneric\"><text>{}</text><text>{}</text></binding></visual></toast>",
      escape_xml(launch), escape_xml(title), escape_xml(body));
}

std::string toast_label(const ToastNotice& notice) {
  if (const auto* join = std::get_if<JoinNotice>(&notice.notice))
    return fmt::format("request={} join-request toast", join->request_id);
  return fmt::format("version={} update toast",
                     escape_controls(std::get<UpdateNotice>(notice.notice).version));
}

std::string_view log_file_name(const ToastNotice& notice) {
  return std::holds_alternative<JoinNotice>(notice.notice) ? "join-notification.log"
                                                           : "update-notification.log";
}

std::string log_line(const ToastNotice& notice, const std::expected<void, std::string>& result) {
  if (result) return fmt::format("{} was accepted\n", toast_label(notice));
  return fmt::format("{} failed: {}\n", toast_label(notice), escape_controls(result.error()));
}

void append_log_line(const std::optional<std::filesystem::path>& local_app_data,
                     const ToastNotice& notice, const std::expected<void, std::string>& result) {
  if (!local_app_data) return;
  const auto warn = [](const std::string& error) {
    base::log::warn(target, "could not write the Windows notification log",
                    {base::log::field("error", error)});
  };
  const std::filesystem::path folder = *local_app_data / "Quillmere";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return warn(fmt::format("could not create {}: {}", folder.string(), ec.message()));
  const std::filesystem::path file = folder / log_file_name(notice);
  // Appends only: nothing ever trims the file.
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out)
    return warn(fmt::format("could not open {}: {}", file.string(),
                            std::generic_category().message(errno)));
  const std::string line = log_line(notice, result);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out)
    warn(fmt::format("could not write {}: {}", file.string(),
                     std::generic_category().message(errno)));
}

}  // namespace windows_notify
}  // namespace quillmere::platform::windows
