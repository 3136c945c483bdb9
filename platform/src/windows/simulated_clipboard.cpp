// The simulated Windows clipboard: what the clipboard formats rely on of the Win32 calls, with
// every block and window counted so tests can check that nothing is left behind.

#include <algorithm>

#include "quillmere/platform/windows/clipboard_api.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::uint32_t error_access_denied = 5;
constexpr std::uint32_t error_invalid_handle = 6;
constexpr std::uint32_t error_not_enough_memory = 8;
constexpr std::uint32_t error_clipboard_not_open = 1418;

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Windows offers CF_DIBV5 for a clipboard that holds only CF_DIB, converting the header.
std::vector<std::uint8_t> dibv5_of(const std::vector<std::uint8_t>& dib) {
  if (dib.size() < 40) return dib;
  const std::uint32_t size = dib[0] | dib[1] << 8 | dib[2] << 16 | std::uint32_t{dib[3]} << 24;
  if (size != 40) return dib;
  const std::uint32_t compression = dib[16] | dib[17] << 8 | dib[18] << 16 | dib[19] << 24;
  std::vector<std::uint8_t> out(124, 0);
  std::copy(dib.begin(), dib.begin() + 40, out.begin());
  put32(out, 0, 124);
  std::size_t rest = 40;
  if (compression == 3 && dib.size() >= 52) {
    std::copy(dib.begin() + 40, dib.begin() + 52, out.begin() + 40);
    rest = 52;
  }
  put32(out, 56, 0x73524742);
  put32(out, 108, 4);
  out.insert(out.end(), dib.begin() + static_cast<std::ptrdiff_t>(rest), dib.end());
  return out;
}

}  // namespace

void SimulatedClipboardApi::fail(Call call, std::uint32_t error, int times, int after) {
  failures_[call] = {error, times, after};
}

bool SimulatedClipboardApi::failing(Call call) {
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.times <= 0) return false;
  if (it->second.after > 0) {
    --it->second.after;
    return false;
  }
  last_error_ = it->second.error;
  --it->second.times;
  return true;
}

void SimulatedClipboardApi::drop_content() {
  for (const auto& [format, handle] : content_) blocks_.erase(handle);
  content_.clear();
}

void SimulatedClipboardApi::put(
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> formats, std::size_t slack) {
  drop_content();
  for (auto& [format, bytes] : formats) {
    bytes.resize(bytes.size() + slack, 0);
    const MemoryHandle handle = next_handle_++;
    blocks_[handle] = Block{std::move(bytes), true};
    content_.emplace_back(format, handle);
  }
  ++sequence_;
}

std::uint32_t SimulatedClipboardApi::format_id(std::u16string_view name) {
  auto [it, added] = names_.try_emplace(std::u16string(name), next_format_);
  if (added) ++next_format_;
  return it->second;
}

std::optional<std::vector<std::uint8_t>> SimulatedClipboardApi::content(
    std::uint32_t format) const {
  for (const auto& [f, handle] : content_)
    if (f == format) return blocks_.at(handle).bytes;
  return std::nullopt;
}

std::vector<std::uint32_t> SimulatedClipboardApi::formats() const {
  std::vector<std::uint32_t> out;
  for (const auto& [format, handle] : content_) out.push_back(format);
  return out;
}

std::size_t SimulatedClipboardApi::live_blocks() const {
  return static_cast<std::size_t>(std::count_if(
      blocks_.begin(), blocks_.end(), [](const auto& b) { return !b.second.clipboard_owned; }));
}

std::uint32_t SimulatedClipboardApi::register_format(std::u16string_view name) {
  if (failing(Call::RegisterFormat)) return 0;
  return format_id(name);
}

WindowHandle SimulatedClipboardApi::create_message_window() {
  if (failing(Call::OwnerWindow)) return 0;
  const WindowHandle window = next_handle_++;
  windows_.push_back(window);
  return window;
}

bool SimulatedClipboardApi::destroy_window(WindowHandle window) {
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it == windows_.end()) {
    last_error_ = error_invalid_handle;
    return false;
  }
  windows_.erase(it);
  return true;
}

