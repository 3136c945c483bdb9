#include "quillmere/base/https_post.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace quillmere::base::https {

namespace {

// The network errors of the socket layer: errno here, WSAENETDOWN and WSAENETUNREACH in the
// Windows build (where curl reports the socket's own error numbers).
constexpr long wsa_net_down = 10050;
constexpr long wsa_net_unreachable = 10051;

struct Upload {
  const std::vector<std::span<const std::uint8_t>>* pieces;
  std::size_t piece = 0;
  std::size_t offset = 0;
};

std::size_t send_body(char* into, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  const std::size_t room = size * count;
  std::size_t written = 0;
  while (written < room && upload.piece < upload.pieces->size()) {
    const auto& piece = (*upload.pieces)[upload.piece];
    const std::size_t n = std::min(room - written, piece.size() - upload.offset);
    std::memcpy(into + written, piece.data() + upload.offset, n);
    written += n;
    upload.offset += n;
    if (upload.offset == piece.size()) {
      ++upload.piece;
      upload.offset = 0;
    }
  }
  return written;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Rewinds the body when curl must send it again (a connection reused and found closed).
int seek_body(void* user, curl_off_t offset, int origin) {
  auto& upload = *static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  upload.piece = 0;
  upload.offset = 0;
  return CURL_SEEKFUNC_OK;
}

// curl calls it often while data moves and about once a second while it waits.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::expected<Answer, PostFailure> post(const PostRequest& request) {
  // curl's global set-up is not thread-safe and must precede every handle.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle)
    return std::unexpected(PostFailure{PostFailure::Kind::Other, "could not start curl"});
  CURL* h = handle.get();
  curl_slist* headers = nullptr;
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  // No "Expect: 100-continue" pause before a large body: the request carries only its own headers.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_off_t size = 0;
  for (const auto& piece : request.body) size += static_cast<curl_off_t>(piece.size());
  Upload upload{&request.body};
  Answer answer;
  char error[CURL_ERROR_SIZE] = {};
  const std::string roots = request.trusted_roots ? request.trusted_roots->string() : "";
  curl_easy_setopt(h, CURLOPT_URL, request.address.c_str());
  // Only https and no redirects: an answer cannot lead the post to a plain-text address.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without it curl times name look-ups out with SIGALRM, which is unsafe with other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, send_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (request.trusted_roots) curl_easy_setopt(h, CURLOPT_CAINFO, roots.c_str());
  if (request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_stop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.stop);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode result = curl_easy_perform(h);
  if (result != CURLE_OK) {
    long os_error = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
    PostFailure failure{PostFailure::Kind::Other, error[0] ? error : curl_easy_strerror(result)};
    if (result == CURLE_ABORTED_BY_CALLBACK)
      failure.kind = PostFailure::Kind::Stopped;
    else if (result == CURLE_OPERATION_TIMEDOUT)
      failure.kind = PostFailure::Kind::Timeout;
    else if (os_error == ENETDOWN || os_error == wsa_net_down)
      failure.kind = PostFailure::Kind::NetworkDown;
    else if (os_error == ENETUNREACH || os_error == wsa_net_unreachable)
      failure.kind = PostFailure::Kind::Unreachable;
    return std::unexpected(std::move(failure));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace quillmere::base::https
