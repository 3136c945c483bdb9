#pragma once
// Mesh messages: the one message type Nodes exchange. Every Mesh frame carries exactly one
// PeerMessage in the compact binary form: the kind's index as one byte, then the kind's fields
// in declaration order. The index is a kind's identity on the wire and never changes, including
// for the two kinds that no Node sends. docs/mesh-messages.md lists the kinds and their fields;
// each record's description below gives its binary form.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/base/record.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/domain/portal_settings.hpp"
#include "quillmere/domain/portal_timing.hpp"
#include "quillmere/protocol/binary_codec_fwd.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::messages {

// The version byte every Hello carries.
inline constexpr std::uint8_t mesh_protocol_version = 21;
// The most entries the receiver of AttemptStep and AttemptUpdate keeps in one attempt's log.
inline constexpr std::size_t max_attempt_log_entries = 4096;

// A copyable owning pointer for a large part of a message, so that every PeerMessage stays small
// while copying a message still copies everything.
template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;

  // A moved-from box is empty (it still copies and compares); every other box holds a value.
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// A variant index below N kept as a number: the data of a kind whose variants carry nothing.
template <std::uint8_t N>
struct VariantIndex {
  std::uint8_t value = 0;
  VariantIndex(std::uint8_t v = 0) : value(v) {}  // NOLINT: implicit on purpose
  friend bool operator==(const VariantIndex&, const VariantIndex&) = default;
};

// ---- records that travel inside messages

// The Focus as the Input lease holder sees it. Claims compare by epoch, then input_source bytes.
struct FocusRecord {
  std::uint64_t epoch = 0;
  std::string input_source;  // Node id of the Input source, the holder of the Input lease
  std::string focus_node;    // Node id of the Focus Node
  std::string screen;        // id of the focused Screen
  double x = 0.0;            // pointer position on the Layout canvas, millimetres
  double y = 0.0;
  bool operator==(const FocusRecord&) const = default;
};
constexpr auto describe(record::Tag<FocusRecord>) {
  return record::fields<FocusRecord>("FocusRecord", record::required("epoch", &FocusRecord::epoch),
                                     record::required("input_source", &FocusRecord::input_source),
                                     record::required("focus_node", &FocusRecord::focus_node),
                                     record::required("screen", &FocusRecord::screen),
                                     record::required("x", &FocusRecord::x),
                                     record::required("y", &FocusRecord::y));
}

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };
constexpr auto describe(record::Tag<MouseButton>) {
  return record::enumeration<MouseButton>(
      record::unit("Left", MouseButton::Left), record::unit("Right", MouseButton::Right),
      record::unit("Middle", MouseButton::Middle), record::unit("Back", MouseButton::Back),
      record::unit("Forward", MouseButton::Forward));
}

namespace pointer_action {
struct Move {
  bool operator==(const Move&) const = default;
};
constexpr auto describe(record::Tag<Move>) { return record::fields<Move>("Move"); }
struct Button {
  MouseButton button = MouseButton::Left;
  bool pressed = false;
  bool operator==(const Button&) const = default;
};
constexpr auto describe(record::Tag<Button>) {
  return record::fields<Button>("Button", record::required("button", &Button::button),
                                record::required("pressed", &Button::pressed));
}
struct Scroll {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  bool operator==(const Scroll&) const = default;
};
constexpr auto describe(record::Tag<Scroll>) {
  return record::fields<Scroll>("Scroll", record::required("horizontal", &Scroll::horizontal),
                                record::required("vertical", &Scroll::vertical));
}
}  // namespace pointer_action
using PointerAction =
    std::variant<pointer_action::Move, pointer_action::Button, pointer_action::Scroll>;

// What the Portal of one attempt looks like, as chosen by the Node that drives the Hop.
struct AttemptLook {
  std::string portal;                                 // the Portal key
  std::vector<Colour> colors;                         // palette colours, one per Colour slot
  std::vector<std::pair<std::string, double>> style;  // slider key, value
  Window window;
  registers::PhaseTuning tuning;  // the decision tuning in force
  // The Group's flags at the time of the pick and the attempt's random seed; their use is the
  // Portal side's.
  bool corner_tilt = false;
  bool physical_portal_size = false;
  bool system_transitions = false;
  float seed = 0.0F;
  bool operator==(const AttemptLook&) const = default;
};
constexpr auto describe(record::Tag<AttemptLook>) {
  return record::fields<AttemptLook>(
      "AttemptLook", record::required("portal", &AttemptLook::portal),
      record::required("colors", &AttemptLook::colors),
      record::required("style", &AttemptLook::style),
      record::required("window", &AttemptLook::window),
      record::required("tuning", &AttemptLook::tuning),
      record::required("corner_tilt", &AttemptLook::corner_tilt),
      record::required("physical_portal_size", &AttemptLook::physical_portal_size),
      record::required("system_transitions", &AttemptLook::system_transitions),
      record::required("seed", &AttemptLook::seed));
}

