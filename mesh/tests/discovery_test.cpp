// LAN discovery: names and text record, acceptance of browse results, cleaning of the list, and
// the manager's discovery state over the in-memory bus.
#include "quillmere/mesh/discovery.hpp"

#include <gtest/gtest.h>

#include "quillmere/base/json_write.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/mesh/testing/fake_mdns_bus.hpp"

using namespace quillmere;
using namespace quillmere::mesh;
using quillmere::mesh::testing::FakeMdnsBus;

namespace {

base::SocketAddr addr(std::string_view text) {
  auto a = base::SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(base::SocketAddr{});
}

transport::endpoint::Fingerprint fingerprint(std::uint8_t first) {
  transport::endpoint::Fingerprint f;
  for (std::size_t i = 0; i < f.bytes.size(); ++i)
    f.bytes[i] = static_cast<std::uint8_t>(first + i);
  return f;
}

Member member(std::string id, std::string name, bool removed = false) {
  Member m;
  m.node_id = std::move(id);
  m.display_name = std::move(name);
  m.removed = removed;
  return m;
}

ReplicaView view_of(std::vector<Member> members) {
  ReplicaView v;
  v.members = std::move(members);
  return v;
}

std::vector<TxtProperty> txt(std::string id, std::string name, std::string size, std::string alone,
                             std::string version = "21") {
  return {{"id", id}, {"name", name}, {"size", size}, {"alone", alone}, {"version", version}};
}

mdns::Resolved resolved(std::string full_name, std::vector<TxtProperty> properties,
                        std::vector<base::SocketAddr> ips, std::uint16_t port = 4000,
                        std::uint64_t path = 0) {
  return mdns::Resolved{std::move(full_name), path, std::move(ips), port, std::move(properties)};
}

}  // namespace

TEST(DiscoveryNames, LabelsAndServiceName) {
  auto f = fingerprint(0);
  EXPECT_EQ(mdns::instance_label(f), "quillmere-000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(mdns::instance_label(f).size(), 42u);
  EXPECT_EQ(mdns::local_host_name(f), "quillmere-000102030405060708090a0b0c0d0e0f.local");
  EXPECT_EQ(mdns::announced_host_name(f), "quillmere-000102030405060708090a0b0c0d0e0f.local.");
  EXPECT_EQ(mdns::full_service_name("quillmere-ab"), "quillmere-ab._quillmere._udp.local.");
}

TEST(DiscoveryAnnouncement, FollowsTheMembership) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string display;
    std::uint64_t size;
    bool alone;
  };
  const std::vector<Case> cases = {
      {"no member entry yet", {}, "node-a", 1, true},
      {"alone in its own Mesh", {member("node-a", "Desk")}, "Desk", 1, true},
      {"a second member admitted",
       {member("node-a", "Desk"), member("node-b", "Laptop")},
       "Desk",
       2,
       false},
      {"a removed member no longer counts",
       {member("node-a", "Desk"), member("node-b", "Laptop", true)},
       "Desk",
       1,
       true},
      {"own entry removed: the id is the name",
       {member("node-a", "Desk", true), member("node-b", "Laptop"), member("node-c", "Tower")},
       "node-a",
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = build_announcement("node-a", view_of(c.members), addr("10.1.2.3:4433"));
    EXPECT_EQ(a.id, "node-a");
    EXPECT_EQ(a.name, c.display);
    EXPECT_EQ(a.addresses, std::vector<base::SocketAddr>{addr("10.1.2.3:4433")});
    EXPECT_EQ(a.size, c.size);
    EXPECT_EQ(a.alone, c.alone);
  }
  auto a = build_announcement("node-a", view_of({member("node-a", "Desk"), member("node-b", "L")}),
                              addr("10.1.2.3:4433"));
  EXPECT_EQ(txt_record(a), txt("node-a", "Desk", "2", "false"));
}

