#include "quillmere/session/link.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/platform/desktop_state.hpp"

namespace quillmere::session {

std::string link_texts::unreachable(std::string_view error) {
  return "could not reach the session desktop: " + std::string(error);
}

namespace {

// The hand-over of one reply from the reader thread to the request that waits for it. The
// request gives up at its deadline; a reply that comes after that is dropped here.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<SessionReply> reply;
  bool dropped = false;  // the link forgot the request (its helper went)
  bool gave_up = false;  // the request stopped waiting

  void deliver(SessionReply r) {
    std::lock_guard lock(mutex);
    if (gave_up || dropped) return;
    reply = std::move(r);
    ready.notify_one();
  }
  void drop() {
    std::lock_guard lock(mutex);
    dropped = true;
    ready.notify_one();
  }
};

}  // namespace

struct SessionLink::Shared {
  // Everything below is guarded by `mutex`, the link's only lock; it is never held while a
  // request waits or while displays_changed is advanced.
  mutable std::mutex mutex;
  std::vector<PortalFailure> failures;
  std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::unique_ptr<link::ByteOutput> writer;  // present exactly while a helper is attached
  std::uint64_t generation = 0;
  std::uint64_t next_request_id = 0;
  std::optional<base::async::Sender<LinkEvent>> events;

  base::async::Watch<std::monostate> displays_changed{std::monostate{}};
  platform::DesktopStateCell insertion{false};

  // Clears the attached helper; the caller holds the lock.
  void clear_link() {
    for (auto& [id, slot] : pending) slot->drop();
    pending.clear();
    const bool had_writer = writer != nullptr;
    writer.reset();
    if (had_writer) send_event(link_event::Detached{});
    insertion.clear();
  }

  // Sending never blocks; a closed channel makes the event vanish.
  void send_event(LinkEvent event) {
    if (events && !events->is_closed()) (void)events->send(std::move(event));
  }

  // Writes one frame; the caller holds the lock. A write that failed part-way leaves the stream
  // unusable and clears the link; a frame refused before anything was written (too large) fails
  // that message alone and keeps the link.
  LinkResult<> send_locked(std::uint64_t id, SessionRequest request) {
    if (!writer) return std::unexpected(std::string(link_texts::not_attached));
    auto written = link::write_service_frame(*writer, RequestEnvelope{id, std::move(request)});
    if (written) return {};
    if (written.error().nothing_written) return std::unexpected(written.error().text());
    clear_link();
    return std::unexpected(link_texts::unreachable(written.error().text()));
  }

  void deliver_frame(SessionEvent event, std::uint64_t reader_generation) {
    std::unique_lock lock(mutex);
    if (reader_generation != generation || !writer) return;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, event::Input>) {
            send_event(link_event::Input{
                platform::CapturedInput{std::move(e.input.event),
                                        captured_at(base::clock::Clock::now(), e.input.age_us)},
                reader_generation});
          } else if constexpr (std::is_same_v<E, event::CaptureReleased>) {
            send_event(link_event::CaptureReleased{reader_generation});
          } else if constexpr (std::is_same_v<E, event::CaptureLost>) {
            send_event(link_event::CaptureLost{std::move(e.state), reader_generation});
          } else if constexpr (std::is_same_v<E, event::CaptureState>) {
            send_event(link_event::CaptureState{std::move(e.state), reader_generation});
          } else if constexpr (std::is_same_v<E, event::DisplaysChanged>) {
            lock.unlock();
            displays_changed.set(std::monostate{});
          } else if constexpr (std::is_same_v<E, event::PortalFailed>) {
            failures.push_back(std::move(e.failure));
          } else if constexpr (std::is_same_v<E, event::AcceptsInsertion>) {
            insertion.set(e.accepts);
          }
        },
        event);
  }

  void read_replies(link::ByteInput& from_helper, std::uint64_t reader_generation) {
    link::IoError error;
    for (;;) {
      auto envelope = link::read_helper_frame(from_helper);
      if (!envelope) {
        error = std::move(envelope.error());
        break;
      }
      if (auto* pushed = std::get_if<reply::Event>(&envelope->reply)) {
        deliver_frame(std::move(pushed->event), reader_generation);
        continue;
      }
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(envelope->id);
        if (it == pending.end()) continue;
        slot = std::move(it->second);
        pending.erase(it);
      }
      slot->deliver(std::move(envelope->reply));
    }
    std::lock_guard lock(mutex);
    if (generation == reader_generation && writer) {
      base::log::info(link_texts::log_target, link_texts::disconnected,
                      {base::log::field("error", error.text())});
      clear_link();
    }
  }
};