bool SimulatedClipboardApi::open(WindowHandle) {
  if (held_tries_ > 0) {
    --held_tries_;
    last_error_ = error_access_denied;
    return false;
  }
  if (failing(Call::Open)) return false;
  if (open_) {
    last_error_ = error_access_denied;
    return false;
  }
  open_ = true;
  return true;
}

bool SimulatedClipboardApi::close() {
  if (!open_) {
    last_error_ = error_clipboard_not_open;
    return false;
  }
  open_ = false;
  if (after_close) after_close(*this);
  return true;
}

bool SimulatedClipboardApi::empty() {
  if (!open_) {
    last_error_ = error_clipboard_not_open;
    return false;
  }
  if (failing(Call::Empty)) return false;
  drop_content();
  ++sequence_;
  return true;
}

bool SimulatedClipboardApi::is_format_available(std::uint32_t format) {
  if (content(format)) return true;
  return format == cf_dibv5 && content(cf_dib).has_value();
}

MemoryHandle SimulatedClipboardApi::get_data(std::uint32_t format) {
  if (!open_) {
    last_error_ = error_clipboard_not_open;
    return 0;
  }
  if (failing(Call::GetData)) return 0;
  for (const auto& [f, handle] : content_)
    if (f == format) return handle;
  if (format == cf_dibv5) {
    if (auto dib = content(cf_dib)) {
      const MemoryHandle handle = next_handle_++;
      blocks_[handle] = Block{dibv5_of(*dib), true};
      content_.emplace_back(cf_dibv5, handle);
      return handle;
    }
  }
  last_error_ = 0;
  return 0;
}

bool SimulatedClipboardApi::set_data(std::uint32_t format, MemoryHandle block) {
  if (!open_) {
    last_error_ = error_clipboard_not_open;
    return false;
  }
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.clipboard_owned) {
    last_error_ = error_invalid_handle;
    return false;
  }
  if (failing(Call::SetData)) return false;
  for (auto c = content_.begin(); c != content_.end(); ++c) {
    if (c->first == format) {
      blocks_.erase(c->second);
      content_.erase(c);
      break;
    }
  }
  it->second.clipboard_owned = true;
  content_.emplace_back(format, block);
  ++sequence_;
  return true;
}

MemoryHandle SimulatedClipboardApi::global_alloc(std::size_t size) {
  if (failing(Call::Alloc)) return 0;
  if (size > (std::size_t{1} << 32)) {
    last_error_ = error_not_enough_memory;
    return 0;
  }
  const MemoryHandle handle = next_handle_++;
  blocks_[handle] = Block{std::vector<std::uint8_t>(size, 0), false};
  return handle;
}

std::optional<std::span<std::uint8_t>> SimulatedClipboardApi::global_lock(MemoryHandle block) {
  if (failing(Call::Lock)) return std::nullopt;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    last_error_ = error_invalid_handle;
    return std::nullopt;
  }
  return std::span<std::uint8_t>(it->second.bytes);
}

void SimulatedClipboardApi::global_unlock(MemoryHandle) {}

void SimulatedClipboardApi::global_free(MemoryHandle block) {
  auto it = blocks_.find(block);
  if (it != blocks_.end() && !it->second.clipboard_owned) blocks_.erase(it);
}

SystemMessage SimulatedClipboardApi::system_message(std::uint32_t code) {
  static const std::map<std::uint32_t, std::u16string_view> table = {
      {0, u"The operation completed successfully.\r\n"},
      {5, u"Access is denied.\r\n"},
      {6, u"The handle is invalid.\r\n"},
      {8, u"Not enough memory resources are available to process this command.\r\n"},
      {1418, u"Thread does not have a clipboard open.\r\n"},
  };
  auto it = table.find(code);
  if (it == table.end()) return {SystemMessage::Kind::NotFound, {}};
  return {SystemMessage::Kind::Text, std::u16string(it->second)};
}

}  // namespace quillmere::platform::windows
