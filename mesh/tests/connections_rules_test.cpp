// The pure rules of the connection manager: membership judgement, NodeId order, back-off,
// addresses that reach this Node.
#include <gtest/gtest.h>

#include "connections/dialing.hpp"
#include "connections/handshake.hpp"
#include "connections/local_addresses.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"

namespace quillmere::mesh {
namespace {

using namespace testing;

TEST(ConnectionRules, VerifyPeerMembership) {
  Peer b{"b", memory_identity("b"), local(1), {}};
  Peer gone{"gone", memory_identity("gone"), local(2), {}};
  RegisterMap map = members_map({b, gone});
  map.at(RegisterKey::member("gone")).value.get_if<RegisterKind::Member>()->removed = true;
  const ReplicaView view = ReplicaView::build(map);
  const auto b_print = fingerprint_of(b.identity);
  const auto other_print = fingerprint_of(memory_identity("other"));

  struct Case {
    const char* name;
    const char* peer;
    std::optional<transport::endpoint::Fingerprint> fingerprint;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases{
      {"member with its certificate", "b", b_print, std::nullopt},
      {"same NodeId as this Node", "a", b_print, "The other Node is also named a"},
      {"unknown", "x", b_print, "x is not a member of this Mesh"},
      {"removed entry still listed", "gone", fingerprint_of(gone.identity),
       "gone was removed from this Mesh"},
      {"another certificate", "b", other_print,
       "b presented a certificate that does not match its Membership entry"},
      {"no certificate", "b", std::nullopt,
       "b presented a certificate that does not match its Membership entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshake::verify_peer_membership("a", view, c.peer, c.fingerprint), c.refusal)
        << c.name;
  }
}

TEST(ConnectionRules, NodeIdOrderIsByBytesWithPrefixFirst) {
  EXPECT_TRUE(node_id_less("a", "b"));
  EXPECT_TRUE(node_id_less("ab", "abc"));
  EXPECT_FALSE(node_id_less("abc", "ab"));
  EXPECT_TRUE(node_id_less("Z", "a"));
  EXPECT_TRUE(node_id_less("a", "\xc3\xa9"));  // bytes, not characters
  EXPECT_FALSE(node_id_less("a", "a"));
}

TEST(ConnectionRules, BackoffDoublesToFiveSeconds) {
  const base::clock::TimePoint now{std::chrono::seconds(100)};
  std::optional<dialing::DialBackoff> b;
  std::vector<base::clock::Duration> delays;
  for (int i = 0; i < 8; ++i) {
    b = dialing::advance_backoff(b, now);
    EXPECT_EQ(b->next, now + b->delay);
    delays.push_back(b->delay);
  }
  EXPECT_EQ(delays,
            (std::vector<base::clock::Duration>{300ms, 600ms, 1200ms, 2400ms, 4800ms, 5s, 5s, 5s}));
}

TEST(ConnectionRules, AddressesThatReachThisNode) {
  const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                     std::uint16_t port) {
    return base::SocketAddr::v4({a, b, c, d}, port);
  };
  const auto v6 = [](std::string_view text) { return *base::SocketAddr::parse(text); };
  const std::vector<base::SocketAddr> own{v4(192, 168, 1, 5, 0), v6("[fe80::1]:0")};
  struct Case {
    const char* name;
    base::SocketAddr address;
    bool reaches;
  };
  const std::vector<Case> cases{
      {"loopback, own port", v4(127, 0, 0, 1, 4000), true},
      {"any 127 address", v4(127, 5, 6, 7, 4000), true},
      {"unspecified v4", v4(0, 0, 0, 0, 4000), true},
      {"unspecified v6", v6("[::]:4000"), true},
      {"v6 loopback", v6("[::1]:4000"), true},
      {"own interface", v4(192, 168, 1, 5, 4000), true},
      {"own interface, mapped", v6("[::ffff:192.168.1.5]:4000"), true},
      {"own v6 interface", v6("[fe80::1]:4000"), true},
      {"loopback, other port", v4(127, 0, 0, 1, 4001), false},
      {"other computer", v4(192, 168, 1, 6, 4000), false},
      {"mapped loopback", v6("[::ffff:127.0.0.1]:4000"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reaches_this_node(c.address, 4000, own), c.reaches) << c.name;
}

TEST(ConnectionRules, LocalAddresses) {
  LocalAddresses local_addresses(
      [] {
        return std::vector<base::SocketAddr>{*base::SocketAddr::parse("[::ffff:10.0.0.2]:0"),
                                             base::SocketAddr::v4({127, 0, 0, 1}, 0)};
      },
      4000);
  EXPECT_EQ(local_addresses.current(),
            (std::vector<base::SocketAddr>{base::SocketAddr::v4({10, 0, 0, 2}, 4000),
                                           base::SocketAddr::v4({127, 0, 0, 1}, 4000)}));

  const base::SocketAddr other = base::SocketAddr::v4({10, 0, 0, 3}, 4000);
  const base::SocketAddr own = base::SocketAddr::v4({10, 0, 0, 2}, 4000);
  EXPECT_EQ(local_addresses.exclude_own({own, other}), (std::vector<base::SocketAddr>{other}));
  EXPECT_EQ(local_addresses.exclude_own({}), (std::vector<base::SocketAddr>{}));
  EXPECT_EQ(local_addresses.exclude_own({own, base::SocketAddr::v4({127, 0, 0, 1}, 4000)}).error(),
            "10.0.0.2:4000 is this computer. Enter the address of another computer in the Mesh.");
}

}  // namespace
}  // namespace quillmere::mesh
