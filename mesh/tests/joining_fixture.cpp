#include "joining_fixture.hpp"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillmere::mesh::testing {

JoinNode::JoinNode(JoinWorld& w, std::string node_id, std::string cert_name, base::SocketAddr at)
    : world(w),
      id(std::move(node_id)),
      identity(fake_identity(cert_name)),
      fingerprint(transport::endpoint::Fingerprint::of_certificate(identity.cert_der)),
      address(at) {
  replica = std::make_shared<Replica>(id, std::nullopt, 0, RegisterMap{});
  if (!replica->ensure_own_member(fingerprint.bytes)) throw std::runtime_error("own member");
  auto bound = world.net.bind(identity, address);
  if (!bound) throw std::runtime_error(bound.error().text());
  endpoint = *bound;
  auto [tx, rx] = base::async::channel<JoinEvent>();
  events.emplace(std::move(rx));
  JoinEvents sink = [tx](JoinEvent e) mutable { return tx.send(std::move(e)).has_value(); };
  const std::uint16_t port = address.port();
  flow = std::make_unique<JoinFlow>(
      JoinFlowSettings{world.io.get_executor(), id, fingerprint, replica, endpoint, sink,
                       LocalAddresses([] { return std::vector<base::SocketAddr>{}; }, port),
                       standard_join_timeout, world.resolver()},
      *this);
  // The manager's share: events, accepted join requests and the 100 ms expiry tick.
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      auto e = co_await events->recv();
      if (!e) co_return;
      flow->handle(std::move(*e));
    }
  }));
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      auto incoming = co_await endpoint->accept();
      if (!incoming) co_return;
      auto handshaking = handshake::perform(*incoming, handshake::Side::Accepting, id, replica);
      auto outcome = co_await std::move(handshaking);
      if (auto* arrived = std::get_if<handshake::JoinRequestArrived>(&outcome)) {
        flow->on_request(std::move(*arrived));
      } else {
        (*incoming)->close(close_refused, "not a join request");
      }
    }
  }));
  tasks.push_back(base::async::spawn(world.io, "test", [this]() -> asio::awaitable<void> {
    while (true) {
      const auto executor = co_await asio::this_coro::executor;
      base::clock::Timer tick(executor, 100ms);
      auto waiting = tick.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
      if (ticking) flow->expire_join_requests();
    }
  }));
}

void JoinNode::add_link(AuthenticatedLink link, std::optional<PeerMessage> first) {
  // The link's writer sends the first message before anything else.
  if (first && confirms) {
    auto* send = link.send.get();
    tasks.push_back(
        base::async::spawn(world.io, "test", [send, message = *first]() -> asio::awaitable<void> {
          auto writing = transport::streams::write_message(*send, message);
          (void)co_await std::move(writing);
        }));
  }
  first_messages.push_back(std::move(first));
  links.push_back(std::move(link));
}

JoinWorld::~JoinWorld() {
  for (auto& node : nodes) {
    node->flow->shutdown();
    for (auto& t : node->tasks) t.abort();
    node->links.clear();
  }
  base::clock::advance(io, 15s);
  for (auto& node : nodes) node->flow.reset();
  base::clock::advance(io, 15s);
  nodes.clear();
  base::clock::advance(io, 1s);
}

Resolver JoinWorld::resolver() {
  return [this](std::string host, std::uint16_t port)
             -> asio::awaitable<std::expected<std::vector<base::SocketAddr>, ResolveError>> {
    if (std::find(hanging_hosts.begin(), hanging_hosts.end(), host) != hanging_hosts.end()) {
      const auto executor = co_await asio::this_coro::executor;
      base::clock::Timer forever(executor, std::chrono::hours(1));
      auto waiting = forever.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
    auto it = hosts.find(host);
    if (it == hosts.end())
      co_return std::unexpected(
          ResolveError{ResolveError::Kind::NotFound, "Name or service not known"});
    std::vector<base::SocketAddr> out;
    for (base::SocketAddr a : it->second) {
      out.push_back(base::SocketAddr::v4(a.v4_octets(), a.port() != 0 ? a.port() : port));
    }
    co_return out;
  };
}

JoinNode& JoinWorld::add(std::string id, std::uint16_t port, std::optional<std::string> cert) {
  auto node = std::make_unique<JoinNode>(*this, id, cert.value_or(id), loopback(port));
  nodes.push_back(std::move(node));
  return *nodes.back();
}

bool JoinWorld::run_until(const std::function<bool()>& done, base::clock::Duration limit) {
  const auto end = base::clock::Clock::now() + limit;
  settle();
  while (!done()) {
    if (base::clock::Clock::now() >= end) return false;
    advance(10ms);
  }
  return true;
}

}  // namespace quillmere::mesh::testing
