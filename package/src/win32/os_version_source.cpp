// The Windows version as the kernel reports it: GetVersionExW answers what the program's manifest
// claims to support, RtlGetVersion what actually runs.
#include "quillmere/base/win32/system.hpp"
#include "quillmere/package/version.hpp"

extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(OSVERSIONINFOW* info);

namespace quillmere::package {
namespace {

std::optional<OsVersionInfo> ask_the_kernel() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (::RtlGetVersion(&info) != 0) return std::nullopt;
  return OsVersionInfo{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

// Asked once per process: the version does not change while the program runs.
class KernelOsVersion final : public OsVersionSource {
 public:
  std::optional<OsVersionInfo> read() const override {
    static const std::optional<OsVersionInfo> answer = ask_the_kernel();
    return answer;
  }
};

}  // namespace

const OsVersionSource& system_os_version() {
  static const KernelOsVersion source;
  return source;
}

}  // namespace quillmere::package
