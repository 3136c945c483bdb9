#include "quillmere/protocol/messages.hpp"

#include <array>

#include "quillmere/base/failure.hpp"
#include "quillmere/protocol/layout_codec.hpp"

namespace quillmere::messages {

namespace bc = binary_codec;
using bc::Reader;
using bc::Result;
using bc::Writer;

// Every record routine of this file, declared first so that the variant helpers find them.
void write_fields(Writer&, const FocusRecord&);
Result<void> read_fields(Reader&, FocusRecord&);
void write_fields(Writer&, const pointer_action::Move&);
Result<void> read_fields(Reader&, pointer_action::Move&);
void write_fields(Writer&, const pointer_action::Button&);
Result<void> read_fields(Reader&, pointer_action::Button&);
void write_fields(Writer&, const pointer_action::Scroll&);
Result<void> read_fields(Reader&, pointer_action::Scroll&);
void write_fields(Writer&, const ClipboardText&);
Result<void> read_fields(Reader&, ClipboardText&);
void write_fields(Writer&, const ClipboardHtml&);
Result<void> read_fields(Reader&, ClipboardHtml&);
void write_fields(Writer&, const ClipboardRtf&);
Result<void> read_fields(Reader&, ClipboardRtf&);
void write_fields(Writer&, const ClipboardPng&);
Result<void> read_fields(Reader&, ClipboardPng&);
void write_fields(Writer&, const AttemptLook&);
Result<void> read_fields(Reader&, AttemptLook&);
void write_fields(Writer&, const attempt::Approaching&);
Result<void> read_fields(Reader&, attempt::Approaching&);
void write_fields(Writer&, const attempt::Cancel&);
Result<void> read_fields(Reader&, attempt::Cancel&);
void write_fields(Writer&, const attempt::Release&);
Result<void> read_fields(Reader&, attempt::Release&);
void write_fields(Writer&, const attempt::Cross&);
Result<void> read_fields(Reader&, attempt::Cross&);
void write_fields(Writer&, const arrange_outcome::Done&);
Result<void> read_fields(Reader&, arrange_outcome::Done&);
void write_fields(Writer&, const arrange_outcome::Failed&);
Result<void> read_fields(Reader&, arrange_outcome::Failed&);
void write_fields(Writer&, const join_decision::Approved&);
Result<void> read_fields(Reader&, join_decision::Approved&);
void write_fields(Writer&, const join_decision::Refused&);
Result<void> read_fields(Reader&, join_decision::Refused&);
void write_fields(Writer&, const ScreenPoint&);
Result<void> read_fields(Reader&, ScreenPoint&);
void write_fields(Writer&, const Hello&);
Result<void> read_fields(Reader&, Hello&);
void write_fields(Writer&, const RegisterDigest&);
Result<void> read_fields(Reader&, RegisterDigest&);
void write_fields(Writer&, const Registers&);
Result<void> read_fields(Reader&, Registers&);
void write_fields(Writer&, const Focus&);
Result<void> read_fields(Reader&, Focus&);
void write_fields(Writer&, const Pointer&);
Result<void> read_fields(Reader&, Pointer&);
void write_fields(Writer&, const KeyInput&);
Result<void> read_fields(Reader&, KeyInput&);
void write_fields(Writer&, const SwitchLayout&);
Result<void> read_fields(Reader&, SwitchLayout&);
void write_fields(Writer&, const Copy&);
Result<void> read_fields(Reader&, Copy&);
void write_fields(Writer&, const Reserved8&);
Result<void> read_fields(Reader&, Reserved8&);
void write_fields(Writer&, const CopyNotice&);
Result<void> read_fields(Reader&, CopyNotice&);
void write_fields(Writer&, const Reserved10&);
Result<void> read_fields(Reader&, Reserved10&);
void write_fields(Writer&, const AttemptStart&);
Result<void> read_fields(Reader&, AttemptStart&);
void write_fields(Writer&, const AttemptStep&);
Result<void> read_fields(Reader&, AttemptStep&);
void write_fields(Writer&, const AttemptUpdate&);
Result<void> read_fields(Reader&, AttemptUpdate&);
void write_fields(Writer&, const AttemptEnd&);
Result<void> read_fields(Reader&, AttemptEnd&);
void write_fields(Writer&, const ArrangeRequest&);
Result<void> read_fields(Reader&, ArrangeRequest&);
void write_fields(Writer&, const ArrangeReply&);
Result<void> read_fields(Reader&, ArrangeReply&);
void write_fields(Writer&, const NativeHop&);
Result<void> read_fields(Reader&, NativeHop&);
void write_fields(Writer&, const JoinRequest&);
Result<void> read_fields(Reader&, JoinRequest&);
void write_fields(Writer&, const JoinPending&);
Result<void> read_fields(Reader&, JoinPending&);
void write_fields(Writer&, const JoinDecision&);
Result<void> read_fields(Reader&, JoinDecision&);
void write_fields(Writer&, const JoinConfirm&);
Result<void> read_fields(Reader&, JoinConfirm&);
void write_fields(Writer&, const InputReady&);
Result<void> read_fields(Reader&, InputReady&);
void write_fields(Writer&, const CanInsert&);
Result<void> read_fields(Reader&, CanInsert&);
void write_fields(Writer&, const LeaseRequest&);
Result<void> read_fields(Reader&, LeaseRequest&);
void write_fields(Writer&, const LeaseHandover&);
Result<void> read_fields(Reader&, LeaseHandover&);
void write_fields(Writer&, const LeaseAck&);
Result<void> read_fields(Reader&, LeaseAck&);
void write_fields(Writer&, const LeaseCommit&);
Result<void> read_fields(Reader&, LeaseCommit&);
void write_fields(Writer&, const FocusQuery&);
Result<void> read_fields(Reader&, FocusQuery&);
void write_fields(Writer&, const FocusReport&);
Result<void> read_fields(Reader&, FocusReport&);
void write_fields(Writer&, const CopyOwner&);
Result<void> read_fields(Reader&, CopyOwner&);
void write_fields(Writer&, const CrossingUpdate&);
Result<void> read_fields(Reader&, CrossingUpdate&);
void write_fields(Writer&, const CrossingEnded&);
Result<void> read_fields(Reader&, CrossingEnded&);

namespace {

constexpr std::array<std::string_view, peer_message_kind_count> kind_names = {
    "Hello",          "RegisterDigest", "Registers",     "Focus",         "Pointer",
    "KeyInput",       "SwitchLayout",   "Copy",          "Reserved8",     "CopyNotice",
    "Reserved10",     "AttemptStart",   "AttemptStep",   "AttemptUpdate", "AttemptEnd",
    "ArrangeRequest", "ArrangeReply",   "NativeHop",     "JoinRequest",   "JoinPending",
    "JoinDecision",   "JoinConfirm",    "InputReady",    "CanInsert",     "LeaseRequest",
    "LeaseHandover",  "LeaseAck",       "LeaseCommit",   "FocusQuery",    "FocusReport",
    "CopyOwner",      "CrossingUpdate", "CrossingEnded",
};

// Reads an enumeration without fields of `variants` variants into `out`.
template <class E>
Result<void> read_enum(Reader& r, std::uint32_t variants, E& out) {
  auto index = bc::read_index(r, variants);
  if (!index) return std::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

template <class E>
void write_enum(Writer& w, E e) {
  bc::write_index(w, static_cast<std::uint32_t>(e));
}

// Reads the variant of `V` whose index comes first, each variant through read_fields.
template <class V, std::size_t I = 0>
Result<void> read_variant_at(Reader& r, std::size_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      std::variant_alternative_t<I, V> alt{};
      QM_TRY(read_fields(r, alt));
      out.template emplace<I>(std::move(alt));
      return {};
    }
    return read_variant_at<V, I + 1>(r, index, out);
  } else {
    return std::unexpected(bc::BinaryError::Invalid);
  }
}

template <class V>
Result<void> read_variant(Reader& r, V& out) {
  auto index = bc::read_index(r, static_cast<std::uint32_t>(std::variant_size_v<V>));
  if (!index) return std::unexpected(index.error());
  return read_variant_at(r, *index, out);
}

template <class V>
void write_variant(Writer& w, const V& v) {
  bc::write_index(w, static_cast<std::uint32_t>(v.index()));
  std::visit([&](const auto& alt) { write_fields(w, alt); }, v);
}

}  // namespace

