// The clipboard formats on the real Windows clipboard (run under Wine here).
#include <gtest/gtest.h>

#include "quillmere/platform/windows/clipboard.hpp"

namespace quillmere::platform::windows {
namespace {

TEST(Win32Clipboard, WritesAndReadsACopyOnTheSystemClipboard) {
  auto api = make_clipboard_api();
  if (!api->open(0)) GTEST_SKIP() << "this system has no clipboard to open";
  (void)api->close();
  const images::Rgba image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  const domain::ClipboardCopy copy{
      {domain::ClipboardText{"Grüße"}, domain::ClipboardHtml{"<b>x</b>"},
       domain::ClipboardPng{*images::encode_png(image)}},
      false};
  ASSERT_TRUE(write_clipboard(*api, copy));
  auto read = read_clipboard(*api);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, copy);
  ASSERT_TRUE(clear_clipboard(*api));
  read = read_clipboard(*api);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

}  // namespace
}  // namespace quillmere::platform::windows
