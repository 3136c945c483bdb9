// The Node store against services the test plays by hand: the connection loop and its states,
// the events and the join-link queue.

#include "quillmere/configurator_kit/store.hpp"

#include <gtest/gtest.h>

#include "quillmere/base/log.hpp"
#include "store_fixture.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::detail;
using testing::event;
using testing::eventually;
using testing::FakeService;
using testing::Running;
using testing::Services;
using testing::start;
using testing::status;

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
    if (c.service_open) {
      EXPECT_TRUE(f.client_closed());
    }
  }

  FakeService again = r.subscribed();
  r.stop();
  EXPECT_EQ(r.store.state(), ConnectionState::Disconnected);
  EXPECT_EQ(r.store.failure(), ConnectionFailure::None);
  EXPECT_TRUE(again.client_closed());
}

// The requests each command writes, the answers it expects, and its failures.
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
