#pragma once
// Two Nodes over real QUIC on 127.0.0.1 with in-memory clipboards: their connection managers,
// clipboard threads and relay tasks on a thread pool in real time, with the Focus Node set by the
// caller, for the clipboard tests and benchmarks.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/mesh/testing/quic_nodes.hpp"
#include "quillmere/node/clipboard_relay.hpp"
#include "quillmere/node/testing/memory_clipboard.hpp"

namespace quillmere::node::testing {

struct ClipboardNode {
  mesh::testing::QuicNode net;
  std::shared_ptr<MemoryClipboard> board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<clipboard::PolicyState> policy_state = std::make_shared<clipboard::PolicyState>();
  base::async::Watch<protocol::registers::ClipboardPolicy> policy{
      protocol::registers::ClipboardPolicy{}};
  base::async::Watch<InputSourceStatus> status{InputSourceStatus{}};
  ClipboardOutcomeWatch outcome{std::nullopt};
  std::optional<base::async::Task> relay;

  void start_relay(mesh::testing::ThreadPool& rt) {
    auto [tx, rx] = base::async::channel<clipboard::ClipboardStep>();
    auto commands = clipboard::spawn_thread(board, policy_state, std::move(tx));
    if (!commands) throw std::runtime_error(commands.error());
    auto state = std::make_unique<ClipboardRelay>(net.id, *commands, policy.subscribe(), outcome);
    mesh::Connections& connections = *net.connections;
    relay = clipboard::start_relay(
        rt.io.get_executor(), std::move(state), outcome, member_links(connections.mesh_links()),
        clipboard::RelayInputs{std::move(rx), std::move(connections.clipboard.copies),
                               std::move(connections.clipboard.events), status.subscribe(),
                               policy.subscribe(), policy_state});
  }
  // What the input-source task publishes when Focus moves to `node`.
  void focus_on(const std::string& node) {
    status.modify([&](InputSourceStatus& s) { s.focus = FocusSummary{"a", node, "", 0, 0, 0}; });
  }
};

// Nodes "a" and "b", linked, Focus on "a".
class ClipboardPair {
 public:
  explicit ClipboardPair(mesh::testing::ThreadPool& rt) : rt_(rt) {
    a.net.id = "a";
    b.net.id = "b";
    std::vector<mesh::testing::Peer> peers;
    for (ClipboardNode* n : {&a, &b}) {
      n->net.identity = *transport::endpoint::create_identity();
      n->net.endpoint = mesh::testing::bind(rt, n->net.identity, mesh::testing::local(0));
      n->net.address = n->net.endpoint->local_address();
      peers.push_back({n->net.id, n->net.identity, n->net.address, {}});
    }
    const mesh::RegisterMap map = mesh::testing::members_map(peers);
    for (ClipboardNode* n : {&a, &b}) {
      n->net.replica = std::make_shared<mesh::Replica>(n->net.id, std::nullopt, 1, map);
      mesh::testing::start(rt, n->net);
      n->start_relay(rt);
    }
    focus_on("a");
    if (!mesh::testing::eventually([&] { return b.net.connections->connected.peek().size() == 1; }))
      throw std::runtime_error("the two Nodes did not link");
  }
  ~ClipboardPair() {
    for (ClipboardNode* n : {&a, &b}) {
      if (n->relay) n->relay->abort();
      mesh::testing::stop(rt_, n->net);
    }
  }
  ClipboardPair(const ClipboardPair&) = delete;
  ClipboardPair& operator=(const ClipboardPair&) = delete;

  // The relay tasks follow the latest Focus Node only, so a quick a, b, a, b could look like no
  // change at all: Focus stays a moment on each Node, as it does when a pointer Hops.
  void focus_on(const char* node,
                std::chrono::milliseconds settle = std::chrono::milliseconds(100)) {
    a.focus_on(node);
    b.focus_on(node);
    std::this_thread::sleep_for(settle);
  }
  // Focus on A, A copies, then Focus goes to B, which makes A read its clipboard.
  void copy_on_a_and_hop(domain::ClipboardCopy copy) {
    focus_on("a");
    a.board->user_copies(std::move(copy));
    focus_on("b");
  }

  ClipboardNode a, b;

 private:
  mesh::testing::ThreadPool& rt_;
};

}  // namespace quillmere::node::testing
