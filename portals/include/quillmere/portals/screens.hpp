#pragma once
// The attempts this Node draws: its own and those another Node's decision started on a Screen
// pair that touches one of its Screens. Each keeps a crossing log stamped with this Node's clock
// and the Portal it resolved to; the store turns into the layers of one Draw: an outgoing layer on
// the source Screen and an incoming one on the target Screen, each only where that Screen is this
// Node's. Every operation runs under the Portal state's mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/portals/catalogue.hpp"
#include "quillmere/portals/decide.hpp"
#include "quillmere/protocol/portal_messages.hpp"

namespace quillmere::portals {

using protocol::portal_messages::FlashFrame;
using protocol::portal_messages::PortalLayer;
using protocol::portal_messages::View;

// Attempt ids only grow on the Node that decides them, so two deciding Nodes can hand out the
// same id: a stored attempt is known by its decider (the Node whose link delivered its messages,
// or this Node for its own) and the id.
struct AttemptKey {
  std::string decider;
  std::uint64_t id = 0;
  bool operator==(const AttemptKey&) const = default;
};

// The Portal an attempt draws here, as the catalogue serves its pick.
struct ResolvedPortal {
  std::string key;
  std::vector<double> style;
  std::vector<domain::Colour> colors;
  FlashFrame flash_frame{1.0, 1.0};
  bool fell_back = false;
  bool operator==(const ResolvedPortal&) const = default;
};

struct StoredAttempt {
  AttemptKey key;
  domain::Screen source;
  domain::Screen target;
  ResolvedPortal portal;
  PortalPick pick;
  CrossingLog log;
  TimePoint started;  // every `time` of the log is seconds after it
};

namespace screens {

// The package in use for the pick's key, else the fallback Portal's, else the built-in look.
ResolvedPortal resolve_pick(const SharedCatalogue& catalogue, const PortalPick& pick);

// The layer of `attempt` on `screen` (facing `other`) for the evaluated view `view` at `t`
// seconds after the attempt's start; none when nothing of it shows or the Screens share no edge.
std::optional<PortalLayer> build_layer(const StoredAttempt& attempt, const domain::Screen& screen,
                                       const domain::Screen& other, View view, bool incoming,
                                       double t);

}  // namespace screens

class ScreenPortals {
 public:
  // At most this many attempts are kept; a newer one pushes the oldest out.
  static constexpr std::size_t max_attempts = 4;

  ScreenPortals(std::string node_id, std::shared_ptr<const SharedCatalogue> catalogue);

  // An attempt starts (again): ignored unless one of its Screens is this Node's.
  void upsert_attempt(const AttemptKey& key, const domain::Screen& source,
                      const domain::Screen& target, const PortalPick& pick, TimePoint now);
  void add_message(const AttemptKey& key, const protocol::messages::AttemptStepValue& step,
                   TimePoint now);
  void add_update(const AttemptKey& key, domain::UpdateSide side, const domain::Motion& motion,
                  TimePoint now);
  void remove_attempt(const AttemptKey& key);
  void clear() { attempts_.clear(); }
  // Resolves every attempt's Portal again, after a package was marked bad.
  void resolve_all();
  // Drops the attempts that are over (or whose log cannot be played) and builds the layers of
  // the rest, in attempt order, outgoing before incoming.
  std::vector<PortalLayer> build_layers(TimePoint now);

  const std::string& node_id() const { return node_id_; }
  const std::vector<StoredAttempt>& attempts() const { return attempts_; }
  std::size_t size() const { return attempts_.size(); }
  bool empty() const { return attempts_.empty(); }

 private:
  StoredAttempt* find(const AttemptKey& key);
  // The attempt when its log has room for one more message; an attempt whose log is full is
  // removed.
  StoredAttempt* room_for_message(const AttemptKey& key);

  std::string node_id_;
  std::shared_ptr<const SharedCatalogue> catalogue_;
  std::vector<StoredAttempt> attempts_;  // oldest first
};

}  // namespace quillmere::portals
