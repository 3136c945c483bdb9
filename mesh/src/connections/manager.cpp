#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "connections/accepting.hpp"
#include "connections/commands.hpp"
#include "connections/dialing.hpp"
#include "connections/handshake.hpp"
#include "connections/link_events.hpp"
#include "connections/links.hpp"
#include "connections/local_addresses.hpp"
#include "connections/log_targets.hpp"
#include "joining/join_events.hpp"
#include "joining/join_flow.hpp"
#include "quillmere/base/async/broadcast.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/time_limit.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/connections.hpp"
#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/joining.hpp"
#include "quillmere/protocol/frame.hpp"
#include "quillmere/protocol/register_batches.hpp"
#include "quillmere/transport/streams.hpp"

namespace quillmere::mesh {

using namespace std::chrono_literals;

namespace {

constexpr clock::Duration tick_period = 100ms;
constexpr clock::Duration write_limit = 3s;
constexpr clock::Duration close_wait = 1s;
constexpr clock::Duration idle_wait = 1s;

// A poisoned table lock ends the manager task; its failure names the lock.
template <class T>
T must(LockResult<T> result) {
  if (!result) throw std::runtime_error(result.error().lock_name);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

struct LinkSession {
  std::string node;
  std::string dialed_by;
  std::uint64_t link = 0;
  std::shared_ptr<transport::Connection> connection;
  std::vector<async::Task> tasks;  // writer, reader, Copy forwarder
};

void abort_all(const std::vector<async::Task>& tasks, std::size_t from = 0) {
  for (std::size_t i = from; i < tasks.size(); ++i) tasks[i].abort();
}

}  // namespace

class ManagerTask final : public JoinHost {
 public:
  ManagerTask(ManagerStart start, async::Receiver<ManagerCommand> commands,
              async::Sender<ManagerCommand> own_commands, async::Sender<MeshEvent> mesh_events,
              async::Receiver<bool> stop, std::shared_ptr<Links> links,
              std::shared_ptr<ConnectionInfo> info, async::Watch<std::set<std::string>> connected,
              async::Watch<std::uint64_t> caught_up)
      : executor_(start.executor),
        own_id_(start.replica->node_id()),
        fingerprint_(start.fingerprint),
        endpoint_(std::move(start.endpoint)),
        replica_(std::move(start.replica)),
        changes_(replica_->subscribe_changes()),
        views_(replica_->subscribe()),
        links_(std::move(links)),
        info_(std::move(info)),
        connected_(std::move(connected)),
        caught_up_(std::move(caught_up)),
        commands_(std::move(commands)),
        own_commands_(std::move(own_commands)),
        mesh_events_(std::move(mesh_events)),
        stop_(std::move(stop)),
        local_(std::move(start.interface_addresses), start.listen.port()),
        discovery_(own_id_, start.listen, fingerprint_) {
    auto [tx, rx] = async::channel<LinkEvent>();
    link_tx_.emplace(std::move(tx));
    link_rx_.emplace(std::move(rx));
    JoinEvents join_events = [events = *link_tx_](JoinEvent event) mutable {
      return std::visit([&](auto& e) { return events.send(LinkEvent(std::move(e))).has_value(); },
                        event);
    };
    join_.emplace(JoinFlowSettings{executor_, own_id_, fingerprint_, replica_, endpoint_,
                                   std::move(join_events), local_, start.join_timeout,
                                   std::move(start.resolver)},
                  *this);
    if (start.discovery) {
      if (auto enabled = discovery_.set_enabled(std::move(start.discovery), *replica_->view());
          !enabled) {
        log::warn(targets::manager, "could not start LAN discovery",
                  {log::field("error", enabled.error())});
      }
    }
    auto [in_tx, in_rx] = async::channel<std::shared_ptr<transport::Connection>>();
    incoming_rx_.emplace(std::move(in_rx));
    incoming_tx_.emplace(std::move(in_tx));
  }

