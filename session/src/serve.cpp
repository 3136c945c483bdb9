#include "quillmere/session/serve.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/platform/windows_portal_output.hpp"
#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/protocol/wire_input.hpp"
#include "thread_name.hpp"

namespace quillmere::session {

link::IoResult<> LinkWriter::write(const ReplyEnvelope& envelope) {
  // The serve loop, the capture thread and update notices' threads share the one stream: each
  // frame is written whole under the lock, so that two never interleave.
  std::lock_guard lock(mutex_);
  return link::write_helper_frame(*out_, envelope);
}

namespace link {

void send_helper_message(LinkWriter& writer, SessionReply reply) {
  (void)writer.write(ReplyEnvelope{notification_id, std::move(reply)});
}

IoResult<> send_helper_message_ref(LinkWriter& writer, const ReplyEnvelope& envelope) {
  return writer.write(envelope);
}

bool send_helper_message_if_changed(LinkWriter& writer, const platform::CaptureSession& session,
                                    platform::CaptureState& reported) {
  platform::CaptureState now = session.state();
  const bool running = !now.unavailable.has_value();
  if (now != reported) {
    reported = now;
    send_helper_message(writer, reply::Event{event::CaptureState{std::move(now)}});
  }
  return running;
}

}  // namespace link

namespace serve {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

reply::Done done_of(const platform::Outcome<>& outcome) { return reply::Done{outcome}; }

// Hands a command to the pump and waits for its answer; none when the pump is gone (its receiver
// no longer exists, or it dropped the slot unanswered).
template <class Command>
auto ask_pump(PumpSender& pump, Command command)
    -> std::optional<decltype(command.answer.get_future().get())> {
  auto answer = command.answer.get_future();
  if (!pump.send(PumpCommand(std::move(command)))) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Whole milliseconds, for the slow-request warning.
std::uint64_t whole_ms(base::clock::Duration took) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

}  // namespace

bool is_slow(base::clock::Duration took) { return took > std::chrono::milliseconds(20); }

SessionReply too_large_reply(const SessionReply& reply, std::string_view failure) {
  const std::string text(failure);
  if (std::holds_alternative<reply::Clipboard>(reply)) return reply::Clipboard{std::nullopt};
  if (std::holds_alternative<reply::Screens>(reply)) return reply::Screens{std::unexpected(text)};
  return reply::Done{std::unexpected(text)};
}

std::optional<domain::ClipboardCopy> fit_clipboard(domain::ClipboardCopy copy) {
  // Room for the envelope around the payloads: the id, the variant indices, the option tag, the
  // list count, each representation's index and length, and the concealed flag.
  const std::uint64_t overhead = 32 + 11 * copy.representations.size();
  auto trimmed = domain::ClipboardCopy::trim_to(std::move(copy), link::max_frame_bytes - overhead);
  if (!trimmed) return std::nullopt;
  return std::move(trimmed->copy);
}

std::optional<SessionReply> serve_request(platform::Desktop& desktop,
                                          const platform::DesktopParts& parts, PumpSender& pump,
                                          const SessionRequest& request) {
  platform::InputBackend& input = *parts.input;
  platform::ClipboardBackend& clipboard = *parts.clipboard;
  platform::PortalOutput& portal = *parts.portal_output;
  using Reply = std::optional<SessionReply>;
  return std::visit(
      Overloaded{
          [&](const request::InjectPointer& r) -> Reply {
            return done_of(input.inject_pointer(r.screen, r.x, r.y, r.action));
          },
          [&](const request::ReleaseButton& r) -> Reply {
            return done_of(input.release_button(r.button));
          },
          [&](const request::CrossScreenEdge& r) -> Reply {
            return reply::Crossed{input.cross_screen_edge(r.screen, r.x, r.y, r.step_x, r.step_y)};
          },
          [&](const request::InjectKey& r) -> Reply {
            return done_of(input.inject_key(r.key, r.pressed));
          },
          [&](const request::LayoutSwitch&) -> Reply {
            // The switch logs its own failures.
            input.switch_layout();
            return reply::Done{{}};
          },
          [&](const request::SetCursorVisible& r) -> Reply {
            input.set_cursor_visible(r.visible);
            return std::nullopt;
          },
          [&](const request::ClipboardChangeCount&) -> Reply {
            return reply::ChangeCount{clipboard.change_count()};
          },
          [&](const request::ClipboardRead&) -> Reply {
            std::optional<domain::ClipboardCopy> copy = clipboard.read();
            if (copy) copy = fit_clipboard(std::move(*copy));
            return reply::Clipboard{std::move(copy)};
          },
          [&](const request::ClipboardWrite& r) -> Reply {
            return done_of(clipboard.write(r.copy));
          },
          [&](const request::ClipboardClear&) -> Reply { return done_of(clipboard.clear()); },
          [&](const request::Displays& r) -> Reply {
            if (!parts.displays)
              return reply::Screens{std::unexpected(std::string(cannot_read_displays))};
            return reply::Screens{parts.displays->read(r.node_id)};
          },
          [&](const request::MoveScreen& r) -> Reply {
            if (!parts.displays)
              return reply::Done{std::unexpected(std::string(cannot_arrange_displays))};
            return done_of(parts.displays->apply(r.node_id, r.placement));
          },
          [&](const request::Program& r) -> Reply {
            portal.program(r.program);
            return std::nullopt;
          },
          [&](const request::Draw& r) -> Reply {
            portal.draw(r.layers);
            return std::nullopt;
          },
          [&](const request::Crossings& r) -> Reply {
            portal.crossings(r.strips);
            return std::nullopt;
          },
          [&](const request::CaptureStart&) -> Reply {
            auto started = ask_pump(pump, pump::Start{desktop.capture(), {}});
            if (!started)
              return reply::CaptureStarted{
                  {platform::Accessibility::Unknown, std::string(capture_stopped)}, false};
            return std::move(*started);
          },
          [&](const request::CaptureGrab&) -> Reply {
            return reply::Grabbed{ask_pump(pump, pump::Grab{}).value_or(false)};
          },
          [&](const request::CaptureRelease& r) -> Reply {
            auto released = ask_pump(pump, pump::Release{r.place, {}});
            return reply::Released{released.value_or(!r.place.has_value())};
          },
          [&](const request::CursorPosition&) -> Reply {
            auto position = ask_pump(pump, pump::CursorPosition{});
            return reply::Cursor{position ? *position : std::nullopt};
          },
          [&](const request::NotifyJoin& r) -> Reply {
            return done_of(desktop.notify_join(r.notice));
          },
          [&](const request::NotifyUpdate&) -> Reply {
            // The loop runs update notices on threads of their own and never comes here.
            return reply::Done{std::unexpected(std::string(
                "internal error: entered unreachable code: update notices are handled off the "
                "session loop"))};
          },
          [&](const request::CaptureSuppress& r) -> Reply {
            return reply::Grabbed{ask_pump(pump, pump::Suppress{r.suppress, {}}).value_or(false)};
          },
          [&](const request::CaptureOwnDisplays& r) -> Reply {
            return reply::Grabbed{ask_pump(pump, pump::OwnDisplays{r.mode, {}}).value_or(false)};
          },
      },
      request);
}

// ---- the capture pump

namespace {

struct Pump {
  std::shared_ptr<LinkWriter> writer;
  std::unique_ptr<platform::CaptureSession> session;
  // The capture state last reported to the service; none while untracked (before the first start
  // and after a start whose session does not recover by itself).
  std::optional<platform::CaptureState> reported;

