// The portable responder without sockets: responders hand each other their packets in memory, as
// one multicast link with loopback would (every packet reaches every responder, its sender too);
// and the interfaces it chooses, from a made-up list and from the computer's own.
#include "quillmere/mesh/mdns_responder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include "discovery/mdnsd/interfaces.hpp"

using namespace std::chrono_literals;
using namespace quillmere;
using namespace quillmere::mesh;
using namespace quillmere::mesh::mdns;

namespace {

struct Peer {
  Responder responder;
  base::SocketAddr address;
  std::vector<BrowseEvent> events;
};

// Runs the link until `done` holds or the limit passes.
bool run_link(std::vector<Peer*> peers, const std::function<bool()>& done,
              std::chrono::milliseconds limit = 8s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool sent = false;
    for (auto* from : peers) {
      while (auto packet = from->responder.next_packet()) {
        sent = true;
        auto source = base::SocketAddr::v4(from->address.v4_octets(), mdns_port);
        for (auto* to : peers) to->responder.receive(packet->bytes, source);
      }
    }
    for (auto* p : peers) {
      for (auto& e : p->responder.take_events()) p->events.push_back(std::move(e));
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!sent) std::this_thread::sleep_for(10ms);
  }
}

const Resolved* last_resolved(const Peer& p, const std::string& name) {
  const Resolved* found = nullptr;
  for (const auto& e : p.events) {
    if (auto* r = std::get_if<Resolved>(&e); r && r->full_name == name) found = r;
    if (auto* r = std::get_if<Removed>(&e); r && r->full_name == name) found = nullptr;
  }
  return found;
}

std::vector<TxtProperty> txt(std::string size) {
  return {
      {"id", "node-a"}, {"name", "A desk"}, {"size", size}, {"alone", "true"}, {"version", "21"}};
}

const std::string a_name = "quillmere-aaaa._quillmere._udp.local.";

}  // namespace

TEST(MdnsResponder, AnnouncesRefreshesAndSaysGoodbye) {
  Peer a{Responder("quillmere-aaaa", false), base::SocketAddr::v4({10, 0, 0, 1}, 0), {}};
  Peer b{Responder("quillmere-bbbb", false), base::SocketAddr::v4({10, 0, 0, 2}, 0), {}};
  ASSERT_TRUE(a.responder.announce({a.address}, 4000, txt("1")));

  ASSERT_TRUE(run_link({&a, &b}, [&] { return last_resolved(b, a_name) != nullptr; }));
  const Resolved* seen = last_resolved(b, a_name);
  EXPECT_EQ(seen->port, 4000);
  EXPECT_EQ(seen->ips, std::vector{a.address});
  EXPECT_EQ(seen->txt, txt("1"));
  // Its own looped-back records neither list it nor count as another responder's claim.
  EXPECT_EQ(last_resolved(a, a_name), nullptr);

  // A responder that comes later asks, and the first answers: its records survived the echoes.
  Peer c{Responder("quillmere-cccc", false), base::SocketAddr::v4({10, 0, 0, 3}, 0), {}};
  ASSERT_TRUE(run_link({&a, &b, &c}, [&] { return last_resolved(c, a_name) != nullptr; }));

  // The text record is replaced in place.
  ASSERT_TRUE(a.responder.announce({a.address}, 4000, txt("2")));
  ASSERT_TRUE(run_link({&a, &b, &c}, [&] {
    auto* r = last_resolved(b, a_name);
    return r && r->txt == txt("2");
  }));

  // Stopping withdraws the instance at once.
  a.responder.shutdown();
  ASSERT_TRUE(run_link(
      {&a, &b, &c},
      [&] { return last_resolved(b, a_name) == nullptr && last_resolved(c, a_name) == nullptr; },
      2s));
}

TEST(MdnsResponder, NewAddressesReplaceTheOldOnes) {
  Peer a{Responder("quillmere-aaaa", false), base::SocketAddr::v4({10, 0, 0, 1}, 0), {}};
  Peer b{Responder("quillmere-bbbb", false), base::SocketAddr::v4({10, 0, 0, 2}, 0), {}};
  ASSERT_TRUE(a.responder.announce({a.address}, 4000, txt("1")));
  ASSERT_TRUE(run_link({&a, &b}, [&] { return last_resolved(b, a_name) != nullptr; }));
  auto moved = base::SocketAddr::v4({10, 0, 0, 9}, 0);
  ASSERT_TRUE(a.responder.announce({moved}, 4001, txt("1")));
  ASSERT_TRUE(run_link({&a, &b}, [&] {
    auto* r = last_resolved(b, a_name);
    return r && r->ips == std::vector{moved} && r->port == 4001;
  }));
}