  asio::awaitable<void> run() {
    start_accept_pump();
    async::Interval tick(executor_, tick_period);
    on_tick();  // the first tick is due at once
    while (true) {
      auto item = co_await async::select(stop_, *incoming_rx_, *link_rx_, commands_, changes_,
                                         views_, tick);
      switch (item.index()) {
        case 0:
          co_await shutdown();
          co_return;
        case 1: {
          auto& incoming = std::get<1>(item);
          if (!incoming) {
            co_await shutdown();
            co_return;
          }
          start_accept(std::move(*incoming));
          break;
        }
        case 2:
          if (auto& event = std::get<2>(item)) handle_event(std::move(*event));
          break;
        case 3:
          if (auto& cmd = std::get<3>(item)) handle_command(std::move(*cmd));
          break;
        case 4: {
          auto& changes = std::get<4>(item);
          if (changes) {
            forward_changes(std::move(*changes));
          } else if (changes.error().kind == async::BroadcastError::Kind::Lagged) {
            fell_behind(changes.error().missed);
          } else {
            co_await shutdown();
            co_return;
          }
          break;
        }
        case 5:
          if (!std::get<5>(item)) {
            co_await shutdown();
            co_return;
          }
          drop_non_members();
          discovery_.refresh(*replica_->view());
          break;
        case 6:
          on_tick();
          break;
      }
    }
  }

 public:
  async::WatchReceiver<JoinStatus> join_status() const { return join_->status(); }
  async::WatchReceiver<std::vector<PendingJoin>> join_requests() const { return join_->pending(); }
  async::WatchReceiver<DiscoveredNodes> discovered() const { return discovery_.subscribe(); }

 private:
  // ---- sources

  void start_accept_pump() {
    auto tx = std::move(*incoming_tx_);
    incoming_tx_.reset();
    accept_pump_ =
        async::spawn(executor_, std::string(targets::manager),
                     [endpoint = endpoint_, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                       while (true) {
                         auto connection = co_await endpoint->accept();
                         if (!connection) co_return;  // closed: the channel closes with us
                         if (!tx.send(std::move(*connection))) co_return;
                       }
                     });
  }

  void start_accept(std::shared_ptr<transport::Connection> connection) {
    accepting::AcceptTask task{std::move(connection), own_id_, fingerprint_, replica_, *link_tx_};
    async::spawn(executor_, std::string(targets::manager),
                 [task = std::move(task)]() mutable -> asio::awaitable<void> {
                   auto accepting = accepting::accept_incoming(std::move(task));
                   co_await std::move(accepting);
                 });
  }

  void on_tick() {
    join_->expire_join_requests();
    discovery_.poll();
    dial_members();
  }

  // ---- link events

  void handle_event(LinkEvent event) {
    std::visit([this](auto& e) { on(e); }, event);
  }

  void on(link_event::Linked& e) { add_link(std::move(e.link), std::nullopt); }

  void on(link_event::SelfAddresses& e) {
    auto in_flight = dials_in_flight_.find(e.peer);
    if (in_flight == dials_in_flight_.end()) return;
    std::vector<SocketAddr> dialed = std::move(in_flight->second);
    dials_in_flight_.erase(in_flight);
    if (e.addresses.empty()) return;
    auto& record = self_address_records_[e.peer];
    if (record.addresses != dialed) {
      record.addresses = std::move(dialed);
      record.reaching.clear();
    }
    for (const SocketAddr& address : e.addresses) {
      if (record.reaching.insert(address).second) {
        log::info(targets::dialing,
                  "this address reaches this Node itself; not dialing it until the member's "
                  "addresses change",
                  {log::field("peer", e.peer), log::field("address", address.to_string())});
      }
    }
  }

  LinkSession* current_session(std::string_view node, std::uint64_t link) {
    auto it = sessions_.find(std::string(node));
    if (it == sessions_.end() || it->second.link != link) return nullptr;
    return &it->second;
  }

  void on(link_event::Message& e) {
    if (current_session(e.from, e.link) == nullptr) return;
    PeerMessage& message = e.message;
    switch (message.index()) {
      case 0:
        return;
      case 1:
        send_registers(e.from,
                       replica_->registers_newer_than(*message.get_if<messages::RegisterDigest>()),
                       true);
        return;
      case 2:
        merge_batch(e.from, std::move(*message.get_if<messages::Registers>()));
        return;
      case 15: {
        auto& request = *message.get_if<messages::ArrangeRequest>();
        const std::uint64_t id = request.request;
        emit(mesh_event::Request{e.from, id, std::move(request)});
        return;
      }
      case 16: {
        auto& reply = *message.get_if<messages::ArrangeReply>();
        complete_reply(reply.request, e.from, ArrangeResult(std::move(reply.outcome)));
        return;
      }
      default:
        emit(mesh_event::Message{e.from, std::move(message)});
    }
  }

  void on(link_event::Copy& e) {
    if (current_session(e.from, e.link) == nullptr) return;
    emit(mesh_event::Copy{e.from, std::move(e.copy)});
  }

