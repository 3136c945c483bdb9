#include <algorithm>
#include <quillmere/protocol/binary_codec.hpp>
#include <quillmere/protocol/copy_frame.hpp>
#include <string>
#include <variant>

namespace quillmere::protocol::copy_frame {

namespace bc = binary_codec;

namespace {
// The wire index of Copy among the message kinds.
constexpr std::uint64_t copy_kind = 7;
constexpr std::uint64_t representation_kinds = std::variant_size_v<domain::ClipboardRepresentation>;
constexpr std::uint64_t clipboard_kinds = 4;  // ClipboardKind: Text, Html, Rtf, Png

std::span<const std::uint8_t> payload_of(const domain::ClipboardRepresentation& representation) {
  return std::visit(
      [](const auto& r) -> std::span<const std::uint8_t> {
        using R = std::remove_cvref_t<decltype(r)>;
        if constexpr (std::is_same_v<R, domain::ClipboardText>) {
          return {reinterpret_cast<const std::uint8_t*>(r.text.data()), r.text.size()};
        } else if constexpr (std::is_same_v<R, domain::ClipboardHtml>) {
          return {reinterpret_cast<const std::uint8_t*>(r.html.data()), r.html.size()};
        } else {
          return r.bytes;
        }
      },
      representation);
}
}  // namespace

// ---- writing

CopyFramePieces::CopyFramePieces(const messages::Copy& copy) {
  bc::Writer w(64);
  std::size_t mark = 0;
  w.append(frame::MAGIC);
  w.put(frame::PROTOCOL_VERSION);
  bc::write_index(w, static_cast<std::uint32_t>(copy_kind));
  bc::write_varint(w, copy.copy.representations.size());
  for (const auto& representation : copy.copy.representations) {
    bc::write_index(w, static_cast<std::uint32_t>(representation.index()));
    const auto payload = payload_of(representation);
    bc::write_varint(w, payload.size());
    layout_.push_back(Piece{mark, w.size() - mark, {}});
    mark = w.size();
    if (!payload.empty()) layout_.push_back(Piece{0, 0, payload});
    size_ += payload.size();
  }
  bc::write_value(w, copy.copy.concealed);
  bc::write_value(w, copy.dropped);
  bc::write_value(w, copy.sequence);
  bc::write_value(w, copy.owner);
  layout_.push_back(Piece{mark, w.size() - mark, {}});
  size_ += w.size();
  own_ = w.take();
}

std::vector<std::span<const std::uint8_t>> CopyFramePieces::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(layout_.size());
  for (const Piece& piece : layout_) {
    if (!piece.borrowed.empty())
      out.push_back(piece.borrowed);
    else if (piece.own_len > 0)
      out.push_back(std::span(own_).subspan(piece.own_offset, piece.own_len));
  }
  return out;
}

// ---- reading

void CopyFrameReader::fail(frame::FrameError error) {
  if (!failure_) failure_ = std::move(error);
  step_ = Step::Failed;
  kept_ = {};
  copy_ = {};
  text_ = nullptr;
  bytes_ = nullptr;
}

void CopyFrameReader::fail_decode(bc::BinaryError error) {
  fail(frame::FrameError::decode(std::string(bc::text(error))));
}

std::optional<std::uint64_t> CopyFrameReader::take_varint(std::span<const std::uint8_t>& in,
                                                          unsigned limit, std::uint8_t last_max) {
  // The same rule as the codec's varint reader, one byte at a time.
  while (!in.empty()) {
    const std::uint8_t b = in.front();
    in = in.subspan(1);
    if (step_ == Step::Kind) kept_.push_back(b);
    const unsigned i = varint_.bytes++;
    if (i + 1 < limit) {
      varint_.value |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
      if (b < 0x80) return std::exchange(varint_, {}).value;
    } else {
      if (b > last_max) {
        fail_decode(bc::BinaryError::BadVarint);
        return std::nullopt;
      }
      const std::uint64_t value = varint_.value | (std::uint64_t{b} << (7 * i));
      varint_ = {};
      return value;
    }
  }
  return std::nullopt;
}

