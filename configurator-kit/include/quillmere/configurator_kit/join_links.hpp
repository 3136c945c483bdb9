#pragma once
// Joining, UI-free: the link that opens one pending join request, the request a link opened, the
// local countdowns of join requests, and the Group page's pure rules.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {

// "quillmere://join-request/<id>?token=<32 lower-case hexadecimal digits>".
class JoinRequestLink {
 public:
  JoinRequestLink(std::uint64_t id, std::string token) : id_(id), token_(std::move(token)) {}

  // The link in a text; none for anything malformed.
  static std::optional<JoinRequestLink> parse(std::optional<std::string_view> text);
  // The first argument, in order, that is a link.
  static std::optional<JoinRequestLink> from_arguments(std::span<const std::string> arguments);
  // Exactly 32 characters, each 0-9 or a-f.
  static bool well_formed(std::string_view token);

  std::uint64_t id() const { return id_; }
  const std::string& token() const { return token_; }
  // The normal form.
  std::string url() const;

  friend bool operator==(const JoinRequestLink&, const JoinRequestLink&) = default;

 private:
  std::uint64_t id_;
  std::string token_;
};

// The pending request a link opened; `activation` rises with every link opened, so that a page
// acts again on the same request opened twice.
struct OpenedJoinRequest {
  JoinRequestStatus request;
  std::uint64_t activation = 0;
  friend bool operator==(const OpenedJoinRequest& a, const OpenedJoinRequest& b) {
    return a.activation == b.activation && a.request == b.request;
  }
};

// A monotonic time source: its current reading and how many ticks make a second.
struct TimeSource {
  std::function<std::int64_t()> now;
  std::int64_t ticks_per_second = 1;
  // The injectable clock of base (virtual in tests), in nanoseconds.
  static TimeSource system();
};

// Local countdowns of the incoming join requests and of this Node's own waiting join attempt,
// kept from the seconds left the service reports. A report that repeats or lowers the number for
// the same request never moves its deadline later; one with more seconds restarts it. Not
// thread-safe: the Node store calls it under its lock.
class JoinDeadlines {
 public:
  struct Deadline {
    std::vector<std::optional<std::string>> identity;
    std::uint64_t reported = 0;
    std::int64_t expires_at = 0;
  };

  explicit JoinDeadlines(TimeSource time = TimeSource::system()) : time_(std::move(time)) {}

  void apply_requests(const SharedList<JoinRequestStatus>& requests);
  void apply_status(const ConfiguratorStatus& status);
  // Whole seconds left, rounded up; 0 for an unknown id or a passed deadline.
  std::int64_t seconds_left(std::uint64_t id) const;
  std::int64_t outgoing_seconds_left() const;

  Deadline make(std::vector<std::optional<std::string>> identity, std::uint64_t reported,
                const std::optional<Deadline>& previous) const;
  std::int64_t left(const Deadline& deadline) const;

 private:
  TimeSource time_;
  std::map<std::uint64_t, Deadline> incoming_;
  std::optional<Deadline> outgoing_;
};

// How a Group member shows: offline, online, or online but not taking input (also the key of
// its availability text).
enum class MemberAvailability : std::uint8_t { Offline = 0, Online = 1, NoInput = 2 };

struct GroupRules {
  struct Split {
    std::optional<MemberStatus> this_node;
    std::vector<MemberStatus> others;  // by display name, ignoring case
  };
  static Split split_members(const SharedList<MemberStatus>& members);
  // The opened request first (when listed), then the others in list order.
  static std::vector<JoinRequestStatus> order_requests(
      const SharedList<JoinRequestStatus>& requests,
      const std::optional<JoinRequestStatus>& opened);
  static MemberAvailability availability_of(const MemberStatus& member);
  // The model and the system (its spaces made no-break), joined by " · ".
  static std::string member_subtitle(const MemberStatus& member);
  static std::size_t pending_count(const std::optional<SharedList<JoinRequestStatus>>& requests,
                                   const std::function<std::int64_t(std::uint64_t)>& seconds_left);
  // "123456" as "123 456"; anything else as it is.
  static std::string format_code(std::string_view code);
  static bool can_join(bool may_act, const std::optional<SharedList<MemberStatus>>& members,
                       const std::optional<ConfiguratorStatus>& status);
};

}  // namespace quillmere::configurator_kit
