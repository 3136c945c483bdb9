#include "window_frame.hpp"

#include <windows.h>

namespace quillmere::configurator {

bool maximise_by_geometry() {
  // Wine's ntdll exports its version; Windows' does not.
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace quillmere::configurator