  void on(link_event::Closed& e) {
    if (current_session(e.node, e.link) == nullptr) return;
    log::info(targets::manager, "member disconnected",
              {log::field("peer", e.node), log::field("reason", e.reason)});
    end_session(e.node, std::nullopt);
  }

  void on(link_event::JoinRequest& e) { join_->on_request(std::move(e.arrival)); }
  void on(link_event::JoinProgress& e) { join_->handle(JoinEvent(std::move(e))); }
  void on(link_event::JoinEnded& e) { join_->handle(JoinEvent(std::move(e))); }
  void on(link_event::JoinWithdrawn& e) { join_->handle(JoinEvent(std::move(e))); }
  void on(link_event::JoinLinkReady& e) { join_->handle(JoinEvent(std::move(e))); }

  // ---- what the join flow asks of the manager

  void joined_mesh() override { emit(mesh_event::Joined{}); }
  std::vector<SocketAddr> discovered_addresses(std::string_view node) override {
    discovery_.poll();
    return discovery_.addresses_of(node);
  }

  void emit(MeshEvent event) { (void)mesh_events_.send(std::move(event)); }

  // ---- register synchronisation

  struct LinkSink {
    Links& links;
    void send_to(std::string_view node, PeerMessage message) {
      (void)must(links.send_to(node, std::move(message)));
    }
  };

  void send_registers(std::string_view node, std::vector<Register> registers, bool final) {
    LinkSink sink{*links_};
    registers::send_registers(sink, std::string(node), std::move(registers), final);
  }

  void merge_batch(const std::string& from, messages::Registers batch) {
    replica_->merge(from, std::move(batch.registers));
    if (!batch.final) return;
    caught_up_.modify([](std::uint64_t& count) { ++count; });
    if (join_->sponsor() && *join_->sponsor() == from) {
      if (auto record = must(info_->get(from)))
        (void)replica_->note_member_address(from, record->remote);
      log::info(targets::joins, "joined the Mesh and caught up", {log::field("member", from)});
      join_->caught_up_with_sponsor();
    }
  }

  void forward_changes(RegisterChanges changes) {
    if (changes.registers.empty()) return;
    const auto view = replica_->view();
    const auto nodes = must(links_->connected_nodes());
    for (const std::string& node : nodes) {
      if (changes.origin && *changes.origin == node) continue;
      const bool removal =
          std::any_of(changes.registers.begin(), changes.registers.end(), [&](const Register& r) {
            const Member* m = r.value.get_if<RegisterKind::Member>();
            return r.key.kind == RegisterKind::Member && r.key.id == node && m != nullptr &&
                   m->removed;
          });
      if (removal || find_active_member(*view, node) != nullptr)
        send_registers(node, changes.registers, false);
    }
  }

  // The change sets this receiver lost are this Node's own outgoing changes (a merge's are
  // forwarded the same way), so a digest alone would only pull what this Node lacks. Every active
  // member therefore also gets the whole register set; the merge keeps only what is newer.
  void fell_behind(std::uint64_t missed) {
    log::warn(targets::manager, "register forwarding fell behind; exchanging digests again",
              {log::field("missed", missed)});
    must(links_->broadcast(PeerMessage(replica_->digest())));
    const auto view = replica_->view();
    const std::vector<Register> all = replica_->registers_newer_than(RegisterDigest{});
    for (const std::string& node : must(links_->connected_nodes())) {
      if (find_active_member(*view, node) != nullptr) send_registers(node, all, false);
    }
  }

  void drain_changes() {
    while (true) {
      auto changes = changes_.try_recv();
      if (changes) {
        forward_changes(std::move(*changes));
      } else if (changes.error().kind == async::BroadcastError::Kind::Lagged) {
        fell_behind(changes.error().missed);
      } else {
        return;
      }
    }
  }

  void drop_non_members() {
    drain_changes();
    const auto view = replica_->view();
    std::vector<std::string> gone;
    for (const auto& [node, session] : sessions_) {
      if (find_active_member(*view, node) == nullptr) gone.push_back(node);
    }
    for (const std::string& node : gone) {
      log::info(targets::manager, "disconnecting a Node that is no longer a member",
                {log::field("peer", node)});
      end_session(node, std::string(removed_reason));
    }
  }

  // ---- sessions