// ---- nested records. write_fields / read_fields are this file's per-record routines; the
// standard shapes and the Layout and timing records go through the codec's write_value /
// read_value.

void write_fields(Writer& w, const FocusRecord& v) {
  bc::write_varint(w, v.epoch);
  bc::write_str(w, v.input_source);
  bc::write_str(w, v.focus_node);
  bc::write_str(w, v.screen);
  bc::write_f64(w, v.x);
  bc::write_f64(w, v.y);
}
Result<void> read_fields(Reader& r, FocusRecord& v) {
  QM_TRY(bc::read_value(r, v.epoch));
  QM_TRY(bc::read_value(r, v.input_source));
  QM_TRY(bc::read_value(r, v.focus_node));
  QM_TRY(bc::read_value(r, v.screen));
  QM_TRY(bc::read_value(r, v.x));
  return bc::read_value(r, v.y);
}

void write_fields(Writer&, const pointer_action::Move&) {}
Result<void> read_fields(Reader&, pointer_action::Move&) { return {}; }
void write_fields(Writer& w, const pointer_action::Button& v) {
  write_enum(w, v.button);
  bc::write_bool(w, v.pressed);
}
Result<void> read_fields(Reader& r, pointer_action::Button& v) {
  QM_TRY(read_enum(r, 5, v.button));
  return bc::read_value(r, v.pressed);
}
void write_fields(Writer& w, const pointer_action::Scroll& v) {
  bc::write_i32(w, v.horizontal);
  bc::write_i32(w, v.vertical);
}
Result<void> read_fields(Reader& r, pointer_action::Scroll& v) {
  QM_TRY(bc::read_value(r, v.horizontal));
  return bc::read_value(r, v.vertical);
}

