#include "quillmere/node/testing/lease_mesh.hpp"

#include <stdexcept>
#include <utility>

#include "quillmere/base/log.hpp"
#include "quillmere/node/log_targets.hpp"

namespace quillmere::node::testing {

namespace {

bool is_lease_message(const protocol::messages::PeerMessage& message) {
  return message.get_if<protocol::messages::LeaseRequest>() ||
         message.get_if<protocol::messages::LeaseHandover>() ||
         message.get_if<protocol::messages::LeaseAck>() ||
         message.get_if<protocol::messages::LeaseCommit>();
}

bool is_attempt_message(const protocol::messages::PeerMessage& message) {
  return message.index() >= 11 && message.index() <= 14;
}

}  // namespace

LeaseMesh::LeaseMesh(const std::vector<std::string>& ids,
                     std::optional<std::filesystem::path> data_root)
    : mesh_(std::make_unique<mesh::testing::MemoryMesh>()) {
  std::vector<mesh::testing::Peer> peers;
  mesh::RegisterMap map;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    mesh::testing::Peer peer{id,
                             mesh::testing::memory_identity(id),
                             mesh::testing::local(static_cast<std::uint16_t>(7101 + i)),
                             {}};
    map.insert_or_assign(mesh::RegisterKey::member(id), mesh::testing::member_entry(peer));
    domain::Screen screen = domain::Screen::new_assumed(id, 600.0 * static_cast<double>(i), 0);
    map.insert_or_assign(mesh::RegisterKey::screen(screen.id),
                         mesh::Register{mesh::RegisterKey::screen(screen.id),
                                        mesh::RegisterValue::screen(mesh::ScreenEntry{
                                            screen, true, false, static_cast<double>(i)}),
                                        mesh::Version{1, id}});
    peers.push_back(std::move(peer));
    Node node;
    node.id = id;
    node.screen = std::move(screen);
    if (data_root) node.data_dir = *data_root / id;
    nodes_.emplace(id, std::move(node));
  }
  for (const mesh::testing::Peer& peer : peers) {
    mesh::testing::MemoryMesh::Node n;
    n.peer = peer;
    n.replica = std::make_shared<mesh::Replica>(peer.id, std::nullopt, 1, map);
    mesh_->nodes.emplace(peer.id, std::move(n));
  }
  const auto view = mesh_->node(ids.front()).replica->view();
  topology_ = view->topology;
  members_ = view->members;
}

LeaseMesh::~LeaseMesh() {
  nodes_.clear();
  mesh_.reset();
}

void LeaseMesh::start(const std::string& id) {
  Node& n = node(id);
  mesh_->start(id);
  n.desktop = std::make_unique<platform::MockDesktop>();
  auto parts = n.desktop->start();
  if (!parts) throw std::runtime_error(parts.error());
  n.input = parts->input;
  auto focus = FocusNode::create(id, n.input, held_input::path(n.data_dir));
  if (!focus) throw std::runtime_error(focus.error().text());
  n.focus.emplace(std::move(*focus));
  n.lease = InputLease{};
  n.sender = Sender{id, member_links(mesh_->manager(id).mesh_links()), {}};
  n.hop = HopState::create(n.screen);
  n.handled = 0;
  n.frozen = false;
  n.running = true;
}

void LeaseMesh::stop(const std::string& id) {
  Node& n = node(id);
  if (n.focus) n.focus->lose_focus();
  crash(id);
}

void LeaseMesh::crash(const std::string& id) {
  Node& n = node(id);
  mesh_->stop(id);
  n.focus.reset();
  n.hop.reset();
  n.running = false;
}

void LeaseMesh::pump() {
  mesh_->collect();
  for (auto& [id, n] : nodes_) {
    if (!n.running || n.frozen) continue;
    std::vector<mesh::MeshEvent>& events = mesh_->node(id).events;
    while (n.handled < events.size()) {
      const mesh::MeshEvent event = events[n.handled++];
      handle(n, event);
    }
    duties(n);
  }
}

void LeaseMesh::advance(base::clock::Duration d) {
  const auto end = base::clock::Clock::now() + d;
  pump();
  while (base::clock::Clock::now() < end) {
    mesh_->advance(std::min<base::clock::Duration>(10ms, end - base::clock::Clock::now()));
    pump();
  }
}

bool LeaseMesh::run_until(const std::function<bool()>& done, base::clock::Duration limit) {
  const auto end = base::clock::Clock::now() + limit;
  base::clock::run_ready(mesh_->io);
  pump();
  while (!done()) {
    if (base::clock::Clock::now() >= end) return false;
    advance(10ms);
  }
  return true;
}