TEST(DiscoveryAcceptance, OnlyWellFormedRecordsOfThisVersion) {
  struct Case {
    const char* name;
    std::vector<TxtProperty> properties;
    bool accepted;
  };
  auto without = [](std::string key) {
    auto t = txt("node-b", "Laptop", "1", "true");
    std::erase_if(t, [&](const TxtProperty& p) { return p.key == key; });
    return t;
  };
  auto with = [](std::string key, std::optional<std::string> value) {
    auto t = txt("node-b", "Laptop", "1", "true");
    for (auto& p : t) {
      if (p.key == key) p.value = value;
    }
    return t;
  };
  const std::vector<Case> cases = {
      {"alone", txt("node-b", "Laptop", "1", "true"), true},
      {"in a Mesh of three", txt("node-b", "Laptop", "3", "false"), true},
      {"empty name", txt("node-b", "", "1", "true"), true},
      {"leading zero version", txt("node-b", "Laptop", "1", "true", "021"), true},
      {"older version", txt("node-b", "Laptop", "1", "true", "20"), false},
      {"version beyond a byte", txt("node-b", "Laptop", "1", "true", "277"), false},
      {"version not a number", txt("node-b", "Laptop", "1", "true", "v21"), false},
      {"size zero", txt("node-b", "Laptop", "0", "true"), false},
      {"size beyond 64 bits", txt("node-b", "Laptop", "18446744073709551616", "false"), false},
      {"size negative", txt("node-b", "Laptop", "-1", "false"), false},
      {"alone yes", txt("node-b", "Laptop", "1", "yes"), false},
      {"alone in capitals", txt("node-b", "Laptop", "1", "TRUE"), false},
      {"three and alone", txt("node-b", "Laptop", "3", "true"), false},
      {"one and not alone", txt("node-b", "Laptop", "1", "false"), false},
      {"empty id", txt("", "Laptop", "1", "true"), false},
      {"no id", without("id"), false},
      {"no name", without("name"), false},
      {"no size", without("size"), false},
      {"no alone", without("alone"), false},
      {"no version", without("version"), false},
      {"version without a value", with("version", std::nullopt), false},
      {"name without a value", with("name", std::nullopt), false},
      {"id that is not text", with("id", std::string("\xff\xfe")), false},
      {"name that is not text", with("name", std::string("\xc0\x80")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept_instance(c.properties, {addr("10.0.0.2:0")}, 4000).has_value(), c.accepted);
  }

  // The first of repeated properties counts, and every IP gets the instance's port.
  auto t = txt("node-b", "Laptop", "2", "false");
  t.push_back({"size", "1"});
  auto node = accept_instance(t, {addr("10.0.0.2:0"), addr("[fe80::1%3]:9")}, 4000);
  ASSERT_TRUE(node);
  EXPECT_EQ(*node,
            (DiscoveredNode{
                "node-b", "Laptop", {addr("10.0.0.2:4000"), addr("[fe80::1%3]:4000")}, 2, false}));
}

TEST(DiscoveryBrowseTable, ResolutionsRemovalsAndRefusals) {
  mdns::BrowseTable table;
  const std::string b = "quillmere-b._quillmere._udp.local.";
  const std::string a = "quillmere-a._quillmere._udp.local.";
  table.apply(resolved(b, txt("node-b", "Laptop", "1", "true"), {addr("10.0.0.2:0")}, 4000, 1));
  table.apply(resolved(b, txt("node-b", "Laptop", "1", "true"), {addr("127.0.0.1:0")}, 4000, 2));
  table.apply(resolved(a, txt("node-a", "Desk", "1", "true"), {addr("10.0.0.1:0")}));
  auto entries = table.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].node_id, "node-a");  // full-name order
  EXPECT_EQ(entries[1].addresses,
            (std::vector<base::SocketAddr>{addr("10.0.0.2:4000"), addr("127.0.0.1:4000")}));

  // Losing one path keeps what the other shows; a later resolution's record wins.
  table.apply(mdns::Removed{b, 2});
  table.apply(resolved(b, txt("node-b", "Laptop 2", "2", "false"), {addr("10.0.0.2:0")}, 4000, 1));
  entries = table.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1], (DiscoveredNode{"node-b", "Laptop 2", {addr("10.0.0.2:4000")}, 2, false}));

  // Each malformed record removes the earlier good entry of the same name.
  for (auto bad : {txt("node-b", "L", "1", "true", "20"), txt("node-b", "L", "0", "true"),
                   txt("node-b", "L", "1", "yes"), txt("", "L", "1", "true"),
                   txt("node-b", "L", "3", "true")}) {
    table.apply(resolved(b, txt("node-b", "Laptop", "1", "true"), {addr("10.0.0.2:0")}));
    ASSERT_EQ(table.entries().size(), 2u);
    table.apply(resolved(b, bad, {addr("10.0.0.2:0")}));
    ASSERT_EQ(table.entries().size(), 1u);
    EXPECT_EQ(table.entries()[0].node_id, "node-a");
  }

  table.apply(mdns::Removed{a, 7});  // a path it never had
  EXPECT_EQ(table.entries().size(), 1u);
  table.apply(mdns::Removed{a, std::nullopt});
  EXPECT_TRUE(table.entries().empty());
}