void write_fields(Writer& w, const ClipboardText& v) { bc::write_str(w, v.text); }
Result<void> read_fields(Reader& r, ClipboardText& v) { return bc::read_value(r, v.text); }
void write_fields(Writer& w, const ClipboardHtml& v) { bc::write_str(w, v.html); }
Result<void> read_fields(Reader& r, ClipboardHtml& v) { return bc::read_value(r, v.html); }
void write_fields(Writer& w, const ClipboardRtf& v) { bc::write_bytes(w, v.bytes); }
Result<void> read_fields(Reader& r, ClipboardRtf& v) { return bc::read_value(r, v.bytes); }
void write_fields(Writer& w, const ClipboardPng& v) { bc::write_bytes(w, v.bytes); }
Result<void> read_fields(Reader& r, ClipboardPng& v) { return bc::read_value(r, v.bytes); }

void write_copy(Writer& w, const ClipboardCopy& v) {
  bc::write_seq(w, v.representations,
                [](Writer& w2, const ClipboardRepresentation& rep) { write_variant(w2, rep); });
  bc::write_bool(w, v.concealed);
}

Result<ClipboardCopy> read_copy(Reader& r) {
  ClipboardCopy copy;
  auto reps =
      bc::read_seq<ClipboardRepresentation>(r, [](Reader& r2) -> Result<ClipboardRepresentation> {
        ClipboardRepresentation rep;
        if (auto ok = read_variant(r2, rep); !ok) return std::unexpected(ok.error());
        return rep;
      });
  if (!reps) return std::unexpected(reps.error());
  copy.representations = std::move(*reps);
  auto concealed = bc::read_bool(r);
  if (!concealed) return std::unexpected(concealed.error());
  copy.concealed = *concealed;
  return copy;
}

