// The Node store against services the test plays by hand: the connection loop and its states,
// the events, every command's failures and the join-link queue.

#include "quillmere/configurator_kit/store.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::start;

// A Status event's data with every member the reader requires.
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

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every connection attempt of the store is either a failure the test queued or a fresh socket
// pair whose service end the test takes.
class Services {
 public:
  explicit Services(asio::io_context& io) : io_(io) {}
  NodeConnector connector() {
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
  void fail_next(LinkError e) {
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(e));
  }
  FakeService next(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, limit, [&] { return !services_.empty(); })) return FakeService();
    FakeService s = std::move(services_.front());
    services_.pop_front();
    return s;
  }

 private:
  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<LinkError> failures_;
  std::deque<FakeService> services_;
};

// A store on one pool thread, its loop running until the fixture ends.
struct Running {
  base::testing::ThreadPool pool{1};
  Services services{pool.io};
  NodeStore store{pool.io.get_executor(), services.connector(), 20ms};
  std::atomic<int> changed{0};
  asio::cancellation_signal cancel;
  std::future<void> loop;

  Running() {
    store.add_changed([this] { ++changed; });
  }
  void run() {
    loop = asio::co_spawn(pool.io, store.run_async(),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  }
  // Serves a new connection's Subscribe with Ok.
  FakeService subscribed() {
    FakeService s = services.next();
    const std::string subscribe = s.next();
    EXPECT_EQ(subscribe, R"({"id":1,"request":{"type":"Subscribe"}})");
    s.answer(1, R"({"type":"Ok"})");
    EXPECT_TRUE(eventually([&] { return store.state() == ConnectionState::Connected; }));
    return s;
  }
  void stop() {
    if (!loop.valid()) return;
    asio::post(pool.io, [this] { cancel.emit(asio::cancellation_type::terminal); });
    loop.get();
  }
  ~Running() { stop(); }

  template <class T>
  T ask(asio::awaitable<T> op) {
    return start(pool.io, std::move(op)).get();
  }
};

std::string detail(const std::optional<IpcFailure>& f) {
  return f ? f->code.value_or("") + ": " + f->detail.value_or("") : "none";
}

TEST(NodeStore, WithoutAConnectionEveryOperationFailsAtOnce) {
  base::testing::ThreadPool pool(1);
  Services services(pool.io);
  NodeStore store(pool.io.get_executor(), services.connector(), 20ms);
  const std::string not_connected = "not_connected: The Configurator is not connected to the Node.";
  EXPECT_EQ(detail(pool.run(store.start_mesh_async())), not_connected);
  EXPECT_EQ(detail(pool.run(store.approve_join_async(3))), not_connected);
  EXPECT_EQ(detail(pool.run(store.arrange_screen_async("s", 1, 2))), not_connected);
  EXPECT_EQ(detail(pool.run(store.get_portal_program_async("p")).failure), not_connected);
  const std::string missing = "not_connected: The settings have not arrived yet.";
  EXPECT_EQ(detail(pool.run(store.set_hop_settings_async(1.0, {}, {}, {}, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_clipboard_sharing_async(true, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_network_access_async(true, {}))), missing);
  EXPECT_EQ(detail(pool.run(store.set_listen_address_async("10.0.0.1"))), missing);
  EXPECT_EQ(detail(pool.run(store.set_listen_address_async("no address"))),
            "invalid_listen_address: Not an IP address");
  EXPECT_EQ(store.state(), ConnectionState::Connecting);
  EXPECT_EQ(store.link(), NodeLink::Connecting);
}

TEST(NodeStore, ClassifiesWhyAnAttemptEnded) {
  base::testing::ThreadPool pool(1);
  Services services(pool.io);
  NodeStore store(pool.io.get_executor(), services.connector(), 20ms);
  using K = LinkError::Kind;
  using F = ConnectionFailure;
  struct Case {
    K kind;
    F before, after;  // before and after the first subscription
  };
  const std::vector<Case> cases = {
      {K::Timeout, F::NodeUnavailable, F::NodeUnavailable},
      {K::NotFound, F::NodeUnavailable, F::NodeUnavailable},
      {K::AccessDenied, F::AccessDenied, F::AccessDenied},
      {K::Refused, F::Refused, F::Refused},
      {K::InvalidData, F::Protocol, F::Protocol},
      {K::Closed, F::NodeUnavailable, F::Lost},
      {K::Io, F::NodeUnavailable, F::Lost},
      {K::Disposed, F::NodeUnavailable, F::Lost},
  };
  for (const Case& c : cases)
    EXPECT_EQ(store.classify(LinkError{c.kind, "", {}}), c.before) << int(c.kind);
  store.set_connection(nullptr, ConnectionState::Connected, F::None);
  for (const Case& c : cases)
    EXPECT_EQ(store.classify(LinkError{c.kind, "", {}}), c.after) << int(c.kind);
}

TEST(NodeStore, EveryEventButAnUnknownOneReplacesItsSliceAndNotifiesOnce) {
  base::testing::ThreadPool pool(1);
  Services services(pool.io);
  NodeStore store(pool.io.get_executor(), services.connector(), 20ms);
  int changed = 0;
  store.add_changed([&] { ++changed; });
  const std::vector<std::string> events = {
      R"({"type":"Topology","data":{"revision":4,"screens":[]}})",
      status(true),
      R"({"type":"Members","data":[]})",
      R"({"type":"DiscoveredNodes","data":[]})",
      R"({"type":"JoinRequests","data":[]})",
      R"({"type":"MeshSettings","data":{"hop_speed":2}})",
      R"({"type":"NodeConfig","data":{"bind":"0.0.0.0:9240"}})",
      R"({"type":"Elevation","data":{"elevated":true}})",
      R"({"type":"NetworkAccess","data":{"managed":true}})",
      R"({"type":"PortalCatalogue","data":{}})",
      R"({"type":"AvailableUpdate","data":{"version":"9"}})",
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    store.apply(event(events[i]));
    EXPECT_EQ(changed, int(i + 1)) << events[i];
  }
  store.apply(event(R"({"type":"Somewhere","data":[1]})"));
  store.apply(event(R"({"type":"NetworkAccess","data":[1]})"));  // unreadable: kept as unknown
  EXPECT_EQ(changed, int(events.size()));
  const NodeSlices s = store.slices();
  EXPECT_EQ(store.topology()->revision, 4u);
  EXPECT_TRUE(s.status && s.status->mesh_running);
  EXPECT_TRUE(s.members && s.discovered && s.join_requests && s.portal_catalogue);
  EXPECT_EQ(s.mesh_settings->hop_speed, 2);
  EXPECT_TRUE(s.network_access && s.network_access->managed);
  EXPECT_EQ(s.available_update->version, "9");
  // Elevated only while a connection exists.
  EXPECT_FALSE(store.is_elevated());
  store.apply(event(R"({"type":"AvailableUpdate","data":null})"));
  EXPECT_FALSE(store.slices().available_update);
}

TEST(NodeStore, ConnectsSubscribesAndReportsEachWayAConnectionEnds) {
  Running r;
  r.services.fail_next(LinkError{LinkError::Kind::Timeout, "late", {}});
  r.run();
  // The first attempt timed out.
  ASSERT_TRUE(eventually([&] { return r.store.failure() == ConnectionFailure::NodeUnavailable; }));
  EXPECT_EQ(r.store.state(), ConnectionState::Disconnected);
  EXPECT_EQ(r.store.link(), NodeLink::Unreachable);

  FakeService s = r.subscribed();
  EXPECT_TRUE(r.store.has_been_connected());
  EXPECT_TRUE(r.store.requires_unlock("JoinMesh"));
  s.push(R"({"type":"Elevation","data":{"elevated":true}})");
  s.push(R"({"type":"AvailableUpdate","data":{"version":"9"}})");
  s.push(status(false));
  ASSERT_TRUE(eventually([&] { return r.store.slices().status.has_value(); }));
  EXPECT_TRUE(r.store.is_elevated());
  EXPECT_FALSE(r.store.requires_unlock("JoinMesh"));
  EXPECT_FALSE(r.store.requires_unlock("StartMesh"));
  EXPECT_TRUE(r.store.can_toggle_elevation());

  // The service goes: Lost, with the elevation and the offered update gone and the rest kept.
  s.close();
  ASSERT_TRUE(eventually([&] { return r.store.state() == ConnectionState::Disconnected; }));
  EXPECT_EQ(r.store.failure(), ConnectionFailure::Lost);
  EXPECT_FALSE(r.store.is_elevated());
  EXPECT_FALSE(r.store.slices().elevation);
  EXPECT_FALSE(r.store.slices().available_update);
  EXPECT_TRUE(r.store.slices().status);

  // Refused at Subscribe, then an answer that does not decode, then a closed connection while
  // subscribing (after having been connected: Lost).
  struct Case {
    std::function<void(FakeService&)> answer;
    ConnectionFailure failure;
    bool service_open;
  };
  const std::vector<Case> cases = {
      {[](FakeService& f) {
         f.answer(1, R"({"type":"Error","data":{"code":"busy","detail":"x"}})");
       },
       ConnectionFailure::Refused, true},
      {[](FakeService& f) { f.answer(1, R"({"type":"Topology"})"); }, ConnectionFailure::Protocol,
       true},
      {[](FakeService& f) { f.close(); }, ConnectionFailure::Lost, false},
  };
  for (const Case& c : cases) {
    FakeService f = r.services.next();
    EXPECT_EQ(testing::id_of(f.next()), 1u);
    const int before = r.changed.load();
    c.answer(f);
    ASSERT_TRUE(eventually([&] { return r.changed.load() > before; }));
    EXPECT_EQ(r.store.state(), ConnectionState::Disconnected);
    EXPECT_EQ(r.store.failure(), c.failure);
    // The store closed its end.
    if (c.service_open) EXPECT_TRUE(f.client_closed());
  }

  FakeService again = r.subscribed();
  r.stop();
  EXPECT_EQ(r.store.state(), ConnectionState::Disconnected);
  EXPECT_EQ(r.store.failure(), ConnectionFailure::None);
  EXPECT_TRUE(again.client_closed());
}

// The requests each command writes, the answers it expects, and its failures.
TEST(NodeStore, CommandsSendTheirDataAndTurnAnswersIntoFailures) {
  Running r;
  r.run();
  FakeService s = r.subscribed();
  s.push(
      R"({"type":"MeshSettings","data":{"hop_speed":1.5,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":false,"clipboard":{"relay":true,"relay_concealed":false}}})");
  s.push(
      R"({"type":"NodeConfig","data":{"bind":"192.168.1.10:9240","network_access":{"private":true,"public":false}}})");
  s.push(status(true));
  ASSERT_TRUE(eventually([&] { return r.store.slices().status.has_value(); }));

  struct Case {
    const char* name;
    std::function<asio::awaitable<std::optional<IpcFailure>>()> op;
    std::string request;  // the body after {"id":N,"request":
    std::string answer;
    std::string result;
  };
  NodeStore& st = r.store;
  const std::string ok = R"({"type":"Ok"})";
  const std::vector<Case> cases = {
      {"forget", [&] { return st.forget_screen_async("s1"); },
       R"({"data":"s1","type":"ForgetScreen"}})", ok, "none"},
      {"arrange", [&] { return st.arrange_screen_async("s1", 1, 2); },
       R"({"data":{"origin":{"x":1,"y":2},"screen":"s1"},"type":"ArrangeScreen"}})", ok, "none"},
      {"move", [&] { return st.move_node_async("n2", -1, 0.5); },
       R"({"data":{"delta":{"x":-1,"y":0.5},"node":"n2"},"type":"MoveNode"}})", ok, "none"},
      {"resize", [&] { return st.resize_screen_async("s1", 0, 0, 300, 200); },
       R"({"data":{"origin":{"x":0,"y":0},"screen":"s1","size":{"height":200,"width":300}},"type":"ResizeScreen"}})",
       ok, "none"},
      {"reset size", [&] { return st.reset_screen_size_async("s1"); },
       R"({"data":"s1","type":"ResetScreenSize"}})", ok, "none"},
      {"preview", [&] { return st.set_crossing_preview_async(std::nullopt); },
       R"({"data":{"preview":null},"type":"SetCrossingPreview"}})", ok, "none"},
      {"start", [&] { return st.start_mesh_async(); }, R"({"type":"StartMesh"}})", ok, "none"},
      {"stop", [&] { return st.stop_mesh_async(); }, R"({"type":"StopMesh"}})", ok, "none"},
      {"approve", [&] { return st.approve_join_async(7); }, R"({"data":7,"type":"ApproveJoin"}})",
       ok, "none"},
      {"reject", [&] { return st.reject_join_async(8); }, R"({"data":8,"type":"RejectJoin"}})", ok,
       "none"},
      {"cancel join", [&] { return st.cancel_join_async(); }, R"({"type":"CancelJoin"}})", ok,
       "none"},
      {"join discovered", [&] { return st.join_discovered_node_async("n3"); },
       R"({"data":"n3","type":"JoinDiscoveredNode"}})", R"({"type":"Join","data":{}})", "none"},
      {"join answered Ok", [&] { return st.join_mesh_async("10.0.0.2"); },
       R"({"data":"10.0.0.2","type":"JoinMesh"}})", ok,
       "unexpected_response: Unexpected response: Ok"},
      {"join without address", [&] { return st.join_mesh_async(std::nullopt); },
       R"({"data":null,"type":"JoinMesh"}})", R"({"type":"Join"})", "none"},
      {"remove member", [&] { return st.remove_member_async("n4"); },
       R"({"data":"n4","type":"RemoveMember"}})",
       R"({"type":"Error","data":{"code":"elevation_required","detail":"Unlock first"}})",
       "elevation_required: Unlock first"},
      {"leave", [&] { return st.leave_mesh_async(); }, R"({"type":"LeaveMesh"}})", ok, "none"},
      {"remove node", [&] { return st.remove_node_async(); }, R"({"type":"RemoveNode"}})", ok,
       "none"},
      {"choice",
       [&] { return st.set_portal_choice_async(PortalChoiceMode::RandomFavourite, "p1"); },
       R"({"data":{"mode":"random_favourite","portal":"p1"},"type":"SetPortalChoice"}})", ok,
       "none"},
      {"favourite", [&] { return st.set_favourite_async("p1", true); },
       R"({"data":{"portal":"p1","favourite":true},"type":"SetFavourite"}})", ok, "none"},
      {"palettes", [&] { return st.edit_palettes_async("p1", Requests::text("edit")); },
       R"({"data":{"portal":"p1","edit":"edit"},"type":"EditPalettes"}})", ok, "none"},
      {"style in ordinal key order",
       [&] {
         return st.set_portal_style_async("p1", {{"speed", 1}, {"Alpha", 0.5}, {"beta", 2}});
       },
       R"({"data":{"portal":"p1","values":{"Alpha":0.5,"beta":2,"speed":1}},"type":"SetPortalStyle"}})",
       ok, "none"},
      {"reset style", [&] { return st.reset_portal_style_async("p1"); },
       R"({"data":{"portal":"p1"},"type":"ResetPortalStyle"}})", ok, "none"},
      {"reload", [&] { return st.reload_portals_async(); }, R"({"type":"ReloadPortals"}})",
       R"({"type":"Weird"})", "unexpected_response: Unexpected response: Weird"},
      {"hop speed only", [&] { return st.set_hop_settings_async(3.0, {}, {}, {}, {}); },
       R"({"data":{"hop_speed":3,"system_transitions":true,"corner_drift":false,"corner_tilt":true,"physical_portal_size":false},"type":"SetHopSettings"}})",
       ok, "none"},
      {"clipboard", [&] { return st.set_clipboard_sharing_async({}, true); },
       R"({"data":{"relay":true,"relay_concealed":true},"type":"SetClipboardSharing"}})", ok,
       "none"},
      {"network access from the configuration",
       [&] { return st.set_network_access_async({}, true); },
       R"({"data":{"private":true,"public":true},"type":"SetNetworkAccess"}})",
       R"({"type":"NetworkAccess","data":{}})", "none"},
      {"lan discovery", [&] { return st.set_lan_discovery_async(false); },
       R"({"data":false,"type":"SetLanDiscovery"}})", ok, "none"},
      {"crash reporting", [&] { return st.set_crash_reporting_async(true); },
       R"({"data":true,"type":"SetCrashReporting"}})", ok, "none"},
      {"chord",
       [&] {
         return st.set_layout_toggle_override_async(Chord{32, 3});
       },
       R"({"data":{"chord":{"key":32,"modifiers":3}},"type":"SetLayoutToggleOverride"}})", ok,
       "none"},
      {"no chord", [&] { return st.set_layout_toggle_override_async(std::nullopt); },
       R"({"data":{"chord":null},"type":"SetLayoutToggleOverride"}})", ok, "none"},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    auto running = start(r.pool.io, c.op());
    const std::string body = s.next();
    ++id;
    EXPECT_EQ(body, "{\"id\":" + std::to_string(id) + ",\"request\":" + c.request) << c.name;
    s.answer(id, c.answer);
    EXPECT_EQ(detail(running.get()), c.result) << c.name;
  }

  // The program answer keeps its program; an error gives none and the failure.
  auto program = start(r.pool.io, st.get_portal_program_async("missing"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":{"portal":"missing"},"type":"GetPortalProgram"}})");
  s.answer(
      id,
      R"({"type":"Error","data":{"code":"portal_not_found","detail":"No local package has this Portal key"}})");
  auto answered = program.get();
  EXPECT_FALSE(answered.program);
  EXPECT_EQ(detail(answered.failure), "portal_not_found: No local package has this Portal key");

  // The listen address: the current one (normalised) sends nothing; another one while the Mesh
  // runs is set, then the Mesh stopped and started, each after the previous answer; a failed
  // stop ends it there.
  EXPECT_EQ(detail(r.ask(st.set_listen_address_async(" 192.168.1.10 "))), "none");
  EXPECT_EQ(s.next(100ms), "");
  auto moving = start(r.pool.io, st.set_listen_address_async("10.1.1.1"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":"10.1.1.1:9240","type":"SetListenAddress"}})");
  EXPECT_EQ(s.next(100ms), "");
  s.answer(id, ok);
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) + R"(,"request":{"type":"StopMesh"}})");
  s.answer(id, ok);
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) + R"(,"request":{"type":"StartMesh"}})");
  s.answer(id, ok);
  EXPECT_EQ(detail(moving.get()), "none");
  auto failing = start(r.pool.io, st.set_listen_address_async("[::1]:1"));
  EXPECT_EQ(s.next(), "{\"id\":" + std::to_string(++id) +
                          R"(,"request":{"data":"[::1]:1","type":"SetListenAddress"}})");
  s.answer(id, ok);
  EXPECT_EQ(testing::id_of(s.next()), ++id);
  s.answer(id, R"({"type":"Error","data":{"code":"mesh","detail":"cannot stop"}})");
  EXPECT_EQ(detail(failing.get()), "mesh: cannot stop");
  EXPECT_EQ(s.next(100ms), "");

  // A request whose connection ends while it waits.
  auto waiting = start(r.pool.io, st.start_mesh_async());
  s.next();
  s.close();
  EXPECT_EQ(detail(waiting.get()),
            "not_connected: The Configurator lost its connection to the Node.");
}