  void end_session(const std::string& node, std::optional<std::string> reason) {
    auto it = sessions_.find(node);
    if (it == sessions_.end()) return;
    LinkSession session = std::move(it->second);
    sessions_.erase(it);
    std::optional<LinkEntry> entry = must(links_->remove(node));
    must(info_->remove(node));
    if (reason && entry) {
      (void)entry->queue.send(OutgoingItem(CloseLink{std::move(*reason)}));
      abort_all(session.tasks, 1);
    } else {
      session.connection->close(close_ordinary, session_ended_reason);
      abort_all(session.tasks);
    }
    unlinked_since_[node] = clock::Clock::now();
    connected_.modify([&](std::set<std::string>& set) { set.erase(node); });
    emit(mesh_event::Disconnected{node});
  }

  void add_link(AuthenticatedLink link, std::optional<PeerMessage> first) override {
    if (blocked_.contains(link.peer)) {
      link.connection->close(close_ordinary, blocked_reason);
      return;
    }
    {
      const auto view = replica_->view();
      const Member* member = find_active_member(*view, link.peer);
      const auto fingerprint = endpoint::peer_fingerprint(*link.connection);
      if (member == nullptr || !fingerprint || fingerprint->bytes != member->fingerprint) {
        link.connection->close(close_refused, not_a_member_reason);
        return;
      }
    }
    const std::string smaller = node_id_less(own_id_, link.peer) ? own_id_ : link.peer;
    if (auto it = sessions_.find(link.peer); it != sessions_.end()) {
      if (it->second.dialed_by == smaller && link.dialed_by != smaller) {
        log::debug(targets::manager, "kept the connection the smaller NodeId dialed",
                   {log::field("peer", link.peer)});
        link.connection->close(close_ordinary, duplicate_reason);
        return;
      }
      log::debug(targets::manager, "replaced a duplicate connection",
                 {log::field("peer", link.peer)});
      LinkSession old = std::move(it->second);
      sessions_.erase(it);
      old.connection->close(close_ordinary, duplicate_reason);
      abort_all(old.tasks);
      (void)must(links_->remove(link.peer));
    }

    const std::uint64_t id = ++link_counter_;
    log::info(targets::manager, "member connected",
              {log::field("peer", link.peer), log::field("address", link.remote.to_string()),
               log::field("dialed_by", link.dialed_by)});
    if (auto recorded = replica_->set_member_addresses(link.peer, link.remote); !recorded) {
      log::warn(targets::manager, "could not record the member's address",
                {log::field("error", recorded.error().text())});
    }

    auto [queue_tx, queue_rx] = async::channel<OutgoingItem>();
    SpawnedRelay relay = spawn_link_relay(executor_, link.connection);

    std::vector<async::Task> tasks;
    tasks.push_back(async::spawn(executor_, std::string(targets::manager),
                                 [send = std::move(link.send), rx = std::move(queue_rx),
                                  connection = link.connection]() mutable -> asio::awaitable<void> {
                                   auto writing = write_link(std::move(send), std::move(rx),
                                                             std::move(connection));
                                   co_await std::move(writing);
                                 }));
    tasks.push_back(
        async::spawn(executor_, std::string(targets::manager),
                     [recv = std::move(link.recv), peer = link.peer, id, events = *link_tx_,
                      connection = link.connection]() mutable -> asio::awaitable<void> {
                       auto reading = read_link(std::move(recv), std::move(peer), id,
                                                std::move(events), std::move(connection));
                       co_await std::move(reading);
                     }));
    tasks.push_back(
        async::spawn(executor_, std::string(targets::manager),
                     [rx = std::move(relay.incoming), peer = link.peer, id,
                      events = *link_tx_]() mutable -> asio::awaitable<void> {
                       while (true) {
                         auto copy = co_await rx.recv();
                         if (!copy) co_return;
                         if (!events.send(LinkEvent(link_event::Copy{id, peer, std::move(*copy)})))
                           co_return;
                       }
                     }));

    if (first) (void)queue_tx.send(OutgoingItem(std::move(*first)));
    (void)queue_tx.send(OutgoingItem(PeerMessage(replica_->digest())));

    const bool had_entry = must(links_->contains(link.peer));
    must(links_->insert(link.peer,
                        LinkEntry{link.connection, std::move(queue_tx), std::move(relay.relay)}));
    must(info_->insert(ConnectionRecord{link.peer, link.dialed_by, link.remote}));

    sessions_.insert_or_assign(
        link.peer, LinkSession{link.peer, link.dialed_by, id, link.connection, std::move(tasks)});
    dial_backoff_.erase(link.peer);
    unlinked_since_.erase(link.peer);
    if (!had_entry) {
      connected_.modify([&](std::set<std::string>& set) { set.insert(link.peer); });
      emit(mesh_event::Connected{link.peer});
    }
  }