void write_fields(Writer& w, const AttemptLook& v) {
  bc::write_str(w, v.portal);
  bc::write_seq(w, v.colors, [](Writer& w2, const Colour& c) { bc::write_fixed(w2, c); });
  bc::write_seq(w, v.style, [](Writer& w2, const std::pair<std::string, double>& s) {
    bc::write_str(w2, s.first);
    bc::write_f64(w2, s.second);
  });
  write_value(w, v.window);
  write_value(w, v.tuning);
  bc::write_bool(w, v.corner_tilt);
  bc::write_bool(w, v.physical_portal_size);
  bc::write_bool(w, v.system_transitions);
  bc::write_f32(w, v.seed);
}
Result<void> read_fields(Reader& r, AttemptLook& v) {
  QM_TRY(bc::read_value(r, v.portal));
  QM_TRY(bc::read_value(r, v.colors));
  QM_TRY(bc::read_value(r, v.style));
  QM_TRY(read_value(r, v.window));
  QM_TRY(read_value(r, v.tuning));
  QM_TRY(bc::read_value(r, v.corner_tilt));
  QM_TRY(bc::read_value(r, v.physical_portal_size));
  QM_TRY(bc::read_value(r, v.system_transitions));
  return bc::read_value(r, v.seed);
}

void write_fields(Writer&, const attempt::Approaching&) {}
Result<void> read_fields(Reader&, attempt::Approaching&) { return {}; }
void write_fields(Writer&, const attempt::Cancel&) {}
Result<void> read_fields(Reader&, attempt::Cancel&) { return {}; }
void write_fields(Writer&, const attempt::Release&) {}
Result<void> read_fields(Reader&, attempt::Release&) { return {}; }
void write_fields(Writer& w, const attempt::Cross& v) {
  bc::write_f64(w, v.value);
  bc::write_option_tag(w, v.motion.has_value());
  if (v.motion) write_value(w, *v.motion);
}
Result<void> read_fields(Reader& r, attempt::Cross& v) {
  QM_TRY(bc::read_value(r, v.value));
  return read_value(r, v.motion);
}

void write_fields(Writer& w, const arrange_outcome::Done& v) { bc::write_value(w, v.text); }
Result<void> read_fields(Reader& r, arrange_outcome::Done& v) { return bc::read_value(r, v.text); }
void write_fields(Writer& w, const arrange_outcome::Failed& v) { bc::write_str(w, v.text); }
Result<void> read_fields(Reader& r, arrange_outcome::Failed& v) {
  return bc::read_value(r, v.text);
}

void write_fields(Writer&, const join_decision::Approved&) {}
Result<void> read_fields(Reader&, join_decision::Approved&) { return {}; }
void write_fields(Writer& w, const join_decision::Refused& v) {
  write_enum(w, v.reason);
  bc::write_str(w, v.text);
}
Result<void> read_fields(Reader& r, join_decision::Refused& v) {
  QM_TRY(read_enum(r, 4, v.reason));
  return bc::read_value(r, v.text);
}

void write_fields(Writer& w, const ScreenPoint& v) {
  bc::write_str(w, v.screen);
  bc::write_f64(w, v.x);
  bc::write_f64(w, v.y);
}
Result<void> read_fields(Reader& r, ScreenPoint& v) {
  QM_TRY(bc::read_value(r, v.screen));
  QM_TRY(bc::read_value(r, v.x));
  return bc::read_value(r, v.y);
}

// ---- the kinds

