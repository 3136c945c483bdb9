#pragma once
// Register synchronisation over the links: a member's digest is answered with the registers it
// lacks (the last batch marked final), received batches are merged into the replica, and the
// replica's changes go to every linked active member (a removal also to the member removed), so
// every replica converges.

#include <cstdint>
#include <string>
#include <vector>

#include "connections/manager_context.hpp"
#include "quillmere/base/async/broadcast.hpp"
#include "quillmere/base/async/watch.hpp"

namespace quillmere::mesh {

class RegisterSync {
 public:
  RegisterSync(ManagerContext& context, base::async::Watch<std::uint64_t> caught_up);

  // The replica's change sets, for the manager's select.
  base::async::BroadcastReceiver<RegisterChanges>& changes() { return changes_; }

  Step answer_digest(const std::string& from, const RegisterDigest& digest);
  // Merges a batch; true when it was the final batch of a member's answer to this Node's digest
  // (the caught-up count then rises).
  bool merge(const std::string& from, protocol::messages::Registers batch);
  // What the change source gave: a change set, or the number of change sets this receiver missed.
  Step on_changes(std::expected<RegisterChanges, base::async::BroadcastError> changes);
  // Forwards the change sets already waiting, so that what follows reaches the members after them.
  Step drain();
  // Leaving the Mesh: every linked Node, member or not, gets the change sets waiting.
  Step send_waiting_to_linked();
  // Drops the change sets waiting (the registers of a new own Mesh go to nobody).
  void discard_waiting();

 private:
  Step send_registers(const std::string& node, std::vector<Register> registers, bool final);
  Step forward(const RegisterChanges& changes);
  Step fell_behind(std::uint64_t missed);

  ManagerContext& context_;
  base::async::BroadcastReceiver<RegisterChanges> changes_;
  base::async::Watch<std::uint64_t> caught_up_;
};

}  // namespace quillmere::mesh
