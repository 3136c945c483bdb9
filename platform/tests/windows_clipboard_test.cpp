#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "quillmere/platform/windows/clipboard.hpp"

namespace quillmere::platform::windows {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Api = SimulatedClipboardApi;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes utf16(std::u16string_view units, bool terminated = true) {
  Bytes out;
  for (char16_t u : units) out.push_back(u & 0xFF), out.push_back(u >> 8);
  if (terminated) out.push_back(0), out.push_back(0);
  return out;
}

std::uint32_t u32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

images::Rgba rgba(std::uint32_t w, std::uint32_t h, std::uint8_t seed = 0) {
  images::Rgba image{w, h, Bytes(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<std::uint8_t>(i * 37 + seed);
  return image;
}

Bytes png_of(const images::Rgba& image) { return *images::encode_png(image); }

// A 32-bit DIBV5 with the given compression and masks, its rows bottom-up.
Bytes dibv5(const images::Rgba& image, std::uint32_t compression, std::uint32_t r, std::uint32_t g,
            std::uint32_t b, std::uint32_t a) {
  Bytes out(124, 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, 124), put(4, image.width), put(8, image.height);
  out[12] = 1, out[14] = 32;
  put(16, compression), put(40, r), put(44, g), put(48, b), put(52, a);
  for (std::uint32_t y = image.height; y-- > 0;) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  return out;
}

domain::ClipboardCopy copy_of(std::vector<domain::ClipboardRepresentation> list,
                              bool concealed = false) {
  return domain::ClipboardCopy{std::move(list), concealed};
}

TEST(WindowsClipboardHtml, WritesTheHeaderAndMarkersAndReadsTheHtmlBack) {
  const std::string doc = cf_html::encode("abcdefgh");
  EXPECT_EQ(doc,
            "Version:1.0\r\nStartHTML:0000000105\r\nEndHTML:0000000177\r\n"
            "StartFragment:0000000137\r\nEndFragment:0000000145\r\n"
            "<html><body><!--StartFragment-->abcdefgh<!--EndFragment--></body></html>");
  EXPECT_EQ(doc.size(), 177U);

  struct Case {
    const char* name;
    std::string html;
    std::string prefix;  // what stands before the start marker after the header
  };
  const Case cases[] = {
      {"upper-case tag with an attribute", "<HTML lang=\"en\"><p>x</p></HTML>",
       "<HTML lang=\"en\">"},
      {"tag closed at once", "<html><b>x</b></html>", "<html>"},
      {"<html followed by a letter is no tag", "<htmlx>y</html>", "<html><body>"},
      {"closing tag before the opening one ends", "</html><html >", "<html><body>"},
      {"non-ASCII text", "Grüße ✓", "<html><body>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = cf_html::encode(c.html);
    EXPECT_EQ(encoded.substr(cf_html::header_size, c.prefix.size() + 20),
              c.prefix + "<!--StartFragment-->");
    EXPECT_EQ(cf_html::decode(encoded), c.html);
  }
}

TEST(WindowsClipboardHtml, ReadsHeaderValuesAndRangesByTheirRules) {
  const std::string body =
      "<html><body><!--StartFragment-->abcdefgh<!--EndFragment--></body></html>";
  auto doc = [&](std::string start_html, std::string end_html, std::string start_fragment,
                 std::string end_fragment) {
    std::string head = "Version:1.0\r\n";
    if (!start_html.empty()) head += "StartHTML:" + start_html + "\r\n";
    if (!end_html.empty()) head += "EndHTML:" + end_html + "\r\n";
    if (!start_fragment.empty()) head += "StartFragment:" + start_fragment + "\r\n";
    if (!end_fragment.empty()) head += "EndFragment:" + end_fragment + "\r\n";
    return head;
  };
  // Offsets are computed for a header of 105 bytes; each case pads its header to that length.
  auto padded = [&](std::string head) {
    head.resize(103, ' ');
    return head + "\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string document;
    std::optional<std::string> html;
  };
  const Case cases[] = {
      {"plus sign and leading zeros", padded(doc("+0000000105", " 177 ", "+0000000137", "145")),
       "abcdefgh"},
      {"negative fragment start: the HTML range alone", padded(doc("105", "177", "-5", "145")),
       body},
      {"fragment range without HTML range", padded(doc("", "", "137", "145")), "abcdefgh"},
      {"a later line replaces the earlier value",
       padded(doc("105", "1", "137", "145") + "EndHTML:177\r\n"), "abcdefgh"},
      {"range past the end", padded(doc("105", "999", "137", "999")), std::nullopt},
      {"no ranges", "Version:1.0\r\n<p>x</p>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cf_html::decode(c.document), c.html);
  }

  // A prefix other than the default stays, and the spaced markers are found too.
  const std::string other = "<div>\r\n<!--StartFragment -->fragment!<!--EndFragment -->\r\n</div>";
  const std::size_t start_fragment = 105 + other.find("fragment!");
  const std::string head = fmt::format(
      "Version:1.0\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
      "EndFragment:{:010}\r\n",
      105, 105 + other.size(), start_fragment, start_fragment + 9);
  EXPECT_EQ(cf_html::decode(head + other), "<div>\r\nfragment!\r\n</div>");
}

TEST(WindowsClipboard, WritesEveryFormatInOrderAndReadsTheCopyBack) {
  Api api;
  const Bytes png = png_of(rgba(3, 2));
  const domain::ClipboardCopy copy =
      copy_of({domain::ClipboardText{"Grüße 😀"}, domain::ClipboardHtml{"<b>x</b>"},
               domain::ClipboardRtf{bytes("{\\rtf1 x}")}, domain::ClipboardPng{png}},
              true);
  ASSERT_TRUE(write_clipboard(api, copy));
  const std::uint32_t html = api.format_id(u"HTML Format"),
                      rtf = api.format_id(u"Rich Text Format"), png_format = api.format_id(u"PNG");
  EXPECT_EQ(api.formats(), (std::vector<std::uint32_t>{
                               api.format_id(u"ExcludeClipboardContentFromMonitorProcessing"),
                               api.format_id(u"CanIncludeInClipboardHistory"), cf_unicodetext, html,
                               rtf, png_format, cf_dibv5}));
  EXPECT_EQ(api.content(api.format_id(u"CanIncludeInClipboardHistory")), Bytes(4, 0));
  EXPECT_EQ(api.content(cf_unicodetext), utf16(u"Grüße 😀"));
  EXPECT_EQ(api.content(rtf), bytes(std::string("{\\rtf1 x}") + '\0'));
  EXPECT_EQ(api.content(png_format), png);
  EXPECT_EQ(api.live_blocks(), 0U);
  EXPECT_EQ(api.live_windows(), 0U);
  EXPECT_FALSE(api.is_open());

  auto read = read_clipboard(api);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, copy);
}

TEST(WindowsClipboard, ReadsEachFormatByItsRules) {
  Api api;
  const std::uint32_t html = api.format_id(u"HTML Format"),
                      rtf = api.format_id(u"Rich Text Format"), png = api.format_id(u"PNG"),
                      history = api.format_id(u"CanIncludeInClipboardHistory");
  const Bytes image = png_of(rgba(2, 2));
  Bytes png_with_tail = image;
  png_with_tail.insert(png_with_tail.end(), {1, 2, 3});

  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, Bytes>> formats;
    std::size_t slack;
    std::optional<domain::ClipboardCopy> expected;
  };
  const Case cases[] = {
      {"only an empty text", {{cf_unicodetext, utf16(u"")}}, 0, std::nullopt},
      {"nothing", {}, 0, std::nullopt},
      {"text in a longer block with an odd byte",
       {{cf_unicodetext, utf16(u"hi", false)}},
       3,
       copy_of({domain::ClipboardText{"hi"}})},
      {"an unpaired surrogate",
       {{cf_unicodetext, utf16(u"a\xD800"
                               "b")}},
       0,
       copy_of({domain::ClipboardText{"a\xEF\xBF\xBD"
                                      "b"}})},
      {"RTF loses its trailing zeros",
       {{rtf, bytes(std::string("abc\0\0\0", 6))}},
       0,
       copy_of({domain::ClipboardRtf{bytes("abc")}})},
      {"HTML that is not UTF-8 is skipped",
       {{html, bytes("Version:1.0\r\nStartHTML:0\r\nEndHTML:2\r\n\xff\xfe")},
        {cf_unicodetext, utf16(u"t")}},
       0,
       copy_of({domain::ClipboardText{"t"}})},
      {"history 1 is not concealed",
       {{history, {1, 0, 0, 0}}, {cf_unicodetext, utf16(u"t")}},
       0,
       copy_of({domain::ClipboardText{"t"}})},
      {"history 0 is concealed",
       {{history, {0, 0, 0, 0}}, {cf_unicodetext, utf16(u"t")}},
       0,
       copy_of({domain::ClipboardText{"t"}}, true)},
      {"a PNG is cut after its IEND chunk",
       {{png, png_with_tail}},
       5,
       copy_of({domain::ClipboardPng{image}})},
      {"a PNG without IEND and no bitmap is no image",
       {{png, Bytes(image.begin(), image.end() - 12)}, {cf_unicodetext, utf16(u"t")}},
       0,
       copy_of({domain::ClipboardText{"t"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.put(c.formats, c.slack);
    auto read = read_clipboard(api);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(WindowsClipboard, ReadsBitmapsThroughASecondOpening) {
  Api api;
  const std::uint32_t png = api.format_id(u"PNG");
  const images::Rgba image = rgba(3, 2);
  auto read_image = [&]() -> std::optional<images::Rgba> {
    auto read = read_clipboard(api);
    if (!read || !*read) return std::nullopt;
    const auto* found = std::get_if<domain::ClipboardPng>(&(*read)->representations.back());
    if (!found) return std::nullopt;
    auto decoded = images::decode_png(found->bytes);
    return decoded ? std::optional(*decoded) : std::nullopt;
  };

  // A PNG without IEND beside a bitmap: the PNG data is decoded, not the bitmap.
  Bytes truncated = png_of(image);
  truncated.resize(truncated.size() - 12);
  api.put({{png, truncated}, {cf_dibv5, dibv5(rgba(1, 1), 3, 0xFF0000, 0xFF00, 0xFF, 0)}});
  auto from_png = read_image();
  ASSERT_TRUE(from_png);
  EXPECT_EQ(from_png->pixels, image.pixels);

  // A 32-bit BI_RGB DIBV5 that declares an alpha mask keeps its alpha with the standard masks.
  api.put({{cf_dibv5, dibv5(image, 0, 0, 0, 0, 0xFF000000)}});
  auto from_dib = read_image();
  ASSERT_TRUE(from_dib);
  EXPECT_EQ(from_dib->pixels, image.pixels);

  // A plain BI_RGB 32-bit bitmap has no alpha: it reads opaque.
  api.put({{cf_dibv5, dibv5(image, 0, 0, 0, 0, 0)}});
  auto opaque = read_image();
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->pixels[3], 0xFF);

  // Only CF_DIB: the system offers it as CF_DIBV5.
  Bytes dib = dibv5(image, 0, 0, 0, 0, 0);
  dib.erase(dib.begin() + 40, dib.begin() + 124);
  dib[0] = 40;
  api.put({{cf_dib, dib}});
  auto from_old = read_image();
  ASSERT_TRUE(from_old);
  EXPECT_EQ(from_old->width, 3U);

  // A bitmap too short for its header is no image, and no failure.
  api.put({{cf_dibv5, Bytes(100, 0)}, {cf_unicodetext, utf16(u"t")}});
  auto read = read_clipboard(api);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, copy_of({domain::ClipboardText{"t"}}));
}

TEST(WindowsClipboard, StartsOverWhenTheClipboardChangesWhileItsImageIsRead) {
  Api api;
  const Bytes dib = dibv5(rgba(2, 2), 3, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  api.put({{cf_unicodetext, utf16(u"old")}, {cf_dibv5, dib}});
  int changes = 1;
  int closes = 0;
  api.after_close = [&](Api& a) {
    // The first close ends the first opening; the change lands before the second opening ends.
    if (++closes % 2 == 1 && changes-- > 0)
      a.put({{cf_unicodetext, utf16(u"new")}, {cf_dibv5, dib}});
  };
  auto read = read_clipboard(api);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::get<domain::ClipboardText>((*read)->representations[0]).text, "new");

  changes = 3;
  closes = 0;
  read = read_clipboard(api);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(),
            "clipboard unavailable: the clipboard changed while reading its image");
}

TEST(WindowsClipboard, FailuresLeaveNothingBehind) {
  const domain::ClipboardCopy copy =
      copy_of({domain::ClipboardText{"t"}, domain::ClipboardPng{png_of(rgba(1, 1))}}, true);
  struct Case {
    const char* name;
    std::function<void(Api&)> arrange;
    std::string text;
    bool emptied;  // false: the earlier copy is still on the clipboard
  };
  const Case cases[] = {
      {"held by another program six times", [](Api& a) { a.hold_by_other(6); },
       "clipboard unavailable: Access is denied.", false},
      {"a registration fails", [](Api& a) { a.fail(Api::Call::RegisterFormat, 8); },
       "clipboard unavailable: Not enough memory resources are available to process this "
       "command.",
       false},
      {"the window cannot be made", [](Api& a) { a.fail(Api::Call::OwnerWindow, 5); },
       "clipboard unavailable: Access is denied.", false},
      {"an allocation fails", [](Api& a) { a.fail(Api::Call::Alloc, 8); },
       "clipboard unavailable: Not enough memory resources are available to process this "
       "command.",
       false},
      {"emptying fails", [](Api& a) { a.fail(Api::Call::Empty, 5); },
       "clipboard unavailable: Access is denied.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    api.put({{cf_unicodetext, utf16(u"before")}});
    c.arrange(api);
    auto written = write_clipboard(api, copy);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.text);
    EXPECT_EQ(api.content(cf_unicodetext).has_value(), !c.emptied);
    EXPECT_EQ(api.live_blocks(), 0U);
    EXPECT_EQ(api.live_windows(), 0U);
    EXPECT_FALSE(api.is_open());
  }

  // A SetClipboardData failure halfway leaves the clipboard empty and frees every block.
  Api api;
  api.put({{cf_unicodetext, utf16(u"before")}});
  api.fail(Api::Call::SetData, 5, 1, /*after=*/2);
  auto written = write_clipboard(api, copy);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "clipboard unavailable: Access is denied.");
  EXPECT_TRUE(api.formats().empty());
  EXPECT_EQ(api.live_blocks(), 0U);
  EXPECT_EQ(api.live_windows(), 0U);

  // Five refusals are waited out with a pause after each.
  Api patient;
  patient.hold_by_other(5);
  ASSERT_TRUE(write_clipboard(patient, copy));
  EXPECT_EQ(patient.pauses(), 5);

  // Nothing to write.
  Api idle;
  EXPECT_EQ(write_clipboard(idle, copy_of({domain::ClipboardText{""}})).error(),
            ClipboardError::unsupported());
  EXPECT_EQ(write_clipboard(idle, copy_of({domain::ClipboardPng{bytes("not a png")}})).error(),
            ClipboardError::unsupported());
  EXPECT_TRUE(idle.formats().empty());

  ASSERT_TRUE(clear_clipboard(patient));
  EXPECT_TRUE(patient.formats().empty());
  EXPECT_EQ(patient.live_windows(), 0U);
}

TEST(WindowsClipboardImages, BuildsTheDibv5BesideAPng) {
  const images::Rgba pixel{1, 1, {10, 20, 30, 40}};
  auto dib = images::dibv5_from_png(png_of(pixel));
  ASSERT_TRUE(dib);
  ASSERT_EQ(dib->size(), 128U);
  const std::pair<std::size_t, std::uint32_t> fields[] = {
      {0, 124},         {4, 1},           {8, 1},           {16, 3},          {20, 4},
      {40, 0x00FF0000}, {44, 0x0000FF00}, {48, 0x000000FF}, {52, 0xFF000000}, {56, 0x73524742},
      {108, 4},         {112, 0},         {116, 0}};
  for (auto [at, value] : fields) EXPECT_EQ(u32(*dib, at), value) << "offset " << at;
  EXPECT_EQ((*dib)[12], 1);
  EXPECT_EQ((*dib)[14], 32);
  EXPECT_EQ(Bytes(dib->begin() + 124, dib->end()), (Bytes{30, 20, 10, 40}));

  // Rows go bottom-up, and the decoder reads them back to the same image.
  const images::Rgba image = rgba(5, 3);
  auto tall = images::dibv5_from_png(png_of(image));
  ASSERT_TRUE(tall);
  auto back = images::decode_dibv5(*tall);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixels, image.pixels);
}

TEST(WindowsClipboardImages, DecodesPngOfEveryKindAsRgba) {
  // A gray image without alpha: three equal channels and an opaque alpha.
  png_image gray{};
  gray.version = PNG_IMAGE_VERSION;
  gray.width = 2;
  gray.height = 1;
  gray.format = PNG_FORMAT_GRAY;
  const std::uint8_t gray_pixels[] = {7, 200};
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&gray, nullptr, &size, 0, gray_pixels, 0, nullptr));
  Bytes gray_png(size);
  ASSERT_TRUE(png_image_write_to_memory(&gray, gray_png.data(), &size, 0, gray_pixels, 0, nullptr));
  auto decoded = images::decode_png(gray_png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, (Bytes{7, 7, 7, 255, 200, 200, 200, 255}));

  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes cut = png_of(rgba(4, 4));
  cut.resize(cut.size() / 2);
  Bytes huge = png_of(rgba(1, 1));
  // Width 5000 × height 5000 in the header: 100 MB decoded, over the limit.
  for (std::size_t at : {16U, 20U})
    huge[at] = 0, huge[at + 1] = 0, huge[at + 2] = 0x13, huge[at + 3] = 0x88;
  const Case refused[] = {{"empty", {}},
                          {"not a PNG", bytes("GIF89a....")},
                          {"cut", cut},
                          {"over the decode limit", huge}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(images::decode_png(c.data));
  }
}

TEST(WindowsClipboardImages, DecodesBitmapsAndRefusesBrokenOnes) {
  // A 2 × 2 24-bit bitmap, bottom-up, rows padded to 8 bytes.
  Bytes dib(40, 0);
  dib[0] = 40, dib[4] = 2, dib[8] = 2, dib[12] = 1, dib[14] = 24;
  const Bytes rows = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  Bytes rgb24 = dib;
  rgb24.insert(rgb24.end(), rows.begin(), rows.end());
  auto image = images::decode_dib(rgb24);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255}));

  // Top-down (negative height) keeps the row order.
  Bytes top_down = rgb24;
  top_down[8] = 0xFE, top_down[9] = 0xFF, top_down[10] = 0xFF, top_down[11] = 0xFF;
  image = images::decode_dib(top_down);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels[0], 3);

  // An 8-bit bitmap with a two-colour palette.
  Bytes indexed(40, 0);
  indexed[0] = 40, indexed[4] = 2, indexed[8] = 1, indexed[12] = 1, indexed[14] = 8,
  indexed[32] = 2;
  indexed.insert(indexed.end(), {0, 0, 255, 0, 255, 0, 0, 0, 0, 1, 0, 0});
  image = images::decode_dib(indexed);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));

  // 16-bit 5-6-5 with its masks after a 40-byte header.
  Bytes bitfields(40, 0);
  bitfields[0] = 40, bitfields[4] = 1, bitfields[8] = 1, bitfields[12] = 1, bitfields[14] = 16,
  bitfields[16] = 3;
  bitfields.insert(bitfields.end(), {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0});
  bitfields.insert(bitfields.end(), {0x1F, 0xF8, 0, 0});  // full red and blue
  image = images::decode_dib(bitfields);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, (Bytes{255, 0, 255, 255}));

  auto with = [](Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const std::pair<const char*, Bytes> refused[] = {
      {"empty", {}},
      {"header size past the data", with(rgb24, 0, {0xFF, 0xFF, 0, 0})},
      {"rows missing", Bytes(rgb24.begin(), rgb24.end() - 1)},
      {"zero width", with(rgb24, 4, {0, 0, 0, 0})},
      {"most negative height", with(rgb24, 8, {0, 0, 0, 0x80})},
      {"over the decode limit", with(rgb24, 4, {0xFF, 0xFF, 0xFF, 0x7F})},
      {"RLE compression", with(rgb24, 16, {1, 0, 0, 0})},
      {"bit count 7", with(rgb24, 14, {7, 0})},
      {"palette index beyond the palette", with(indexed, 48, {5})},
      {"palette larger than the bit count allows", with(indexed, 32, {0, 1, 0, 0})},
  };
  for (const auto& [name, data] : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(images::decode_dib(data));
  }
  EXPECT_EQ(images::decode_dibv5(Bytes(123, 0)).error(),
            "When reading the DIBV5 data, it contained fewer bytes than the BITMAPV5HEADER size. "
            "This is invalid.");
}

TEST(WindowsClipboard, ShowsSystemErrorsByTheirRules) {
  struct Messages : Api {
    SystemMessage answer;
    SystemMessage system_message(std::uint32_t) override { return answer; }
  };
  Messages api;
  const std::u16string long_text(300, u'x');
  const std::pair<SystemMessage, std::string> cases[] = {
      {{SystemMessage::Kind::Text, u"Access is denied.\r\n"}, "Access is denied."},
      {{SystemMessage::Kind::Text, long_text}, "<Truncated>"},
      {{SystemMessage::Kind::Failed, {}}, "Failed to format error into utf-8"},
      {{SystemMessage::Kind::NotFound, {}}, std::strerror(2)},
  };
  for (const auto& [message, text] : cases) {
    api.answer = message;
    EXPECT_EQ(os_error_text(api, 2), text);
  }
  api.answer = {SystemMessage::Kind::Text, u"\r\n"};
  EXPECT_EQ(os_error_text(api, 0), "Success");
  EXPECT_EQ(os_error_text(api, 31), "Operation failed");
}

}  // namespace
}  // namespace quillmere::platform::windows