TEST(DiscoveryCleaning, AddressesAndEntries) {
  std::vector<DiscoveredNode> entries = {
      {"node-c", "C", {addr("10.0.0.3:4000")}, 1, true},
      {"node-b",
       "B",
       {addr("10.0.0.9:4000"), addr("0.0.0.0:4000"), addr("224.0.0.251:4000"),
        addr("239.1.1.1:4000"), addr("10.0.0.2:0"), addr("[::]:4000"), addr("[ff02::fb]:4000"),
        addr("[fe80::2%2]:4000"), addr("10.0.0.2:4000"), addr("10.0.0.9:4000"),
        addr("10.0.0.2:3999")},
       2,
       false},
      {"node-v6", "only IPv6", {addr("[fe80::6%2]:4000")}, 1, true},
      {"node-a", "own", {addr("10.0.0.1:4000")}, 1, true},
      {"node-none", "no usable address", {addr("0.0.0.0:4000")}, 1, true},
      {"node-b-2", "longer id", {addr("10.0.0.5:4000")}, 1, true},
      {"node-b", "B again", {addr("10.0.0.8:4000")}, 1, true},
  };

  auto v4 = clean_discovered(entries, "node-a", addr("0.0.0.0:4000"));
  ASSERT_EQ(v4.size(), 4u);
  EXPECT_EQ(v4[0].display_name, "B");
  EXPECT_EQ(v4[0].addresses,
            (std::vector<base::SocketAddr>{addr("10.0.0.2:3999"), addr("10.0.0.2:4000"),
                                           addr("10.0.0.9:4000")}));
  EXPECT_EQ(v4[1].display_name, "B again");  // equal ids keep their order
  EXPECT_EQ(v4[2].node_id, "node-b-2");      // a proper prefix sorts first
  EXPECT_EQ(v4[3].node_id, "node-c");

  auto v6 = clean_discovered(entries, "node-a", addr("[::]:4000"));
  ASSERT_EQ(v6.size(), 5u);
  EXPECT_EQ(v6[0].addresses.back(), addr("[fe80::2%2]:4000"));  // IPv4 before IPv6
  EXPECT_EQ(v6[4].node_id, "node-v6");
}

TEST(DiscoveryJson, DiscoveredNodeFields) {
  DiscoveredNode node{"node-b", "Laptop", {addr("10.0.0.2:4000")}, 2, false};
  EXPECT_EQ(base::json::write_compact_json(node),
            R"({"node_id":"node-b","display_name":"Laptop","addresses":["10.0.0.2:4000"],)"
            R"("mesh_size":2,"alone":false})");
}

