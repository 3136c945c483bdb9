// The store fixture's scripted services: connections that answer as a test sets them up.

#include "store_fixture.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>

namespace quillmere::configurator_kit::testing {

using namespace std::chrono_literals;

std::string status(bool running) {
  return std::string(
             R"({"type":"Status","data":{"node_id":"n1","capture":{"accessibility":"granted","active":false},"mesh_running":)") +
         (running ? "true" : "false") +
         R"(,"paired":false,"mesh_phase":{"type":"Stopped"},"listen_addr":null,"mdns_enabled":false,"mdns_active":false,"message":null,"join":null}})";
}

NodeEvent event(const std::string& json) {
  auto frame = NodeFrame::decode("{\"event\":" + json + "}");
  EXPECT_TRUE(frame.has_value()) << json;
  return std::get<node_frame::Event>(frame->value).value;
}

NodeConnector Services::connector() {
  return [this](NodeConnection::EventHandler handler)
             -> asio::awaitable<LinkResult<std::shared_ptr<NodeConnection>>> {
    {
      std::lock_guard lock(mutex_);
      if (!failures_.empty()) {
        LinkError e = failures_.front();
        failures_.pop_front();
        co_return std::unexpected(std::move(e));
      }
    }
    auto pair = testing::socket_pair(io_);
    auto connection =
        NodeConnection::open(io_.get_executor(), std::move(pair.client), std::move(handler));
    {
      std::lock_guard lock(mutex_);
      services_.push_back(std::move(pair.service));
    }
    ready_.notify_all();
    co_return connection;
  };
}

void Services::fail_next(LinkError e) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(e));
}

FakeService Services::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, limit, [&] { return !services_.empty(); })) return FakeService();
  FakeService s = std::move(services_.front());
  services_.pop_front();
  return s;
}

Running::Running() {
  store.add_changed([this] { ++changed; });
}

Running::~Running() { stop(); }

void Running::run() {
  loop = asio::co_spawn(pool.io, store.run_async(),
                        asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
}

FakeService Running::subscribed() {
  FakeService s = services.next();
  const std::string subscribe = s.next();
  EXPECT_EQ(subscribe, R"({"id":1,"request":{"type":"Subscribe"}})");
  s.answer(1, R"({"type":"Ok"})");
  EXPECT_TRUE(eventually([&] { return store.state() == ConnectionState::Connected; }));
  return s;
}

void Running::stop() {
  if (!loop.valid()) return;
  asio::post(pool.io, [this] { cancel.emit(asio::cancellation_type::terminal); });
  loop.get();
}

std::string detail(const std::optional<IpcFailure>& f) {
  return f ? f->code.value_or("") + ": " + f->detail.value_or("") : "none";
}

}  // namespace quillmere::configurator_kit::testing