  void push(SessionReply reply) { link::send_helper_message(*writer, std::move(reply)); }

  // True when the session's current state has no `unavailable` text.
  bool report_if_changed() {
    return link::send_helper_message_if_changed(*writer, *session, *reported);
  }

  asio::awaitable<void> release_session() {
    if (!session) co_return;
    auto releasing = session->release(std::nullopt);
    (void)co_await std::move(releasing);
    session.reset();
  }

  asio::awaitable<void> on_command(PumpCommand command) {
    if (auto* start = std::get_if<pump::Start>(&command)) {
      auto releasing = release_session();
      co_await std::move(releasing);
      auto starting = std::move(start->capture);
      platform::StartedCapture started = co_await std::move(starting);
      session = std::move(started.session);
      const bool recovers = session->recovers();
      if (recovers)
        reported = started.state;
      else
        reported.reset();
      start->answer.set_value(reply::CaptureStarted{std::move(started.state), recovers});
    } else if (auto* grab = std::get_if<pump::Grab>(&command)) {
      bool grabbed = false;
      if (session) {
        auto grabbing = session->grab();
        grabbed = co_await std::move(grabbing);
      }
      grab->answer.set_value(grabbed);
    } else if (auto* suppress = std::get_if<pump::Suppress>(&command)) {
      bool done = false;
      if (session) {
        auto suppressing = session->suppress(suppress->suppress);
        done = co_await std::move(suppressing);
      }
      suppress->answer.set_value(done);
    } else if (auto* own = std::get_if<pump::OwnDisplays>(&command)) {
      bool done = false;
      if (session) {
        auto owning = session->own_displays(own->mode);
        done = co_await std::move(owning);
      }
      own->answer.set_value(done);
    } else if (auto* release = std::get_if<pump::Release>(&command)) {
      bool released = !release->place.has_value();
      if (session) {
        auto releasing = session->release(release->place);
        released = co_await std::move(releasing);
      }
      release->answer.set_value(released);
    } else if (auto* cursor = std::get_if<pump::CursorPosition>(&command)) {
      cursor->answer.set_value(session ? session->cursor_position() : std::nullopt);
    }
  }