  // Messages already waiting behind the first are written together with it in one stream write,
  // up to this many bytes.
  static constexpr std::size_t coalesce_bytes = 256 * 1024;

  static asio::awaitable<void> write_link(std::unique_ptr<transport::SendStream> send,
                                          async::Receiver<OutgoingItem> queue,
                                          std::shared_ptr<transport::Connection> connection) {
    std::optional<OutgoingItem> next;
    while (true) {
      if (!next) {
        auto item = co_await queue.recv();
        if (!item) co_return;
        next = std::move(*item);
      }
      if (auto* close = std::get_if<CloseLink>(&*next)) {
        const std::string reason = close->reason;
        auto finished = co_await send->finish();
        if (finished) {
          auto acknowledging = async::within(close_wait, send->acknowledged());
          auto acknowledged = co_await std::move(acknowledging);
          (void)acknowledged;
        }
        connection->close(close_ordinary, reason);
        co_return;
      }
      streams::MessageBatch batch;
      bool encoded = true;
      while (next && std::holds_alternative<PeerMessage>(*next)) {
        if (!batch.add(std::get<PeerMessage>(*next))) {
          encoded = false;
          break;
        }
        next.reset();
        if (batch.size() >= coalesce_bytes) break;
        if (auto more = queue.try_recv()) next = std::move(*more);
      }
      if (!encoded) {
        connection->close(close_ordinary, could_not_send_reason);
        co_return;
      }
      auto writing = streams::write_batch(*send, batch);
      auto limited = async::within(write_limit, std::move(writing));
      auto written = co_await std::move(limited);
      if (!written || !*written) {
        connection->close(close_ordinary, could_not_send_reason);
        co_return;
      }
    }
  }

  static asio::awaitable<void> read_link(std::unique_ptr<transport::RecvStream> recv,
                                         std::string peer, std::uint64_t id,
                                         async::Sender<LinkEvent> events,
                                         std::shared_ptr<transport::Connection> connection) {
    std::string reason;
    while (true) {
      auto message = co_await streams::read_message(*recv);
      if (!message) {
        reason = message.error().text();
        break;
      }
      if (!events.send(LinkEvent(link_event::Message{id, peer, std::move(*message)}))) {
        reason = std::string(node_stopped_reason);
        break;
      }
    }
    if (auto close = connection->close_reason()) reason = handshake::close_text(*close);
    (void)events.send(LinkEvent(link_event::Closed{id, peer, std::move(reason)}));
  }

  // ---- dialing

  void dial_members() {
    const auto now = clock::Clock::now();
    const auto view = replica_->view();
    struct Candidate {
      std::string member;
      std::vector<SocketAddr> addresses;
    };
    std::vector<Candidate> candidates;
    for (const Member& member : view->members) {
      if (member.removed || member.node_id == own_id_ || blocked_.contains(member.node_id) ||
          sessions_.contains(member.node_id)) {
        continue;
      }
      auto since = unlinked_since_.try_emplace(member.node_id, now).first->second;
      if (!node_id_less(own_id_, member.node_id) && now - since < dialing::larger_id_wait) continue;
      std::vector<SocketAddr> addresses = member.addresses;
      for (const SocketAddr& found : found_on_lan(member.node_id)) {
        if (std::find(addresses.begin(), addresses.end(), found) == addresses.end())
          addresses.push_back(found);
      }
      if (addresses.empty() || dials_in_flight_.contains(member.node_id)) continue;
      if (auto b = dial_backoff_.find(member.node_id);
          b != dial_backoff_.end() && now < b->second.next)
        continue;
      candidates.push_back({member.node_id, std::move(addresses)});
    }
    if (candidates.empty()) return;

    const std::vector<SocketAddr> own_ips = local_.interface_ips();
    for (Candidate& candidate : candidates) {
      auto record = self_address_records_.find(candidate.member);
      if (record != self_address_records_.end() &&
          record->second.addresses != candidate.addresses) {
        self_address_records_.erase(record);
        record = self_address_records_.end();
      }
      std::vector<SocketAddr> filtered;
      for (const SocketAddr& address : candidate.addresses) {
        if (reaches_this_node(address, local_.listen_port(), own_ips)) continue;
        if (record != self_address_records_.end() && record->second.reaching.contains(address))
          continue;
        filtered.push_back(address);
      }
      std::optional<dialing::DialBackoff> previous;
      if (auto b = dial_backoff_.find(candidate.member); b != dial_backoff_.end())
        previous = b->second;
      dial_backoff_[candidate.member] = dialing::advance_backoff(previous, now);
      if (filtered.empty()) continue;
      dials_in_flight_[candidate.member] = std::move(candidate.addresses);
      dialing::DialTask task{candidate.member, std::move(filtered), own_id_,  fingerprint_,
                             replica_,         endpoint_,           *link_tx_};
      async::spawn(executor_, std::string(targets::dialing),
                   [task = std::move(task)]() mutable -> asio::awaitable<void> {
                     auto dialing = dialing::dial(std::move(task));
                     co_await std::move(dialing);
                   });
    }
  }