void CopyFrameReader::check_text(bool complete) {
  if (text_bad_ || !text_) return;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text_->data());
  std::size_t end = text_->size();
  if (!complete) {
    // A sequence whose last bytes are still to come waits for them.
    for (std::size_t k = 1; k <= 3 && k <= end - text_checked_; ++k) {
      const std::uint8_t b = p[end - k];
      if ((b & 0xc0) == 0x80) continue;
      const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
      if (len > k) end -= k;
      break;
    }
  }
  if (end <= text_checked_) return;
  const std::uint8_t* q = p + text_checked_;
  const std::size_t n = end - text_checked_;
  if (!bc::detail::all_ascii(q, n) && !bc::detail::valid_utf8(q, n)) text_bad_ = true;
  text_checked_ = end;
}

void CopyFrameReader::start_payload(std::uint64_t length, std::size_t position) {
  payload_left_ = length;
  // A length the rest of a Copy frame cannot hold ends in a failure whatever follows: its bytes
  // are only counted, and nothing is reserved for them.
  payload_kept_ =
      position <= frame::MAX_COPY_FRAME_BYTES && length <= frame::MAX_COPY_FRAME_BYTES - position;
  text_checked_ = 0;
  text_bad_ = false;
  if (payload_kept_) {
    if (text_) text_->reserve(static_cast<std::size_t>(length));
    if (bytes_) bytes_->reserve(static_cast<std::size_t>(length));
  }
  step_ = Step::Payload;
  if (length == 0) after_payload();
}

void CopyFrameReader::after_payload() {
  const bool owner = text_ == &copy_.owner;
  check_text(true);
  if (text_bad_) return fail_decode(bc::BinaryError::BadUtf8);
  text_ = nullptr;
  bytes_ = nullptr;
  if (owner) {
    step_ = Step::Done;
  } else {
    step_ = --count_left_ > 0 ? Step::RepresentationKind : Step::Concealed;
  }
}

void CopyFrameReader::take_payload(std::span<const std::uint8_t>& in) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, in.size()));
  if (payload_kept_) {
    if (text_) text_->append(reinterpret_cast<const char*>(in.data()), n);
    if (bytes_) bytes_->insert(bytes_->end(), in.begin(), in.begin() + n);
  }
  in = in.subspan(n);
  payload_left_ -= n;
  if (payload_left_ == 0) {
    after_payload();
  } else {
    check_text(false);
  }
}

void CopyFrameReader::take_header(std::span<const std::uint8_t>& in) {
  const std::size_t n = std::min(frame::HEADER_BYTES - kept_.size(), in.size());
  kept_.insert(kept_.end(), in.begin(), in.begin() + n);
  in = in.subspan(n);
  if (kept_.size() == frame::HEADER_BYTES) {
    if (auto body = frame::frame_body(kept_); !body) return fail(std::move(body.error()));
    step_ = Step::Kind;
  }
}

void CopyFrameReader::take_kind(std::span<const std::uint8_t>& in) {
  auto kind = take_varint(in, 5, 15);
  if (!kind) return;
  if (*kind != copy_kind) {
    // Any other kind, well formed or not, is decoded as a whole at the end.
    step_ = Step::Whole;
    kept_.insert(kept_.end(), in.begin(), in.end());
    in = {};
    return;
  }
  kept_ = {};
  step_ = Step::Representations;
}

void CopyFrameReader::start_representation(std::uint64_t index) {
  if (index >= representation_kinds) return fail_decode(bc::BinaryError::Invalid);
  auto& reps = copy_.copy.representations;
  switch (index) {
    case 0:
      text_ = &std::get<domain::ClipboardText>(reps.emplace_back(domain::ClipboardText{})).text;
      break;
    case 1:
      text_ = &std::get<domain::ClipboardHtml>(reps.emplace_back(domain::ClipboardHtml{})).html;
      break;
    case 2:
      bytes_ = &std::get<domain::ClipboardRtf>(reps.emplace_back(domain::ClipboardRtf{})).bytes;
      break;
    default:
      bytes_ = &std::get<domain::ClipboardPng>(reps.emplace_back(domain::ClipboardPng{})).bytes;
      break;
  }
  step_ = Step::PayloadLength;
}

