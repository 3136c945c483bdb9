#pragma once
// Console Nodes started as real quillmere-core processes, driven over their sockets as the
// Configurator drives them, and the join of one Node to another by address.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_process.hpp"

namespace quillmere::service::testing {

// A UDP port of the loopback address that nothing uses right now.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One console Node process and a client of its socket.
class Running {
 public:
  explicit Running(const ConsoleNode& node) : node_(node) {
    process_.emplace(std::vector<std::string>{}, environment());
    EXPECT_TRUE(process_->wait_for_error_text(node.banner(), std::chrono::seconds(20)))
        << process_->error();
    client_.emplace(node.socket);
    elevate();
  }
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The reply's "response" to a request given as JSON.
  nlohmann::json ask(const std::string& request) {
    process_->pump();
    const std::string body = client_->ask(request);
    if (body.empty()) return nlohmann::json();
    return nlohmann::json::parse(body).at("response");
  }
  // The changes of the Group and the Node need an elevated session: this connection asks for a
  // nonce and a second one, an administrator's (the test runs as root), grants it.
  void elevate() {
    const std::string asked = client_->ask(R"({"type":"RequestElevation"})");
    ASSERT_FALSE(asked.empty());
    const nlohmann::json nonce = nlohmann::json::parse(asked).at("response").at("data");
    PipeClient granting(node_.socket);
    const std::string granted =
        granting.ask(nlohmann::json({{"type", "GrantElevation"}, {"data", nonce}}).dump());
    ASSERT_FALSE(granted.empty());
    EXPECT_EQ(nlohmann::json::parse(granted).at("response"), nlohmann::json({{"type", "Ok"}}));
  }
  void stop() {
    if (!process_) return;
    // Ctrl-C while the client is still connected, as a user ends a Node the Configurator is
    // attached to.
    process_->signal(SIGINT);
    EXPECT_EQ(process_->wait_exit(std::chrono::seconds(10)), 0)
        << process_->error() << process_->output();
    client_.reset();
    process_.reset();
  }

 private:
  std::vector<std::string> environment() const {
    auto env = node_.environment();
    for (auto& entry : env)
      if (entry.starts_with("SPDLOG_LEVEL=")) entry = "SPDLOG_LEVEL=warn";
    // These Nodes take part in the Input lease as capturing Nodes do.
    env.push_back("QUILLMERE_SIMULATED_CAPTURE=1");
    return env;
  }
  const ConsoleNode& node_;
  std::optional<CoreProcess> process_;
  std::optional<PipeClient> client_;
};

// Asks until `check` holds for the answer, for up to `limit`.
template <class Check>
bool within(std::chrono::milliseconds limit, Running& node, const std::string& request,
            Check check) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (check(node.ask(request))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

inline const std::string get_status = R"({"type":"GetStatus"})";

// Whether the status shows the phase Connected with exactly `members`, in their order.
inline bool connected_to(const nlohmann::json& status, const std::vector<std::string>& members) {
  const nlohmann::json& phase = status.at("data").at("mesh_phase");
  return phase.at("type") == "Connected" &&
         phase.at("data").at("members") == nlohmann::json(members);
}
inline bool connected_to(const nlohmann::json& status, const std::string& other) {
  return connected_to(status, std::vector<std::string>{other});
}

// `joining` asks to join `member` (listening on the loopback `port`) by address; both show the
// same code, and `member` approves the one request it lists, from the Node `joining_id`.
inline void join_by_address(Running& joining, const std::string& joining_id, Running& member,
                            std::uint16_t port) {
  using nlohmann::json;
  const json join =
      joining.ask(R"({"type":"JoinMesh","data":"127.0.0.1:)" + std::to_string(port) + R"("})");
  ASSERT_EQ(join.value("type", ""), "Join") << join.dump();
  ASSERT_EQ(join.at("data").at("type"), "Waiting") << join.dump();
  const std::string code = join.at("data").at("data").at("code");
  EXPECT_EQ(code.size(), 6u);
  json requests;
  EXPECT_TRUE(
      within(std::chrono::seconds(5), member, R"({"type":"ListJoinRequests"})", [&](const json& r) {
        requests = r;
        return r.at("data").size() == 1;
      }));
  ASSERT_EQ(requests.at("data").size(), 1u) << requests.dump();
  EXPECT_EQ(requests.at("data")[0].at("code"), code);
  EXPECT_EQ(requests.at("data")[0].at("node_id"), joining_id);
  const std::uint64_t id = requests.at("data")[0].at("id");
  EXPECT_EQ(member.ask(R"({"type":"ApproveJoin","data":)" + std::to_string(id) + "}"),
            json({{"type", "Ok"}}));
}

}  // namespace quillmere::service::testing