void write_fields(Writer& w, const Hello& v) {
  bc::write_str(w, v.node_id);
  bc::write_u8(w, v.version);
}
Result<void> read_fields(Reader& r, Hello& v) {
  QM_TRY(bc::read_value(r, v.node_id));
  return bc::read_value(r, v.version);
}

void write_fields(Writer& w, const RegisterDigest& v) { write_value(w, v); }
Result<void> read_fields(Reader& r, RegisterDigest& v) { return read_value(r, v); }

void write_fields(Writer& w, const Registers& v) {
  bc::write_seq(w, v.registers,
                [](Writer& w2, const registers::Register& reg) { write_value(w2, reg); });
  bc::write_bool(w, v.final);
}
Result<void> read_fields(Reader& r, Registers& v) {
  auto regs = bc::read_seq<registers::Register>(r, [](Reader& r2) -> Result<registers::Register> {
    registers::Register reg;
    if (auto ok = read_value(r2, reg); !ok) return std::unexpected(ok.error());
    return reg;
  });
  if (!regs) return std::unexpected(regs.error());
  v.registers = std::move(*regs);
  return bc::read_value(r, v.final);
}

void write_fields(Writer& w, const Focus& v) { write_fields(w, v.focus); }
Result<void> read_fields(Reader& r, Focus& v) { return read_fields(r, v.focus); }

void write_fields(Writer& w, const Pointer& v) {
  bc::write_str(w, v.screen);
  bc::write_f64(w, v.x);
  bc::write_f64(w, v.y);
  write_variant(w, v.action);
}
Result<void> read_fields(Reader& r, Pointer& v) {
  QM_TRY(bc::read_value(r, v.screen));
  QM_TRY(bc::read_value(r, v.x));
  QM_TRY(bc::read_value(r, v.y));
  return read_variant(r, v.action);
}

void write_fields(Writer& w, const KeyInput& v) {
  bc::write_varint(w, v.key);
  bc::write_bool(w, v.pressed);
}
Result<void> read_fields(Reader& r, KeyInput& v) {
  QM_TRY(bc::read_value(r, v.key));
  return bc::read_value(r, v.pressed);
}

void write_fields(Writer&, const SwitchLayout&) {}
Result<void> read_fields(Reader&, SwitchLayout&) { return {}; }

void write_fields(Writer& w, const Copy& v) {
  write_copy(w, v.copy);
  bc::write_seq(w, v.dropped, [](Writer& w2, ClipboardKind k) { write_enum(w2, k); });
  bc::write_varint(w, v.sequence);
  bc::write_str(w, v.owner);
}
Result<void> read_fields(Reader& r, Copy& v) {
  auto copy = read_copy(r);
  if (!copy) return std::unexpected(copy.error());
  v.copy = std::move(*copy);
  auto dropped = bc::read_seq<ClipboardKind>(r, [](Reader& r2) -> Result<ClipboardKind> {
    ClipboardKind k{};
    if (auto ok = read_enum(r2, 4, k); !ok) return std::unexpected(ok.error());
    return k;
  });
  if (!dropped) return std::unexpected(dropped.error());
  v.dropped = std::move(*dropped);
  QM_TRY(bc::read_value(r, v.sequence));
  return bc::read_value(r, v.owner);
}

void write_fields(Writer& w, const Reserved8& v) { bc::write_index(w, v.variant); }
Result<void> read_fields(Reader& r, Reserved8& v) { return read_enum(r, 2, v.variant); }

void write_fields(Writer& w, const CopyNotice& v) { bc::write_str(w, v.text); }
Result<void> read_fields(Reader& r, CopyNotice& v) { return bc::read_value(r, v.text); }

void write_fields(Writer& w, const Reserved10& v) { bc::write_str(w, v.text); }
Result<void> read_fields(Reader& r, Reserved10& v) { return bc::read_value(r, v.text); }

