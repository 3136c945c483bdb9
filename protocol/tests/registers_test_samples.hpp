#pragma once
// Generated registers and messages for round-trip tests: every field gets a value drawn from a
// seeded generator, so that optional parts are sometimes present and lists have varied lengths.
// Floats are finite (records compare with IEEE equality).

#include <cstdint>
#include <random>
#include <string>

#include "quillmere/protocol/messages.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::protocol::test_samples {

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t u64() {
    // Mix small values (one-byte varints) with the whole range.
    switch (rng_() % 4) {
      case 0:
        return rng_() % 128;
      case 1:
        return rng_() % 70000;
      default:
        return rng_();
    }
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u64()); }
  std::int32_t i32() { return static_cast<std::int32_t>(u64()); }
  bool flag() { return rng_() % 2 == 0; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  double f64() { return std::uniform_real_distribution<double>(-5000.0, 5000.0)(rng_); }
  float f32() { return std::uniform_real_distribution<float>(0.0F, 1.0F)(rng_); }
  std::string text(std::size_t max_len = 12) {
    static constexpr std::string_view pieces[] = {"a", "b", "z",  "0", "-", ":",
                                                  "é", "ß", "日", "😀", " "};
    std::string s;
    const std::size_t n = below(max_len + 1);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }
  std::string nonempty_text() {
    auto s = text();
    return s.empty() ? "x" : s;
  }
  template <class T, class F>
  std::optional<T> maybe(F&& f) {
    if (flag()) return std::nullopt;
    return f();
  }
  template <class F>
  auto list(std::size_t max, F&& f) {
    std::vector<decltype(f())> out;
    const std::size_t n = below(max + 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(f());
    return out;
  }

  base::SocketAddr addr() {
    if (flag()) {
      return base::SocketAddr::v4(
          {static_cast<std::uint8_t>(rng_()), 1, 2, static_cast<std::uint8_t>(rng_())}, u16());
    }
    std::array<std::uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    // Flow information and scope id do not travel in the binary form.
    return base::SocketAddr::v6(b, u16());
  }

  domain::Colour colour() {
    return {static_cast<std::uint8_t>(rng_()), static_cast<std::uint8_t>(rng_()),
            static_cast<std::uint8_t>(rng_())};
  }
  domain::ColourMap colours() {
    domain::ColourMap m;
    const std::size_t n = below(4);
    for (std::size_t i = 0; i < n; ++i) m[nonempty_text()] = colour();
    return m;
  }

  domain::Screen screen(std::string id) {
    domain::Screen s;
    s.id = std::move(id);
    s.node_id = text();
    s.x = f64();
    s.y = f64();
    s.width = f64();
    s.height = f64();
    s.reported_size = maybe<domain::SizeMm>([&] { return domain::SizeMm{f64(), f64()}; });
    s.manual_size = maybe<domain::SizeMm>([&] { return domain::SizeMm{f64(), f64()}; });
    s.size_source = static_cast<domain::SizeSource>(below(3));
    s.pixel_width = maybe<std::uint32_t>([&] { return u32(); });
    s.pixel_height = maybe<std::uint32_t>([&] { return u32(); });
    s.scale_factor = maybe<double>([&] { return f64(); });
    s.system = maybe<domain::SystemDisplay>([&] {
      domain::SystemDisplay d;
      d.bounds = {f64(), f64(), f64(), f64()};
      d.members = list(3, [&] { return domain::DisplayMember{text(), text()}; });
      d.primary = flag();
      return d;
    });
    return s;
  }

  domain::Topology topology() {
    domain::Topology t;
    t.revision = u64();
    t.screens = list(3, [&] { return screen(text()); });
    return t;
  }

  registers::Version version() { return {u64() % 1'000'000'000, text()}; }

  registers::Member member(std::string node_id) {
    registers::Member m;
    m.node_id = std::move(node_id);
    m.display_name = text();
    for (auto& b : m.fingerprint) b = static_cast<std::uint8_t>(rng_());
    m.addresses = list(4, [&] { return addr(); });
    m.admitted = version();
    m.removed = flag();
    m.model = maybe<std::string>([&] { return text(); });
    m.os = maybe<std::string>([&] { return text(); });
    return m;
  }

  domain::PortalChoice portal_choice() {
    domain::PortalChoice c;
    c.mode = static_cast<domain::PortalChoiceMode>(below(3));
    c.portal = nonempty_text();
    for (std::size_t i = 0, n = below(4); i < n; ++i) c.favourites.insert(nonempty_text());
    return c;
  }

  domain::PortalSettings portal_settings() {
    domain::PortalSettings s;
    for (std::size_t i = 0, n = below(4); i < n; ++i) s.style[text()] = f64();
    s.palette = maybe<std::string>([&] { return nonempty_text(); });
    s.random_palettes = flag();
    for (std::size_t i = 0, n = below(3); i < n; ++i) s.enabled_palettes.insert(nonempty_text());
    for (std::size_t i = 0, n = below(3); i < n; ++i) s.palette_edits[nonempty_text()] = colours();
    s.user_palettes = list(2, [&] { return domain::UserPalette{nonempty_text(), colours()}; });
    return s;
  }

  registers::PhaseTuning tuning() {
    registers::PhaseTuning t{f64(), f64(), f64(), f64(), f64(), f64(), f64(), f64()};
    return t;
  }

  // A consistent register of the given kind.
  registers::Register reg(registers::RegisterKind kind) {
    using registers::RegisterKey;
    using registers::RegisterKind;
    using registers::RegisterValue;
    registers::Register r;
    r.version = version();
    switch (kind) {
      case RegisterKind::Screen: {
        auto id = text();
        r.key = RegisterKey::screen(id);
        r.value = RegisterValue::screen({screen(id), flag(), flag(), f64()});
        break;
      }
      case RegisterKind::ClipboardPolicy:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::clipboard_policy({flag(), flag()});
        break;
      case RegisterKind::HopSpeed:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::hop_speed(f64());
        break;
      case RegisterKind::SystemTransitions:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::system_transitions(flag());
        break;
      case RegisterKind::CornerDrift:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::corner_drift(flag());
        break;
      case RegisterKind::CornerTilt:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::corner_tilt(flag());
        break;
      case RegisterKind::PhysicalPortalSize:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::physical_portal_size(flag());
        break;
      case RegisterKind::PhaseTuning:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::phase_tuning(tuning().normalised());
        break;
      case RegisterKind::PortalChoice:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::portal_choice(portal_choice());
        break;
      case RegisterKind::Portal:
        r.key = RegisterKey::portal(nonempty_text());
        r.value = RegisterValue::portal(portal_settings());
        break;
      case RegisterKind::Member: {
        auto id = text();
        r.key = RegisterKey::member(id);
        r.value = RegisterValue::member(member(id));
        break;
      }
      case RegisterKind::MeshHash:
        r.key = RegisterKey::of(kind);
        r.value = RegisterValue::mesh_hash(nonempty_text());
        break;
    }
    return r;
  }

  registers::Register any_reg() {
    return reg(static_cast<registers::RegisterKind>(below(registers::register_kind_count)));
  }

  domain::Window window() {
    domain::Window w;
    w.depth = f64();
    w.span = f64();
    w.approach_fade_in = f64();
    w.approach_fade_out = f64();
    w.fade_in = f64();
    w.hold = f64();
    w.fade_out = f64();
    w.cancel = f64();
    w.recede_fade_in = f64();
    w.recede_fade = f64();
    w.curves = {curve(), curve(), curve(), curve(), curve(), curve(), curve(), curve()};
    return w;
  }
  domain::Curve curve() { return static_cast<domain::Curve>(below(4)); }

  domain::Motion motion() {
    return {f64(), f64(), f64(), f64(), f64(), maybe<double>([&] { return f64(); })};
  }

  messages::FocusRecord focus() { return {u64(), text(), text(), text(), f64(), f64()}; }

  domain::ClipboardCopy copy() {
    domain::ClipboardCopy c;
    c.representations = list(4, [&]() -> domain::ClipboardRepresentation {
      auto bytes = [&] { return list(20, [&] { return static_cast<std::uint8_t>(rng_()); }); };
      switch (below(4)) {
        case 0:
          return domain::ClipboardText{text()};
        case 1:
          return domain::ClipboardHtml{text()};
        case 2:
          return domain::ClipboardRtf{bytes()};
        default:
          return domain::ClipboardPng{bytes()};
      }
    });
    c.concealed = flag();
    return c;
  }

  // A message of the kind with the given index.
  messages::PeerMessage message(std::size_t index);

 private:
  std::mt19937_64 rng_;
};

inline messages::PeerMessage Gen::message(std::size_t index) {
  using namespace messages;
  switch (index) {
    case 0:
      return Hello{text(), static_cast<std::uint8_t>(u64())};
    case 1: {
      RegisterDigest d;
      d.entries = list(5, [&] {
        return registers::DigestEntry{any_reg().key, any_reg().precedence()};
      });
      return d;
    }
    case 2:
      return Registers{list(5, [&] { return any_reg(); }), flag()};
    case 3:
      return Focus{focus()};
    case 4: {
      PointerAction a;
      switch (below(3)) {
        case 0:
          a = pointer_action::Move{};
          break;
        case 1:
          a = pointer_action::Button{static_cast<MouseButton>(below(5)), flag()};
          break;
        default:
          a = pointer_action::Scroll{i32(), i32()};
          break;
      }
      return Pointer{text(), f64(), f64(), a};
    }
    case 5:
      return KeyInput{u16(), flag()};
    case 6:
      return SwitchLayout{};
    case 7:
      return Copy{copy(), list(3, [&] { return static_cast<domain::ClipboardKind>(below(4)); }),
                  u64(), text()};
    case 8:
      return Reserved8{static_cast<std::uint8_t>(below(2))};
    case 9:
      return CopyNotice{text()};
    case 10:
      return Reserved10{text()};
    case 11: {
      AttemptLook look;
      look.portal = text();
      look.colors = list(4, [&] { return colour(); });
      look.style = list(4, [&] { return std::pair<std::string, double>{text(), f64()}; });
      look.window = window();
      look.tuning = tuning();
      look.corner_tilt = flag();
      look.physical_portal_size = flag();
      look.system_transitions = flag();
      look.seed = f32();
      return AttemptStart{u64(), text(), text(), std::move(look)};
    }
    case 12: {
      AttemptStepValue step;
      switch (below(4)) {
        case 0:
          step = domain::attempt::Approaching{};
          break;
        case 1:
          step = domain::attempt::Cancel{};
          break;
        case 2:
          step = domain::attempt::Cross{f64(), maybe<domain::Motion>([&] { return motion(); })};
          break;
        default:
          step = domain::attempt::Release{};
          break;
      }
      return AttemptStep{u64(), step};
    }
    case 13:
      return AttemptUpdate{u64(), static_cast<domain::UpdateSide>(below(2)), motion()};
    case 14:
      return AttemptEnd{u64()};
    case 15:
      return ArrangeRequest{u64(), text(), f64(), f64()};
    case 16: {
      ArrangeOutcome o;
      if (flag()) {
        o = arrange_outcome::Done{maybe<std::string>([&] { return text(); })};
      } else {
        o = arrange_outcome::Failed{text()};
      }
      return ArrangeReply{u64(), o};
    }
    case 17:
      return NativeHop{text(), f64(), f64(), static_cast<domain::Edge>(below(4))};
    case 18:
      return JoinRequest{text(), text(), maybe<std::string>([&] { return text(); }),
                         maybe<std::string>([&] { return text(); })};
    case 19:
      return JoinPending{text(), u64()};
    case 20: {
      JoinDecisionValue d;
      if (flag()) {
        d = join_decision::Approved{};
      } else {
        d = join_decision::Refused{static_cast<JoinRefusal>(below(4)), text()};
      }
      return JoinDecision{d};
    }
    case 21:
      return JoinConfirm{};
    case 22:
      return InputReady{flag()};
    case 23:
      return CanInsert{flag()};
    case 24:
      return LeaseRequest{u64()};
    case 25:
      return LeaseHandover{focus()};
    case 26:
      return LeaseAck{u64()};
    case 27:
      return LeaseCommit{u64()};
    case 28:
      return FocusQuery{u64(), text()};
    case 29:
      return FocusReport{u64(), text(), maybe<ScreenPoint>([&] {
                           return ScreenPoint{text(), f64(), f64()};
                         })};
    case 30:
      return CopyOwner{u64(), text()};
    case 31:
      return CrossingUpdate{u64(), text(), topology()};
    default:
      return CrossingEnded{u64()};
  }
}

}  // namespace quillmere::protocol::test_samples
