// Typed join addresses, as users type them.

#include "quillmere/node/join.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "quillmere/base/log.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node {
namespace {

struct Case {
  const char* name;
  const char* text;
  std::optional<std::string> host;  // none: refused
  std::uint16_t port = 0;
  bool ip = false;
};

TEST(JoinAddress, ParsesWhatUsersType) {
  const Case cases[] = {
      {"ipv4 bare", "192.168.1.20", "192.168.1.20", 9240, true},
      {"ipv4 with port", "192.168.1.20:7000", "192.168.1.20", 7000, true},
      {"ipv4 port 0", "192.168.1.20:0", std::nullopt},
      {"unspecified ipv4", "0.0.0.0", std::nullopt},
      {"unspecified ipv4 with port", "0.0.0.0:7000", std::nullopt},
      {"ipv6 bracketed", "[fe80::1]", "fe80::1", 9240, true},
      {"ipv6 bracketed with port", "[fe80::1]:7000", "fe80::1", 7000, true},
      {"ipv6 bare", "fe80::1", "fe80::1", 9240, true},
      {"unspecified ipv6", "[::]", std::nullopt},
      {"unspecified ipv6 bare", "::", std::nullopt},
      {"host with trailing dot", "desk-2.local.", "desk-2.local.", 9240},
      {"host with port", "desk-2:7000", "desk-2", 7000},
      {"host port leading zeros", "desk-2:007000", "desk-2", 7000},
      {"host bare colon", "desk-2:", std::nullopt},
      {"host letters as port", "desk-2:abc", std::nullopt},
      {"host port too large", "desk-2:70000", std::nullopt},
      {"host port zero", "desk-2:000", std::nullopt},
      {"leading hyphen", "-desk", std::nullopt},
      {"underscore", "desk_2", std::nullopt},
      {"digits and dots 1", "300.1.1.1", std::nullopt},
      {"digits and dots 2", "1.2.3", std::nullopt},
      {"empty label", "desk..local", std::nullopt},
      {"empty", "", std::nullopt},
      {"only a dot", ".", std::nullopt},
      {"spaces around ipv4", "  192.168.1.20\t", "192.168.1.20", 9240, true},
      {"unicode spaces around host", "\u3000desk-2.local\u00a0", "desk-2.local", 9240},
      {"spaces around ipv6", " [fe80::1]:7000 ", "fe80::1", 7000, true},
      {"space inside", "desk 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_join_address(c.text);
    if (!c.host) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "Enter a valid hostname or IP address and optional port");
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::holds_alternative<base::SocketAddr>(parsed->address), c.ip);
    auto target = parsed->target();
    const auto& address = std::get<mesh::JoinAddress>(target);
    EXPECT_EQ(address.host, *c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(JoinAddress, HostNameLengthLimits) {
  const std::string label63(63, 'a');
  EXPECT_TRUE(parse_join_address(label63 + ".local").has_value());
  EXPECT_FALSE(parse_join_address(std::string(64, 'a') + ".local").has_value());
  // 253 characters is the longest name; one trailing dot does not count.
  std::string name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(parse_join_address(name).has_value());
  EXPECT_TRUE(parse_join_address(name + ".").has_value());
  EXPECT_FALSE(parse_join_address(name + "c").has_value());
}

TEST(JoinNotices, EveryWaitingRequestReachesTheDesktopOnceWithoutItsTokenInTheLog) {
  asio::io_context io;
  auto desktop = std::make_shared<platform::MockDesktop>();
  mesh::PendingJoin request;
  request.node_id = "newpc";
  request.display_name = "New PC";
  request.code = "123456";
  request.token = "0123456789abcdef0123456789abcdef";
  request.id = 7;
  base::async::Watch<std::vector<mesh::PendingJoin>> requests(
      std::vector<mesh::PendingJoin>{request});
  base::log::TestSink logs;
  base::async::Task task =
      join::start_notices(io.get_executor(), io.get_executor(), desktop, requests.subscribe());
  io.run_for(std::chrono::milliseconds(50));
  requests.set({request});  // the same request again: not shown twice
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_EQ(desktop->notifications().size(), 1u);
  EXPECT_EQ(desktop->notifications()[0],
            (platform::JoinNotice{7, request.token, "New PC", "123456"}));
  EXPECT_TRUE(logs.contains(base::log::Level::Info, "",
                            "asked the Desktop helper to show the join request"));
  for (const base::log::Event& e : logs.events()) {
    for (const base::log::Field& f : e.fields)
      EXPECT_EQ(f.value.find(request.token), std::string::npos);
  }
  task.abort();
  io.run_for(std::chrono::milliseconds(10));
}

}  // namespace
}  // namespace quillmere::node