// The steps of an attempt, with the attempt-log messages of the same names.
using AttemptStepValue =
    std::variant<attempt::Approaching, attempt::Cancel, attempt::Cross, attempt::Release>;

namespace arrange_outcome {
// Carried out, with an optional text for the user.
struct Done {
  std::optional<std::string> text;
  bool operator==(const Done&) const = default;
};
constexpr auto describe(record::Tag<Done>) {
  return record::fields<Done>("Done", record::optional("text", &Done::text));
}
// Not carried out; the text says why.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
constexpr auto describe(record::Tag<Failed>) {
  return record::fields<Failed>("Failed", record::required("text", &Failed::text));
}
}  // namespace arrange_outcome
using ArrangeOutcome = std::variant<arrange_outcome::Done, arrange_outcome::Failed>;

// Why a join request was refused: a user rejected it, it expired, the Mesh already has a
// computer of that name, or it ended otherwise (for example because the member stopped).
enum class JoinRefusal : std::uint8_t { Rejected = 0, Expired = 1, NameConflict = 2, Ended = 3 };
constexpr auto describe(record::Tag<JoinRefusal>) {
  return record::enumeration<JoinRefusal>(record::unit("Rejected", JoinRefusal::Rejected),
                                          record::unit("Expired", JoinRefusal::Expired),
                                          record::unit("NameConflict", JoinRefusal::NameConflict),
                                          record::unit("Ended", JoinRefusal::Ended));
}

namespace join_decision {
struct Approved {
  bool operator==(const Approved&) const = default;
};
constexpr auto describe(record::Tag<Approved>) { return record::fields<Approved>("Approved"); }
struct Refused {
  JoinRefusal reason = JoinRefusal::Rejected;
  std::string text;  // the refusal's words for the user
  bool operator==(const Refused&) const = default;
};
constexpr auto describe(record::Tag<Refused>) {
  return record::fields<Refused>("Refused", record::required("reason", &Refused::reason),
                                 record::required("text", &Refused::text));
}
}  // namespace join_decision
using JoinDecisionValue = std::variant<join_decision::Approved, join_decision::Refused>;

// A pointer position on a Screen (Layout canvas, millimetres).
struct ScreenPoint {
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ScreenPoint&) const = default;
};
constexpr auto describe(record::Tag<ScreenPoint>) {
  return record::fields<ScreenPoint>(
      "ScreenPoint", record::required("screen", &ScreenPoint::screen),
      record::required("x", &ScreenPoint::x), record::required("y", &ScreenPoint::y));
}

// ---- the kinds, in index order

