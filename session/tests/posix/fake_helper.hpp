#pragma once
// A session helper played by the test, on real pipes attached to a SessionLink: a thread reads
// every request, records it and answers with what the test's answer function gives (nothing for
// no answer); the test can push events itself.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quillmere/session/link.hpp"
#include "quillmere/session/pipe_stream.hpp"

namespace quillmere::session::testing {

class FakeHelper {
 public:
  using Answer = std::function<std::optional<SessionReply>(const SessionRequest&)>;

  FakeHelper(SessionLink& link, Answer answer) : link_(link), answer_(std::move(answer)) {
    int requests[2];
    int replies[2];
    if (::pipe(requests) != 0 || ::pipe(replies) != 0) return;
    in_ = session::link::pipe_input(requests[0]);
    out_ = session::link::pipe_output(replies[1]);
    link.spawn_reply_reader(session::link::pipe_input(replies[0]),
                            session::link::pipe_output(requests[1]));
    thread_ = std::thread([this] { serve(); });
  }
  // Detaches the link (whichever helper it holds), which ends the request reader.
  ~FakeHelper() {
    close_output();
    link_.detach();
    if (thread_.joinable()) thread_.join();
  }

  void push(SessionEvent event) {
    std::lock_guard lock(write_mutex_);
    if (out_)
      (void)link::write_helper_frame(*out_, ReplyEnvelope{0, reply::Event{std::move(event)}});
  }
  // Every request read so far, in order.
  std::vector<RequestEnvelope> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits (real time, a few seconds at most) until `count` requests were read.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= count; });
  }
  // Ends the helper as a crash would: its output closes.
  void close_output() {
    std::lock_guard lock(write_mutex_);
    out_.reset();
  }

 private:
  void serve() {
    while (true) {
      auto read = link::read_service_frame(*in_);
      if (!read) return;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(*read);
      }
      changed_.notify_all();
      if (auto reply = answer_(read->request)) {
        std::lock_guard lock(write_mutex_);
        if (out_) (void)link::write_helper_frame(*out_, ReplyEnvelope{read->id, std::move(*reply)});
      }
    }
  }

  SessionLink link_;
  Answer answer_;
  std::unique_ptr<link::ByteInput> in_;
  std::unique_ptr<link::ByteOutput> out_;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RequestEnvelope> seen_;
  std::thread thread_;
};

}  // namespace quillmere::session::testing
