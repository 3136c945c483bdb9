#pragma once
// The notices a desktop shows to its console user: a join request waiting for approval and an
// available update. Both travel by value, and the toast helper reads them back from their JSON;
// both JSON forms, written and read, come from the descriptions below.

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/base/record.hpp"

namespace quillmere::platform {

// "quillmere://join-request/{id}?token={token}", the link a join notice opens in the
// Configurator; the token unchanged (the service issues hexadecimal tokens).
std::string join_request_url(std::uint64_t id, std::string_view token);

struct JoinNotice {
  std::uint64_t request_id = 0;
  std::string token;         // the request's 128-bit token as 32 lower-case hexadecimal digits
  std::string display_name;  // the asking Node's name
  std::string code;          // the verification code
  friend bool operator==(const JoinNotice&, const JoinNotice&) = default;
};
constexpr auto describe(base::record::Tag<JoinNotice>) {
  return base::record::fields<JoinNotice>(
      "JoinNotice", base::record::required("request_id", &JoinNotice::request_id),
      base::record::required("token", &JoinNotice::token),
      base::record::required("display_name", &JoinNotice::display_name),
      base::record::required("code", &JoinNotice::code));
}

struct UpdateNotice {
  std::string version;  // the version offered
  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};
constexpr auto describe(base::record::Tag<UpdateNotice>) {
  return base::record::fields<UpdateNotice>(
      "UpdateNotice", base::record::required("version", &UpdateNotice::version));
}

}  // namespace quillmere::platform
