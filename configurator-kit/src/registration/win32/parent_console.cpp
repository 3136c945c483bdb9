// The removal command's lines on Windows: the Configurator has no console of its own, so each
// line attaches to the console of the process that started it, when there is one.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h first
// clang-format on

#include <string>

#include "quillmere/configurator_kit/node_removal.hpp"

namespace quillmere::configurator_kit {

ParentConsole::~ParentConsole() {
  if (attached_) ::FreeConsole();
}

void ParentConsole::write(std::string_view text) {
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) attached_ = true;
  HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
  base::win32::Handle console;
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && attached_) {
    console = base::win32::Handle(::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
    out = console.get();
  }
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  const std::string line = std::string(text) + "\r\n";
  DWORD written = 0;
  (void)::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace quillmere::configurator_kit
