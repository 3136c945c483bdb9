#pragma once
// The service's end of the session desktop link. It owns the writing end of the helper's input
// pipe, numbers the requests, waits for their replies, and runs one reader thread per attached
// helper that routes what the helper sends: replies to the request that waits for them, pushed
// events to their consumers. Each attached helper is one generation of the link; nothing of an
// older generation reaches a request or a consumer of a newer one, and requests still waiting
// when a helper goes fail at once.
//
// A SessionLink is a handle: copies act on the same link. Every operation may be called from any
// thread; `request` blocks its calling thread until the reply, the time-out or the helper's end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/async/watch.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/session/frames.hpp"
#include "quillmere/session/messages.hpp"

namespace quillmere::session {

// What the link hands to the capture relay. Each item of a helper carries its generation.
namespace link_event {
struct Input {
  platform::CapturedInput input;
  std::uint64_t generation = 0;
  bool operator==(const Input&) const = default;
};
struct CaptureReleased {
  std::uint64_t generation = 0;
  bool operator==(const CaptureReleased&) const = default;
};
// The attached helper is gone.
struct Detached {
  bool operator==(const Detached&) const = default;
};
struct CaptureLost {
  platform::CaptureState state;
  std::uint64_t generation = 0;
  bool operator==(const CaptureLost&) const = default;
};
struct CaptureState {
  platform::CaptureState state;
  std::uint64_t generation = 0;
  bool operator==(const CaptureState&) const = default;
};
}  // namespace link_event
using LinkEvent = std::variant<link_event::Input, link_event::CaptureReleased, link_event::Detached,
                               link_event::CaptureLost, link_event::CaptureState>;

namespace link_texts {
inline constexpr std::string_view not_attached = "no session desktop is attached";
inline constexpr std::string_view changed = "the session desktop changed";
inline constexpr std::string_view went_away = "the session desktop went away";
inline constexpr std::string_view no_answer = "the session desktop did not answer";
// "could not reach the session desktop: {}" with the write's failure.
std::string unreachable(std::string_view error);
inline constexpr std::string_view disconnected = "session desktop disconnected";
inline constexpr std::string_view reader_thread = "session-desktop-replies";
inline constexpr std::string_view reader_not_started = "spawn session desktop reader";
inline constexpr std::string_view log_target = "quillmere_core::desktop::remote::link";
}  // namespace link_texts

class SessionLink {
 public:
  // Detached, generation 0, no request sent yet, no event channel; displays_changed at version 0,
  // insertion false.
  SessionLink();

  // Attaches a freshly started helper: `from_helper` reads its output, `to_helper` writes its
  // input; the link owns both from here on. An attached helper is cleared first. Starts the
  // generation's reader thread and advances displays_changed.
  void spawn_reply_reader(std::unique_ptr<link::ByteInput> from_helper,
                          std::unique_ptr<link::ByteOutput> to_helper);
  // Forgets the attached helper: pending requests fail with "the session desktop went away", the
  // helper's input pipe is closed, the event channel gets Detached when a helper was attached.
  void detach();
  // Installs the capture relay's event channel, replacing (and dropping) the previous sender.
  void attach(base::async::Sender<LinkEvent> events);

  // Sends one request and waits for its reply. With an expected generation, fails with "the
  // session desktop changed" (sending nothing) when the link is at another one.
  [[nodiscard]] LinkResult<SessionReply> request(std::optional<std::uint64_t> expected_generation,
                                                 SessionRequest request,
                                                 std::chrono::nanoseconds timeout);
  // Sends one request that wants no reply (id 0); true when it was written.
  bool notify(SessionRequest request);

  // The Portal failures the helper reported since the last call, oldest first.
  std::vector<PortalFailure> take_failures();

  struct Attachment {
    std::uint64_t generation = 0;
    bool attached = false;
    bool operator==(const Attachment&) const = default;
  };
  // The generation and whether a helper is attached, read together.
  Attachment attachment() const;
  std::uint64_t generation() const { return attachment().generation; }
  bool attached() const { return attachment().attached; }

  // Whether the session desktop accepts inserted input; false while detached.
  bool accepts_insertion() const;
  base::async::WatchReceiver<bool> watch_insertion() const;
  // Advances each time a helper is attached and each time the helper reports changed displays.
  platform::DisplayChanges watch_displays_changed() const;

  // "SessionLink { attached: true }"
  std::string debug() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere::session
