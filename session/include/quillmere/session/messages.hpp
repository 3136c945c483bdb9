#pragma once
// The messages of the session desktop link, the conversation between the service and its session
// helper over two pipes: the service sends RequestEnvelopes, the helper answers with
// ReplyEnvelopes and pushes events in them. Each message is listed once below, field by field;
// its compact binary form (docs/session-link.md) and its diagnostic text come from that list.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/base/record.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/notices.hpp"
#include "quillmere/protocol/binary_codec_fwd.hpp"
#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::session {

using platform::CapturedEvent;
using platform::OwnDisplaysMode;
using protocol::portal_messages::CrossingStrip;
using protocol::portal_messages::PortalFailure;
using protocol::portal_messages::PortalLayer;
using protocol::portal_messages::PortalProgram;

// The answer of a desktop operation on the link: its value, or the failure text.
template <class T = void>
using LinkResult = std::expected<T, std::string>;

// ---- requests (service to helper)

namespace request {
struct InjectPointer {
  domain::Screen screen;
  double x = 0.0;
  double y = 0.0;
  protocol::messages::PointerAction action;
  bool operator==(const InjectPointer&) const = default;
};
constexpr auto describe(base::record::Tag<InjectPointer>) {
  return base::record::fields<InjectPointer>(
      "InjectPointer", base::record::required("screen", &InjectPointer::screen),
      base::record::required("x", &InjectPointer::x),
      base::record::required("y", &InjectPointer::y),
      base::record::required("action", &InjectPointer::action));
}
struct ReleaseButton {
  protocol::messages::MouseButton button = protocol::messages::MouseButton::Left;
  bool operator==(const ReleaseButton&) const = default;
};
constexpr auto describe(base::record::Tag<ReleaseButton>) {
  return base::record::fields<ReleaseButton>(
      "ReleaseButton", base::record::required("button", &ReleaseButton::button));
}
// A crossing the desktop performs itself: the pointer is moved by the step and carried over the
// display edge onto (x, y) of the Screen.
struct CrossScreenEdge {
  domain::Screen screen;
  double x = 0.0;
  double y = 0.0;
  std::int32_t step_x = 0;
  std::int32_t step_y = 0;
  bool operator==(const CrossScreenEdge&) const = default;
};
constexpr auto describe(base::record::Tag<CrossScreenEdge>) {
  return base::record::fields<CrossScreenEdge>(
      "CrossScreenEdge", base::record::required("screen", &CrossScreenEdge::screen),
      base::record::required("x", &CrossScreenEdge::x),
      base::record::required("y", &CrossScreenEdge::y),
      base::record::required("step_x", &CrossScreenEdge::step_x),
      base::record::required("step_y", &CrossScreenEdge::step_y));
}
struct InjectKey {
  std::uint16_t key = 0;
  bool pressed = false;
  bool operator==(const InjectKey&) const = default;
};
constexpr auto describe(base::record::Tag<InjectKey>) {
  return base::record::fields<InjectKey>("InjectKey",
                                         base::record::required("key", &InjectKey::key),
                                         base::record::required("pressed", &InjectKey::pressed));
}
struct LayoutSwitch {
  bool operator==(const LayoutSwitch&) const = default;
};
constexpr auto describe(base::record::Tag<LayoutSwitch>) {
  return base::record::fields<LayoutSwitch>("LayoutSwitch");
}
struct SetCursorVisible {
  bool visible = false;
  bool operator==(const SetCursorVisible&) const = default;
};
constexpr auto describe(base::record::Tag<SetCursorVisible>) {
  return base::record::fields<SetCursorVisible>(
      "SetCursorVisible", base::record::required("visible", &SetCursorVisible::visible));
}
struct ClipboardChangeCount {
  bool operator==(const ClipboardChangeCount&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardChangeCount>) {
  return base::record::fields<ClipboardChangeCount>("ClipboardChangeCount");
}
struct ClipboardRead {
  bool operator==(const ClipboardRead&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardRead>) {
  return base::record::fields<ClipboardRead>("ClipboardRead");
}
struct ClipboardWrite {
  domain::ClipboardCopy copy;
  bool operator==(const ClipboardWrite&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardWrite>) {
  return base::record::fields<ClipboardWrite>(
      "ClipboardWrite", base::record::required("copy", &ClipboardWrite::copy));
}
struct ClipboardClear {
  bool operator==(const ClipboardClear&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardClear>) {
  return base::record::fields<ClipboardClear>("ClipboardClear");
}
// The Node id under which the desktop reports its Screens.
struct Displays {
  std::string node_id;
  bool operator==(const Displays&) const = default;
};
constexpr auto describe(base::record::Tag<Displays>) {
  return base::record::fields<Displays>("Displays",
                                        base::record::required("node_id", &Displays::node_id));
}
struct MoveScreen {
  std::string node_id;
  platform::DisplayPlacement placement;
  bool operator==(const MoveScreen&) const = default;
};
constexpr auto describe(base::record::Tag<MoveScreen>) {
  return base::record::fields<MoveScreen>(
      "MoveScreen", base::record::required("node_id", &MoveScreen::node_id),
      base::record::required("placement", &MoveScreen::placement));
}
struct Program {
  PortalProgram program;
  bool operator==(const Program&) const = default;
};
constexpr auto describe(base::record::Tag<Program>) {
  return base::record::fields<Program>("Program",
                                       base::record::required("program", &Program::program));
}
struct Draw {
  std::vector<PortalLayer> layers;
  bool operator==(const Draw&) const = default;
};
constexpr auto describe(base::record::Tag<Draw>) {
  return base::record::fields<Draw>("Draw", base::record::required("layers", &Draw::layers));
}
struct Crossings {
  std::vector<CrossingStrip> strips;
  bool operator==(const Crossings&) const = default;
};
constexpr auto describe(base::record::Tag<Crossings>) {
  return base::record::fields<Crossings>("Crossings",
                                         base::record::required("strips", &Crossings::strips));
}
struct CaptureStart {
  bool operator==(const CaptureStart&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureStart>) {
  return base::record::fields<CaptureStart>("CaptureStart");
}
struct CaptureGrab {
  bool operator==(const CaptureGrab&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureGrab>) {
  return base::record::fields<CaptureGrab>("CaptureGrab");
}
struct CaptureRelease {
  std::optional<platform::ReleasePlace> place;
  bool operator==(const CaptureRelease&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureRelease>) {
  return base::record::fields<CaptureRelease>(
      "CaptureRelease", base::record::optional("place", &CaptureRelease::place));
}
struct CursorPosition {
  bool operator==(const CursorPosition&) const = default;
};
constexpr auto describe(base::record::Tag<CursorPosition>) {
  return base::record::fields<CursorPosition>("CursorPosition");
}
struct NotifyJoin {
  platform::JoinNotice notice;
  bool operator==(const NotifyJoin&) const = default;
};
constexpr auto describe(base::record::Tag<NotifyJoin>) {
  return base::record::fields<NotifyJoin>("NotifyJoin",
                                          base::record::required("notice", &NotifyJoin::notice));
}
struct NotifyUpdate {
  platform::UpdateNotice notice;
  bool operator==(const NotifyUpdate&) const = default;
};
constexpr auto describe(base::record::Tag<NotifyUpdate>) {
  return base::record::fields<NotifyUpdate>(
      "NotifyUpdate", base::record::required("notice", &NotifyUpdate::notice));
}
struct CaptureSuppress {
  bool suppress = false;
  bool operator==(const CaptureSuppress&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureSuppress>) {
  return base::record::fields<CaptureSuppress>(
      "CaptureSuppress", base::record::required("suppress", &CaptureSuppress::suppress));
}
struct CaptureOwnDisplays {
  OwnDisplaysMode mode;
  bool operator==(const CaptureOwnDisplays&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureOwnDisplays>) {
  return base::record::fields<CaptureOwnDisplays>(
      "CaptureOwnDisplays", base::record::required("mode", &CaptureOwnDisplays::mode));
}
}  // namespace request

// The 23 kinds, in wire order.
using SessionRequest =
    std::variant<request::InjectPointer, request::ReleaseButton, request::CrossScreenEdge,
                 request::InjectKey, request::LayoutSwitch, request::SetCursorVisible,
                 request::ClipboardChangeCount, request::ClipboardRead, request::ClipboardWrite,
                 request::ClipboardClear, request::Displays, request::MoveScreen, request::Program,
                 request::Draw, request::Crossings, request::CaptureStart, request::CaptureGrab,
                 request::CaptureRelease, request::CursorPosition, request::NotifyJoin,
                 request::NotifyUpdate, request::CaptureSuppress, request::CaptureOwnDisplays>;

// The request's kind as written above ("InjectPointer"), for logs.
std::string_view kind_name(const SessionRequest& request);

// ---- captured input and events (helper to service)

// One captured input event, with the microseconds between its capture and its sending. The
// receiver dates it at its own clock minus the age.
struct WireInput {
  std::uint64_t age_us = 0;
  CapturedEvent event;
  bool operator==(const WireInput&) const = default;
};
constexpr auto describe(base::record::Tag<WireInput>) {
  return base::record::fields<WireInput>("WireInput",
                                         base::record::required("age_us", &WireInput::age_us),
                                         base::record::required("event", &WireInput::event));
}

// The sender takes the age with protocol::age_us (quillmere/protocol/wire_input.hpp).
// The instant `age_us` before `now`; `now` itself when the clock has not run that long.
base::clock::TimePoint captured_at(base::clock::TimePoint now, std::uint64_t age_us);

namespace event {
struct Input {
  WireInput input;
  bool operator==(const Input&) const = default;
};
constexpr auto describe(base::record::Tag<Input>) {
  return base::record::fields<Input>("Input", base::record::required("input", &Input::input));
}
struct CaptureReleased {
  bool operator==(const CaptureReleased&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureReleased>) {
  return base::record::fields<CaptureReleased>("CaptureReleased");
}
struct CaptureLost {
  platform::CaptureState state;
  bool operator==(const CaptureLost&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureLost>) {
  return base::record::fields<CaptureLost>("CaptureLost",
                                           base::record::required("state", &CaptureLost::state));
}
struct CaptureState {
  platform::CaptureState state;
  bool operator==(const CaptureState&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureState>) {
  return base::record::fields<CaptureState>("CaptureState",
                                            base::record::required("state", &CaptureState::state));
}
struct DisplaysChanged {
  bool operator==(const DisplaysChanged&) const = default;
};
constexpr auto describe(base::record::Tag<DisplaysChanged>) {
  return base::record::fields<DisplaysChanged>("DisplaysChanged");
}
struct PortalFailed {
  PortalFailure failure;
  bool operator==(const PortalFailed&) const = default;
};
constexpr auto describe(base::record::Tag<PortalFailed>) {
  return base::record::fields<PortalFailed>(
      "PortalFailed", base::record::required("failure", &PortalFailed::failure));
}
struct AcceptsInsertion {
  bool accepts = false;
  bool operator==(const AcceptsInsertion&) const = default;
};
constexpr auto describe(base::record::Tag<AcceptsInsertion>) {
  return base::record::fields<AcceptsInsertion>(
      "AcceptsInsertion", base::record::required("accepts", &AcceptsInsertion::accepts));
}
}  // namespace event

// The 7 kinds of pushed event, in wire order.
using SessionEvent =
    std::variant<event::Input, event::CaptureReleased, event::CaptureLost, event::CaptureState,
                 event::DisplaysChanged, event::PortalFailed, event::AcceptsInsertion>;

// ---- replies (helper to service)

namespace reply {
struct Done {
  LinkResult<> result;
  bool operator==(const Done&) const = default;
};
constexpr auto describe(base::record::Tag<Done>) {
  return base::record::fields<Done>("Done", base::record::required("result", &Done::result));
}
struct Crossed {
  bool crossed = false;
  bool operator==(const Crossed&) const = default;
};
constexpr auto describe(base::record::Tag<Crossed>) {
  return base::record::fields<Crossed>("Crossed",
                                       base::record::required("crossed", &Crossed::crossed));
}
struct ChangeCount {
  std::optional<std::uint64_t> count;
  bool operator==(const ChangeCount&) const = default;
};
constexpr auto describe(base::record::Tag<ChangeCount>) {
  return base::record::fields<ChangeCount>("ChangeCount",
                                           base::record::optional("count", &ChangeCount::count));
}
struct Clipboard {
  std::optional<domain::ClipboardCopy> copy;
  bool operator==(const Clipboard&) const = default;
};
constexpr auto describe(base::record::Tag<Clipboard>) {
  return base::record::fields<Clipboard>("Clipboard",
                                         base::record::optional("copy", &Clipboard::copy));
}
struct Screens {
  LinkResult<std::vector<domain::Screen>> screens;
  bool operator==(const Screens&) const = default;
};
constexpr auto describe(base::record::Tag<Screens>) {
  return base::record::fields<Screens>("Screens",
                                       base::record::required("screens", &Screens::screens));
}
struct CaptureStarted {
  platform::CaptureState state;
  bool recovers = false;
  bool operator==(const CaptureStarted&) const = default;
};
constexpr auto describe(base::record::Tag<CaptureStarted>) {
  return base::record::fields<CaptureStarted>(
      "CaptureStarted", base::record::required("state", &CaptureStarted::state),
      base::record::required("recovers", &CaptureStarted::recovers));
}
struct Grabbed {
  bool grabbed = false;
  bool operator==(const Grabbed&) const = default;
};
constexpr auto describe(base::record::Tag<Grabbed>) {
  return base::record::fields<Grabbed>("Grabbed",
                                       base::record::required("grabbed", &Grabbed::grabbed));
}
struct Released {
  bool released = false;
  bool operator==(const Released&) const = default;
};
constexpr auto describe(base::record::Tag<Released>) {
  return base::record::fields<Released>("Released",
                                        base::record::required("released", &Released::released));
}
struct Cursor {
  std::optional<domain::Point> position;
  bool operator==(const Cursor&) const = default;
};
constexpr auto describe(base::record::Tag<Cursor>) {
  return base::record::fields<Cursor>("Cursor",
                                      base::record::optional("position", &Cursor::position));
}
struct Event {
  SessionEvent event;
  bool operator==(const Event&) const = default;
};
constexpr auto describe(base::record::Tag<Event>) {
  return base::record::fields<Event>("Event", base::record::required("event", &Event::event));
}
}  // namespace reply

// The 10 kinds, in wire order.
using SessionReply = std::variant<reply::Done, reply::Crossed, reply::ChangeCount, reply::Clipboard,
                                  reply::Screens, reply::CaptureStarted, reply::Grabbed,
                                  reply::Released, reply::Cursor, reply::Event>;

// The reply's diagnostic text (`Done { result: Err("...") }`), for failure texts and logs.
std::string debug_text(const SessionReply& reply);
std::string debug_text(const SessionRequest& request);

// ---- envelopes

// The id of a request sent without waiting for an answer, and of every pushed event.
inline constexpr std::uint64_t notification_id = 0;

struct RequestEnvelope {
  std::uint64_t id = 0;
  SessionRequest request;
  bool operator==(const RequestEnvelope&) const = default;
};
constexpr auto describe(base::record::Tag<RequestEnvelope>) {
  return base::record::fields<RequestEnvelope>(
      "RequestEnvelope", base::record::required("id", &RequestEnvelope::id),
      base::record::required("request", &RequestEnvelope::request));
}

struct ReplyEnvelope {
  std::uint64_t id = 0;
  SessionReply reply;
  bool operator==(const ReplyEnvelope&) const = default;
};
constexpr auto describe(base::record::Tag<ReplyEnvelope>) {
  return base::record::fields<ReplyEnvelope>(
      "ReplyEnvelope", base::record::required("id", &ReplyEnvelope::id),
      base::record::required("reply", &ReplyEnvelope::reply));
}

// ---- the codec

enum class LinkCodecError : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOptionTag,
  UnknownVariant,
  EncodeFailed,
};
// "unexpected end of the message", "bad varint", ...
std::string_view text(LinkCodecError error);
// The name of the member ("UnexpectedEnd").
std::string_view name(LinkCodecError error);
LinkCodecError codec_error(protocol::binary_codec::BinaryError error);

// Append the envelope to the buffer; they fail only when the buffer cannot take it.
[[nodiscard]] std::expected<void, LinkCodecError> encode(protocol::binary_codec::Writer& out,
                                                         const RequestEnvelope& envelope);
[[nodiscard]] std::expected<void, LinkCodecError> encode(protocol::binary_codec::Writer& out,
                                                         const ReplyEnvelope& envelope);
// Decode one envelope from the reader's position and move past it; what follows is not examined.
[[nodiscard]] std::expected<RequestEnvelope, LinkCodecError> decode_request(
    protocol::binary_codec::Reader& in);
[[nodiscard]] std::expected<ReplyEnvelope, LinkCodecError> decode_reply(
    protocol::binary_codec::Reader& in);

}  // namespace quillmere::session
