#pragma once
// Whether a Windows test program runs under Wine, which implements some calls without enforcing
// them (pipe access lists, the first-instance rule, elevation): the tests of those skip there.
// Windows-only (the win32/ test folders).

#include "quillmere/base/win32/system.hpp"

namespace quillmere::base::testing {

inline bool under_wine() { return base::win32::running_under_wine(); }

}  // namespace quillmere::base::testing
