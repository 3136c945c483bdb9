#pragma once
// Nodes of one Mesh on the in-memory transport, in virtual time, each with an Input lease, a Focus
// Node on an in-memory desktop and a Hop state. What the input-source task will do with them is
// played here in its smallest form: every Mesh event of a Node is handed to its lease, adopted
// records are installed (and Focus entered or given up), input from the holder reaches the Focus
// Node, and a Node with no holder claims when the lease elects it. Everything runs on the test
// thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/clock.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/node/focus_node.hpp"
#include "quillmere/node/hop_state.hpp"
#include "quillmere/node/input_lease.hpp"
#include "quillmere/node/sending.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node::testing {

using namespace std::chrono_literals;

class LeaseMesh {
 public:
  struct Node {
    std::string id;
    domain::Screen screen;  // this Node's one Screen
    std::optional<std::filesystem::path> data_dir;
    std::unique_ptr<platform::MockDesktop> desktop;
    std::shared_ptr<platform::InputBackend> input;
    std::optional<FocusNode> focus;
    InputLease lease;
    Sender sender;
    std::optional<HopState> hop;
    bool capture_ready = true;
    bool running = false;
    // Its events wait unread while frozen.
    bool frozen = false;
    std::size_t handled = 0;
    // The failures of the Focus Node on input from the Input source.
    std::vector<std::string> input_failures;
  };

  // One Node per id, Screens side by side in id order, every replica listing all members and
  // Screens. A data folder per Node keeps its held-input.json there.
  explicit LeaseMesh(const std::vector<std::string>& ids,
                     std::optional<std::filesystem::path> data_root = std::nullopt);
  ~LeaseMesh();
  LeaseMesh(const LeaseMesh&) = delete;
  LeaseMesh& operator=(const LeaseMesh&) = delete;

  Node& node(const std::string& id) { return nodes_.at(id); }
  mesh::testing::MemoryMesh& mesh() { return *mesh_; }

  // Starts the Node's manager and builds its Focus Node from its data folder (releasing what an
  // earlier run left held); a fresh desktop each time.
  void start(const std::string& id);
  // Stops the Node's manager; its lease and Hop state are forgotten.
  void stop(const std::string& id);
  // Stops the Node without giving Focus up or releasing anything, as a killed process would.
  void crash(const std::string& id);

  // Handles every Node's new events and lease duties.
  void pump();
  // Moves virtual time in 10 ms steps, pumping after each.
  void advance(base::clock::Duration d);
  bool run_until(const std::function<bool()>& done, base::clock::Duration limit = 30s);

  // This Node claims the lease with epoch 1 now, as an election would make it.
  void claim(const std::string& id);
  // Local input on this Node.
  bool local_input(const std::string& id);
  // The holder moves Focus to `screen` at (x, y) and announces it.
  void hop_to(const std::string& holder, const std::string& screen, double x, double y);

  const domain::Topology& topology() const { return topology_; }
  // The holder as this Node's lease records it, or "".
  std::string holder(const std::string& id);
  bool linked_all(const std::vector<std::string>& ids);
  // Lease messages (LeaseRequest to LeaseCommit) every Node has received so far.
  std::uint64_t lease_messages() const { return lease_messages_; }

 private:
  void handle(Node& node, const mesh::MeshEvent& event);
  void adopt(Node& node, const LeaseAdoption& adoption,
             const protocol::messages::PeerMessage& message, const std::string& from);
  void place_focus(Node& node);
  void duties(Node& node);

  std::unique_ptr<mesh::testing::MemoryMesh> mesh_;
  std::map<std::string, Node> nodes_;
  domain::Topology topology_;
  std::vector<mesh::Member> members_;
  std::uint64_t lease_messages_ = 0;
};

}  // namespace quillmere::node::testing
