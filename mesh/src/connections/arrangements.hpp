#pragma once
// Arrangement requests between Nodes: this Node's requests waiting for their answer (one to
// itself goes to its own Node runtime), and the answers it sends to the members that asked.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "connections/commands.hpp"
#include "connections/manager_context.hpp"

namespace quillmere::mesh {

class ArrangeRequests {
 public:
  explicit ArrangeRequests(ManagerContext& context) : context_(context) {}

  // Gives the request its id and sends it; a target without a link is answered at once.
  Step request(command::Request& c);
  // Sends this Node's outcome to the member that asked, or completes this Node's own request.
  Step respond(command::Respond& c);
  // Only the Node the request went to may answer it (over its current link, which routing has
  // checked); an answer from anyone else is dropped.
  void complete(std::uint64_t id, const std::string& from, ArrangeResult result);

 private:
  struct Pending {
    std::string target;
    ReplySlot<ArrangeResult> reply;
  };

  ManagerContext& context_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::uint64_t counter_ = 0;
};

}  // namespace quillmere::mesh
