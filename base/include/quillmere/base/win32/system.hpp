#pragma once

// Small Win32 helpers that the Windows-only sources (the win32/ folders) share. Nothing outside
// those folders includes this header.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace quillmere::base::win32 {

// The system's text for a Win32 error code or an HRESULT, without a final full stop or line end;
// "error 0x80040111" (an HRESULT) or "error 1234" for a code the system has no text for.
std::string error_text(DWORD code);

// A Win32 error code as an error_code whose message is the system's text (error_text).
std::error_code error_code(DWORD code);
// The calling thread's last error as above.
std::error_code last_error();

// Whether the system is Wine, as its ntdll says (only Wine's exports wine_get_version). Wine runs
// every process as one user and leaves some calls unanswered; the few mends for that ask here.
bool running_under_wine();

// UTF-8 and UTF-16 conversions; invalid sequences become U+FFFD.
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);

// A handle closed when the owner goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Security attributes whose access list lets only the current user and the system in, and that
// takes no entries from the parent folder: the Windows form of mode 0700 for a folder (the
// entries are inherited by what is created inside it) and 0600 for a file.
class OwnerOnly {
 public:
  [[nodiscard]] static std::expected<OwnerOnly, DWORD> make();
  ~OwnerOnly();
  OwnerOnly(OwnerOnly&& other) noexcept;
  OwnerOnly& operator=(OwnerOnly&&) = delete;
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  OwnerOnly() = default;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether `sid` is the current user, the administrators, the system or the creator-owner
// placeholder: the accounts a data folder may be owned by or open to.
bool is_trusted_sid(PSID sid);

// Whether the access list of an open file or folder lets anyone but the current user, the system
// and the administrators read (or, with `write`, change) it. A missing access list lets everyone.
[[nodiscard]] std::expected<bool, DWORD> open_to_others(HANDLE object, bool write);

}  // namespace quillmere::base::win32
