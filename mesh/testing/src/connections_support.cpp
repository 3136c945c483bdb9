#include "quillmere/mesh/testing/connections_support.hpp"

#include <stdexcept>

namespace quillmere::mesh::testing {

base::SocketAddr local(std::uint16_t port) { return base::SocketAddr::v4({127, 0, 0, 1}, port); }

transport::NodeIdentity memory_identity(std::string_view id) {
  std::string text = "certificate of " + std::string(id);
  return transport::NodeIdentity{std::vector<std::uint8_t>(text.begin(), text.end()), {}};
}

transport::endpoint::Fingerprint fingerprint_of(const transport::NodeIdentity& identity) {
  return transport::endpoint::Fingerprint::of_certificate(identity.cert_der);
}

Register member_entry(const Peer& peer, std::uint64_t counter) {
  Member m;
  m.node_id = peer.id;
  m.display_name = peer.id;
  m.fingerprint = fingerprint_of(peer.identity).bytes;
  m.addresses =
      peer.addresses.empty() ? std::vector<base::SocketAddr>{peer.address} : peer.addresses;
  m.admitted = Version{counter, peer.id};
  return Register{RegisterKey::member(peer.id), RegisterValue::member(std::move(m)),
                  Version{counter, peer.id}};
}

RegisterMap members_map(const std::vector<Peer>& peers) {
  RegisterMap map;
  for (const Peer& p : peers) map.insert_or_assign(RegisterKey::member(p.id), member_entry(p));
  return map;
}

RegisterMap register_map(Replica& replica) {
  RegisterMap map;
  for (auto& reg : replica.registers_newer_than(RegisterDigest{}))
    map.insert_or_assign(reg.key, reg);
  return map;
}

void write_screen(Replica& replica, const std::string& id, const std::string& node, double x) {
  domain::Screen s = domain::Screen::new_assumed(node, x, 0);
  s.id = id;
  s.width = 600;
  s.height = 400;
  auto written = replica.write_register(replica.lock(), RegisterKey::screen(id),
                                        RegisterValue::screen(ScreenEntry{s, true, false, x}));
  if (!written) throw std::runtime_error(written.error().text());
}

MemoryMesh::~MemoryMesh() {
  for (auto& [id, n] : nodes) {
    if (!n.connections) continue;
    try {
      stop(id);
    } catch (...) {
    }
  }
  extra_endpoints.clear();
  base::clock::advance(io, std::chrono::seconds(30));
}

void MemoryMesh::add_all(const std::vector<Peer>& peers) {
  const RegisterMap map = members_map(peers);
  for (const Peer& p : peers) {
    Node node;
    node.peer = p;
    node.replica = std::make_shared<Replica>(p.id, std::nullopt, 1, map);
    nodes.emplace(p.id, std::move(node));
  }
}

void MemoryMesh::start(const std::string& id) {
  Node& n = nodes.at(id);
  auto bound = net.bind(n.peer.identity, n.peer.address);
  if (!bound) throw std::runtime_error(bound.error().text());
  n.endpoint = *bound;
  n.events.clear();
  n.connections.emplace(ConnectionManager::start(
      ManagerStart{io.get_executor(), n.endpoint, fingerprint_of(n.peer.identity), n.peer.address,
                   n.replica, n.interfaces}));
}

void MemoryMesh::stop(const std::string& id) {
  Node& n = nodes.at(id);
  run(n.connections->shutdown());
  collect();
  n.connections.reset();
  n.endpoint.reset();
}

void MemoryMesh::collect() {
  for (auto& [id, n] : nodes) {
    if (!n.connections) continue;
    while (auto e = n.connections->events.try_recv()) n.events.push_back(std::move(*e));
    while (auto c = n.connections->clipboard.copies.try_recv())
      n.events.push_back(MeshEvent(std::move(*c)));
    while (auto e = n.connections->clipboard.events.try_recv()) {
      if (std::holds_alternative<mesh_event::Message>(*e)) n.events.push_back(std::move(*e));
    }
  }
}

void MemoryMesh::advance(base::clock::Duration d) {
  base::clock::advance(io, d);
  collect();
}

bool MemoryMesh::run_until(const std::function<bool()>& done, base::clock::Duration limit) {
  const auto end = base::clock::Clock::now() + limit;
  base::clock::run_ready(io);
  collect();
  while (!done()) {
    if (base::clock::Clock::now() >= end) return false;
    advance(10ms);
  }
  return true;
}

void MemoryMesh::run(asio::awaitable<void> work, base::clock::Duration limit) {
  run(
      [](asio::awaitable<void> w) -> asio::awaitable<bool> {
        co_await std::move(w);
        co_return true;
      }(std::move(work)),
      limit);
}

bool MemoryMesh::converged() {
  std::optional<RegisterDigest> first;
  for (auto& [id, n] : nodes) {
    RegisterDigest d = n.replica->digest();
    if (first && !(d == *first)) return false;
    first = std::move(d);
  }
  return true;
}

template bool MemoryMesh::run(asio::awaitable<bool>, base::clock::Duration);
template transport::Result<void> MemoryMesh::run(asio::awaitable<transport::Result<void>>,
                                                 base::clock::Duration);
template transport::Result<PeerMessage> MemoryMesh::run(
    asio::awaitable<transport::Result<PeerMessage>>, base::clock::Duration);
template transport::CloseInfo MemoryMesh::run(asio::awaitable<transport::CloseInfo>,
                                              base::clock::Duration);

}  // namespace quillmere::mesh::testing