TEST(NodeStore, QueuedLinksOpenInOrderOnceConnected) {
  Running r;
  const std::string token(32, 'a');
  r.store.handle_join_link(JoinRequestLink(5, token));
  r.store.handle_join_link(JoinRequestLink(6, token));
  r.run();
  FakeService s = r.subscribed();
  const std::string first = s.next();
  EXPECT_EQ(first, R"({"id":2,"request":{"data":{"id":5,"token":")" + token +
                       R"("},"type":"OpenJoinRequest"}})");
  s.answer(2, R"({"type":"Error","data":{"code":"join_request_not_found","detail":"gone"}})");
  const std::string second = s.next();
  EXPECT_EQ(testing::id_of(second), 3u);
  EXPECT_NE(second.find(R"("id":6)"), std::string::npos);
  const std::string request =
      R"({"id":6,"node_id":"n9","display_name":"Nine","fingerprint":"f","address":"10.0.0.9:9240","code":"123456","expires_in_secs":100})";
  s.answer(3, R"({"type":"OpenedJoinRequest","data":)" + request + "}");
  ASSERT_TRUE(eventually([&] { return r.store.opened().has_value(); }));
  EXPECT_EQ(r.store.opened()->request.id, 6u);
  EXPECT_EQ(r.store.opened()->activation, 1u);

  // Still listed under another display name: kept. Gone: cleared.
  s.push(
      R"({"type":"JoinRequests","data":[{"id":6,"node_id":"n9","display_name":"Renamed","fingerprint":"f","address":"a","code":"123456","expires_in_secs":90}]})");
  ASSERT_TRUE(eventually([&] { return r.store.slices().join_requests.has_value(); }));
  EXPECT_TRUE(r.store.opened().has_value());
  EXPECT_GT(r.store.seconds_left(6), 80);
  s.push(
      R"({"type":"JoinRequests","data":[{"id":6,"node_id":"n9","fingerprint":"f","code":"654321"}]})");
  ASSERT_TRUE(eventually([&] { return !r.store.opened().has_value(); }));

  // A link sent just before the connection is lost stays queued for the next one.
  r.store.handle_join_link(JoinRequestLink(7, token));
  EXPECT_NE(s.next().find(R"("id":7)"), std::string::npos);
  s.close();
  FakeService next = r.subscribed();
  EXPECT_NE(next.next().find(R"("id":7)"), std::string::npos);
  next.answer(2, R"({"type":"OpenedJoinRequest","data":{"id":99}})");  // another request: dropped
  // An answer that does not read ends the run: the link queued meanwhile waits for the next
  // start, which the next link gives.
  r.store.handle_join_link(JoinRequestLink(8, token));
  EXPECT_NE(next.next().find(R"("id":8)"), std::string::npos);
  base::log::TestSink log;
  r.store.handle_join_link(JoinRequestLink(9, token));
  next.answer(3, R"({"type":"OpenedJoinRequest","data":{"id":"eight"}})");
  ASSERT_TRUE(eventually([&] {
    return log.contains(base::log::Level::Warn, "quillmere::configurator_kit::store",
                        "did not read");
  }));
  EXPECT_EQ(next.next(100ms), "");
  r.store.handle_join_link(JoinRequestLink(10, token));
  EXPECT_NE(next.next().find(R"("id":9)"), std::string::npos);
  EXPECT_FALSE(r.store.opened().has_value());
}

}  // namespace
}  // namespace quillmere::configurator_kit
