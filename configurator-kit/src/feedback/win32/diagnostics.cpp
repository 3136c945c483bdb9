// The technical data of a Windows PC: its version as RtlGetVersion reports it (not the
// compatibility version GetVersionEx would give) and the processor architecture of the system.

// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on

#include <string>

#include "quillmere/configurator_kit/feedback.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"

namespace quillmere::configurator_kit {

namespace {

using RtlGetVersionCall = LONG(WINAPI*)(OSVERSIONINFOW*);

std::string windows_version() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto call = ntdll ? reinterpret_cast<RtlGetVersionCall>(
                                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                          : nullptr;
  if (call == nullptr || call(&info) != 0) return "0.0.0";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

std::string windows_architecture() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case 9:
      return "x86_64";  // PROCESSOR_ARCHITECTURE_AMD64
    case 12:
      return "arm64";  // PROCESSOR_ARCHITECTURE_ARM64
    case 0:
      return "x86";  // PROCESSOR_ARCHITECTURE_INTEL
    case 5:
      return "arm";  // PROCESSOR_ARCHITECTURE_ARM
    case 6:
      return "ia64";  // PROCESSOR_ARCHITECTURE_IA64
    default:
      return "unknown";
  }
}

}  // namespace

FeedbackDiagnostics FeedbackDiagnostics::collect() {
  return {"Windows", windows_version(), windows_architecture(),
          std::string(Loc::current().language())};
}

}  // namespace quillmere::configurator_kit
