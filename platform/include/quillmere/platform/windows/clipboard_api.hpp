#pragma once
// The Windows clipboard calls, one primitive each, so that the clipboard formats above them are
// the same code on every build: the Win32 calls on Windows, a simulated clipboard elsewhere and in
// tests. A call that fails answers false or 0 and leaves its code for `last_error`, as Win32 does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::windows {

// Standard clipboard formats.
inline constexpr std::uint32_t cf_dib = 8;
inline constexpr std::uint32_t cf_unicodetext = 13;
inline constexpr std::uint32_t cf_dibv5 = 17;

using MemoryHandle = std::uintptr_t;  // a global memory block; 0 is none
using WindowHandle = std::uintptr_t;  // 0 is none

// What the system's message table says about an error code.
struct SystemMessage {
  enum class Kind { Text, NotFound, Failed };
  Kind kind = Kind::Failed;
  std::u16string text;  // for Text: at most 512 units
};

class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;

  virtual std::uint32_t register_format(std::u16string_view name) = 0;  // 0 on failure
  virtual std::uint32_t sequence_number() = 0;                          // 0: none
  // A message-only window ("STATIC", parent HWND_MESSAGE) to own the clipboard while writing.
  virtual WindowHandle create_message_window() = 0;
  virtual bool destroy_window(WindowHandle window) = 0;
  virtual bool open(WindowHandle owner) = 0;  // owner 0: no owner
  virtual bool close() = 0;
  virtual bool empty() = 0;
  virtual bool is_format_available(std::uint32_t format) = 0;
  // The clipboard's block for the format; the clipboard keeps owning it.
  virtual MemoryHandle get_data(std::uint32_t format) = 0;
  // Hands the block to the clipboard on success; on failure the caller still owns it.
  virtual bool set_data(std::uint32_t format, MemoryHandle block) = 0;
  virtual MemoryHandle global_alloc(std::size_t size) = 0;  // moveable, zeroed
  // The whole block (GlobalSize bytes, which may be more than was asked for).
  virtual std::optional<std::span<std::uint8_t>> global_lock(MemoryHandle block) = 0;
  virtual void global_unlock(MemoryHandle block) = 0;
  virtual void global_free(MemoryHandle block) = 0;
  virtual bool impersonate_anonymous_token() = 0;
  virtual void revert_to_self() = 0;
  virtual std::uint32_t last_error() = 0;
  virtual SystemMessage system_message(std::uint32_t code) = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// This build's clipboard: Win32 on Windows, a simulated clipboard of its own elsewhere.
std::unique_ptr<ClipboardApi> make_clipboard_api();

// A clipboard that behaves as the Windows one does for these calls: registered names get ids
// from 0xC000, the sequence number advances on every change, CF_DIBV5 is offered (converted)
// where only CF_DIB was set, and every block and window is accounted for.
class SimulatedClipboardApi : public ClipboardApi {
 public:
  enum class Call { RegisterFormat, OwnerWindow, Open, Empty, GetData, SetData, Alloc, Lock };

  // After `after` more successful calls, the next `times` calls of `call` fail with `error`.
  void fail(Call call, std::uint32_t error, int times = 1, int after = 0);
  // Another program holds the clipboard for the next `tries` opening attempts.
  void hold_by_other(int tries) { held_tries_ = tries; }
  // Runs after every close of ours: a test changes the clipboard between two openings here.
  std::function<void(SimulatedClipboardApi&)> after_close;

  // Another program's copy: empties the clipboard and puts these formats on it. `slack` zero
  // bytes are added to each block, as GlobalSize may report more than was allocated.
  void put(std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> formats,
           std::size_t slack = 0);
  std::uint32_t format_id(std::u16string_view name);
  // The block set for a format, whole.
  std::optional<std::vector<std::uint8_t>> content(std::uint32_t format) const;
  std::vector<std::uint32_t> formats() const;  // in the order they were set
  std::size_t live_blocks() const;             // allocated, not freed, not the clipboard's
  std::size_t live_windows() const { return windows_.size(); }
  bool is_open() const { return open_; }
  int pauses() const { return pauses_; }

  std::uint32_t register_format(std::u16string_view name) override;
  std::uint32_t sequence_number() override { return sequence_; }
  WindowHandle create_message_window() override;
  bool destroy_window(WindowHandle window) override;
  bool open(WindowHandle owner) override;
  bool close() override;
  bool empty() override;
  bool is_format_available(std::uint32_t format) override;
  MemoryHandle get_data(std::uint32_t format) override;
  bool set_data(std::uint32_t format, MemoryHandle block) override;
  MemoryHandle global_alloc(std::size_t size) override;
  std::optional<std::span<std::uint8_t>> global_lock(MemoryHandle block) override;
  void global_unlock(MemoryHandle block) override;
  void global_free(MemoryHandle block) override;
  bool impersonate_anonymous_token() override { return true; }
  void revert_to_self() override {}
  std::uint32_t last_error() override { return last_error_; }
  SystemMessage system_message(std::uint32_t code) override;
  void pause(std::chrono::milliseconds) override { ++pauses_; }

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    bool clipboard_owned = false;
  };
  bool failing(Call call);
  void drop_content();

  struct Failure {
    std::uint32_t error = 0;
    int times = 0;
    int after = 0;
  };
  std::map<Call, Failure> failures_;
  std::map<std::u16string, std::uint32_t> names_;
  std::map<MemoryHandle, Block> blocks_;
  std::vector<std::pair<std::uint32_t, MemoryHandle>> content_;
  std::vector<WindowHandle> windows_;
  MemoryHandle next_handle_ = 0x1000;
  std::uint32_t next_format_ = 0xC000;
  std::uint32_t sequence_ = 1;
  std::uint32_t last_error_ = 0;
  int held_tries_ = 0;
  int pauses_ = 0;
  bool open_ = false;
};

}  // namespace quillmere::platform::windows