void CopyFrameReader::take_concealed(std::span<const std::uint8_t>& in) {
  const std::uint8_t b = in.front();
  in = in.subspan(1);
  if (b > 1) return fail_decode(bc::BinaryError::BadBool);
  copy_.copy.concealed = b == 1;
  step_ = Step::DroppedCount;
}

void CopyFrameReader::add_dropped(std::uint64_t index) {
  if (index >= clipboard_kinds) return fail_decode(bc::BinaryError::Invalid);
  copy_.dropped.push_back(static_cast<domain::ClipboardKind>(index));
  if (--count_left_ == 0) step_ = Step::Sequence;
}

void CopyFrameReader::feed(std::span<const std::uint8_t> bytes) {
  fed_ += bytes.size();
  if (step_ == Step::Failed || step_ == Step::Done) return;
  if (step_ == Step::Whole) {
    kept_.insert(kept_.end(), bytes.begin(), bytes.end());
    return;
  }
  if (fed_ > frame::MAX_COPY_FRAME_BYTES) {
    // More than a Copy frame holds: the reader of the stream refuses such a stream first.
    return fail(frame::FrameError::decode("frame too large"));
  }
  std::span<const std::uint8_t> in = bytes;
  while (!in.empty() && step_ != Step::Failed && step_ != Step::Done) {
    switch (step_) {
      case Step::Header:
        take_header(in);
        break;
      case Step::Kind:
        take_kind(in);
        break;
      case Step::Representations:
        if (auto count = take_varint(in, 10, 1)) {
          count_left_ = *count;
          step_ = count_left_ > 0 ? Step::RepresentationKind : Step::Concealed;
        }
        break;
      case Step::RepresentationKind:
        if (auto index = take_varint(in, 5, 15)) start_representation(*index);
        break;
      case Step::PayloadLength:
        if (auto length = take_varint(in, 10, 1)) {
          start_payload(*length, fed_ - in.size());
        }
        break;
      case Step::Payload:
        take_payload(in);
        break;
      case Step::Concealed:
        take_concealed(in);
        break;
      case Step::DroppedCount:
        if (auto count = take_varint(in, 10, 1)) {
          count_left_ = *count;
          step_ = count_left_ > 0 ? Step::DroppedKind : Step::Sequence;
        }
        break;
      case Step::DroppedKind:
        if (auto index = take_varint(in, 5, 15)) add_dropped(*index);
        break;
      case Step::Sequence:
        if (auto sequence = take_varint(in, 10, 1)) {
          copy_.sequence = *sequence;
          step_ = Step::OwnerLength;
        }
        break;
      case Step::OwnerLength:
        if (auto length = take_varint(in, 10, 1)) {
          text_ = &copy_.owner;
          start_payload(*length, fed_ - in.size());
        }
        break;
      case Step::Done:
      case Step::Whole:
      case Step::Failed:
        break;
    }
  }
}

std::expected<messages::PeerMessage, frame::FrameError> CopyFrameReader::finish() {
  if (failure_) return std::unexpected(*failure_);
  switch (step_) {
    case Step::Header:
      return std::unexpected(frame::FrameError::truncated());
    case Step::Whole:
      return frame::decode(kept_);
    case Step::Done:
      step_ = Step::Failed;  // the Copy is handed out once
      failure_ = frame::FrameError::decode("frame already read");
      return messages::PeerMessage(std::move(copy_));
    default:
      // The frame ended inside the message (a text found malformed before its end included).
      return std::unexpected(
          frame::FrameError::decode(std::string(bc::text(bc::BinaryError::UnexpectedEnd))));
  }
}

}  // namespace quillmere::protocol::copy_frame
