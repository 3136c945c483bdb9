#pragma once
// The update check's single question: what this build tells the update service, the HTTPS query
// of "{base}/v1/updates", the strict reading of the answer, and the version comparison the
// schedule uses to decide whether an answer is news. Nothing is downloaded or installed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/base/failure.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/service/update_clock.hpp"

namespace quillmere::service {

// What the service tells the update service about this build; built once and never changed.
struct UpdateClientSettings {
  // The update service's https address without a path; empty when this build has none.
  std::string base_address;
  std::string version;  // this build's version (SemVer)
  // The whole query, from name resolution to the last byte of the answer.
  std::chrono::milliseconds timeout{20'000};
  std::string_view os;
  std::string_view arch;
  std::shared_ptr<const Clock> clock;
  // A PEM file of the certificate authorities the query trusts in place of the system's; none
  // uses the system's trust store.
  std::optional<std::filesystem::path> trusted_roots;
};

namespace update_client {

inline constexpr std::string_view this_version = "0.1.0";
// Overrides the build's update service address.
inline constexpr std::string_view address_variable = "QUILLMERE_UPDATE_URL";

// The settings of this build, or none when the flag is off (no update task is started then).
// The base address is QUILLMERE_UPDATE_URL when set, else the build's setting; the clock is a
// new SystemClock.
std::optional<UpdateClientSettings> settings(bool enabled);

}  // namespace update_client

namespace update_check {

// The offered update.
struct Found {
  std::string version;
  std::string release_notes;
  std::string download_url;
  friend bool operator==(const Found&, const Found&) = default;
};
constexpr auto describe(base::record::Tag<Found>) {
  return base::record::fields<Found>(
      "Found", base::record::required("version", &Found::version),
      base::record::defaulted("release_notes", &Found::release_notes),
      base::record::required("download_url", &Found::download_url));
}

// Why a query gave no answer: the service could not be reached (or the exchange broke off), it
// answered with a status other than 200, or its answer cannot be used (too large, not the
// expected JSON, no SemVer version, no https link). The text is the one the log shows.
enum class QueryErrorKind : std::uint8_t { Unreachable, Refused, Unusable };
using QueryError = base::KindError<QueryErrorKind, QueryErrorKind::Unusable>;

// found, nothing (the service offers no update), or why there is no answer.
using QueryResult = std::expected<std::optional<Found>, QueryError>;

namespace texts {
inline constexpr std::string_view no_update_key = "the answer has no `update`";
inline constexpr std::string_view no_download_link = "the update has no download link";
}  // namespace texts

// The most an answer may hold.
inline constexpr std::size_t max_answer_bytes = 65'536;

// "{base without trailing slashes}/v1/updates?app_id=quillmere&os=..&arch=..&version=..
// &channel=stable&dhash=..[&uhash=..]", every key and value percent-encoded.
std::string request_address(const UpdateClientSettings& settings, std::string_view node_hash,
                            const std::optional<std::string>& mesh_hash);

// Reads an answer body (steps after the status): the JSON value with only white space after it,
// its `update` (absent fails, null is nothing), the offered version (SemVer) and its download
// link (https, with a host).
QueryResult read_answer(std::string_view body);

// "{code} {reason phrase}", or "{code} <unknown status code>" for a code without one.
std::string status_text(long code);

// One blocking query; the thread waits up to the settings' time-out.
QueryResult query(UpdateClientSettings settings, std::string node_hash,
                  std::optional<std::string> mesh_hash);

// True only when both texts are SemVer versions and the candidate orders strictly after the
// current one.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace update_check
}  // namespace quillmere::service
