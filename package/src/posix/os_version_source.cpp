#include "quillmere/package/version.hpp"

namespace quillmere::package {

// This build stands in for Windows: its simulated system layer reports a Windows 11 version.
const OsVersionSource& system_os_version() {
  static const SimulatedOsVersion source(OsVersionInfo{10, 0, 22631});
  return source;
}

}  // namespace quillmere::package
