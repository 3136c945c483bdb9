// The settings the service reports and the rule for a typed listening address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/configurator_kit/settings_records.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr std::uint16_t default_port = 9240;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim(std::string_view t) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  return t;
}

// At least one ASCII digit, nothing else, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Four parts of one to three digits, each at most 255, none of two or three digits with a
// leading zero (which some systems read as octal: 010 would be 8).
bool is_ipv4(std::string_view t) {
  int parts = 0;
  while (true) {
    const std::size_t dot = t.find('.');
    const std::string_view part = t.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int v = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The textual forms of RFC 4291: eight groups of one to four hex digits, one "::" standing for
// one or more zero groups, and a dotted IPv4 address in place of the last two groups. No zone.
bool is_ipv6(std::string_view t) {
  if (t.find(':') == std::string_view::npos || t.find('%') != std::string_view::npos) return false;
  const std::size_t gap = t.find("::");
  if (gap != std::string_view::npos && t.find("::", gap + 1) != std::string_view::npos)
    return false;
  // Counts the groups of one side of the gap; the dotted tail counts two and must end the text.
  auto groups = [](std::string_view side, bool last, int& count) {
    if (side.empty()) return true;
    while (true) {
      const std::size_t colon = side.find(':');
      const std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        if (!is_ipv4(group)) return false;
        count += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!is_hex(c)) return false;
      }
      ++count;
      if (colon == std::string_view::npos) return true;
      side.remove_prefix(colon + 1);
    }
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(t, true, count) && count == 8;
  const std::string_view head = t.substr(0, gap);
  const std::string_view tail = t.substr(gap + 2);
  return groups(head, false, count) && groups(tail, true, count) && count <= 7;
}

}  // namespace

std::optional<ListenAddress> ListenAddress::parse(std::optional<std::string_view> typed) {
  const std::string_view t = trim(typed.value_or(""));
  std::uint16_t port = default_port;
  std::string_view host;
  if (!t.empty() && t.front() == '[') {
    const std::size_t close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    const std::string_view rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      auto p = parse_port(rest.substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
  } else {
    const std::size_t colon = t.find(':');
    const bool one_colon =
        colon != std::string_view::npos && t.find(':', colon + 1) == std::string_view::npos;
    if (one_colon) {
      host = t.substr(0, colon);
      auto p = parse_port(t.substr(colon + 1));
      if (!p) return std::nullopt;
      port = *p;
    } else {
      host = t;
    }
  }
  if (port == 0) return std::nullopt;
  const std::string port_text = std::to_string(port);
  if (is_ipv4(host)) return ListenAddress(std::string(host) + ":" + port_text);
  if (is_ipv6(host)) return ListenAddress("[" + std::string(host) + "]:" + port_text);
  return std::nullopt;
}

bool ListenAddress::can_apply(NodeLink link, const Text& current, bool locked,
                              std::optional<std::string_view> typed) {
  if (link != NodeLink::Connected || !current || locked) return false;
  return trim(typed.value_or("")) != *current;
}

}  // namespace quillmere::configurator_kit
