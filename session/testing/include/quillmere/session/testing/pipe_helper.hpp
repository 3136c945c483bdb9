#pragma once
// A session helper played by the test itself, over two real pipes: the service's ends go to
// SessionLink::spawn_reply_reader, the test reads the requests the service wrote and writes the
// replies and events it wants, in any order. Reads wait at most a few seconds, so a test that
// expects a request that never comes fails instead of hanging.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "quillmere/session/frames.hpp"
#include "quillmere/session/messages.hpp"

namespace quillmere::session::testing {

class PipeHelper {
 public:
  PipeHelper();
  ~PipeHelper();
  PipeHelper(const PipeHelper&) = delete;
  PipeHelper& operator=(const PipeHelper&) = delete;

  // The service's ends, once each.
  std::unique_ptr<link::ByteInput> take_from_helper();
  std::unique_ptr<link::ByteOutput> take_to_helper();

  // The next request the service wrote; none when none came within `limit` or the service
  // closed the pipe.
  std::optional<RequestEnvelope> next_request(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the service closed its end of the request pipe (waiting at most `limit`).
  bool request_pipe_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Writes one reply frame; false when the service's reader is gone.
  bool reply(std::uint64_t id, SessionReply reply);
  // Writes one pushed event (id 0).
  bool push(SessionEvent event);
  // Closes the helper's output: the service's reader sees the end of the pipe.
  void close_output();

 private:
  int requests_read_ = -1;   // the helper's standard input
  int replies_write_ = -1;   // the helper's standard output
  int requests_write_ = -1;  // the service's ends, until taken
  int replies_read_ = -1;
  std::unique_ptr<link::ByteInput> requests_;
  std::unique_ptr<link::ByteOutput> replies_;
};

}  // namespace quillmere::session::testing
