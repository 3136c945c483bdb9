#pragma once
// Versions of Portal packages and of the program (semantic versions), operating-system versions
// as a package states its minimum, and the judgement whether a package suits the host platform.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::package {

// A text that is not a version of the expected form; `message` quotes the whole text.
struct VersionError {
  std::string message;
  friend bool operator==(const VersionError&, const VersionError&) = default;
};
inline std::string_view text(const VersionError& e) { return e.message; }

// A semantic version (major.minor.patch, optional pre-release and build metadata). The build
// metadata is checked but kept only inside `text`, and never takes part in comparisons.
struct SemVer {
  std::vector<std::string> pre_release;
  std::string text;  // exactly as given
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  // "\"{text}\" is not a SemVer version (major.minor.patch)" on any malformed text.
  [[nodiscard]] static std::expected<SemVer, VersionError> parse(std::string_view text);
  // Precedence: the core numerically, then a release above its pre-releases, then the
  // pre-release identifiers pairwise.
  static std::strong_ordering cmp(const SemVer& a, const SemVer& b);

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// An operating-system version: two to four numbers.
struct OsVersion {
  std::vector<std::uint32_t> parts;

  // "\"{text}\" is not an OS version (two to four numbers, such as 14.0)" on any malformed text.
  [[nodiscard]] static std::expected<OsVersion, VersionError> parse(std::string_view text);
  // Pairwise over the longer version, a missing number counting as 0 (10.0 equals 10.0.0).
  static std::strong_ordering cmp(const OsVersion& a, const OsVersion& b);

  // The numbers in decimal joined by "." (a version read from 10.00 is written 10.0).
  std::string text() const;

  friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

// The platforms a Portal package can target, in the order their keys sort.
enum class TargetPlatform : std::uint8_t { macos = 0, windows = 1 };
// "macos", "windows": the keys of a declaration's platforms map.
std::string_view key(TargetPlatform platform);
// "macOS", "Windows"
std::string_view display_name(TargetPlatform platform);

// One entry of a declaration's platforms map.
struct PlatformTarget {
  std::optional<OsVersion> minimum;
  friend bool operator==(const PlatformTarget&, const PlatformTarget&) = default;

  // Whether a package with these platform entries suits the host: nothing when it does, else
  // "not built for this platform" or "needs {display name} {minimum}".
  static std::optional<std::string> judge(const std::map<TargetPlatform, PlatformTarget>& platforms,
                                          TargetPlatform host, const OsVersion& host_version);
};

// What the system reports as its version (major, minor and build number).
struct OsVersionInfo {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

// The system call that reports the OS version; nothing when it fails.
class OsVersionSource {
 public:
  virtual ~OsVersionSource() = default;
  virtual std::optional<OsVersionInfo> read() const = 0;
};

// A source that reports a fixed answer (or a failure).
class SimulatedOsVersion final : public OsVersionSource {
 public:
  explicit SimulatedOsVersion(std::optional<OsVersionInfo> answer) : answer_(answer) {}
  std::optional<OsVersionInfo> read() const override { return answer_; }

 private:
  std::optional<OsVersionInfo> answer_;
};

// The system's OS-version source of this build.
const OsVersionSource& system_os_version();

// The platform the program runs on and its OS version (absent when the system does not report
// one, or reports one that does not parse).
struct HostPlatform {
  TargetPlatform platform = TargetPlatform::windows;
  std::optional<OsVersion> os_version;

  // Asks the source once: major.minor.build, parsed as an OS version.
  static HostPlatform detect(const OsVersionSource& source);
  // Detected from the system's source the first time it is asked for, then kept for the life of
  // the process.
  static const HostPlatform& current();

  friend bool operator==(const HostPlatform&, const HostPlatform&) = default;
};

}  // namespace quillmere::package
