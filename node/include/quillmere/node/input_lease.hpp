#pragma once
// The Input lease: exactly one member of the Mesh, the holder, may drive the shared keyboard and
// pointer; it is the Input source. Every Node keeps this state, applies the lease messages of the
// members to it, and settles competing claims the same way: a greater epoch wins, then the
// greater input_source (byte order, a shorter id first on a common prefix). A member with local
// input asks the holder for the lease; 300 ms after the holder's last local input the holder
// offers it to every member, and hands it over once every member acknowledged (a member that
// leaves counts as acknowledged).
//
// The state belongs to the input-source task; every operation runs there, one event at a time,
// and sending only queues on the links.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::node {

// How long the holder must have had no local input before it hands the lease to a requester.
inline constexpr base::clock::Duration handover_quiet = std::chrono::milliseconds(300);

// Claim order: true when `a` is the stronger claim.
bool stronger(const Focus& a, const Focus& b);

// A record for the input-source task to adopt; `settled` for an accepted claim or a commit,
// not for an accepted offer.
struct LeaseAdoption {
  Focus record;
  bool settled = false;
  bool operator==(const LeaseAdoption&) const = default;
};

// A hand-over this Node started: the offered record and the members that have not acknowledged.
struct PendingOffer {
  Focus record;
  std::set<std::string, std::less<>> awaited;
};

// A claim this Node would take but whose Screen its Topology does not hold yet, and its sender.
struct UnplacedClaim {
  std::string from;
  Focus record;
  bool operator==(const UnplacedClaim&) const = default;
};

struct InputLease {
  std::optional<Focus> current;
  // The member whose lease request this Node, as holder, accepted.
  std::optional<std::string> requester;
  // The holder whose offer named this Node as the new holder.
  std::optional<std::string> granted_by;
  std::optional<PendingOffer> pending_offer;
  // Set whenever the current record changes, refreshed by local input while holding.
  base::clock::TimePoint activity;
  // Each member's last InputReady: whether its capture runs.
  std::map<std::string, bool, std::less<>> capture;
  // The current record came from an accepted claim, a commit or this Node's own claim or Hop.
  bool settled = false;
  // A FocusQuery was sent for the current record.
  bool loss_reported = false;
  // A LeaseRequest was sent for the current record.
  bool request_sent = false;
  // The strongest claim that named a Screen unknown here. A Node that has just joined hears the
  // running holder's claim before the Group's Screens reach it; the claim is taken up once they
  // have, and while it waits a holder is known, so this Node claims nothing of its own.
  std::optional<UnplacedClaim> unplaced;

  InputLease();

  // Applies a lease message of a member: Focus, InputReady, LeaseRequest, LeaseHandover,
  // LeaseAck, LeaseCommit; other kinds yield nothing. A claim or offer whose Screen is not in
  // this Node's Topology is ignored (and logged); a claim it would take is kept as unplaced.
  std::optional<LeaseAdoption> apply_message(const Sender& sender, std::string_view from,
                                             const protocol::messages::PeerMessage& message,
                                             const domain::Topology& topology);
  void set_current(Focus record, bool settled);
  // Brings a member whose link came up to date.
  void answer_member(const Sender& sender, std::string_view member, bool capture_ready,
                     bool insertion_ready);
  // A member's link went away; as a hand-over's awaited member it counts as acknowledged.
  void forget_member(const Sender& sender, std::string_view member);
  // Local input arrived on this Node: true when this Node holds the lease (its quiet time starts
  // again), else the holder is asked for the lease once per record.
  bool request(const Sender& sender);
  // With no holder, whether this Node claims the lease with epoch 1. `members` as the replica
  // lists them.
  bool should_claim(const Sender& sender, const std::vector<mesh::Member>& members,
                    bool capture_ready) const;
  // When the holder hands the lease to its requester: 300 ms after its last local input.
  std::optional<base::clock::TimePoint> pending_deadline() const;
  // Offers the lease to the requester; the offered record for this Node to adopt unsettled.
  std::optional<Focus> begin_handover(const Sender& sender);
  // Tells the Focus Node that the holder cannot be reached; true once it was told.
  bool report_source_lost(const Sender& sender);
  // The unplaced claim, taken out, once the Topology holds its Screen.
  std::optional<UnplacedClaim> take_placeable(const domain::Topology& topology);
};

// Whether a Screen id a member sent is one this Node's Topology holds; an unknown one is logged
// with what carried it and whom it came from.
bool known_screen(const domain::Topology& topology, std::string_view screen, std::string_view from,
                  std::string_view carried_by);

}  // namespace quillmere::node
