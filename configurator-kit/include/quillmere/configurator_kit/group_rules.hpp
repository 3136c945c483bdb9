#pragma once
// The Group page, UI-free: what its request cards, its outgoing card, its member rows and its
// nearby section show for one state of the Node model, whether a rebuild is needed at all, where
// the outgoing card stands, the countdowns, and the wrap rule of a notice card. The page's widgets
// only draw what these give and forward their clicks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/join_links.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

class Loc;

enum class NoticeKind : std::uint8_t { Request = 0, Waiting = 1, Failed = 2 };

// The buttons of a notice card: an absent text hides its button (and the primary's lock mark).
struct NoticeButtons {
  std::optional<std::string> secondary;
  bool secondary_enabled = false;
  std::optional<std::string> primary;
  bool primary_enabled = false;
  bool primary_locked = false;
  bool operator==(const NoticeButtons&) const = default;
};

struct NoticeContent {
  NoticeKind kind = NoticeKind::Request;
  bool highlighted = false;
  std::string title;
  std::string body;
  std::optional<std::string> hint;
  std::optional<std::string> code;  // absent: no code box
  std::string code_name;            // the code box's accessible name
  NoticeButtons buttons;
  bool operator==(const NoticeContent&) const = default;
};

struct NoticeLayout {
  // Whether the buttons go below the text: only when there are buttons, and the width available
  // is less than the buttons' width + min(260, the text's width) + 72.
  static bool wraps(double available, double button_width, double text_width);
  static constexpr double wrapped_gap = 12;
};

// One row of a device list: a member of the Group or a Node found nearby.
struct DeviceRowContent {
  std::string node_id;
  bool divider = false;
  std::string title;
  std::string subtitle;
  std::optional<std::string> note;
  std::optional<std::string> tooltip;
  bool status_shown = false;
  int dot = 0;  // the StatusDot look
  std::string status_text;
  std::string action;
  bool action_enabled = false;
  bool action_locked = false;
  bool operator==(const DeviceRowContent&) const = default;
};

// What the outgoing card's "Try again" repeats: nothing, the attempt that failed, or a join by
// the address the service's failed join state names.
struct RetryAttempt {
  enum class Kind : std::uint8_t { None, FailedAttempt, Address };
  Kind kind = Kind::None;
  std::string address;
  bool operator==(const RetryAttempt&) const = default;
};

struct OutgoingCard {
  bool visible = false;
  NoticeContent content;
  RetryAttempt retry;
  bool operator==(const OutgoingCard&) const = default;
};

struct NearbySection {
  bool visible = false;
  bool search_visible = false;
  bool ring_visible = false;
  bool ring_spinning = false;
  std::string status_text;
  std::vector<DeviceRowContent> rows;
  bool operator==(const NearbySection&) const = default;
};

// What a rebuild is made from: the Node model's state and the page's own.
struct GroupInputs {
  NodeSlices slices;
  std::optional<OpenedJoinRequest> opened;
  NodeLink link = NodeLink::Connecting;
  bool elevated = false;
  bool busy = false;
  std::optional<IpcFailure> join_failure;
  bool has_failed_attempt = false;
  std::optional<std::string> message;
  // Whether a request of this type needs the session unlocked first.
  std::function<bool(std::string_view)> requires_unlock;

  bool can_act() const { return link == NodeLink::Connected && !busy; }
  bool locked(std::string_view type) const { return requires_unlock && requires_unlock(type); }
};

// The eleven values a rebuild is made from; a rebuild is skipped while they all equal the last
// ones (lists by identity, records by value, the texts by their table).
struct GroupSnapshot {
  SharedList<MemberStatus> members;
  SharedList<DiscoveredNode> discovered;
  SharedList<JoinRequestStatus> join_requests;
  std::optional<ConfiguratorStatus> status;
  std::optional<std::uint64_t> activation;
  bool busy = false;
  NodeLink link = NodeLink::Connecting;
  bool elevated = false;
  std::optional<IpcFailure> join_failure;
  std::optional<std::string> message;
  const Loc* loc = nullptr;

  static GroupSnapshot of(const GroupInputs& in, const Loc& loc);
  friend bool operator==(const GroupSnapshot& a, const GroupSnapshot& b);
};

struct RequestCard {
  JoinRequestStatus request;
  NoticeContent content;
};

struct GroupPlan {
  std::vector<RequestCard> requests;
  OutgoingCard outgoing;
  // Alone (exactly one member): the outgoing card stands after the This PC card, else before.
  bool outgoing_after_this_pc = false;
  std::optional<MemberStatus> this_member;
  bool has_others = false;
  // The first GroupPageRules::shown_members others; the line below them says how many more there
  // are (none when all are shown).
  std::vector<DeviceRowContent> members;
  std::optional<std::string> more_members;
  NearbySection nearby;
  bool can_join = false;
  bool address_enabled = false;
  bool join_locked = false;
  std::optional<std::string> message;

  static GroupPlan build(const GroupInputs& in, const Loc& loc);
};

// A card's countdown at one tick: its text and whether its buttons are enabled.
struct Countdown {
  std::string text;
  bool enabled = false;
  bool operator==(const Countdown&) const = default;
};

struct GroupPageRules {
  // A page shows at most this many other members: more rows than anyone scrolls through would
  // only cost the window its time and memory.
  static constexpr std::size_t shown_members = 500;
  // A display name is shown in full up to this many characters (code points); a longer one is
  // cut to one less and ends in "…".
  static constexpr std::size_t shown_name_length = 64;
  static std::string shown_name(std::string_view name);
  // "And {0} more devices" for the members beyond the shown ones, none when there are none.
  static std::optional<std::string> more_members(std::size_t others, const Loc& loc);

  static OutgoingCard outgoing(const GroupInputs& in, bool can_join, const Loc& loc);
  static std::vector<RequestCard> requests(const GroupInputs& in, const Loc& loc);
  // The rows of the first shown_members of the others.
  static std::vector<DeviceRowContent> members(const std::vector<MemberStatus>& others,
                                               const GroupInputs& in, const Loc& loc);
  static NearbySection nearby(const GroupInputs& in, bool can_join, const Loc& loc);
  static Countdown request_countdown(std::int64_t seconds, bool can_act, const Loc& loc);
  // The outgoing card's countdown text, only while the join state is Waiting.
  static std::optional<std::string> outgoing_countdown(const std::optional<ConfiguratorStatus>& s,
                                                       std::int64_t seconds, const Loc& loc);
  // The StatusDot look of a member's availability: online 0, no input 1, offline 4.
  static int dot_for(MemberAvailability availability);
};

}  // namespace quillmere::configurator_kit
