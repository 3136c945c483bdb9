#include "status/join_pipe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quillmere/base/json_write.hpp"

namespace quillmere::service {
namespace {

using namespace std::chrono_literals;
using mesh::JoinCode;

base::SocketAddr loopback(std::uint16_t port) { return base::SocketAddr::v4({127, 0, 0, 1}, port); }

TEST(JoinPipe, StatusAndPendingRequestJsonForms) {
  const auto now = base::clock::TimePoint(1000s);
  struct Case {
    std::string name;
    mesh::JoinStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"none", mesh::JoinStatus{}, "null"},
      {"waiting", mesh::JoinWaiting{"alpha", "123456", now + 119500ms, loopback(4000)},
       R"({"type":"Waiting","data":{"member":"alpha","address":"127.0.0.1:4000","code":"123456",)"
       R"("expires_in_secs":120}})"},
      {"past", mesh::JoinWaiting{"alpha", "123456", now - 1s, loopback(4000)},
       R"({"type":"Waiting","data":{"member":"alpha","address":"127.0.0.1:4000","code":"123456",)"
       R"("expires_in_secs":0}})"},
      {"joined", mesh::join_status::Joined{"alpha"},
       R"({"type":"Joined","data":{"member":"alpha"}})"},
      {"failed",
       mesh::join_status::Failed{{JoinCode::JoinExpired, "The request expired"}, loopback(4000)},
       R"({"type":"Failed","data":{"address":"127.0.0.1:4000","reason":{"code":"join_expired",)"
       R"("detail":"The request expired"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::write_compact_json(pipe_join_status(c.status, now)), c.json);
  }

  mesh::PendingJoin pending{"bravo",      "Bravo",   "123456",       "ab", std::nullopt,
                            std::nullopt, now + 60s, loopback(4001), 3,    {}};
  pending.fingerprint.bytes.fill(0xab);
  EXPECT_EQ(base::json::write_compact_json(pipe_join_request(pending, now)),
            R"({"id":3,"node_id":"bravo","display_name":"Bravo","fingerprint":")" +
                pending.fingerprint.hex() +
                R"(","address":"127.0.0.1:4001","code":"123456","expires_in_secs":60})");
}

TEST(JoinPipe, EveryJoinCodeHasItsPipeCode) {
  const std::vector<std::pair<JoinCode, std::string_view>> names = {
      {JoinCode::InvalidAddress, "invalid_address"},
      {JoinCode::HostNotFound, "host_not_found"},
      {JoinCode::AlreadyInMesh, "already_in_mesh"},
      {JoinCode::DiscoveryLost, "discovery_lost"},
      {JoinCode::JoinUnreachable, "join_unreachable"},
      {JoinCode::JoinRejected, "join_rejected"},
      {JoinCode::JoinExpired, "join_expired"},
      {JoinCode::JoinNameConflict, "join_name_conflict"},
      {JoinCode::JoinFailed, "join_failed"},
      {JoinCode::JoinRequestEnded, "join_request_ended"},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(code_name(code), name);
}

}  // namespace
}  // namespace quillmere::service
