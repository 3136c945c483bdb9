#include "quillmere/package/version.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace quillmere::package {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Decimal digits only, at most `max`.
template <class U>
std::optional<U> parse_number(std::string_view s, U max = std::numeric_limits<U>::max()) {
  if (!all_digits(s)) return std::nullopt;
  U value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

// Splits at every '.', keeping empty parts.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One or more non-empty identifiers of ASCII letters, digits and '-'.
bool identifiers_ok(std::string_view s, bool numeric_without_leading_zero) {
  for (const std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (const char c : id) {
      if (!is_digit(c) && !is_alpha(c) && c != '-') return false;
    }
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
      return false;
  }
  return true;
}

// A core part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> core_part(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return parse_number<std::uint64_t>(s);
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = parse_number<std::uint64_t>(a);
  const auto nb = parse_number<std::uint64_t>(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, VersionError> SemVer::parse(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(
        VersionError{fmt::format("\"{}\" is not a SemVer version (major.minor.patch)", text)});
  };
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(rest.substr(plus + 1), false)) return bad();
    rest = rest.substr(0, plus);
  }
  SemVer v;
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!identifiers_ok(pre, true)) return bad();
    for (const std::string_view id : split_dots(pre)) v.pre_release.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  const auto major = core_part(core[0]);
  const auto minor = core_part(core[1]);
  const auto patch = core_part(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  v.text = std::string(text);
  return v;
}

std::strong_ordering SemVer::cmp(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

std::expected<OsVersion, VersionError> OsVersion::parse(std::string_view text) {
  const auto parts = split_dots(text);
  OsVersion v;
  if (parts.size() >= 2 && parts.size() <= 4) {
    for (const std::string_view part : parts) {
      const auto n = parse_number<std::uint32_t>(part);
      if (!n) break;
      v.parts.push_back(*n);
    }
    if (v.parts.size() == parts.size()) return v;
  }
  return std::unexpected(VersionError{
      fmt::format("\"{}\" is not an OS version (two to four numbers, such as 14.0)", text)});
}

std::strong_ordering OsVersion::cmp(const OsVersion& a, const OsVersion& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint32_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (const auto c = x <=> y; c != 0) return c;
  }
  return std::strong_ordering::equal;
}

std::string OsVersion::text() const { return fmt::format("{}", fmt::join(parts, ".")); }

std::string_view key(TargetPlatform platform) {
  return platform == TargetPlatform::macos ? "macos" : "windows";
}

std::string_view display_name(TargetPlatform platform) {
  return platform == TargetPlatform::macos ? "macOS" : "Windows";
}

std::optional<std::string> PlatformTarget::judge(
    const std::map<TargetPlatform, PlatformTarget>& platforms, TargetPlatform host,
    const OsVersion& host_version) {
  const auto it = platforms.find(host);
  if (it == platforms.end()) return "not built for this platform";
  const auto& minimum = it->second.minimum;
  if (minimum && OsVersion::cmp(*minimum, host_version) > 0)
    return fmt::format("needs {} {}", display_name(host), minimum->text());
  return std::nullopt;
}

HostPlatform HostPlatform::detect(const OsVersionSource& source) {
  HostPlatform host;
  if (const auto info = source.read()) {
    auto parsed = OsVersion::parse(fmt::format("{}.{}.{}", info->major, info->minor, info->build));
    if (parsed) host.os_version = std::move(*parsed);
  }
  return host;
}

const HostPlatform& HostPlatform::current() {
  static const HostPlatform host = detect(system_os_version());
  return host;
}

}  // namespace quillmere::package