TEST(MdnsResponder, RefusesWhatItCannotAnnounce) {
  Responder r("quillmere-aaaa", false);
  auto ip = base::SocketAddr::v4({10, 0, 0, 1}, 0);
  EXPECT_FALSE(r.announce({}, 4000, txt("1")));
  auto long_name = txt("1");
  long_name[1].value = std::string(300, 'n');
  auto refused = r.announce({ip}, 4000, long_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the text record's property name is longer than 255 bytes");
}

TEST(MdnsResponder, TextRecordData) {
  std::vector<TxtProperty> props = {{"id", "n"}, {"flag", std::nullopt}, {"empty", ""}};
  auto bytes = write_txt_rdata(props);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{4, 'i', 'd', '=', 'n', 4, 'f', 'l', 'a', 'g', 6, 'e',
                                               'm', 'p', 't', 'y', '='}));
  EXPECT_EQ(read_txt_rdata(*bytes), props);
  // No properties: one empty string on the wire, read back as none.
  EXPECT_EQ(write_txt_rdata({}), std::vector<std::uint8_t>{0});
  EXPECT_EQ(read_txt_rdata(std::vector<std::uint8_t>{0}), std::vector<TxtProperty>{});
  // A property without a key is skipped; a length past the end spoils the record.
  EXPECT_EQ(read_txt_rdata(std::vector<std::uint8_t>{2, '=', 'x', 1, 'k'}),
            (std::vector<TxtProperty>{{"k", std::nullopt}}));
  EXPECT_EQ(read_txt_rdata(std::vector<std::uint8_t>{5, 'a', 'b'}), std::nullopt);
}

TEST(MdnsResponder, InterfacesFollowTheBindAddress) {
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return base::SocketAddr::v4({a, b, c, d}, 0);
  };
  std::vector<Ipv4Interface> system = {
      {{127, 0, 0, 1}, true, true, false},   {{10, 0, 0, 1}, true, false, true},
      {{192, 168, 1, 5}, true, false, true}, {{172, 16, 0, 1}, false, false, true},  // down
      {{172, 17, 0, 1}, true, false, false},                                         // no multicast
  };
  struct Case {
    std::string bind;
    std::vector<base::SocketAddr> listen, announced;
  };
  std::vector<Case> cases = {
      {"10.0.0.1:4000", {v4(10, 0, 0, 1)}, {v4(10, 0, 0, 1)}},
      {"127.0.0.1:4000", {v4(127, 0, 0, 1)}, {v4(127, 0, 0, 1)}},
      {"127.0.0.2:4000", {v4(127, 0, 0, 1)}, {v4(127, 0, 0, 2)}},
      {"0.0.0.0:4000",
       {v4(127, 0, 0, 1), v4(10, 0, 0, 1), v4(192, 168, 1, 5)},
       {v4(10, 0, 0, 1), v4(192, 168, 1, 5)}},
      {"[::]:4000",
       {v4(127, 0, 0, 1), v4(10, 0, 0, 1), v4(192, 168, 1, 5)},
       {v4(10, 0, 0, 1), v4(192, 168, 1, 5)}},
      {"[::1]:4000", {v4(127, 0, 0, 1)}, {*base::SocketAddr::parse("[::1]:0")}},
      {"[fd00::5]:4000",
       {v4(127, 0, 0, 1), v4(10, 0, 0, 1), v4(192, 168, 1, 5)},
       {*base::SocketAddr::parse("[fd00::5]:0")}},
  };
  for (const auto& c : cases) {
    auto choice = choose_interfaces(*base::SocketAddr::parse(c.bind), system);
    ASSERT_TRUE(choice) << c.bind;
    EXPECT_EQ(choice->listen, c.listen) << c.bind;
    EXPECT_EQ(choice->announced, c.announced) << c.bind;
  }
  auto missing = choose_interfaces(*base::SocketAddr::parse("10.9.9.9:4000"), system);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no network interface has the address 10.9.9.9:4000");
  // A computer with loopback alone announces its loopback address for a wildcard bind.
  auto alone = choose_interfaces(*base::SocketAddr::parse("0.0.0.0:4000"), {system[0]});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->announced, std::vector{v4(127, 0, 0, 1)});
  EXPECT_FALSE(choose_interfaces(*base::SocketAddr::parse("0.0.0.0:4000"), {}));
}

// The system's own list, read by this build's interface code: the loopback interface is there,
// up and marked as loopback, so a loopback Node's responder has an interface to run on.
TEST(MdnsResponder, TheComputersInterfacesIncludeItsLoopback) {
  auto all = ipv4_interfaces();
  auto loopback = std::find_if(all.begin(), all.end(), [](const Ipv4Interface& i) {
    return i.ip == std::array<std::uint8_t, 4>{127, 0, 0, 1};
  });
  ASSERT_NE(loopback, all.end()) << all.size() << " IPv4 interfaces, none of them 127.0.0.1";
  EXPECT_TRUE(loopback->up);
  EXPECT_TRUE(loopback->loopback);
  auto choice = choose_interfaces(*base::SocketAddr::parse("127.0.0.1:4000"), all);
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_EQ(choice->listen, std::vector{base::SocketAddr::v4({127, 0, 0, 1}, 0)});
}