  void on_input(std::optional<platform::CapturedInput> input) {
    if (input) {
      if (reported && !report_if_changed()) return;  // input is dropped while capture is off
      push(reply::Event{event::Input{WireInput{
          protocol::age_us(input->at, base::clock::Clock::now()), std::move(input->event)}}});
      return;
    }
    // The end of the session's events.
    if (reported) {
      // The session recovers by itself: it stays, and its next event is awaited next pass.
      if (report_if_changed()) push(reply::Event{event::CaptureReleased{}});
      return;
    }
    platform::CaptureState state = session->state();
    if (!state.unavailable) {
      push(reply::Event{event::CaptureReleased{}});
      return;
    }
    session.reset();
    push(reply::Event{event::CaptureLost{std::move(state)}});
  }
};

using CommandResult = std::expected<PumpCommand, base::async::AsyncError>;

}  // namespace

asio::awaitable<void> pump_capture(base::async::Receiver<PumpCommand> commands,
                                   std::shared_ptr<LinkWriter> writer) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Pump pump{std::move(writer), nullptr, std::nullopt};
  base::async::Interval poll(executor, state_poll);
  while (true) {
    // Each pass waits anew for a capture event; a pass that another source wins abandons that
    // wait, which loses nothing.
    std::optional<CommandResult> command;
    std::optional<std::optional<platform::CapturedInput>> input;
    if (!pump.session) {
      auto receiving = commands.recv();
      CommandResult received = co_await std::move(receiving);
      command = std::move(received);
    } else if (!pump.reported) {
      auto receiving = commands.recv();
      auto capturing = pump.session->next_event();
      auto racing = std::move(receiving) || std::move(capturing);
      auto won = co_await std::move(racing);
      if (won.index() == 0)
        command = std::move(std::get<0>(won));
      else
        input = std::move(std::get<1>(won));
    } else {
      auto receiving = commands.recv();
      auto capturing = pump.session->next_event();
      auto ticking = poll.tick();
      auto racing = std::move(receiving) || std::move(capturing) || std::move(ticking);
      auto won = co_await std::move(racing);
      if (won.index() == 0) {
        command = std::move(std::get<0>(won));
      } else if (won.index() == 1) {
        input = std::move(std::get<1>(won));
      } else {
        if (pump.session && pump.reported) (void)pump.report_if_changed();
        continue;
      }
    }
    if (input) {
      pump.on_input(std::move(*input));
      continue;
    }
    if (!*command) {
      // The serve loop ended: give the pointer back and end.
      auto releasing = pump.release_session();
      co_await std::move(releasing);
      co_return;
    }
    auto handling = pump.on_command(std::move(**command));
    co_await std::move(handling);
  }
}

std::expected<PumpSender, std::string> spawn_event_thread(std::shared_ptr<LinkWriter> writer) {
  auto [sender, receiver] = base::async::channel<PumpCommand>();
  try {
    auto io = std::make_shared<asio::io_context>(1);
    base::async::spawn(*io, std::string(target),
                       [receiver = std::move(receiver), writer = std::move(writer)]() mutable {
                         return pump_capture(std::move(receiver), std::move(writer));
                       });
    std::thread([io] {
      name_this_thread("session-desktop-events");
      io->run();
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return std::move(sender);
}

void show_update_notice(std::shared_ptr<platform::Desktop> desktop, platform::UpdateNotice notice,
                        std::shared_ptr<LinkWriter> writer, std::uint64_t id) {
  reply::Done done{desktop->notify_update(notice)};
  (void)link::send_helper_message_ref(*writer, ReplyEnvelope{id, std::move(done)});
}

// ---- the serve loop

namespace {

// Writes a reply; one too large for a frame is answered by its failure form instead, so that one
// oversized answer (a large clipboard image) fails only its own request.
link::IoResult<> write_reply(LinkWriter& writer, std::uint64_t id, SessionReply reply) {
  auto written = link::send_helper_message_ref(writer, ReplyEnvelope{id, reply});
  if (written || !written.error().nothing_written) return written;
  base::log::warn(target, "session reply did not fit a frame",
                  {base::log::field("reply", debug_text(reply)),
                   base::log::field("error", written.error().text())});
  return link::send_helper_message_ref(
      writer, ReplyEnvelope{id, too_large_reply(reply, written.error().text())});
}

// Showing an update notice may wait seconds for its toast: a thread of its own keeps input and
// clipboard requests served meanwhile.
void start_update_notice(const std::shared_ptr<platform::Desktop>& desktop,
                         const std::shared_ptr<LinkWriter>& writer, platform::UpdateNotice notice,
                         std::uint64_t id) {
  try {
    std::thread([desktop, writer, notice = std::move(notice), id]() mutable {
      name_this_thread("session-update-notification");
      show_update_notice(desktop, std::move(notice), writer, id);
    }).detach();
  } catch (const std::exception& e) {
    (void)link::send_helper_message_ref(
        *writer, ReplyEnvelope{id, reply::Done{std::unexpected(std::string(e.what()))}});
  }
}

}  // namespace

link::IoResult<> run_session_helper(std::shared_ptr<platform::Desktop> desktop,
                                    link::ByteInput& requests,
                                    std::unique_ptr<link::ByteOutput> replies) {
  auto started = desktop->start();
  if (!started) {
    link::IoError failure;
    failure.kind = link::IoErrorKind::Other;
    failure.message = started.error();
    return std::unexpected(std::move(failure));
  }
  const platform::DesktopParts parts = std::move(*started);
  parts.input->set_focus(true);
  auto writer = std::make_shared<LinkWriter>(std::move(replies));

  auto spawned = spawn_event_thread(writer);
  if (!spawned) return std::unexpected(link::IoError::stream(spawned.error()));
  PumpSender pump = std::move(*spawned);

  auto forwarding = platform::spawn_session_portal_failures(
      parts.portal_output, [writer](const PortalFailure& failure) {
        link::send_helper_message(*writer, reply::Event{event::PortalFailed{failure}});
      });
  if (!forwarding) return std::unexpected(link::IoError::stream(forwarding.error().message()));
  const std::shared_ptr<std::atomic<bool>> stop = std::move(*forwarding);

  link::send_helper_message(*writer,
                            reply::Event{event::AcceptsInsertion{desktop->accepts_insertion()}});

  link::IoResult<> result;
  while (true) {
    auto read = link::read_service_frame(requests);
    if (!read) {
      if (read.error().kind != link::IoErrorKind::UnexpectedEnd)
        result = std::unexpected(read.error());
      break;
    }
    RequestEnvelope& envelope = *read;
    if (auto* update = std::get_if<request::NotifyUpdate>(&envelope.request)) {
      start_update_notice(desktop, writer, std::move(update->notice), envelope.id);
      continue;
    }
    const base::clock::TimePoint began = base::clock::Clock::now();
    std::optional<SessionReply> reply = serve_request(*desktop, parts, pump, envelope.request);
    const base::clock::Duration took = base::clock::Clock::now() - began;
    if (is_slow(took))
      base::log::warn(target, slow_request,
                      {base::log::field("request", kind_name(envelope.request)),
                       base::log::field("took_ms", whole_ms(took))});
    if (!reply || envelope.id == notification_id) continue;
    if (auto written = write_reply(*writer, envelope.id, std::move(*reply)); !written) {
      result = std::unexpected(written.error());
      break;
    }
  }
  stop->store(true);
  return result;
}

}  // namespace serve
}  // namespace quillmere::session
