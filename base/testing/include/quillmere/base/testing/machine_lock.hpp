#pragma once
// A lock that test programs running at the same time on one machine share by name: the tests
// that run a Quillmere service for real take it, since the service's pipe and its Node ready
// event have fixed names and two such services cannot run at once. Windows-only (the win32/ test
// folders).

#include <windows.h>

#include <chrono>

namespace quillmere::base::testing {

class MachineLock {
 public:
  // Waits up to `limit` for the lock; held() says whether it was taken.
  explicit MachineLock(const wchar_t* name,
                       std::chrono::milliseconds limit = std::chrono::minutes(5))
      : mutex_(::CreateMutexW(nullptr, FALSE, name)) {
    if (mutex_ == nullptr) return;
    const DWORD waited = ::WaitForSingleObject(mutex_, static_cast<DWORD>(limit.count()));
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  }
  ~MachineLock() {
    if (held_) ::ReleaseMutex(mutex_);
    if (mutex_ != nullptr) ::CloseHandle(mutex_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The name of the lock of the tests that run the service.
inline constexpr const wchar_t* service_test_lock = L"Global\\QuillmereServiceTests";

}  // namespace quillmere::base::testing