  // Addresses LAN discovery found for a member; discovery adds its list here.
  std::vector<SocketAddr> found_on_lan(std::string_view node) const {
    return discovery_.addresses_of(node);
  }

  // ---- commands

  void handle_command(ManagerCommand cmd) {
    std::visit([this](auto& c) { on_command(c); }, cmd.body);
  }

  void on_command(command::Request& c) {
    const std::uint64_t id = ++request_counter_;
    c.arrangement.request = id;
    if (c.target == own_id_) {
      pending_replies_.insert_or_assign(id, PendingReply{own_id_, std::move(c.reply)});
      emit(mesh_event::Request{own_id_, id, std::move(c.arrangement)});
      return;
    }
    if (!must(links_->send_to(c.target, PeerMessage(c.arrangement)))) {
      (void)c.reply.try_send(std::unexpected(fmt::format("{} is not connected", c.target)));
      return;
    }
    pending_replies_.insert_or_assign(id, PendingReply{c.target, std::move(c.reply)});
    std::erase_if(pending_replies_, [](const auto& item) { return item.second.reply.is_closed(); });
  }

  void on_command(command::Respond& c) {
    drain_changes();
    if (c.requester != own_id_) {
      (void)must(links_->send_to(
          c.requester, PeerMessage(messages::ArrangeReply{c.request, std::move(c.outcome)})));
      return;
    }
    complete_reply(c.request, own_id_, ArrangeResult(std::move(c.outcome)));
  }

  void on_command(command::BlockLink& c) {
    if (c.blocked) {
      blocked_.insert(c.node);
      end_session(c.node, std::nullopt);
    } else {
      blocked_.erase(c.node);
      dial_backoff_.erase(c.node);
    }
    (void)c.reply.try_send(true);
  }

  void on_command(command::LeaveMesh& c) {
    if (auto left = replica_->leave_mesh(); !left) {
      (void)c.reply.try_send(std::unexpected(left.error().text()));
      return;
    }
    // Every linked Node, members or not, learns that this Node left before its link closes.
    while (true) {
      auto changes = changes_.try_recv();
      if (!changes) {
        if (changes.error().kind == async::BroadcastError::Kind::Lagged) continue;
        break;
      }
      for (const std::string& node : must(links_->connected_nodes()))
        send_registers(node, changes->registers, false);
    }
    std::vector<std::string> linked;
    for (const auto& [node, session] : sessions_) linked.push_back(node);
    for (const std::string& node : linked) end_session(node, std::string(left_reason));
    join_->drop_approving();
    if (auto own = replica_->become_own_mesh(); !own) {
      (void)c.reply.try_send(std::unexpected(own.error().text()));
      return;
    }
    // The registers of the new own Mesh go to nobody.
    while (true) {
      auto changes = changes_.try_recv();
      if (!changes && changes.error().kind != async::BroadcastError::Kind::Lagged) break;
    }
    (void)c.reply.try_send({});
  }

  void on_command(command::JoinMesh& c) { join_->join(std::move(c)); }
  void on_command(command::CancelJoin& c) { join_->cancel(std::move(c)); }
  void on_command(command::DecideJoin& c) { join_->decide(std::move(c)); }

  void on_command(command::SetDiscovery& c) {
    (void)c.reply.try_send(discovery_.set_enabled(std::move(c.factory), *replica_->view()));
  }

  // Only the Node the request went to may answer it (over its current link, which routing has
  // checked); an answer from anyone else is dropped.
  void complete_reply(std::uint64_t id, const std::string& from, ArrangeResult result) {
    auto it = pending_replies_.find(id);
    if (it == pending_replies_.end()) return;
    if (it->second.target != from) {
      log::warn(targets::manager,
                "dropped an arrangement reply from a Node the request did not go to",
                {log::field("peer", from), log::field("request", id)});
      return;
    }
    (void)it->second.reply.try_send(std::move(result));
    pending_replies_.erase(it);
  }