struct Hello {  // 0
  std::string node_id;
  std::uint8_t version = mesh_protocol_version;
  bool operator==(const Hello&) const = default;
};
constexpr auto describe(record::Tag<Hello>) {
  return record::fields<Hello>("Hello", record::required("node_id", &Hello::node_id),
                               record::required("version", &Hello::version));
}
using RegisterDigest = registers::RegisterDigest;  // 1
struct Registers {                                 // 2
  std::vector<registers::Register> registers;
  bool final = false;  // the last batch of an answer to a RegisterDigest
  bool operator==(const Registers&) const = default;
};
constexpr auto describe(record::Tag<Registers>) {
  return record::fields<Registers>("Registers",
                                   record::required("registers", &Registers::registers),
                                   record::required("final", &Registers::final));
}
struct Focus {  // 3
  FocusRecord focus;
  bool operator==(const Focus&) const = default;
};
constexpr auto describe(record::Tag<Focus>) {
  return record::fields<Focus>("Focus", record::required("focus", &Focus::focus));
}
struct Pointer {  // 4
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  PointerAction action;
  bool operator==(const Pointer&) const = default;
};
constexpr auto describe(record::Tag<Pointer>) {
  return record::fields<Pointer>(
      "Pointer", record::required("screen", &Pointer::screen), record::required("x", &Pointer::x),
      record::required("y", &Pointer::y), record::required("action", &Pointer::action));
}
struct KeyInput {         // 5
  std::uint16_t key = 0;  // a PhysicalKey code
  bool pressed = false;
  bool operator==(const KeyInput&) const = default;
};
constexpr auto describe(record::Tag<KeyInput>) {
  return record::fields<KeyInput>("KeyInput", record::required("key", &KeyInput::key),
                                  record::required("pressed", &KeyInput::pressed));
}
struct SwitchLayout {  // 6
  bool operator==(const SwitchLayout&) const = default;
};
constexpr auto describe(record::Tag<SwitchLayout>) {
  return record::fields<SwitchLayout>("SwitchLayout");
}
struct Copy {  // 7
  ClipboardCopy copy;
  std::vector<ClipboardKind> dropped;  // the representations the size rule removed
  std::uint64_t sequence = 0;
  std::string owner;
  bool operator==(const Copy&) const = default;
};
constexpr auto describe(record::Tag<Copy>) {
  return record::fields<Copy>(
      "Copy", record::required("copy", &Copy::copy), record::required("dropped", &Copy::dropped),
      record::required("sequence", &Copy::sequence), record::required("owner", &Copy::owner));
}
struct Reserved8 {          // 8: no Node sends it; a receiver ignores it
  VariantIndex<2> variant;  // 0 or 1
  bool operator==(const Reserved8&) const = default;
};
constexpr auto describe(record::Tag<Reserved8>) {
  return record::fields<Reserved8>("Reserved8", record::required("variant", &Reserved8::variant));
}
struct CopyNotice {  // 9
  std::string text;
  bool operator==(const CopyNotice&) const = default;
};
constexpr auto describe(record::Tag<CopyNotice>) {
  return record::fields<CopyNotice>("CopyNotice", record::required("text", &CopyNotice::text));
}
struct Reserved10 {  // 10: no Node sends it; a receiver ignores it
  std::string text;
  bool operator==(const Reserved10&) const = default;
};
constexpr auto describe(record::Tag<Reserved10>) {
  return record::fields<Reserved10>("Reserved10", record::required("text", &Reserved10::text));
}
struct AttemptStart {  // 11
  std::uint64_t attempt = 0;
  std::string from_screen;
  std::string to_screen;
  Boxed<AttemptLook> look;
  bool operator==(const AttemptStart&) const = default;
};
constexpr auto describe(record::Tag<AttemptStart>) {
  return record::fields<AttemptStart>("AttemptStart",
                                      record::required("attempt", &AttemptStart::attempt),
                                      record::required("from_screen", &AttemptStart::from_screen),
                                      record::required("to_screen", &AttemptStart::to_screen),
                                      record::required("look", &AttemptStart::look));
}
struct AttemptStep {  // 12
  std::uint64_t attempt = 0;
  AttemptStepValue step;
  bool operator==(const AttemptStep&) const = default;
};
constexpr auto describe(record::Tag<AttemptStep>) {
  return record::fields<AttemptStep>("AttemptStep",
                                     record::required("attempt", &AttemptStep::attempt),
                                     record::required("step", &AttemptStep::step));
}
struct AttemptUpdate {  // 13
  std::uint64_t attempt = 0;
  UpdateSide side = UpdateSide::Outgoing;
  Motion motion;
  bool operator==(const AttemptUpdate&) const = default;
};
constexpr auto describe(record::Tag<AttemptUpdate>) {
  return record::fields<AttemptUpdate>("AttemptUpdate",
                                       record::required("attempt", &AttemptUpdate::attempt),
                                       record::required("side", &AttemptUpdate::side),
                                       record::required("motion", &AttemptUpdate::motion));
}
struct AttemptEnd {  // 14
  std::uint64_t attempt = 0;
  bool operator==(const AttemptEnd&) const = default;
};
constexpr auto describe(record::Tag<AttemptEnd>) {
  return record::fields<AttemptEnd>("AttemptEnd",
                                    record::required("attempt", &AttemptEnd::attempt));
}
struct ArrangeRequest {  // 15
  std::uint64_t request = 0;
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ArrangeRequest&) const = default;
};
constexpr auto describe(record::Tag<ArrangeRequest>) {
  return record::fields<ArrangeRequest>(
      "ArrangeRequest", record::required("request", &ArrangeRequest::request),
      record::required("screen", &ArrangeRequest::screen),
      record::required("x", &ArrangeRequest::x), record::required("y", &ArrangeRequest::y));
}
struct ArrangeReply {  // 16
  std::uint64_t request = 0;
  ArrangeOutcome outcome;
  bool operator==(const ArrangeReply&) const = default;
};
constexpr auto describe(record::Tag<ArrangeReply>) {
  return record::fields<ArrangeReply>("ArrangeReply",
                                      record::required("request", &ArrangeReply::request),
                                      record::required("outcome", &ArrangeReply::outcome));
}
struct NativeHop {  // 17
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  Edge edge = Edge::Right;
  bool operator==(const NativeHop&) const = default;
};
constexpr auto describe(record::Tag<NativeHop>) {
  return record::fields<NativeHop>("NativeHop", record::required("screen", &NativeHop::screen),
                                   record::required("x", &NativeHop::x),
                                   record::required("y", &NativeHop::y),
                                   record::required("edge", &NativeHop::edge));
}
struct JoinRequest {  // 18
  std::string node_id;
  std::string display_name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool operator==(const JoinRequest&) const = default;
};
constexpr auto describe(record::Tag<JoinRequest>) {
  return record::fields<JoinRequest>(
      "JoinRequest", record::required("node_id", &JoinRequest::node_id),
      record::required("display_name", &JoinRequest::display_name),
      record::optional("model", &JoinRequest::model), record::optional("os", &JoinRequest::os));
}
struct JoinPending {                // 19
  std::string member;               // the member's own Node id
  std::uint64_t expires_in_ms = 0;  // time left until the request expires
  bool operator==(const JoinPending&) const = default;
};
constexpr auto describe(record::Tag<JoinPending>) {
  return record::fields<JoinPending>(
      "JoinPending", record::required("member", &JoinPending::member),
      record::required("expires_in_ms", &JoinPending::expires_in_ms));
}
struct JoinDecision {  // 20
  JoinDecisionValue decision;
  bool operator==(const JoinDecision&) const = default;
};
constexpr auto describe(record::Tag<JoinDecision>) {
  return record::fields<JoinDecision>("JoinDecision",
                                      record::required("decision", &JoinDecision::decision));
}
struct JoinConfirm {  // 21
  bool operator==(const JoinConfirm&) const = default;
};
constexpr auto describe(record::Tag<JoinConfirm>) {
  return record::fields<JoinConfirm>("JoinConfirm");
}
struct InputReady {  // 22
  bool ready = false;
  bool operator==(const InputReady&) const = default;
};
constexpr auto describe(record::Tag<InputReady>) {
  return record::fields<InputReady>("InputReady", record::required("ready", &InputReady::ready));
}
struct CanInsert {  // 23
  bool can_insert = false;
  bool operator==(const CanInsert&) const = default;
};
constexpr auto describe(record::Tag<CanInsert>) {
  return record::fields<CanInsert>("CanInsert",
                                   record::required("can_insert", &CanInsert::can_insert));
}
struct LeaseRequest {  // 24
  std::uint64_t epoch = 0;
  bool operator==(const LeaseRequest&) const = default;
};
constexpr auto describe(record::Tag<LeaseRequest>) {
  return record::fields<LeaseRequest>("LeaseRequest",
                                      record::required("epoch", &LeaseRequest::epoch));
}
struct LeaseHandover {  // 25
  FocusRecord focus;
  bool operator==(const LeaseHandover&) const = default;
};
constexpr auto describe(record::Tag<LeaseHandover>) {
  return record::fields<LeaseHandover>("LeaseHandover",
                                       record::required("focus", &LeaseHandover::focus));
}
struct LeaseAck {  // 26
  std::uint64_t epoch = 0;
  bool operator==(const LeaseAck&) const = default;
};
constexpr auto describe(record::Tag<LeaseAck>) {
  return record::fields<LeaseAck>("LeaseAck", record::required("epoch", &LeaseAck::epoch));
}
struct LeaseCommit {  // 27
  std::uint64_t epoch = 0;
  bool operator==(const LeaseCommit&) const = default;
};
constexpr auto describe(record::Tag<LeaseCommit>) {
  return record::fields<LeaseCommit>("LeaseCommit", record::required("epoch", &LeaseCommit::epoch));
}
struct FocusQuery {  // 28
  std::uint64_t epoch = 0;
  std::string input_source;
  bool operator==(const FocusQuery&) const = default;
};
constexpr auto describe(record::Tag<FocusQuery>) {
  return record::fields<FocusQuery>("FocusQuery", record::required("epoch", &FocusQuery::epoch),
                                    record::required("input_source", &FocusQuery::input_source));
}
struct FocusReport {  // 29
  std::uint64_t epoch = 0;
  std::string input_source;
  std::optional<ScreenPoint> pointer;  // present when the Focus matches the query
  bool operator==(const FocusReport&) const = default;
};
constexpr auto describe(record::Tag<FocusReport>) {
  return record::fields<FocusReport>("FocusReport", record::required("epoch", &FocusReport::epoch),
                                     record::required("input_source", &FocusReport::input_source),
                                     record::optional("pointer", &FocusReport::pointer));
}
struct CopyOwner {             // 30
  std::uint64_t sequence = 0;  // 0: the sender offers no Copy
  std::string owner;
  bool operator==(const CopyOwner&) const = default;
};
constexpr auto describe(record::Tag<CopyOwner>) {
  return record::fields<CopyOwner>("CopyOwner", record::required("sequence", &CopyOwner::sequence),
                                   record::required("owner", &CopyOwner::owner));
}
struct CrossingUpdate {  // 31
  std::uint64_t preview = 0;
  std::string screen;
  Topology topology;
  bool operator==(const CrossingUpdate&) const = default;
};
constexpr auto describe(record::Tag<CrossingUpdate>) {
  return record::fields<CrossingUpdate>("CrossingUpdate",
                                        record::required("preview", &CrossingUpdate::preview),
                                        record::required("screen", &CrossingUpdate::screen),
                                        record::required("topology", &CrossingUpdate::topology));
}
struct CrossingEnded {  // 32
  std::uint64_t preview = 0;
  bool operator==(const CrossingEnded&) const = default;
};
constexpr auto describe(record::Tag<CrossingEnded>) {
  return record::fields<CrossingEnded>("CrossingEnded",
                                       record::required("preview", &CrossingEnded::preview));
}

