#pragma once
// One blocking HTTPS POST through libcurl, shared by the programs' senders (error reports,
// feedback): https only, no redirects followed, no cookies, no headers beyond the caller's and
// the transfer's own, a time-out over the whole exchange, and the system's trusted roots unless
// the caller names others. The body is sent from the caller's pieces as they are, so a large
// upload is never copied into one buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere::base::https {

struct PostRequest {
  std::string address;
  std::vector<std::string> headers;  // "Name: value"
  // The body: these pieces one after another. They must stay valid until post() returns.
  std::vector<std::span<const std::uint8_t>> body;
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::filesystem::path> trusted_roots;  // none: the system's
  // A stop requested through it ends the exchange within about a second (Kind::Stopped).
  std::stop_token stop;
};

struct Answer {
  long status = 0;
  std::string body;
};

struct PostFailure {
  enum class Kind : std::uint8_t {
    Timeout,      // no complete answer within the time-out
    NetworkDown,  // the socket layer reported the network down
    Unreachable,  // the socket layer reported the network unreachable
    Stopped,      // the request's stop token asked the exchange to end
    Other,        // any other failure to exchange the request and its answer
  };
  Kind kind = Kind::Other;
  std::string message;
};

// Sends the request and reads the whole answer, whatever its status.
[[nodiscard]] std::expected<Answer, PostFailure> post(const PostRequest& request);

}  // namespace quillmere::base::https