// ---- the manager's discovery state over the in-memory bus

namespace {

struct Node {
  Node(FakeMdnsBus& bus, std::string id, std::string bind, std::uint8_t seed)
      : bus(bus),
        discovery(id, addr(bind), fingerprint(seed)),
        view(view_of({member(id, id + " desk")})) {}

  std::expected<void, DiscoveryError> enable() {
    return discovery.set_enabled(bus.factory(), view);
  }

  FakeMdnsBus& bus;
  MdnsDiscovery discovery;
  ReplicaView view;
};

std::vector<std::string> ids(const DiscoveredNodes& value) {
  std::vector<std::string> out;
  for (const auto& n : value.nodes) out.push_back(n.node_id);
  return out;
}

}  // namespace

TEST(MdnsDiscovery, NodesOnOneBusSeeEachOtherButNotThemselves) {
  FakeMdnsBus bus;
  Node a(bus, "node-a", "10.0.0.1:4001", 1);
  Node b(bus, "node-b", "10.0.0.2:4002", 2);
  EXPECT_EQ(a.discovery.current(), DiscoveredNodes{});

  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.discovery.running());
  EXPECT_EQ(a.discovery.current(), (DiscoveredNodes{{}, true}));  // polled once, own entry dropped
  ASSERT_TRUE(b.enable());
  EXPECT_EQ(ids(b.discovery.current()), std::vector<std::string>{"node-a"});

  auto watcher = a.discovery.subscribe();
  a.discovery.poll();
  ASSERT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.get(),
            (DiscoveredNodes{{{"node-b", "node-b desk", {addr("10.0.0.2:4002")}, 1, true}}, true}));
  // Polling with nothing new wakes nobody.
  a.discovery.poll();
  a.discovery.poll();
  EXPECT_FALSE(watcher.has_changed());

  EXPECT_EQ(a.discovery.addresses_of("node-b"),
            std::vector<base::SocketAddr>{addr("10.0.0.2:4002")});
  EXPECT_TRUE(a.discovery.addresses_of("node-c").empty());

  // Enabling again while running changes nothing.
  std::size_t announced = bus.announce_count();
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(bus.announce_count(), announced);
  EXPECT_EQ(bus.running_backends(), 2u);
}

TEST(MdnsDiscovery, RefreshAnnouncesOnlyWhatChanged) {
  FakeMdnsBus bus;
  Node a(bus, "node-a", "10.0.0.1:4001", 1);
  Node b(bus, "node-b", "10.0.0.2:4002", 2);
  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(b.enable());
  std::size_t announced = bus.announce_count();

  a.discovery.refresh(a.view);  // same membership: nothing to announce
  EXPECT_EQ(bus.announce_count(), announced);

  a.view.members.push_back(member("node-c", "Tower"));
  a.discovery.refresh(a.view);
  EXPECT_EQ(bus.announce_count(), announced + 1);
  EXPECT_EQ(a.discovery.announcement()->size, 2u);
  b.discovery.poll();
  ASSERT_EQ(b.discovery.current().nodes.size(), 1u);
  EXPECT_EQ(b.discovery.current().nodes[0].mesh_size, 2u);
  EXPECT_FALSE(b.discovery.current().nodes[0].alone);

  // A failed refresh is logged, keeps the new announcement and is not retried for the same view.
  base::log::TestSink sink;
  a.view.members.back().removed = true;
  bus.fail_next_announce("the responder is gone");
  a.discovery.refresh(a.view);
  auto warnings =
      sink.find(base::log::Level::Warn, mdns::log_target, "could not update the mDNS announcement");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "the responder is gone");
  EXPECT_EQ(a.discovery.announcement()->size, 1u);
  a.discovery.refresh(a.view);
  EXPECT_EQ(bus.announce_count(), announced + 1);
}

