// The demo Node: serves the pipe's frames over in-memory streams from the demo scenario.

#include "quillmere/configurator_kit/demo_node.hpp"

#include <asio/this_coro.hpp>
#include <atomic>
#include <system_error>

#include "quillmere/base/async/lock.hpp"
#include "quillmere/base/async/select.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/random.hpp"

namespace quillmere::configurator_kit {

namespace {

constexpr std::string_view target = "quillmere::configurator_kit::demo";

// 16 random bytes as 32 upper-case hexadecimal digits.
std::string new_nonce() {
  std::uint8_t bytes[16];
  base::random::fill(bytes);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string elevation_event(bool elevated) {
  return std::string(R"({"event":{"type":"Elevation","data":{"elevated":)") +
         (elevated ? "true" : "false") + "}}}";
}

}  // namespace

// The served side of one demo connection.
struct DemoNode::Served {
  std::shared_ptr<DemoStream> stream;
  base::async::AsyncMutex write_lock;
  std::atomic<bool> subscribed{false};
  std::atomic<bool> elevated{false};
  std::optional<std::string> nonce;  // read and written by its own serve loop only
  base::async::Task ticks;
};

bool DemoNode::is_requested(std::span<const std::string> arguments) {
  for (const auto& a : arguments)
    if (a == demo) return true;
  return false;
}

DemoNode::DemoNode(asio::any_io_executor executor, std::optional<DemoClock> clock,
                   std::optional<base::clock::Duration> tick, bool third_party_firewall,
                   bool no_portals_flag)
    : executor_(std::move(executor)),
      tick_(tick.value_or(default_tick)),
      scenario_(std::move(clock), third_party_firewall, no_portals_flag) {}

DemoNode::~DemoNode() = default;

std::size_t DemoNode::pending_grants() const {
  std::lock_guard lock(grants_lock_);
  return grants_.size();
}

asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> DemoNode::connect_async(
    NodeConnection::EventHandler handler) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(LinkError::cancelled());
  auto [client, server] = DemoStream::create_pair();
  std::shared_ptr<DemoStream> serving = std::move(server);
  base::async::spawn(executor_, std::string(target),
                     [this, serving]() { return serve_async(serving); });
  co_return NodeConnection::open(executor_, std::move(client), std::move(handler));
}

NodeConnector DemoNode::connector() {
  return [this](NodeConnection::EventHandler handler) { return connect_async(std::move(handler)); };
}

asio::awaitable<std::int32_t> DemoNode::launch_elevation_async(std::string nonce) {
  auto connecting = connect_async([](const NodeEvent&) {});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return static_cast<std::int32_t>(ElevationExitCode::NodeUnreachable);
  std::shared_ptr<NodeConnection> connection = std::move(*connected);
  auto granting = ElevationHelper::grant_async(*connection, std::move(nonce));
  auto granted = co_await std::move(granting);
  auto disposing = connection->dispose_async();
  co_await std::move(disposing);
  if (!granted) co_return static_cast<std::int32_t>(ElevationExitCode::NodeUnreachable);
  co_return *granted;
}

ElevationLauncher DemoNode::launcher() {
  return [this](std::string nonce) { return launch_elevation_async(std::move(nonce)); };
}

void DemoNode::drop_nonce(Served& served) {
  if (!served.nonce) return;
  std::lock_guard lock(grants_lock_);
  grants_.erase(*served.nonce);
  served.nonce.reset();
}

asio::awaitable<LinkResult<void>> DemoNode::write_async(Served& served, std::string body) {
  auto framed = FrameCodec::frame(body);
  if (!framed) co_return std::unexpected(std::move(framed).error());
  auto locking = served.write_lock.lock();
  auto guard = co_await std::move(locking);
  auto writing = served.stream->write_all(*framed);
  co_return co_await std::move(writing);
}

asio::awaitable<LinkResult<void>> DemoNode::push_async(Served& served, DemoSlice slice) {
  std::string body = "{\"event\":" + scenario_.message(slice) + "}";
  auto writing = write_async(served, std::move(body));
  co_return co_await std::move(writing);
}

asio::awaitable<LinkResult<void>> DemoNode::push_elevation_async(Served& served, bool elevated) {
  auto writing = write_async(served, elevation_event(elevated));
  co_return co_await std::move(writing);
}

asio::awaitable<void> DemoNode::tick_async(std::shared_ptr<Served> served) {
  auto executor = co_await asio::this_coro::executor;
  base::async::Interval interval(executor, tick_);
  for (;;) {
    auto ticking = interval.tick();
    co_await std::move(ticking);
    // Expiry runs on every connection's tick, subscribed or not; the first to find it reports.
    const std::vector<DemoSlice> expired = scenario_.expire();
    if (!served->subscribed) continue;
    for (const DemoSlice slice : expired) {
      auto pushing = push_async(*served, slice);
      auto pushed = co_await std::move(pushing);
      if (!pushed) co_return;
    }
  }
}

asio::awaitable<void> DemoNode::serve_async(std::shared_ptr<DemoStream> stream) {
  auto served = std::make_shared<Served>();
  served->stream = stream;
  served->ticks = base::async::spawn(executor_, std::string(target),
                                     [this, served]() { return tick_async(served); });
  for (;;) {
    auto reading = FrameCodec::read_body_async(*stream);
    auto body = co_await std::move(reading);
    if (!body || !*body) break;
    const Bytes& bytes = **body;
    auto parsed = base::json::parse_held(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed || !parsed->as_object()) break;
    const base::json::HeldValue* id = parsed->find("id");
    const base::json::HeldValue* request = parsed->find("request");
    if (!id || !id->as_u64() || !request || !request->as_object()) break;
    const base::json::HeldValue* type_value = request->find("type");
    if (!type_value || !(type_value->as_string() || type_value->is_null())) break;
    const std::string type = type_value->as_string() ? *type_value->as_string() : std::string();
    const DemoRequest demo_request(type, request->find("data"));
    const auto kind = demo_request.kind();
    using Kind = ipc::RequestKind;

    DemoReply reply;
    bool failed = false;
    if (kind == Kind::RequestElevation) {
      drop_nonce(*served);
      std::string nonce = new_nonce();
      {
        std::lock_guard lock(grants_lock_);
        grants_[nonce] = served;
      }
      served->nonce = nonce;
      reply = DemoReply{R"({"type":"ElevationNonce","data":")" + nonce + "\"}", {}};
    } else if (kind == Kind::GrantElevation) {
      const auto nonce = demo_request.text();
      std::shared_ptr<Served> granted;
      if (nonce && nonce != served->nonce) {
        std::lock_guard lock(grants_lock_);
        if (auto found = grants_.find(*nonce); found != grants_.end()) {
          granted = found->second.lock();
          grants_.erase(found);
        }
      }
      if (granted) {
        granted->nonce.reset();
        granted->elevated = true;
        auto pushing = push_elevation_async(*granted, true);
        auto pushed = co_await std::move(pushing);
        failed = !pushed;
        reply = DemoReply::ok();
      } else {
        reply = DemoReply::error("permission_denied", "");
      }
    } else if (kind == Kind::DropElevation) {
      drop_nonce(*served);
      served->elevated = false;
      auto pushing = push_elevation_async(*served, false);
      auto pushed = co_await std::move(pushing);
      failed = !pushed;
      reply = DemoReply::ok();
    } else if (kind == Kind::ReloadPortals && !served->elevated) {
      reply = DemoReply::error("elevation_required", "This action needs an elevated session");
    } else {
      reply = scenario_.handle(demo_request);
    }
    if (failed) break;

    std::string response =
        "{\"id\":" + std::to_string(*id->as_u64()) + ",\"response\":" + reply.response + "}";
    auto writing = write_async(*served, std::move(response));
    auto written = co_await std::move(writing);
    if (!written) break;
    if (kind == Kind::Subscribe && !served->subscribed) {
      served->subscribed = true;
      auto pushing = push_elevation_async(*served, false);
      auto pushed = co_await std::move(pushing);
      if (!pushed) break;
    }
    if (served->subscribed) {
      for (const DemoSlice slice : reply.events) {
        auto pushing = push_async(*served, slice);
        auto pushed = co_await std::move(pushing);
        if (!pushed) {
          failed = true;
          break;
        }
      }
    }
    if (failed) break;
  }
  drop_nonce(*served);
  served->ticks.abort();
  auto joining = served->ticks.join();
  co_await std::move(joining);
  stream->close();
}

}  // namespace quillmere::configurator_kit
