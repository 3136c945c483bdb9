// Reading and writing the Windows clipboard in its formats. Each call opens and closes the
// clipboard itself and keeps nothing between calls; the formats are registered again every time.

#include "quillmere/platform/windows/clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/utf8.hpp"
#include "windows/text.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr int open_attempts = 6;
constexpr auto open_pause = std::chrono::milliseconds(5);
constexpr int read_attempts = 3;

struct Formats {
  std::uint32_t html = 0;
  std::uint32_t rtf = 0;
  std::uint32_t png = 0;
  std::uint32_t exclude = 0;
  std::uint32_t history = 0;
};

ClipboardError last_failure(ClipboardApi& api) {
  return ClipboardError::unavailable(os_error_text(api, api.last_error()));
}

std::expected<Formats, ClipboardError> register_formats(ClipboardApi& api) {
  Formats f;
  const std::pair<std::u16string_view, std::uint32_t*> names[] = {
      {u"HTML Format", &f.html},
      {u"Rich Text Format", &f.rtf},
      {u"PNG", &f.png},
      {u"ExcludeClipboardContentFromMonitorProcessing", &f.exclude},
      {u"CanIncludeInClipboardHistory", &f.history}};
  for (const auto& [name, id] : names) {
    *id = api.register_format(name);
    if (*id == 0) return std::unexpected(last_failure(api));
  }
  return f;
}

// OpenClipboard, tried six times with a short pause between tries: another program may hold it.
bool open_clipboard(ClipboardApi& api, WindowHandle owner) {
  for (int attempt = 1; attempt <= open_attempts; ++attempt) {
    if (api.open(owner)) return true;
    if (attempt < open_attempts) api.pause(open_pause);
  }
  return false;
}

