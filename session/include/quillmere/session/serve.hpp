#pragma once
// The session helper's side of the link: it carries out the service's requests on this desktop,
// strictly one after another in the order read, and pushes what happens on the desktop unasked
// (captured input, capture-state changes, Portal failures, whether it accepts insertion).
//
// Threads: the caller's (the serve loop, the only reader of the requests), "session-desktop-events"
// (the capture pump, the only owner of the running CaptureSession), "session-portal-failures" and
// one "session-update-notification" per update notice. They all write through one LinkWriter,
// one whole frame at a time.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/session/frames.hpp"
#include "quillmere/session/messages.hpp"

namespace quillmere::session {

// The helper's only way to the service. Every frame is written whole under its lock, so frames of
// the serve loop, the capture pump and the other workers never interleave.
class LinkWriter {
 public:
  explicit LinkWriter(std::unique_ptr<link::ByteOutput> out) : out_(std::move(out)) {}
  link::IoResult<> write(const ReplyEnvelope& envelope);

 private:
  std::mutex mutex_;
  std::unique_ptr<link::ByteOutput> out_;
};

namespace link {
// Pushes an event (id 0); a failed write is dropped and the sender goes on.
void send_helper_message(LinkWriter& writer, SessionReply reply);
// Writes one reply and hands back the write's failure.
[[nodiscard]] IoResult<> send_helper_message_ref(LinkWriter& writer, const ReplyEnvelope& envelope);
// Pushes a CaptureState event when the session's state differs from the one reported last (which
// it then becomes); true when the session's state has no `unavailable` text.
bool send_helper_message_if_changed(LinkWriter& writer, const platform::CaptureSession& session,
                                    platform::CaptureState& reported);
}  // namespace link

namespace serve {

inline constexpr std::string_view target = "quillmere_core::desktop::remote::serve";
inline constexpr std::string_view slow_request = "session request was slow";
inline constexpr std::string_view capture_stopped = "Mouse capture unavailable. Capture stopped.";
inline constexpr std::string_view cannot_read_displays = "this desktop cannot read its displays";
inline constexpr std::string_view cannot_arrange_displays =
    "this desktop cannot arrange its displays";
inline constexpr base::clock::Duration state_poll = std::chrono::milliseconds(50);

// What the serve loop asks of the capture pump; each carries the slot its answer goes in. A slot
// dropped unanswered (the pump is gone) reads as a broken promise.
namespace pump {
struct Start {
  platform::Capture capture;
  std::promise<reply::CaptureStarted> answer;
};
struct Grab {
  std::promise<bool> answer;
};
struct Suppress {
  bool suppress = false;
  std::promise<bool> answer;
};
struct OwnDisplays {
  OwnDisplaysMode mode;
  std::promise<bool> answer;
};
struct Release {
  std::optional<platform::ReleasePlace> place;
  std::promise<bool> answer;
};
struct CursorPosition {
  std::promise<std::optional<domain::Point>> answer;
};
}  // namespace pump
using PumpCommand = std::variant<pump::Start, pump::Grab, pump::Suppress, pump::OwnDisplays,
                                 pump::Release, pump::CursorPosition>;
using PumpSender = base::async::Sender<PumpCommand>;

// Runs the helper over the two streams until the service closes its end (success) or a read, a
// decode or a reply write fails (that failure). The workers are not joined.
link::IoResult<> run_session_helper(std::shared_ptr<platform::Desktop> desktop,
                                    link::ByteInput& requests,
                                    std::unique_ptr<link::ByteOutput> replies);

// Carries out one request (never NotifyUpdate) and gives the reply to send, or none.
std::optional<SessionReply> serve_request(platform::Desktop& desktop,
                                          const platform::DesktopParts& parts, PumpSender& pump,
                                          const SessionRequest& request);

// Starts "session-desktop-events" with its own single-thread runtime driving pump_capture, and
// hands back the command sender; dropping every sender ends the pump (it releases the capture).
[[nodiscard]] std::expected<PumpSender, std::string> spawn_event_thread(
    std::shared_ptr<LinkWriter> writer);
asio::awaitable<void> pump_capture(base::async::Receiver<PumpCommand> commands,
                                   std::shared_ptr<LinkWriter> writer);

// The body of a "session-update-notification" thread: shows the notice, then answers `Done` with
// the request's id, whatever it is.
void show_update_notice(std::shared_ptr<platform::Desktop> desktop, platform::UpdateNotice notice,
                        std::shared_ptr<LinkWriter> writer, std::uint64_t id);

// A request is slow when it took strictly more than 20 ms.
bool is_slow(base::clock::Duration took);

// The reply that takes the place of one too large for a frame: the failure in `Done` or
// `Screens`, no clipboard content for `Clipboard`, and `Done` with the failure for anything else.
SessionReply too_large_reply(const SessionReply& reply, std::string_view failure);
// The clipboard content as it can cross the link: representations dropped as the Copy relay drops
// them (the image first, then HTML and RTF) until the `Clipboard` reply fits one frame; none when
// even the plain text does not fit, or nothing is left.
std::optional<domain::ClipboardCopy> fit_clipboard(domain::ClipboardCopy copy);

}  // namespace serve
}  // namespace quillmere::session
