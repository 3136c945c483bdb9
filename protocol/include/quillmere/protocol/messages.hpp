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

namespace quillmere::protocol::messages {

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
constexpr auto describe(base::record::Tag<FocusRecord>) {
  return base::record::fields<FocusRecord>(
      "FocusRecord", base::record::required("epoch", &FocusRecord::epoch),
      base::record::required("input_source", &FocusRecord::input_source),
      base::record::required("focus_node", &FocusRecord::focus_node),
      base::record::required("screen", &FocusRecord::screen),
      base::record::required("x", &FocusRecord::x), base::record::required("y", &FocusRecord::y));
}

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };
constexpr auto describe(base::record::Tag<MouseButton>) {
  return base::record::enumeration<MouseButton>(
      base::record::unit("Left", MouseButton::Left),
      base::record::unit("Right", MouseButton::Right),
      base::record::unit("Middle", MouseButton::Middle),
      base::record::unit("Back", MouseButton::Back),
      base::record::unit("Forward", MouseButton::Forward));
}

namespace pointer_action {
struct Move {
  bool operator==(const Move&) const = default;
};
constexpr auto describe(base::record::Tag<Move>) { return base::record::fields<Move>("Move"); }
struct Button {
  MouseButton button = MouseButton::Left;
  bool pressed = false;
  bool operator==(const Button&) const = default;
};
constexpr auto describe(base::record::Tag<Button>) {
  return base::record::fields<Button>("Button", base::record::required("button", &Button::button),
                                      base::record::required("pressed", &Button::pressed));
}
struct Scroll {
  std::int32_t horizontal = 0;
  std::int32_t vertical = 0;
  bool operator==(const Scroll&) const = default;
};
constexpr auto describe(base::record::Tag<Scroll>) {
  return base::record::fields<Scroll>("Scroll",
                                      base::record::required("horizontal", &Scroll::horizontal),
                                      base::record::required("vertical", &Scroll::vertical));
}
}  // namespace pointer_action
using PointerAction =
    std::variant<pointer_action::Move, pointer_action::Button, pointer_action::Scroll>;

// What the Portal of one attempt looks like, as chosen by the Node that drives the Hop.
struct AttemptLook {
  std::string portal;                                 // the Portal key
  std::vector<domain::Colour> colors;                 // palette colours, one per Colour slot
  std::vector<std::pair<std::string, double>> style;  // slider key, value
  domain::Window window;
  registers::PhaseTuning tuning;  // the decision tuning in force
  // The Group's flags at the time of the pick and the attempt's random seed; their use is the
  // Portal side's.
  bool corner_tilt = false;
  bool physical_portal_size = false;
  bool system_transitions = false;
  float seed = 0.0F;
  bool operator==(const AttemptLook&) const = default;
};
constexpr auto describe(base::record::Tag<AttemptLook>) {
  return base::record::fields<AttemptLook>(
      "AttemptLook", base::record::required("portal", &AttemptLook::portal),
      base::record::required("colors", &AttemptLook::colors),
      base::record::required("style", &AttemptLook::style),
      base::record::required("window", &AttemptLook::window),
      base::record::required("tuning", &AttemptLook::tuning),
      base::record::required("corner_tilt", &AttemptLook::corner_tilt),
      base::record::required("physical_portal_size", &AttemptLook::physical_portal_size),
      base::record::required("system_transitions", &AttemptLook::system_transitions),
      base::record::required("seed", &AttemptLook::seed));
}

// The steps of an attempt, with the attempt-log messages of the same names.
using AttemptStepValue = std::variant<domain::attempt::Approaching, domain::attempt::Cancel,
                                      domain::attempt::Cross, domain::attempt::Release>;

namespace arrange_outcome {
// Carried out, with an optional text for the user.
struct Done {
  std::optional<std::string> text;
  bool operator==(const Done&) const = default;
};
constexpr auto describe(base::record::Tag<Done>) {
  return base::record::fields<Done>("Done", base::record::optional("text", &Done::text));
}
// Not carried out; the text says why.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
constexpr auto describe(base::record::Tag<Failed>) {
  return base::record::fields<Failed>("Failed", base::record::required("text", &Failed::text));
}
}  // namespace arrange_outcome
using ArrangeOutcome = std::variant<arrange_outcome::Done, arrange_outcome::Failed>;

// Why a join request was refused: a user rejected it, it expired, the Mesh already has a
// computer of that name, or it ended otherwise (for example because the member stopped).
enum class JoinRefusal : std::uint8_t { Rejected = 0, Expired = 1, NameConflict = 2, Ended = 3 };
constexpr auto describe(base::record::Tag<JoinRefusal>) {
  return base::record::enumeration<JoinRefusal>(
      base::record::unit("Rejected", JoinRefusal::Rejected),
      base::record::unit("Expired", JoinRefusal::Expired),
      base::record::unit("NameConflict", JoinRefusal::NameConflict),
      base::record::unit("Ended", JoinRefusal::Ended));
}

