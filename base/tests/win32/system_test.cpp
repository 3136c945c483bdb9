// The system's texts for error codes.
#include "quillmere/base/win32/system.hpp"

#include <gtest/gtest.h>

namespace quillmere::base::win32 {
namespace {

TEST(Win32ErrorText, SystemTextOrTheCodeInItsUsualForm) {
  const std::string known = error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_NE(known, "error 2");
  EXPECT_FALSE(known.ends_with('.') || known.ends_with('\n'));
  // Codes the system has no text for: a Win32 code in decimal, an HRESULT in hexadecimal.
  EXPECT_EQ(error_text(65000), "error 65000");
  EXPECT_EQ(error_text(0xA0F1FFFF), "error 0xA0F1FFFF");
}

}  // namespace
}  // namespace quillmere::base::win32