SessionLink::SessionLink() : shared_(std::make_shared<Shared>()) {}

void SessionLink::spawn_reply_reader(std::unique_ptr<link::ByteInput> from_helper,
                                     std::unique_ptr<link::ByteOutput> to_helper) {
  std::uint64_t reader_generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->clear_link();
    ++shared_->generation;
    shared_->writer = std::move(to_helper);
    reader_generation = shared_->generation;
  }
  shared_->displays_changed.set(std::monostate{});
  try {
    std::thread([shared = shared_, in = std::move(from_helper), reader_generation]() mutable {
      const std::string name(link_texts::reader_thread);
      // A thread name holds 15 bytes at most.
      (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        shared->read_replies(*in, reader_generation);
      } catch (const std::exception& e) {
        base::log::error(link_texts::log_target, "session desktop reader failed",
                         {base::log::field("error", e.what())});
      } catch (...) {
        base::log::error(link_texts::log_target, "session desktop reader failed");
      }
    }).detach();
  } catch (const std::exception& e) {
    base::log::error(link_texts::log_target, link_texts::reader_not_started,
                     {base::log::field("error", e.what())});
    std::abort();
  }
}

void SessionLink::detach() {
  std::lock_guard lock(shared_->mutex);
  shared_->clear_link();
}

void SessionLink::attach(base::async::Sender<LinkEvent> events) {
  std::optional<base::async::Sender<LinkEvent>> old;
  std::lock_guard lock(shared_->mutex);
  old = std::exchange(shared_->events, std::move(events));
}

LinkResult<SessionReply> SessionLink::request(std::optional<std::uint64_t> expected_generation,
                                              SessionRequest request,
                                              std::chrono::nanoseconds timeout) {
  auto slot = std::make_shared<ReplySlot>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (expected_generation && *expected_generation != shared_->generation) {
      return std::unexpected(std::string(link_texts::changed));
    }
    id = ++shared_->next_request_id;
    shared_->pending.emplace(id, slot);
    if (auto sent = shared_->send_locked(id, std::move(request)); !sent) {
      shared_->pending.erase(id);
      return std::unexpected(std::move(sent.error()));
    }
  }

  bool dropped = false;
  {
    std::unique_lock lock(slot->mutex);
    auto done = [&] { return slot->reply.has_value() || slot->dropped; };
    const auto now = std::chrono::steady_clock::now();
    // A timeout past the clock's range means no deadline: now + timeout would overflow.
    if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
      slot->ready.wait(lock, done);
    } else {
      slot->ready.wait_until(lock, now + timeout, done);
    }
    if (slot->reply) return std::move(*slot->reply);
    slot->gave_up = true;
    dropped = slot->dropped;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.erase(id);
  }
  return std::unexpected(std::string(dropped ? link_texts::went_away : link_texts::no_answer));
}

bool SessionLink::notify(SessionRequest request) {
  std::lock_guard lock(shared_->mutex);
  return shared_->send_locked(notification_id, std::move(request)).has_value();
}

std::vector<PortalFailure> SessionLink::take_failures() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->failures, {});
}

SessionLink::Attachment SessionLink::attachment() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->generation, shared_->writer != nullptr};
}

bool SessionLink::accepts_insertion() const { return shared_->insertion.accepts_insertion(); }

base::async::WatchReceiver<bool> SessionLink::watch_insertion() const {
  return shared_->insertion.subscribe();
}

platform::DisplayChanges SessionLink::watch_displays_changed() const {
  return shared_->displays_changed.subscribe();
}

std::string SessionLink::debug() const {
  return attached() ? "SessionLink { attached: true }" : "SessionLink { attached: false }";
}

}  // namespace quillmere::session