namespace join_decision {
struct Approved {
  bool operator==(const Approved&) const = default;
};
constexpr auto describe(base::record::Tag<Approved>) {
  return base::record::fields<Approved>("Approved");
}
struct Refused {
  JoinRefusal reason = JoinRefusal::Rejected;
  std::string text;  // the refusal's words for the user
  bool operator==(const Refused&) const = default;
};
constexpr auto describe(base::record::Tag<Refused>) {
  return base::record::fields<Refused>("Refused",
                                       base::record::required("reason", &Refused::reason),
                                       base::record::required("text", &Refused::text));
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
constexpr auto describe(base::record::Tag<ScreenPoint>) {
  return base::record::fields<ScreenPoint>(
      "ScreenPoint", base::record::required("screen", &ScreenPoint::screen),
      base::record::required("x", &ScreenPoint::x), base::record::required("y", &ScreenPoint::y));
}

// ---- the kinds, in index order

struct Hello {  // 0
  std::string node_id;
  std::uint8_t version = mesh_protocol_version;
  bool operator==(const Hello&) const = default;
};
constexpr auto describe(base::record::Tag<Hello>) {
  return base::record::fields<Hello>("Hello", base::record::required("node_id", &Hello::node_id),
                                     base::record::required("version", &Hello::version));
}
using RegisterDigest = registers::RegisterDigest;  // 1
struct Registers {                                 // 2
  std::vector<registers::Register> registers;
  bool final = false;  // the last batch of an answer to a RegisterDigest
  bool operator==(const Registers&) const = default;
};
constexpr auto describe(base::record::Tag<Registers>) {
  return base::record::fields<Registers>("Registers",
                                         base::record::required("registers", &Registers::registers),
                                         base::record::required("final", &Registers::final));
}
struct Focus {  // 3
  FocusRecord focus;
  bool operator==(const Focus&) const = default;
};
constexpr auto describe(base::record::Tag<Focus>) {
  return base::record::fields<Focus>("Focus", base::record::required("focus", &Focus::focus));
}
struct Pointer {  // 4
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  PointerAction action;
  bool operator==(const Pointer&) const = default;
};
constexpr auto describe(base::record::Tag<Pointer>) {
  return base::record::fields<Pointer>(
      "Pointer", base::record::required("screen", &Pointer::screen),
      base::record::required("x", &Pointer::x), base::record::required("y", &Pointer::y),
      base::record::required("action", &Pointer::action));
}
struct KeyInput {         // 5
  std::uint16_t key = 0;  // a PhysicalKey code
  bool pressed = false;
  bool operator==(const KeyInput&) const = default;
};
constexpr auto describe(base::record::Tag<KeyInput>) {
  return base::record::fields<KeyInput>("KeyInput", base::record::required("key", &KeyInput::key),
                                        base::record::required("pressed", &KeyInput::pressed));
}
struct SwitchLayout {  // 6
  bool operator==(const SwitchLayout&) const = default;
};
constexpr auto describe(base::record::Tag<SwitchLayout>) {
  return base::record::fields<SwitchLayout>("SwitchLayout");
}
struct Copy {  // 7
  domain::ClipboardCopy copy;
  std::vector<domain::ClipboardKind> dropped;  // the representations the size rule removed
  std::uint64_t sequence = 0;
  std::string owner;
  bool operator==(const Copy&) const = default;
};
constexpr auto describe(base::record::Tag<Copy>) {
  return base::record::fields<Copy>("Copy", base::record::required("copy", &Copy::copy),
                                    base::record::required("dropped", &Copy::dropped),
                                    base::record::required("sequence", &Copy::sequence),
                                    base::record::required("owner", &Copy::owner));
}
struct Reserved8 {          // 8: no Node sends it; a receiver ignores it
  VariantIndex<2> variant;  // 0 or 1
  bool operator==(const Reserved8&) const = default;
};
constexpr auto describe(base::record::Tag<Reserved8>) {
  return base::record::fields<Reserved8>("Reserved8",
                                         base::record::required("variant", &Reserved8::variant));
}
struct CopyNotice {  // 9
  std::string text;
  bool operator==(const CopyNotice&) const = default;
};
constexpr auto describe(base::record::Tag<CopyNotice>) {
  return base::record::fields<CopyNotice>("CopyNotice",
                                          base::record::required("text", &CopyNotice::text));
}
struct Reserved10 {  // 10: no Node sends it; a receiver ignores it
  std::string text;
  bool operator==(const Reserved10&) const = default;
};
constexpr auto describe(base::record::Tag<Reserved10>) {
  return base::record::fields<Reserved10>("Reserved10",
                                          base::record::required("text", &Reserved10::text));
}
struct AttemptStart {  // 11
  std::uint64_t attempt = 0;
  std::string from_screen;
  std::string to_screen;
  Boxed<AttemptLook> look;
  bool operator==(const AttemptStart&) const = default;
};
constexpr auto describe(base::record::Tag<AttemptStart>) {
  return base::record::fields<AttemptStart>(
      "AttemptStart", base::record::required("attempt", &AttemptStart::attempt),
      base::record::required("from_screen", &AttemptStart::from_screen),
      base::record::required("to_screen", &AttemptStart::to_screen),
      base::record::required("look", &AttemptStart::look));
}
struct AttemptStep {  // 12
  std::uint64_t attempt = 0;
  AttemptStepValue step;
  bool operator==(const AttemptStep&) const = default;
};
constexpr auto describe(base::record::Tag<AttemptStep>) {
  return base::record::fields<AttemptStep>("AttemptStep",
                                           base::record::required("attempt", &AttemptStep::attempt),
                                           base::record::required("step", &AttemptStep::step));
}
struct AttemptUpdate {  // 13
  std::uint64_t attempt = 0;
  domain::UpdateSide side = domain::UpdateSide::Outgoing;
  domain::Motion motion;
  bool operator==(const AttemptUpdate&) const = default;
};
constexpr auto describe(base::record::Tag<AttemptUpdate>) {
  return base::record::fields<AttemptUpdate>(
      "AttemptUpdate", base::record::required("attempt", &AttemptUpdate::attempt),
      base::record::required("side", &AttemptUpdate::side),
      base::record::required("motion", &AttemptUpdate::motion));
}
struct AttemptEnd {  // 14
  std::uint64_t attempt = 0;
  bool operator==(const AttemptEnd&) const = default;
};
constexpr auto describe(base::record::Tag<AttemptEnd>) {
  return base::record::fields<AttemptEnd>("AttemptEnd",
                                          base::record::required("attempt", &AttemptEnd::attempt));
}
struct ArrangeRequest {  // 15
  std::uint64_t request = 0;
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  bool operator==(const ArrangeRequest&) const = default;
};
constexpr auto describe(base::record::Tag<ArrangeRequest>) {
  return base::record::fields<ArrangeRequest>(
      "ArrangeRequest", base::record::required("request", &ArrangeRequest::request),
      base::record::required("screen", &ArrangeRequest::screen),
      base::record::required("x", &ArrangeRequest::x),
      base::record::required("y", &ArrangeRequest::y));
}
struct ArrangeReply {  // 16
  std::uint64_t request = 0;
  ArrangeOutcome outcome;
  bool operator==(const ArrangeReply&) const = default;
};
constexpr auto describe(base::record::Tag<ArrangeReply>) {
  return base::record::fields<ArrangeReply>(
      "ArrangeReply", base::record::required("request", &ArrangeReply::request),
      base::record::required("outcome", &ArrangeReply::outcome));
}
struct NativeHop {  // 17
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  domain::Edge edge = domain::Edge::Right;
  bool operator==(const NativeHop&) const = default;
};
constexpr auto describe(base::record::Tag<NativeHop>) {
  return base::record::fields<NativeHop>(
      "NativeHop", base::record::required("screen", &NativeHop::screen),
      base::record::required("x", &NativeHop::x), base::record::required("y", &NativeHop::y),
      base::record::required("edge", &NativeHop::edge));
}
struct JoinRequest {  // 18
  std::string node_id;
  std::string display_name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool operator==(const JoinRequest&) const = default;
};
constexpr auto describe(base::record::Tag<JoinRequest>) {
  return base::record::fields<JoinRequest>(
      "JoinRequest", base::record::required("node_id", &JoinRequest::node_id),
      base::record::required("display_name", &JoinRequest::display_name),
      base::record::optional("model", &JoinRequest::model),
      base::record::optional("os", &JoinRequest::os));
}
struct JoinPending {                // 19
  std::string member;               // the member's own Node id
  std::uint64_t expires_in_ms = 0;  // time left until the request expires
  bool operator==(const JoinPending&) const = default;
};
constexpr auto describe(base::record::Tag<JoinPending>) {
  return base::record::fields<JoinPending>(
      "JoinPending", base::record::required("member", &JoinPending::member),
      base::record::required("expires_in_ms", &JoinPending::expires_in_ms));
}
struct JoinDecision {  // 20
  JoinDecisionValue decision;
  bool operator==(const JoinDecision&) const = default;
};
constexpr auto describe(base::record::Tag<JoinDecision>) {
  return base::record::fields<JoinDecision>(
      "JoinDecision", base::record::required("decision", &JoinDecision::decision));
}
struct JoinConfirm {  // 21
  bool operator==(const JoinConfirm&) const = default;
};
constexpr auto describe(base::record::Tag<JoinConfirm>) {
  return base::record::fields<JoinConfirm>("JoinConfirm");
}
struct InputReady {  // 22
  bool ready = false;
  bool operator==(const InputReady&) const = default;
};
constexpr auto describe(base::record::Tag<InputReady>) {
  return base::record::fields<InputReady>("InputReady",
                                          base::record::required("ready", &InputReady::ready));
}
struct CanInsert {  // 23
  bool can_insert = false;
  bool operator==(const CanInsert&) const = default;
};
constexpr auto describe(base::record::Tag<CanInsert>) {
  return base::record::fields<CanInsert>(
      "CanInsert", base::record::required("can_insert", &CanInsert::can_insert));
}
struct LeaseRequest {  // 24
  std::uint64_t epoch = 0;
  bool operator==(const LeaseRequest&) const = default;
};
constexpr auto describe(base::record::Tag<LeaseRequest>) {
  return base::record::fields<LeaseRequest>("LeaseRequest",
                                            base::record::required("epoch", &LeaseRequest::epoch));
}
struct LeaseHandover {  // 25
  FocusRecord focus;
  bool operator==(const LeaseHandover&) const = default;
};
constexpr auto describe(base::record::Tag<LeaseHandover>) {
  return base::record::fields<LeaseHandover>(
      "LeaseHandover", base::record::required("focus", &LeaseHandover::focus));
}
struct LeaseAck {  // 26
  std::uint64_t epoch = 0;
  bool operator==(const LeaseAck&) const = default;
};
constexpr auto describe(base::record::Tag<LeaseAck>) {
  return base::record::fields<LeaseAck>("LeaseAck",
                                        base::record::required("epoch", &LeaseAck::epoch));
}
struct LeaseCommit {  // 27
  std::uint64_t epoch = 0;
  bool operator==(const LeaseCommit&) const = default;
};
constexpr auto describe(base::record::Tag<LeaseCommit>) {
  return base::record::fields<LeaseCommit>("LeaseCommit",
                                           base::record::required("epoch", &LeaseCommit::epoch));
}
struct FocusQuery {  // 28
  std::uint64_t epoch = 0;
  std::string input_source;
  bool operator==(const FocusQuery&) const = default;
};
constexpr auto describe(base::record::Tag<FocusQuery>) {
  return base::record::fields<FocusQuery>(
      "FocusQuery", base::record::required("epoch", &FocusQuery::epoch),
      base::record::required("input_source", &FocusQuery::input_source));
}
struct FocusReport {  // 29
  std::uint64_t epoch = 0;
  std::string input_source;
  std::optional<ScreenPoint> pointer;  // present when the Focus matches the query
  bool operator==(const FocusReport&) const = default;
};
constexpr auto describe(base::record::Tag<FocusReport>) {
  return base::record::fields<FocusReport>(
      "FocusReport", base::record::required("epoch", &FocusReport::epoch),
      base::record::required("input_source", &FocusReport::input_source),
      base::record::optional("pointer", &FocusReport::pointer));
}
struct CopyOwner {             // 30
  std::uint64_t sequence = 0;  // 0: the sender offers no Copy
  std::string owner;
  bool operator==(const CopyOwner&) const = default;
};
constexpr auto describe(base::record::Tag<CopyOwner>) {
  return base::record::fields<CopyOwner>("CopyOwner",
                                         base::record::required("sequence", &CopyOwner::sequence),
                                         base::record::required("owner", &CopyOwner::owner));
}
struct CrossingUpdate {  // 31
  std::uint64_t preview = 0;
  std::string screen;
  domain::Topology topology;
  bool operator==(const CrossingUpdate&) const = default;
};
constexpr auto describe(base::record::Tag<CrossingUpdate>) {
  return base::record::fields<CrossingUpdate>(
      "CrossingUpdate", base::record::required("preview", &CrossingUpdate::preview),
      base::record::required("screen", &CrossingUpdate::screen),
      base::record::required("topology", &CrossingUpdate::topology));
}
struct CrossingEnded {  // 32
  std::uint64_t preview = 0;
  bool operator==(const CrossingEnded&) const = default;
};
constexpr auto describe(base::record::Tag<CrossingEnded>) {
  return base::record::fields<CrossingEnded>(
      "CrossingEnded", base::record::required("preview", &CrossingEnded::preview));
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
constexpr auto describe(base::record::Tag<PeerMessage>) {
  return base::record::alternatives(&PeerMessage::body,
                                    base::record::variant_names<PeerMessageBody>);
}

std::string_view kind_name(std::uint32_t index);

}  // namespace quillmere::protocol::messages
