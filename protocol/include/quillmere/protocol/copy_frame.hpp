#pragma once
// The frame of a Copy, written and read a piece at a time. A Copy may hold 32 MiB, and a whole
// frame of it as one buffer would sit beside the Copy itself at both ends; these give and take the
// very bytes of frame::encode and frame::decode without such a buffer: the writer borrows the
// payloads from the Copy, and the reader places each payload byte where the decoded Copy keeps it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <quillmere/protocol/frame.hpp>
#include <quillmere/protocol/messages.hpp>
#include <span>
#include <vector>

namespace quillmere::protocol::copy_frame {

// The frame of `copy` as consecutive pieces: the small fields are built here, the payloads are
// borrowed from `copy`, which must outlive the pieces.
class CopyFramePieces {
 public:
  explicit CopyFramePieces(const messages::Copy& copy);
  CopyFramePieces(const CopyFramePieces&) = delete;
  CopyFramePieces& operator=(const CopyFramePieces&) = delete;

  // Every piece in order; together they are frame::encode(PeerMessage(copy)).
  std::vector<std::span<const std::uint8_t>> pieces() const;
  // Bytes of the whole frame.
  std::size_t size() const { return size_; }

 private:
  struct Piece {
    std::size_t own_offset = 0;  // into own_, when `borrowed` is empty
    std::size_t own_len = 0;
    std::span<const std::uint8_t> borrowed;
  };
  std::vector<std::uint8_t> own_;
  std::vector<Piece> layout_;
  std::size_t size_ = 0;
};

// Reads one frame fed in pieces of any size, as frame::decode would read it whole: the same
// message and the same failure for the same bytes (bytes after the message are ignored). A Copy
// is built as its bytes arrive; a frame of any other kind is kept and decoded at the end.
class CopyFrameReader {
 public:
  CopyFrameReader() = default;
  CopyFrameReader(const CopyFrameReader&) = delete;
  CopyFrameReader& operator=(const CopyFrameReader&) = delete;

  void feed(std::span<const std::uint8_t> bytes);
  // The frame ended after the bytes fed so far.
  [[nodiscard]] std::expected<messages::PeerMessage, frame::FrameError> finish();

 private:
  enum class Step : std::uint8_t {
    Header,
    Kind,
    Representations,
    RepresentationKind,
    PayloadLength,
    Payload,
    Concealed,
    DroppedCount,
    DroppedKind,
    Sequence,
    OwnerLength,
    Done,
    Whole,   // not a Copy: the frame is kept for frame::decode
    Failed,  // the first failure is kept; the rest is only counted
  };
  // A varint of at most `limit` bytes, the last at most `last_max`, spread over feeds.
  struct Varint {
    std::uint64_t value = 0;
    unsigned bytes = 0;
  };

  // Consumes bytes of a varint from `in`; the value once it is complete.
  std::optional<std::uint64_t> take_varint(std::span<const std::uint8_t>& in, unsigned limit,
                                           std::uint8_t last_max);
  // The steps of feed, each consuming from `in` what its step reads: the frame header, the
  // frame kind, a representation's kind, the concealed flag and a dropped kind.
  void take_header(std::span<const std::uint8_t>& in);
  void take_kind(std::span<const std::uint8_t>& in);
  void start_representation(std::uint64_t index);
  void take_concealed(std::span<const std::uint8_t>& in);
  void add_dropped(std::uint64_t index);
  // Takes payload bytes into the text or byte string being read.
  void take_payload(std::span<const std::uint8_t>& in);
  // After a payload's length, which ends at `position` in the frame.
  void start_payload(std::uint64_t length, std::size_t position);
  void after_payload();
  void fail(frame::FrameError error);
  void fail_decode(protocol::binary_codec::BinaryError error);
  // The UTF-8 check of a text as it grows: whole sequences are checked as they complete.
  void check_text(bool complete);

  Step step_ = Step::Header;
  std::vector<std::uint8_t> kept_;  // the header and kind bytes; the whole frame in Step::Whole
  Varint varint_;
  messages::Copy copy_;
  std::uint64_t count_left_ = 0;    // representations or dropped kinds still to read
  std::uint64_t payload_left_ = 0;  // bytes of the current payload still to come
  bool payload_kept_ = true;        // false: the length cannot be met within a Copy frame
  std::vector<std::uint8_t>* bytes_ = nullptr;  // the byte string being read
  std::string* text_ = nullptr;                 // or the text
  std::size_t text_checked_ = 0;                // bytes of text_ known to be well-formed
  bool text_bad_ = false;
  std::size_t fed_ = 0;
  std::optional<frame::FrameError> failure_;
};

}  // namespace quillmere::protocol::copy_frame
