#include "quillmere/ipc/codec.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cstring>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/ipc/connection.hpp"

namespace quillmere::ipc {

namespace {
constexpr std::string_view target = "quillmere_core::ipc::server::connection";
}

namespace codec {

std::string text(const CodecError& error) {
  switch (error.kind) {
    case CodecError::Kind::FrameTooLarge:
      return "frame too large";
    case CodecError::Kind::Io:
      return fmt::format("io: {}", error.io.message());
    case CodecError::Kind::Json:
      return fmt::format("json: {}", error.json.text());
  }
  return "frame too large";
}

bool is_disconnect(const CodecError& error) {
  if (error.kind != CodecError::Kind::Io) return false;
  const std::error_code& ec = error.io;
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == std::errc::connection_reset ||
         ec == std::errc::broken_pipe;
}

std::expected<std::vector<std::uint8_t>, CodecError> encode_frame(const NodeFrame& frame) {
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  write_json(w, frame);
  const std::string body = w.take();
  if (body.size() > max_frame_len) return std::unexpected(CodecError::frame_too_large());
  std::vector<std::uint8_t> bytes(length_prefix_len + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  bytes[0] = static_cast<std::uint8_t>(n);
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  bytes[2] = static_cast<std::uint8_t>(n >> 16);
  bytes[3] = static_cast<std::uint8_t>(n >> 24);
  std::memcpy(bytes.data() + length_prefix_len, body.data(), body.size());
  return bytes;
}

std::uint32_t announced_length(const std::uint8_t (&prefix)[length_prefix_len]) {
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
         std::uint32_t{prefix[3]} << 24;
}

}  // namespace codec

namespace connection {

std::string_view text(Dropped::Reason reason) {
  switch (reason) {
    case Dropped::Reason::FirstFrameLate:
      return "no whole first frame in time";
    case Dropped::Reason::Stalled:
      return "the frame stalled";
    case Dropped::Reason::OverBudget:
      return "unfinished frames hold too much memory";
  }
  return "the frame stalled";
}

FrameBudget::Hold::Hold(std::shared_ptr<FrameBudget> budget, std::function<void()> cut)
    : budget_(std::move(budget)), cut_(std::move(cut)) {
  std::lock_guard lock(budget_->mutex_);
  order_ = budget_->next_order_++;
}

FrameBudget::Hold::~Hold() {
  std::lock_guard lock(budget_->mutex_);
  if (cut_off_ || bytes_ == 0) return;
  budget_->held_ -= bytes_;
  budget_->holds_.erase(order_);
}

bool FrameBudget::Hold::take(std::size_t bytes) {
  FrameBudget& b = *budget_;
  std::lock_guard lock(b.mutex_);
  if (cut_off_) return false;
  if (bytes <= bytes_) return true;
  const std::size_t more = bytes - bytes_;
  while (b.held_ + more > b.cap_) {
    // Only frames holding bytes are listed, by their start.
    const auto newest = b.holds_.empty() ? b.holds_.end() : std::prev(b.holds_.end());
    if (newest == b.holds_.end() || newest->first <= order_) return false;
    // The newest frame's connection goes; its memory follows as soon as its read fails.
    Hold* victim = newest->second;
    b.held_ -= victim->bytes_;
    b.holds_.erase(newest);
    victim->cut_off_ = true;
    if (victim->cut_) victim->cut_();
  }
  if (bytes_ == 0) b.holds_.emplace(order_, this);
  b.held_ += more;
  bytes_ = bytes;
  return true;
}

bool FrameBudget::Hold::cut_off() const {
  std::lock_guard lock(budget_->mutex_);
  return cut_off_;
}

std::size_t FrameBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

}  // namespace connection

namespace connection::detail {

std::optional<std::vector<std::uint8_t>> frame_bytes(const NodeFrame& frame) {
  auto bytes = codec::encode_frame(frame);
  if (bytes) return std::move(*bytes);
  const auto* reply = std::get_if<ReplyFrame>(&frame.frame);
  if (reply == nullptr) {
    base::log::warn(target, "an event too large for the pipe was dropped",
                    {base::log::field("error", bytes.error())});
    return std::nullopt;
  }
  base::log::warn(target, "a reply too large for the pipe was answered with an error",
                  {base::log::field("id", reply->id), base::log::field("error", bytes.error())});
  auto stand_in = codec::encode_frame(NodeFrame::reply(
      reply->id, payload::Error{{IpcFailureCode::other, "The reply is too large for the pipe"}}));
  if (!stand_in) return std::nullopt;
  return std::move(*stand_in);
}

FrameRead decode_body(std::string_view body) {
  auto frame = RequestFrame::from_json(body);
  if (!frame) return codec::CodecError::json_error(std::move(frame).error());
  return std::move(*frame);
}

}  // namespace connection::detail

}  // namespace quillmere::ipc