void LeaseMesh::handle(Node& n, const mesh::MeshEvent& event) {
  if (const auto* connected = std::get_if<mesh::mesh_event::Connected>(&event)) {
    n.lease.answer_member(n.sender, connected->node, n.capture_ready,
                          n.desktop->accepts_insertion());
    return;
  }
  if (const auto* gone = std::get_if<mesh::mesh_event::Disconnected>(&event)) {
    n.lease.forget_member(n.sender, gone->node);
    return;
  }
  const auto* arrived = std::get_if<mesh::mesh_event::Message>(&event);
  if (arrived == nullptr) return;
  const protocol::messages::PeerMessage& message = arrived->message;
  if (is_lease_message(message)) ++lease_messages_;
  if (const auto* can = message.get_if<protocol::messages::CanInsert>()) {
    if (can->can_insert) {
      n.sender.cannot_insert.erase(arrived->from);
    } else {
      n.sender.cannot_insert.insert(arrived->from);
    }
  }
  if (auto adoption = n.lease.apply_message(n.sender, arrived->from, message, topology_)) {
    adopt(n, *adoption, message, arrived->from);
    return;
  }
  if (n.lease.current && arrived->from == n.lease.current->input_source &&
      !is_attempt_message(message)) {
    if (auto applied = n.focus->apply_remote_input(message, topology_); !applied) {
      base::log::warn(targets::input_source, "could not apply input from the Input source",
                      {base::log::field("error", applied.error())});
      n.input_failures.push_back(applied.error());
    }
  }
}

void LeaseMesh::adopt(Node& n, const LeaseAdoption& adoption,
                      const protocol::messages::PeerMessage& message, const std::string& from) {
  const std::optional<Focus> previous = n.lease.current;
  n.lease.set_current(adoption.record, adoption.settled);
  if (message.get_if<protocol::messages::Focus>() &&
      (!previous || stronger(adoption.record, *previous))) {
    n.sender.broadcast(protocol::messages::Focus{adoption.record});
  }
  if (message.get_if<protocol::messages::LeaseHandover>()) {
    n.sender.send_to_node(from, protocol::messages::LeaseAck{adoption.record.epoch});
  }
  place_focus(n);
}

void LeaseMesh::place_focus(Node& n) {
  if (!n.lease.current) return;
  const Focus& record = *n.lease.current;
  if (record.focus_node != n.id) {
    n.focus->focused_screen.reset();
    if (n.input->has_focus()) n.focus->lose_focus();
    return;
  }
  n.focus->focused_screen = record.screen;
  if (record.input_source == n.id) return;
  if (n.input->has_focus() && n.input->current_screen() == record.screen) return;
  if (const domain::Screen* screen = topology_.screen(record.screen)) {
    if (auto entered = n.focus->receive_focus(*screen, record.x, record.y); !entered) {
      n.input_failures.push_back(entered.error());
    }
  }
}

void LeaseMesh::duties(Node& n) {
  if (!n.lease.current && n.lease.should_claim(n.sender, members_, n.capture_ready)) claim(n.id);
  if (auto deadline = n.lease.pending_deadline();
      deadline && base::clock::Clock::now() >= *deadline) {
    if (auto offered = n.lease.begin_handover(n.sender)) {
      n.lease.set_current(*offered, false);
      place_focus(n);
    }
  }
}

void LeaseMesh::claim(const std::string& id) {
  Node& n = node(id);
  const Focus record = n.hop->focus_record(1);
  n.lease.set_current(record, true);
  n.sender.broadcast(protocol::messages::Focus{record});
  place_focus(n);
}

bool LeaseMesh::local_input(const std::string& id) {
  Node& n = node(id);
  return n.lease.request(n.sender);
}

void LeaseMesh::hop_to(const std::string& holder, const std::string& screen, double x, double y) {
  Node& n = node(holder);
  const domain::Screen* target = topology_.screen(screen);
  if (target == nullptr || !n.lease.current) throw std::runtime_error("no Hop to " + screen);
  n.hop->set_focus(*target, x, y);
  const Focus record = n.hop->focus_record(n.lease.current->epoch);
  n.lease.set_current(record, true);
  n.sender.broadcast(protocol::messages::Focus{record});
  place_focus(n);
}

std::string LeaseMesh::holder(const std::string& id) {
  const Node& n = node(id);
  return n.lease.current ? n.lease.current->input_source : std::string();
}

bool LeaseMesh::linked_all(const std::vector<std::string>& ids) {
  for (const std::string& a : ids) {
    const std::set<std::string> connected = mesh_->connected(a);
    for (const std::string& b : ids) {
      if (a != b && !connected.contains(b)) return false;
    }
  }
  return true;
}

}  // namespace quillmere::node::testing