void write_fields(Writer& w, const AttemptStart& v) {
  bc::write_varint(w, v.attempt);
  bc::write_str(w, v.from_screen);
  bc::write_str(w, v.to_screen);
  write_fields(w, *v.look);
}
Result<void> read_fields(Reader& r, AttemptStart& v) {
  QM_TRY(bc::read_value(r, v.attempt));
  QM_TRY(bc::read_value(r, v.from_screen));
  QM_TRY(bc::read_value(r, v.to_screen));
  return read_fields(r, *v.look);
}

void write_fields(Writer& w, const AttemptStep& v) {
  bc::write_varint(w, v.attempt);
  write_variant(w, v.step);
}
Result<void> read_fields(Reader& r, AttemptStep& v) {
  QM_TRY(bc::read_value(r, v.attempt));
  return read_variant(r, v.step);
}

void write_fields(Writer& w, const AttemptUpdate& v) {
  bc::write_varint(w, v.attempt);
  write_enum(w, v.side);
  write_value(w, v.motion);
}
Result<void> read_fields(Reader& r, AttemptUpdate& v) {
  QM_TRY(bc::read_value(r, v.attempt));
  QM_TRY(read_enum(r, 2, v.side));
  return read_value(r, v.motion);
}

void write_fields(Writer& w, const AttemptEnd& v) { bc::write_varint(w, v.attempt); }
Result<void> read_fields(Reader& r, AttemptEnd& v) { return bc::read_value(r, v.attempt); }

void write_fields(Writer& w, const ArrangeRequest& v) {
  bc::write_varint(w, v.request);
  bc::write_str(w, v.screen);
  bc::write_f64(w, v.x);
  bc::write_f64(w, v.y);
}
Result<void> read_fields(Reader& r, ArrangeRequest& v) {
  QM_TRY(bc::read_value(r, v.request));
  QM_TRY(bc::read_value(r, v.screen));
  QM_TRY(bc::read_value(r, v.x));
  return bc::read_value(r, v.y);
}

void write_fields(Writer& w, const ArrangeReply& v) {
  bc::write_varint(w, v.request);
  write_variant(w, v.outcome);
}
Result<void> read_fields(Reader& r, ArrangeReply& v) {
  QM_TRY(bc::read_value(r, v.request));
  return read_variant(r, v.outcome);
}

void write_fields(Writer& w, const NativeHop& v) {
  bc::write_str(w, v.screen);
  bc::write_f64(w, v.x);
  bc::write_f64(w, v.y);
  write_enum(w, v.edge);
}
Result<void> read_fields(Reader& r, NativeHop& v) {
  QM_TRY(bc::read_value(r, v.screen));
  QM_TRY(bc::read_value(r, v.x));
  QM_TRY(bc::read_value(r, v.y));
  return read_enum(r, 4, v.edge);
}

void write_fields(Writer& w, const JoinRequest& v) {
  bc::write_str(w, v.node_id);
  bc::write_str(w, v.display_name);
  bc::write_value(w, v.model);
  bc::write_value(w, v.os);
}
Result<void> read_fields(Reader& r, JoinRequest& v) {
  QM_TRY(bc::read_value(r, v.node_id));
  QM_TRY(bc::read_value(r, v.display_name));
  QM_TRY(bc::read_value(r, v.model));
  return bc::read_value(r, v.os);
}

void write_fields(Writer& w, const JoinPending& v) {
  bc::write_str(w, v.member);
  bc::write_varint(w, v.expires_in_ms);
}
Result<void> read_fields(Reader& r, JoinPending& v) {
  QM_TRY(bc::read_value(r, v.member));
  return bc::read_value(r, v.expires_in_ms);
}

void write_fields(Writer& w, const JoinDecision& v) { write_variant(w, v.decision); }
Result<void> read_fields(Reader& r, JoinDecision& v) { return read_variant(r, v.decision); }

void write_fields(Writer&, const JoinConfirm&) {}
Result<void> read_fields(Reader&, JoinConfirm&) { return {}; }