using PeerMessageBody =
    std::variant<Hello, RegisterDigest, Registers, Focus, Pointer, KeyInput, SwitchLayout, Copy,
                 Reserved8, CopyNotice, Reserved10, AttemptStart, AttemptStep, AttemptUpdate,
                 AttemptEnd, ArrangeRequest, ArrangeReply, NativeHop, JoinRequest, JoinPending,
                 JoinDecision, JoinConfirm, InputReady, CanInsert, LeaseRequest, LeaseHandover,
                 LeaseAck, LeaseCommit, FocusQuery, FocusReport, CopyOwner, CrossingUpdate,
                 CrossingEnded>;
inline constexpr std::uint32_t peer_message_kind_count = std::variant_size_v<PeerMessageBody>;
static_assert(peer_message_kind_count == 33);

// One Mesh message: a plain value that owns all its data.
struct PeerMessage {
  PeerMessageBody body;

  PeerMessage() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, PeerMessage> &&
           std::is_constructible_v<PeerMessageBody, T&&>) PeerMessage(T&& kind)
      : body(std::forward<T>(kind)) {}  // NOLINT: implicit on purpose

  // The kind's wire index, 0 to 32.
  std::uint8_t index() const { return static_cast<std::uint8_t>(body.index()); }
  // The kind's name, "Hello" to "CrossingEnded".
  std::string_view kind_name() const;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&body);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&body);
  }

  // Appends the message: its index byte, then its fields. Cannot fail.
  void encode(binary_codec::Writer& w) const;
  // Reads one message from the front of `bytes`; bytes after it are not looked at.
  static binary_codec::Result<PeerMessage> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const PeerMessage&, const PeerMessage&) = default;
};

// The kinds' names are their records' names; a message is its kind's variant.
constexpr auto describe(record::Tag<PeerMessage>) {
  return record::alternatives(&PeerMessage::body, record::variant_names<PeerMessageBody>);
}

std::string_view kind_name(std::uint32_t index);

}  // namespace quillmere::messages
