#include "quillmere/session/testing/pipe_helper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "quillmere/session/pipe_stream.hpp"

namespace quillmere::session::testing {

PipeHelper::PipeHelper() {
  int requests[2];
  int replies[2];
  if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  requests_read_ = requests[0];
  requests_write_ = requests[1];
  replies_read_ = replies[0];
  replies_write_ = replies[1];
  requests_ = link::pipe_input(requests_read_);
  replies_ = link::pipe_output(replies_write_);
}

PipeHelper::~PipeHelper() {
  if (requests_write_ >= 0) ::close(requests_write_);
  if (replies_read_ >= 0) ::close(replies_read_);
}

std::unique_ptr<link::ByteInput> PipeHelper::take_from_helper() {
  return link::pipe_input(std::exchange(replies_read_, -1));
}
std::unique_ptr<link::ByteOutput> PipeHelper::take_to_helper() {
  return link::pipe_output(std::exchange(requests_write_, -1));
}

namespace {
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}
}  // namespace

std::optional<RequestEnvelope> PipeHelper::next_request(std::chrono::milliseconds limit) {
  if (!requests_ || !readable(requests_read_, limit)) return std::nullopt;
  auto envelope = link::read_service_frame(*requests_);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

bool PipeHelper::request_pipe_closed(std::chrono::milliseconds limit) {
  if (!requests_ || !readable(requests_read_, limit)) return false;
  return !link::read_service_frame(*requests_).has_value();
}

bool PipeHelper::reply(std::uint64_t id, SessionReply reply) {
  if (!replies_) return false;
  return link::write_helper_frame(*replies_, ReplyEnvelope{id, std::move(reply)}).has_value();
}

bool PipeHelper::push(SessionEvent event) {
  return reply(notification_id, reply::Event{std::move(event)});
}

void PipeHelper::close_output() { replies_.reset(); }

}  // namespace quillmere::session::testing
