#include <gtest/gtest.h>

#include <quillmere/protocol/copy_frame.hpp>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>

namespace quillmere::protocol::copy_frame {
namespace {

using Bytes = std::vector<std::uint8_t>;
using messages::Copy;
using messages::PeerMessage;

Copy sample_copy() {
  domain::ClipboardCopy content;
  content.representations = {domain::ClipboardText{"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 x"},
                             domain::ClipboardHtml{"<b>\xE2\x82\xAC</b>"},
                             domain::ClipboardRtf{{'{', '\\', 'r', 't', 'f', 0xff, 0x00}},
                             domain::ClipboardPng{Bytes(300, 0x89)}};
  content.concealed = true;
  return Copy{content, {domain::ClipboardKind::Png, domain::ClipboardKind::Html}, 300, "n\xC3\xA9"};
}

Bytes frame_of(const Copy& copy) { return *frame::encode(PeerMessage(copy)); }

Bytes joined(const CopyFramePieces& pieces) {
  Bytes out;
  for (auto piece : pieces.pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// The reader fed `bytes` in pieces of `step` bytes.
std::expected<PeerMessage, frame::FrameError> read_in_steps(const Bytes& bytes, std::size_t step) {
  CopyFrameReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    reader.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
  return reader.finish();
}

TEST(CopyFrame, PiecesAreTheEncodedFrame) {
  const std::vector<std::pair<const char*, Copy>> cases = {
      {"every kind", sample_copy()},
      {"empty", Copy{}},
      {"empty payloads",
       Copy{{{domain::ClipboardText{}, domain::ClipboardPng{}}, false}, {}, 0, ""}},
      {"long lengths", Copy{{{domain::ClipboardText{std::string(70'000, 'a')}}, false},
                            {},
                            1ull << 40,
                            std::string(200, 'o')}},
  };
  for (const auto& [name, copy] : cases) {
    CopyFramePieces pieces(copy);
    const Bytes whole = frame_of(copy);
    EXPECT_EQ(joined(pieces), whole) << name;
    EXPECT_EQ(pieces.size(), whole.size()) << name;
  }
}

// Whatever the bytes and however they are cut, the reader gives what frame::decode gives.
TEST(CopyFrame, ReaderAgreesWithWholeDecode) {
  const Bytes good = frame_of(sample_copy());
  auto with = [&](std::size_t at, std::uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  // Offsets in `good`: 5 the kind, 6 the count, 7 the Text index, 8 its length, 9.. its bytes.
  const std::size_t text_len = good[8];
  const std::size_t after_text = 9 + text_len;
  Bytes trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes hello = *frame::encode(PeerMessage(messages::Hello{"a"}));
  Bytes longer_kind = good;  // kind 7 written in two bytes
  longer_kind[5] = 0x87;
  longer_kind.insert(longer_kind.begin() + 6, 0x00);

  struct Case {
    const char* name;
    Bytes bytes;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"whole Copy", good, true},
      {"bytes after the Copy", trailing, true},
      {"kind in a longer varint", longer_kind, true},
      {"another kind", hello, true},
      {"another kind, malformed", Bytes(hello.begin(), hello.end() - 1), false},
      {"nothing", {}, false},
      {"four bytes", cut(4), false},
      {"header only", cut(5), false},
      {"other magic", with(0, 'X'), false},
      {"other version", with(4, 20), false},
      {"cut inside the text", cut(12), false},
      {"cut inside a multi-byte character", cut(11), false},
      {"cut before the owner", cut(good.size() - 4), false},
      {"kind of representation out of range", with(7, 4), false},
      {"text not UTF-8", with(10, 0xff), false},
      {"text not UTF-8 and cut",
       [&] {
         Bytes b = with(10, 0xff);
         b.resize(14);
         return b;
       }(),
       false},
      {"text ending inside a character", with(after_text - 1, 0xe2), false},
      {"owner not UTF-8", with(good.size() - 1, 0xff), false},
      {"length longer than a Copy frame",
       [&] {
         Bytes b = cut(8);
         b.insert(b.end(), {0xff, 0xff, 0xff, 0xff, 0x0f, 'a', 'b', 'c'});
         return b;
       }(),
       false},
      {"varint too long",
       [&] {
         Bytes b = cut(6);
         b.insert(b.end(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02});
         return b;
       }(),
       false},
  };
  for (const auto& c : cases) {
    const auto whole = frame::decode(c.bytes);
    EXPECT_EQ(whole.has_value(), c.decodes) << c.name;
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                             std::max<std::size_t>(c.bytes.size(), 1)}) {
      EXPECT_EQ(read_in_steps(c.bytes, step), whole) << c.name << ", pieces of " << step;
    }
  }
}

TEST(CopyFrame, ReaderRefusesMoreThanACopyFrame) {
  Copy copy{{{domain::ClipboardPng{Bytes(frame::MAX_COPY_FRAME_BYTES, 1)}}, false}, {}, 1, "a"};
  const Bytes bytes = frame_of(copy);
  EXPECT_FALSE(read_in_steps(bytes, 64 * 1024).has_value());
  copy.copy.representations[0] = domain::ClipboardPng{Bytes(frame::MAX_COPY_FRAME_BYTES - 64, 1)};
  EXPECT_EQ(read_in_steps(frame_of(copy), 64 * 1024), PeerMessage(copy));
}

}  // namespace
}  // namespace quillmere::protocol::copy_frame