TEST(MdnsDiscovery, FailuresLeaveDiscoveryOff) {
  FakeMdnsBus bus;
  Node a(bus, "node-a", "10.0.0.1:4001", 1);

  bus.fail_next_start("no mDNS for you");
  EXPECT_EQ(a.enable(), std::unexpected(DiscoveryError{DiscoveryError::Kind::CouldNotStart,
                                                       "no mDNS for you"}));
  EXPECT_FALSE(a.discovery.running());
  EXPECT_EQ(a.discovery.current(), DiscoveredNodes{});

  bus.fail_next_announce("bad name");
  EXPECT_EQ(a.enable(),
            std::unexpected(DiscoveryError{DiscoveryError::Kind::AnnounceFailed, "bad name"}));
  EXPECT_FALSE(a.discovery.running());
  EXPECT_FALSE(a.discovery.announcement());
  EXPECT_EQ(bus.running_backends(), 0u);  // the started backend was released

  // Refresh and poll do nothing while off.
  a.discovery.refresh(a.view);
  a.discovery.poll();
  EXPECT_EQ(bus.announce_count(), 0u);
  EXPECT_EQ(a.discovery.current(), DiscoveredNodes{});

  ASSERT_TRUE(a.enable());
  EXPECT_TRUE(a.discovery.running());
}

TEST(MdnsDiscovery, DisablingWithdrawsAndPublishesAnEmptyInactiveList) {
  FakeMdnsBus bus;
  Node a(bus, "node-a", "10.0.0.1:4001", 1);
  Node b(bus, "node-b", "10.0.0.2:4002", 2);
  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(b.enable());
  a.discovery.poll();
  ASSERT_EQ(ids(a.discovery.current()), std::vector<std::string>{"node-b"});

  ASSERT_TRUE(b.discovery.set_enabled(nullptr, b.view));
  EXPECT_FALSE(b.discovery.running());
  EXPECT_FALSE(b.discovery.announcement());
  EXPECT_EQ(b.discovery.current(), DiscoveredNodes{});
  a.discovery.poll();
  EXPECT_EQ(a.discovery.current(), (DiscoveredNodes{{}, true}));

  // Even an empty active list becomes an inactive one, and readers are told.
  auto watcher = a.discovery.subscribe();
  ASSERT_TRUE(a.discovery.set_enabled(nullptr, a.view));
  EXPECT_TRUE(watcher.has_changed());
  EXPECT_EQ(watcher.get(), DiscoveredNodes{});
  EXPECT_EQ(bus.running_backends(), 0u);
}

TEST(MdnsDiscovery, ListenAddressFamilyDecidesWhatIsDialable) {
  FakeMdnsBus bus;
  Node v4(bus, "node-a", "0.0.0.0:4001", 1);
  Node v6(bus, "node-b", "[::]:4002", 2);
  ASSERT_TRUE(v4.enable());
  ASSERT_TRUE(v6.enable());
  bus.inject(resolved("quillmere-c._quillmere._udp.local.", txt("node-c", "C", "1", "true"),
                      {addr("[fe80::c%2]:0")}, 4003));
  v4.discovery.poll();
  v6.discovery.poll();
  // A Node listening on IPv4 cannot dial the others' IPv6 addresses, so neither is listed (the
  // bus resolves a wildcard listener as loopback of its family).
  EXPECT_EQ(v4.discovery.current(), (DiscoveredNodes{{}, true}));
  EXPECT_EQ(ids(v6.discovery.current()), (std::vector<std::string>{"node-a", "node-c"}));
  EXPECT_EQ(v6.discovery.addresses_of("node-a"),
            std::vector<base::SocketAddr>{addr("127.0.0.1:4001")});
  EXPECT_EQ(v6.discovery.addresses_of("node-c"),
            std::vector<base::SocketAddr>{addr("[fe80::c%2]:4003")});
}
