#include "quillmere/domain/clipboard.hpp"

#include <gtest/gtest.h>

namespace quillmere::domain {
namespace {

ClipboardRepresentation text(std::size_t n) { return ClipboardText{std::string(n, 't')}; }
ClipboardRepresentation html(std::size_t n) { return ClipboardHtml{std::string(n, 'h')}; }
ClipboardRepresentation rtf(std::size_t n) {
  return ClipboardRtf{std::vector<std::uint8_t>(n, 'r')};
}
ClipboardRepresentation png(std::size_t n) {
  return ClipboardPng{std::vector<std::uint8_t>(n, 'p')};
}

TEST(ClipboardCopySize, TrimToTheLimit) {
  constexpr std::uint64_t limit = 100;
  using K = ClipboardKind;
  struct Case {
    const char* name;
    std::vector<ClipboardRepresentation> in;
    std::optional<std::vector<ClipboardRepresentation>> out;
    std::vector<ClipboardKind> dropped;
  };
  const Case cases[] = {
      {"exactly the limit comes back whole",
       {text(40), html(30), png(30)},
       std::vector{text(40), html(30), png(30)},
       {}},
      {"PNG goes first", {text(10), png(200)}, std::vector{text(10)}, {K::Png}},
      {"text alone over the limit", {text(101)}, std::nullopt, {}},
      {"HTML and RTF go together",
       {text(10), html(200), rtf(5)},
       std::vector{text(10)},
       {K::Html, K::Rtf}},
      {"PNG then HTML", {png(50), html(90), text(20)}, std::vector{text(20)}, {K::Png, K::Html}},
      {"dropping PNG is enough",
       {html(30), png(200), rtf(30)},
       std::vector{html(30), rtf(30)},
       {K::Png}},
      {"only pictures", {png(60), png(60)}, std::nullopt, {}},
      {"all representations empty", {text(0), png(0)}, std::nullopt, {}},
      {"no representations", {}, std::nullopt, {}},
      {"nothing but RTF and HTML over the limit", {html(80), rtf(80)}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClipboardCopy copy{c.in, true};
    const auto trimmed = ClipboardCopy::trim_to(copy, limit);
    ASSERT_EQ(trimmed.has_value(), c.out.has_value());
    if (trimmed) {
      EXPECT_EQ(trimmed->copy.representations, *c.out);
      EXPECT_TRUE(trimmed->copy.concealed);
      EXPECT_EQ(trimmed->dropped, c.dropped);
    }
  }
}

TEST(ClipboardCopySize, MeasureAndEmptiness) {
  const ClipboardCopy copy{{ClipboardText{"h\xC3\xA9"}, html(4), rtf(5), png(6)}, false};
  EXPECT_EQ(copy.byte_len(), 3u + 4 + 5 + 6);
  EXPECT_FALSE(copy.is_empty());
  EXPECT_TRUE((ClipboardCopy{{text(0), rtf(0)}, false}).is_empty());
  EXPECT_TRUE(ClipboardCopy{}.is_empty());
  EXPECT_EQ(kind_of(png(1)), ClipboardKind::Png);
  EXPECT_EQ(copy_relay_limit, 33'554'432u);
}

}  // namespace
}  // namespace quillmere::domain