  // ---- shutdown

  asio::awaitable<void> shutdown() {
    join_->shutdown();
    (void)discovery_.set_enabled(nullptr, *replica_->view());
    accept_pump_.abort();
    endpoint_->close(close_ordinary, node_stopped_reason);
    for (auto& [node, session] : sessions_) {
      abort_all(session.tasks);
      log::debug(targets::manager, "closed the connection", {log::field("peer", node)});
    }
    sessions_.clear();
    must(links_->clear());
    must(info_->clear());
    connected_.set({});
    log::info(targets::manager, "closed Mesh connections for Node shutdown");
    auto idle = async::within(idle_wait, endpoint_->wait_idle());
    auto was_idle = co_await std::move(idle);
    (void)was_idle;
  }

  asio::any_io_executor executor_;
  std::string own_id_;
  endpoint::Fingerprint fingerprint_;
  std::shared_ptr<transport::Endpoint> endpoint_;
  std::shared_ptr<Replica> replica_;
  async::BroadcastReceiver<RegisterChanges> changes_;
  async::WatchReceiver<std::shared_ptr<const ReplicaView>> views_;
  std::shared_ptr<Links> links_;
  std::shared_ptr<ConnectionInfo> info_;
  async::Watch<std::set<std::string>> connected_;
  async::Watch<std::uint64_t> caught_up_;
  async::Receiver<ManagerCommand> commands_;
  async::Sender<ManagerCommand> own_commands_;  // keeps the command source open while running
  async::Sender<MeshEvent> mesh_events_;
  async::Receiver<bool> stop_;
  std::optional<async::Sender<LinkEvent>> link_tx_;
  std::optional<async::Receiver<LinkEvent>> link_rx_;
  std::optional<async::Sender<std::shared_ptr<transport::Connection>>> incoming_tx_;
  std::optional<async::Receiver<std::shared_ptr<transport::Connection>>> incoming_rx_;
  async::Task accept_pump_;
  LocalAddresses local_;
  MdnsDiscovery discovery_;
  std::optional<JoinFlow> join_;