void write_fields(Writer& w, const InputReady& v) { bc::write_bool(w, v.ready); }
Result<void> read_fields(Reader& r, InputReady& v) { return bc::read_value(r, v.ready); }

void write_fields(Writer& w, const CanInsert& v) { bc::write_bool(w, v.can_insert); }
Result<void> read_fields(Reader& r, CanInsert& v) { return bc::read_value(r, v.can_insert); }

void write_fields(Writer& w, const LeaseRequest& v) { bc::write_varint(w, v.epoch); }
Result<void> read_fields(Reader& r, LeaseRequest& v) { return bc::read_value(r, v.epoch); }

void write_fields(Writer& w, const LeaseHandover& v) { write_fields(w, v.focus); }
Result<void> read_fields(Reader& r, LeaseHandover& v) { return read_fields(r, v.focus); }

void write_fields(Writer& w, const LeaseAck& v) { bc::write_varint(w, v.epoch); }
Result<void> read_fields(Reader& r, LeaseAck& v) { return bc::read_value(r, v.epoch); }

void write_fields(Writer& w, const LeaseCommit& v) { bc::write_varint(w, v.epoch); }
Result<void> read_fields(Reader& r, LeaseCommit& v) { return bc::read_value(r, v.epoch); }

void write_fields(Writer& w, const FocusQuery& v) {
  bc::write_varint(w, v.epoch);
  bc::write_str(w, v.input_source);
}
Result<void> read_fields(Reader& r, FocusQuery& v) {
  QM_TRY(bc::read_value(r, v.epoch));
  return bc::read_value(r, v.input_source);
}

void write_fields(Writer& w, const FocusReport& v) {
  bc::write_varint(w, v.epoch);
  bc::write_str(w, v.input_source);
  bc::write_option_tag(w, v.pointer.has_value());
  if (v.pointer) write_fields(w, *v.pointer);
}
Result<void> read_fields(Reader& r, FocusReport& v) {
  QM_TRY(bc::read_value(r, v.epoch));
  QM_TRY(bc::read_value(r, v.input_source));
  auto present = bc::read_option_tag(r);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    v.pointer.reset();
    return {};
  }
  ScreenPoint p;
  QM_TRY(read_fields(r, p));
  v.pointer = std::move(p);
  return {};
}

void write_fields(Writer& w, const CopyOwner& v) {
  bc::write_varint(w, v.sequence);
  bc::write_str(w, v.owner);
}
Result<void> read_fields(Reader& r, CopyOwner& v) {
  QM_TRY(bc::read_value(r, v.sequence));
  return bc::read_value(r, v.owner);
}

void write_fields(Writer& w, const CrossingUpdate& v) {
  bc::write_varint(w, v.preview);
  bc::write_str(w, v.screen);
  write_value(w, v.topology);
}
Result<void> read_fields(Reader& r, CrossingUpdate& v) {
  QM_TRY(bc::read_value(r, v.preview));
  QM_TRY(bc::read_value(r, v.screen));
  return read_value(r, v.topology);
}

void write_fields(Writer& w, const CrossingEnded& v) { bc::write_varint(w, v.preview); }
Result<void> read_fields(Reader& r, CrossingEnded& v) { return bc::read_value(r, v.preview); }

// ---- the message

std::string_view kind_name(std::uint32_t index) {
  return index < kind_names.size() ? kind_names[index] : std::string_view("unknown");
}

std::string_view PeerMessage::kind_name() const { return messages::kind_name(index()); }

void PeerMessage::encode(Writer& w) const { write_variant(w, body); }

Result<PeerMessage> PeerMessage::decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PeerMessage m;
  if (auto ok = read_variant(r, m.body); !ok) return std::unexpected(ok.error());
  return m;
}

void write_value(Writer& w, const PeerMessage& v) { v.encode(w); }
Result<void> read_value(Reader& r, PeerMessage& v) { return read_variant(r, v.body); }

}  // namespace quillmere::messages
