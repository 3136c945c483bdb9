// One blocking HTTPS query of the update service through libcurl: a client of its own per query,
// the ordinary certificate checks, redirects not followed, one time-out for the whole exchange and
// a ceiling on the answer's size.

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "quillmere/service/update_check.hpp"

namespace quillmere::service::update_check {
namespace {

constexpr std::string_view app_id = "quillmere";
constexpr std::string_view channel = "stable";

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0f]);
    }
  }
}

// What the transfer received, and why the receiving stopped early.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool too_large = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // The status decides before the body: another status fails whatever its body holds.
  if (status != 200) return 0;
  if (t.body.size() + n > max_answer_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string request_address(const UpdateClientSettings& settings, std::string_view node_hash,
                            const std::optional<std::string>& mesh_hash) {
  std::string_view base = settings.base_address;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out = fmt::format("{}/v1/updates", base);
  char separator = '?';
  auto parameter = [&](std::string_view key, std::string_view value) {
    out.push_back(separator);
    separator = '&';
    append_encoded(out, key);
    out.push_back('=');
    append_encoded(out, value);
  };
  parameter("app_id", app_id);
  parameter("os", settings.os);
  parameter("arch", settings.arch);
  parameter("version", settings.version);
  parameter("channel", channel);
  parameter("dhash", node_hash);
  if (mesh_hash) parameter("uhash", *mesh_hash);
  return out;
}

QueryResult query(UpdateClientSettings settings, std::string node_hash,
                  std::optional<std::string> mesh_hash) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle)
    return std::unexpected(
        QueryError{QueryError::Kind::Unreachable, curl_easy_strerror(CURLE_FAILED_INIT)});
  CURL* h = handle.get();
  const std::string address = request_address(settings, node_hash, mesh_hash);
  const std::string roots = settings.trusted_roots ? settings.trusted_roots->string() : "";
  char error[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = h;

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // Only https: the answer decides what the user is offered.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (settings.trusted_roots) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());

  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200)
    return std::unexpected(QueryError{QueryError::Kind::Refused,
                                      fmt::format("the service answered {}", status_text(status))});
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(
        QueryError{QueryError::Kind::Unusable,
                   fmt::format("{} (the answer holds more than {} bytes)",
                               curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), max_answer_bytes)});
  if (result != CURLE_OK)
    return std::unexpected(
        QueryError{QueryError::Kind::Unreachable, error[0] ? error : curl_easy_strerror(result)});
  return read_answer(transfer.body);
}

}  // namespace quillmere::service::update_check