  std::unordered_map<std::string, LinkSession> sessions_;
  std::uint64_t link_counter_ = 0;
  std::unordered_map<std::string, std::vector<SocketAddr>> dials_in_flight_;
  std::unordered_map<std::string, dialing::SelfAddressRecord> self_address_records_;
  std::unordered_map<std::string, dialing::DialBackoff> dial_backoff_;
  std::set<std::string> blocked_;
  std::unordered_map<std::string, clock::TimePoint> unlinked_since_;
  struct PendingReply {
    std::string target;
    ReplySlot<ArrangeResult> reply;
  };
  std::unordered_map<std::uint64_t, PendingReply> pending_replies_;
  std::uint64_t request_counter_ = 0;
};

// ---- the handle

Connections::Connections(std::shared_ptr<CommandQueue> commands, std::shared_ptr<Links> links,
                         std::shared_ptr<ConnectionInfo> info,
                         async::WatchReceiver<std::set<std::string>> connected,
                         async::WatchReceiver<std::uint64_t> caught_up,
                         async::Receiver<MeshEvent> events,
                         async::WatchReceiver<JoinStatus> join_status,
                         async::WatchReceiver<std::vector<PendingJoin>> join_requests,
                         async::WatchReceiver<DiscoveredNodes> discovered, async::Sender<bool> stop,
                         async::Task task)
    : links(std::move(links)),
      info(std::move(info)),
      connected(std::move(connected)),
      caught_up(std::move(caught_up)),
      events(std::move(events)),
      join_status(std::move(join_status)),
      join_requests(std::move(join_requests)),
      discovered(std::move(discovered)),
      commands_(std::move(commands)),
      stop_(std::move(stop)),
      task_(std::move(task)) {}

Connections::~Connections() = default;

asio::awaitable<void> Connections::shutdown() {
  if (stop_) {
    (void)stop_->send(true);
    stop_.reset();
  }
  auto joining = task_.join();
  auto outcome = co_await std::move(joining);  // a failed task is waited for the same way
  (void)outcome;
}

Connections ConnectionManager::start(ManagerStart start) {
  auto [cmd_tx, cmd_rx] = async::channel<ManagerCommand>();
  auto [event_tx, event_rx] = async::channel<MeshEvent>();
  auto [stop_tx, stop_rx] = async::channel<bool>();
  async::Watch<std::set<std::string>> connected(std::set<std::string>{});
  async::Watch<std::uint64_t> caught_up(0);
  auto links = std::make_shared<Links>();
  auto info = std::make_shared<ConnectionInfo>();
  auto connected_rx = connected.subscribe();
  auto caught_rx = caught_up.subscribe();
  const auto executor = start.executor;
  auto commands = std::make_shared<CommandQueue>(CommandQueue{cmd_tx});
  auto state = std::make_shared<ManagerTask>(std::move(start), std::move(cmd_rx), std::move(cmd_tx),
                                             std::move(event_tx), std::move(stop_rx), links, info,
                                             std::move(connected), std::move(caught_up));
  auto join_status = state->join_status();
  auto join_requests = state->join_requests();
  auto discovered = state->discovered();
  async::Task task = async::spawn(executor, std::string(targets::manager),
                                  [state]() -> asio::awaitable<void> { co_await state->run(); });
  return Connections(std::move(commands), std::move(links), std::move(info),
                     std::move(connected_rx), std::move(caught_rx), std::move(event_rx),
                     std::move(join_status), std::move(join_requests), std::move(discovered),
                     std::move(stop_tx), std::move(task));
}

namespace {

// Sends a command with a fresh reply slot and waits for the answer; nothing when the manager
// stopped or dropped the slot.
template <class T, class Make>
asio::awaitable<std::optional<T>> ask_manager(CommandQueue& commands, Make make) {
  auto [tx, rx] = reply_slot<T>();
  if (!commands.sender.send(ManagerCommand{make(std::move(tx))})) co_return std::nullopt;
  auto reply = co_await rx.recv();
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

JoinFailure node_stopped() {
  return JoinFailure{JoinCode::JoinFailed, std::string(node_stopped_text)};
}

}  // namespace

asio::awaitable<bool> Connections::block_link(std::string node, bool blocked) const {
  auto reply = co_await ask_manager<bool>(*commands_, [&](ReplySlot<bool> slot) {
    return command::BlockLink{std::move(node), blocked, std::move(slot)};
  });
  co_return reply.value_or(false);
}

asio::awaitable<ArrangeResult> Connections::request(std::string target,
                                                    messages::ArrangeRequest arrangement) const {
  auto reply = co_await ask_manager<ArrangeResult>(*commands_, [&](ReplySlot<ArrangeResult> slot) {
    return command::Request{std::move(target), std::move(arrangement), std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(std::string(node_stopped_text)));
}

asio::awaitable<std::expected<void, JoinFailure>> Connections::request(std::uint64_t join_request,
                                                                       bool approve) const {
  using Reply = std::expected<void, JoinFailure>;
  auto reply = co_await ask_manager<Reply>(*commands_, [&](ReplySlot<Reply> slot) {
    return command::DecideJoin{join_request, approve, std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(node_stopped()));
}

asio::awaitable<std::expected<JoinWaiting, JoinFailure>> Connections::join_mesh(
    JoinTarget target) const {
  using Reply = std::expected<JoinWaiting, JoinFailure>;
  auto reply = co_await ask_manager<Reply>(*commands_, [&](ReplySlot<Reply> slot) {
    return command::JoinMesh{std::move(target), std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(node_stopped()));
}

asio::awaitable<bool> Connections::cancel_join() const {
  auto reply = co_await ask_manager<bool>(
      *commands_, [](ReplySlot<bool> slot) { return command::CancelJoin{std::move(slot)}; });
  co_return reply.value_or(false);
}

asio::awaitable<std::expected<void, std::string>> Connections::leave_mesh() const {
  using Reply = std::expected<void, std::string>;
  auto reply = co_await ask_manager<Reply>(
      *commands_, [](ReplySlot<Reply> slot) { return command::LeaveMesh{std::move(slot)}; });
  co_return reply.value_or(std::unexpected(std::string(node_stopped_text)));
}

asio::awaitable<std::expected<void, std::string>> Connections::set_discovery(
    std::shared_ptr<MdnsBackendFactory> factory) const {
  using Reply = std::expected<void, std::string>;
  auto reply = co_await ask_manager<Reply>(*commands_, [&](ReplySlot<Reply> slot) {
    return command::SetDiscovery{std::move(factory), std::move(slot)};
  });
  co_return reply.value_or(std::unexpected(std::string(node_stopped_text)));
}

}  // namespace quillmere::mesh
