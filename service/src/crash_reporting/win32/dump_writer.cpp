#include <windows.h>

#include <string>

#include "quillmere/service/crash_reporting.hpp"

namespace quillmere::service::crash_reporting {
namespace {

wchar_t dump_path[MAX_PATH];

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* exception) {
  HANDLE file =
      CreateFileW(dump_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    char head[128];
    const int n = wsprintfA(head, "quillmere crash dump\r\nexception 0x%08lX\r\npid %lu\r\n",
                            exception->ExceptionRecord->ExceptionCode, GetCurrentProcessId());
    DWORD written = 0;
    WriteFile(file, head, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_dump_writer(const std::filesystem::path& folder) {
  const std::wstring path =
      (folder / ("crash-" + std::to_string(GetCurrentProcessId()) + ".dmp")).wstring();
  if (path.size() >= MAX_PATH) return;
  path.copy(dump_path, path.size());
  dump_path[path.size()] = L'\0';
  SetUnhandledExceptionFilter(on_unhandled);
}

}  // namespace quillmere::service::crash_reporting
