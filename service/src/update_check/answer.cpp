// The answer of the update service and the comparison of versions.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "quillmere/base/json_read.hpp"
#include "quillmere/package/version.hpp"
#include "quillmere/service/update_check.hpp"

namespace quillmere::service::update_check {
namespace {

// The answer's `update` has three states: absent (the answer is defective), null (no update is
// offered) and an offered update. The member is read only when its key is there, so `present`
// tells the first apart from the second.
struct UpdateEntry {
  bool present = false;
  std::optional<Found> found;
};

template <base::json::Source S>
base::json::Status read_json(S& s, UpdateEntry& out) {
  out.present = true;
  return base::json::read_value(s, out.found);
}

struct Answer {
  UpdateEntry update;
};
constexpr auto describe(base::record::Tag<Answer>) {
  return base::record::fields<Answer>("Answer", base::record::defaulted("update", &Answer::update));
}

// A download link the user is sent to must be an https address with a host.
bool is_https_link(const std::string& link) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  const bool has_scheme = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  const bool has_host = curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const bool https = has_scheme && has_host && std::string_view(scheme) == "https" && *host;
  curl_free(scheme);
  curl_free(host);
  return https;
}

}  // namespace

QueryResult read_answer(std::string_view body) {
  const auto unusable = [](std::string message) {
    return std::unexpected(QueryError{QueryError::Kind::Unusable, std::move(message)});
  };
  auto answer = base::json::read_text<Answer>(body);
  if (!answer) return unusable(answer.error().text());
  if (!answer->update.present) return unusable(std::string(texts::no_update_key));
  auto& found = answer->update.found;
  if (!found) return std::nullopt;
  if (auto version = package::SemVer::parse(found->version); !version)
    return unusable(std::string(text(version.error())));
  // A link that is not https is treated as no link at all: the user would be sent to it.
  if (!is_https_link(found->download_url)) return unusable(std::string(texts::no_download_link));
  // URL schemes are case-blind, so "HTTPS://" passes the check; the link kept for the user is
  // written with the scheme in lower case, the form every later check of the link expects.
  auto& link = found->download_url;
  std::transform(link.begin(), link.begin() + link.find(':'), link.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::move(found);
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = package::SemVer::parse(candidate);
  auto b = package::SemVer::parse(current);
  return a && b && package::SemVer::cmp(*a, *b) == std::strong_ordering::greater;
}

std::string status_text(long code) {
  // The reason phrases of RFC 9110 and of the other statuses in the IANA registry.
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [number, phrase] : phrases)
    if (number == code) return fmt::format("{} {}", code, phrase);
  return fmt::format("{} <unknown status code>", code);
}

}  // namespace quillmere::service::update_check