// The whole block of a format (GetClipboardData, GlobalLock, copy, GlobalUnlock).
std::optional<std::vector<std::uint8_t>> block_of(ClipboardApi& api, std::uint32_t format) {
  const MemoryHandle block = api.get_data(format);
  if (block == 0) return std::nullopt;
  auto bytes = api.global_lock(block);
  if (!bytes) return std::nullopt;
  std::vector<std::uint8_t> copy(bytes->begin(), bytes->end());
  api.global_unlock(block);
  return copy;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<std::string> read_text(ClipboardApi& api) {
  if (!api.is_format_available(cf_unicodetext)) return std::nullopt;
  auto block = block_of(api, cf_unicodetext);
  if (!block) return std::nullopt;
  std::u16string units(block->size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>((*block)[2 * i] | (*block)[2 * i + 1] << 8);
  units.resize(std::min(units.size(), units.find(u'\0')));
  return base::utf8::from_utf16(units);
}

std::optional<std::string> read_html(ClipboardApi& api, const Formats& f) {
  auto block = block_of(api, f.html);
  if (!block) return std::nullopt;
  std::string_view text = as_text(*block);
  text = text.substr(0, text.find('\0'));
  if (!base::utf8::valid(text)) return std::nullopt;
  return cf_html::decode(text);
}

std::optional<std::vector<std::uint8_t>> read_rtf(ClipboardApi& api, const Formats& f) {
  auto block = block_of(api, f.rtf);
  if (!block) return std::nullopt;
  while (!block->empty() && block->back() == 0) block->pop_back();
  return block;
}

bool read_concealed(ClipboardApi& api, const Formats& f) {
  if (api.is_format_available(f.exclude)) return true;
  auto history = block_of(api, f.history);
  return history && history->size() >= 4 && (*history)[0] == 0 && (*history)[1] == 0 &&
         (*history)[2] == 0 && (*history)[3] == 0;
}

// Closes the clipboard under the anonymous token, so the owner of a delayed-rendered bitmap does
// not see this process's identity.
void close_anonymously(ClipboardApi& api) {
  const bool impersonating = api.impersonate_anonymous_token();
  (void)api.close();
  if (impersonating) api.revert_to_self();
}

// The image of the clipboard decoded in an opening of its own: "PNG" when offered, else the
// bitmap. Every failure here only means there is no image.
std::optional<images::Rgba> read_image_apart(ClipboardApi& api) {
  if (!open_clipboard(api, 0)) return std::nullopt;
  std::optional<images::Rgba> image;
  const std::uint32_t png = api.register_format(u"PNG");
  if (png != 0 && api.is_format_available(png)) {
    if (auto block = block_of(api, png))
      if (auto decoded = images::decode_png(*block)) image = std::move(*decoded);
  } else if (api.is_format_available(cf_dibv5)) {
    if (auto block = block_of(api, cf_dibv5))
      if (auto decoded = images::decode_dibv5(*block)) image = std::move(*decoded);
  }
  close_anonymously(api);
  return image;
}

struct Attempt {
  domain::ClipboardCopy copy;
  bool changed = false;  // the clipboard changed while its image was read
};

std::expected<Attempt, ClipboardError> read_once(ClipboardApi& api, const Formats& f) {
  if (!open_clipboard(api, 0)) return std::unexpected(last_failure(api));
  Attempt out;
  auto& list = out.copy.representations;
  if (auto text = read_text(api)) list.emplace_back(domain::ClipboardText{std::move(*text)});
  if (auto html = read_html(api, f)) list.emplace_back(domain::ClipboardHtml{std::move(*html)});
  if (auto rtf = read_rtf(api, f)) list.emplace_back(domain::ClipboardRtf{std::move(*rtf)});
  out.copy.concealed = read_concealed(api, f);

  if (auto png = block_of(api, f.png)) {
    // A clipboard block may be larger than what was put in it: the PNG is cut to its own length.
    if (auto length = images::png_file_length(*png)) {
      png->resize(*length);
      list.emplace_back(domain::ClipboardPng{std::move(*png)});
      (void)api.close();
      return out;
    }
  }
  if (!api.is_format_available(cf_dibv5) && !api.is_format_available(cf_dib)) {
    (void)api.close();
    return out;
  }
  // A bitmap may be rendered by its owner only when asked for: it is read in an opening of its
  // own, and a change of the sequence number meanwhile means that what was read above belongs to
  // another copy (the read is tried again).
  const std::uint32_t before = api.sequence_number();
  (void)api.close();
  auto image = read_image_apart(api);
  if (api.sequence_number() != before) {
    out.changed = true;
    return out;
  }
  if (image) {
    auto encoded = images::encode_png(*image);
    if (!encoded) return std::unexpected(ClipboardError::unavailable(encoded.error()));
    list.emplace_back(domain::ClipboardPng{std::move(*encoded)});
  }
  return out;
}

// A message-only window that owns the clipboard while this process writes it.
class OwnerWindow {
 public:
  explicit OwnerWindow(ClipboardApi& api) : api_(api), window_(api.create_message_window()) {}
  ~OwnerWindow() {
    if (window_ != 0) (void)api_.destroy_window(window_);
  }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  WindowHandle get() const { return window_; }

 private:
  ClipboardApi& api_;
  WindowHandle window_;
};

// The blocks prepared for a write; those not handed to the clipboard are freed at the end.
class Blocks {
 public:
  explicit Blocks(ClipboardApi& api) : api_(api) {}
  ~Blocks() {
    for (const auto& entry : entries_)
      if (entry.block != 0) api_.global_free(entry.block);
  }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;

  struct Entry {
    std::uint32_t format;
    MemoryHandle block;
  };

  std::expected<void, ClipboardError> add(std::uint32_t format,
                                          std::span<const std::uint8_t> data) {
    const MemoryHandle block = api_.global_alloc(data.size());
    if (block == 0) return std::unexpected(last_failure(api_));
    auto memory = api_.global_lock(block);
    if (!memory) {
      auto failure = last_failure(api_);
      api_.global_free(block);
      return std::unexpected(failure);
    }
    std::memcpy(memory->data(), data.data(), std::min(memory->size(), data.size()));
    api_.global_unlock(block);
    entries_.push_back({format, block});
    return {};
  }
  std::vector<Entry>& entries() { return entries_; }

 private:
  ClipboardApi& api_;
  std::vector<Entry> entries_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::expected<void, ClipboardError> prepare(Blocks& blocks, const Formats& f,
                                            const domain::ClipboardCopy& copy) {
  static constexpr std::array<std::uint8_t, 4> zero{};
  // The two formats by which Windows keeps a concealed copy (a password) out of the clipboard
  // history and its cloud sync.
  if (copy.concealed) {
    if (auto r = blocks.add(f.exclude, zero); !r) return r;
    if (auto r = blocks.add(f.history, zero); !r) return r;
  }
  for (const auto& representation : copy.representations) {
    std::expected<void, ClipboardError> added;
    if (const auto* text = std::get_if<domain::ClipboardText>(&representation)) {
      std::u16string units = base::utf8::to_utf16(text->text);
      std::vector<std::uint8_t> data((units.size() + 1) * 2, 0);
      for (std::size_t i = 0; i < units.size(); ++i) {
        data[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
        data[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
      }
      added = blocks.add(cf_unicodetext, data);
    } else if (const auto* html = std::get_if<domain::ClipboardHtml>(&representation)) {
      added = blocks.add(f.html, bytes_of(cf_html::encode(html->html)));
    } else if (const auto* rtf = std::get_if<domain::ClipboardRtf>(&representation)) {
      std::vector<std::uint8_t> data = rtf->bytes;
      data.push_back(0);
      added = blocks.add(f.rtf, data);
    } else if (const auto* png = std::get_if<domain::ClipboardPng>(&representation)) {
      auto dib = images::dibv5_from_png(png->bytes);
      if (!dib) return std::unexpected(dib.error());
      added = blocks.add(f.png, png->bytes);
      if (added) added = blocks.add(cf_dibv5, *dib);
    }
    if (!added) return added;
  }
  return {};
}

bool is_ascii_alnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> header_number(std::string_view value) {
  const auto n = unsigned_decimal(trim(value));
  if (!n || *n > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

bool on_boundary(std::string_view s, std::size_t at) {
  return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

struct Range {
  std::optional<std::size_t> start;
  std::optional<std::size_t> end;
  bool valid(std::string_view s) const {
    return start && end && *start <= *end && *end <= s.size() && on_boundary(s, *start) &&
           on_boundary(s, *end);
  }
};

}  // namespace

std::string ClipboardError::text() const {
  if (kind == Kind::Unavailable) return fmt::format("clipboard unavailable: {}", detail);
  return "unsupported clipboard format";
}

std::string os_error_text(ClipboardApi& api, std::uint32_t code) {
  const SystemMessage message = api.system_message(code);
  std::string text;
  switch (message.kind) {
    case SystemMessage::Kind::Text:
      text = base::utf8::from_utf16(message.text);
      if (text.size() > 256) return "<Truncated>";
      text = text.substr(0, text.find_first_of(std::string_view("\r\0", 2)));
      break;
    case SystemMessage::Kind::NotFound:
      text = std::strerror(static_cast<int>(code));
      break;
    case SystemMessage::Kind::Failed:
      return "Failed to format error into utf-8";
  }
  if (text.empty()) return code == 0 ? "Success" : "Operation failed";
  return text;
}

std::optional<std::uint32_t> clipboard_change_count(ClipboardApi& api) {
  const std::uint32_t n = api.sequence_number();
  if (n == 0) return std::nullopt;
  return n;
}

std::expected<std::optional<domain::ClipboardCopy>, ClipboardError> read_clipboard(
    ClipboardApi& api) {
  auto formats = register_formats(api);
  if (!formats) return std::unexpected(formats.error());
  for (int attempt = 0; attempt < read_attempts; ++attempt) {
    auto read = read_once(api, *formats);
    if (!read) return std::unexpected(read.error());
    if (read->changed) continue;
    if (read->copy.is_empty()) return std::nullopt;
    return std::move(read->copy);
  }
  return std::unexpected(
      ClipboardError::unavailable("the clipboard changed while reading its image"));
}

std::expected<void, ClipboardError> write_clipboard(ClipboardApi& api,
                                                    const domain::ClipboardCopy& copy) {
  if (copy.is_empty()) return std::unexpected(ClipboardError::unsupported());
  auto formats = register_formats(api);
  if (!formats) return std::unexpected(formats.error());
  Blocks blocks(api);
  if (auto prepared = prepare(blocks, *formats, copy); !prepared) return prepared;

  OwnerWindow owner(api);
  if (owner.get() == 0) return std::unexpected(last_failure(api));
  if (!open_clipboard(api, owner.get())) return std::unexpected(last_failure(api));
  std::expected<void, ClipboardError> result;
  if (!api.empty()) {
    result = std::unexpected(last_failure(api));
  } else {
    for (auto& entry : blocks.entries()) {
      if (api.set_data(entry.format, entry.block)) {
        entry.block = 0;  // the clipboard's now
        continue;
      }
      result = std::unexpected(last_failure(api));
      (void)api.empty();  // leave no half-written copy behind
      break;
    }
  }
  (void)api.close();
  return result;
}

std::expected<void, ClipboardError> clear_clipboard(ClipboardApi& api) {
  OwnerWindow owner(api);
  if (owner.get() == 0) return std::unexpected(last_failure(api));
  if (!open_clipboard(api, owner.get())) return std::unexpected(last_failure(api));
  std::expected<void, ClipboardError> result;
  if (!api.empty()) result = std::unexpected(last_failure(api));
  (void)api.close();
  return result;
}

namespace cf_html {
namespace {
constexpr std::string_view start_marker = "<!--StartFragment-->";
constexpr std::string_view end_marker = "<!--EndFragment-->";
constexpr std::string_view start_marker_spaced = "<!--StartFragment -->";
constexpr std::string_view end_marker_spaced = "<!--EndFragment -->";
constexpr std::string_view default_prefix = "<html><body>";
constexpr std::string_view default_suffix = "</body></html>";
}  // namespace

std::string encode(std::string_view html) {
  const std::string lower = ascii_lower(std::string(html));
  std::string_view prefix = default_prefix, fragment = html, suffix = default_suffix;
  if (const std::size_t open = lower.find("<html"); open != std::string::npos) {
    const std::size_t after = open + 5;
    const bool tag = after < lower.size() &&
                     std::string_view("\t\n\f\r >").find(lower[after]) != std::string_view::npos;
    const std::size_t close_bracket = tag ? lower.find('>', after) : std::string::npos;
    const std::size_t closing = lower.rfind("</html>");
    if (close_bracket != std::string::npos && closing != std::string::npos &&
        closing >= close_bracket + 1) {
      prefix = html.substr(0, close_bracket + 1);
      fragment = html.substr(close_bracket + 1, closing - close_bracket - 1);
      suffix = html.substr(closing);
    }
  }
  const std::size_t start_fragment = header_size + prefix.size() + start_marker.size();
  const std::size_t end_fragment = start_fragment + fragment.size();
  const std::size_t end_html = end_fragment + end_marker.size() + suffix.size();
  std::string out = fmt::format(
      "Version:1.0\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
      "EndFragment:{:010}\r\n",
      header_size, end_html, start_fragment, end_fragment);
  out.reserve(end_html);
  out.append(prefix).append(start_marker).append(fragment).append(end_marker).append(suffix);
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  Range html, fragment;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t line_end = text.find_first_of("\r\n", at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(at, line_end - at);
    at = line_end + 1;
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    const std::string_view key = line.substr(0, colon);
    if (!is_ascii_alnum(key)) break;
    const auto value = header_number(line.substr(colon + 1));
    if (key == "StartHTML") html.start = value;
    if (key == "EndHTML") html.end = value;
    if (key == "StartFragment") fragment.start = value;
    if (key == "EndFragment") fragment.end = value;
  }
  const bool html_valid = html.valid(text);
  const bool fragment_valid = fragment.valid(text);
  if (html_valid && fragment_valid && *html.start <= *fragment.start &&
      *fragment.end <= *html.end) {
    const std::string_view before = text.substr(*html.start, *fragment.start - *html.start);
    const std::string_view after = text.substr(*fragment.end, *html.end - *fragment.end);
    const std::string_view start = before.ends_with(start_marker)          ? start_marker
                                   : before.ends_with(start_marker_spaced) ? start_marker_spaced
                                                                           : std::string_view();
    const std::string_view end = after.starts_with(end_marker)          ? end_marker
                                 : after.starts_with(end_marker_spaced) ? end_marker_spaced
                                                                        : std::string_view();
    if (!start.empty() && !end.empty()) {
      const std::string_view prefix = before.substr(0, before.size() - start.size());
      const std::string_view suffix = after.substr(end.size());
      const std::string_view middle = text.substr(*fragment.start, *fragment.end - *fragment.start);
      if (prefix == default_prefix && suffix == default_suffix) return std::string(middle);
      return std::string(prefix).append(middle).append(suffix);
    }
  }
  if (html_valid) return std::string(text.substr(*html.start, *html.end - *html.start));
  if (fragment_valid)
    return std::string(text.substr(*fragment.start, *fragment.end - *fragment.start));
  return std::nullopt;
}
}  // namespace cf_html

}  // namespace quillmere::platform::windows
