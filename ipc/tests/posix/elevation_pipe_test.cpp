#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include "posix/pipe_fixture.hpp"
#include "quillmere/base/testing/child_process.hpp"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;

// A client run as another user in a child process: it sends the frames the test hands it and
// hands back each reply.
class RemoteClient {
 public:
  RemoteClient(const std::filesystem::path& socket, uid_t uid) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      testing::Client client(socket);
      if (!client.connected()) ::_exit(4);
      for (;;) {
        std::string request = read_message(to_child[0]);
        if (request.empty()) ::_exit(0);
        client.send(next_id_++, request);
        std::vector<std::string> got;
        while (got.empty()) {
          pollfd p{client.fd(), POLLIN, 0};
          ::poll(&p, 1, 5000);
          if (client.drain() && (got = client.take()).empty()) ::_exit(5);
          if (got.empty()) got = client.take();
        }
        write_message(from_child[1], got.front());
      }
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~RemoteClient() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  // Sends a request and waits (running io meanwhile) for its reply.
  std::string ask(asio::io_context& io, std::string_view request) {
    write_message(to_, request);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      base::clock::run_ready(io);
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return read_message(from_);
      io.run_one_for(std::chrono::milliseconds(1));
    }
    return "no reply";
  }

 private:
  static void write_message(int fd, std::string_view text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    (void)!::write(fd, &n, sizeof n);
    (void)!::write(fd, text.data(), text.size());
  }
  static std::string read_message(int fd) {
    std::uint32_t n = 0;
    if (::read(fd, &n, sizeof n) != sizeof n) return {};
    std::string text(n, '\0');
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = ::read(fd, text.data() + done, n - done);
      if (got <= 0) return {};
      done += static_cast<std::size_t>(got);
    }
    return text;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::uint64_t next_id_ = 1;
};

class ElevationOverThePipe : public testing::PipeTest {};

TEST_F(ElevationOverThePipe, AnUnprivilegedClientIsGrantedByRoot) {
  if (!base::testing::running_as_root())
    GTEST_SKIP() << "needs root to run a client as another user";
  std::filesystem::permissions(folder_.path, std::filesystem::perms::all);
  server::PipeOptions options;
  options.path = socket_;
  options.mode = 0666;
  server_ = start_pipe(options);
  ASSERT_FALSE(server_.ended());

  RemoteClient user(socket_, base::testing::nobody);
  const std::string refused_reply =
      R"({"type":"Error","data":{"code":"elevation_required","detail":"This action needs an elevated session"}})";
  EXPECT_EQ(user.ask(io_, R"({"type":"SetLanDiscovery","data":true})"),
            testing::reply(1, refused_reply));
  EXPECT_TRUE(service_->handled.empty());

  const std::string nonce_reply = user.ask(io_, R"({"type":"RequestElevation"})");
  const auto at = nonce_reply.find("\"data\":\"");
  ASSERT_NE(at, std::string::npos) << nonce_reply;
  const std::string nonce = nonce_reply.substr(at + 8, 32);
  const std::string grant = R"({"type":"GrantElevation","data":")" + nonce + "\"}";

  // The unprivileged client cannot grant (not even another connection's nonce).
  RemoteClient other(socket_, base::testing::nobody);
  EXPECT_EQ(
      other.ask(io_, grant),
      testing::reply(
          1,
          R"({"type":"Error","data":{"code":"permission_denied","detail":"The elevation was refused"}})"));

  testing::Client root(socket_);
  root.send(9, grant);
  EXPECT_EQ(frames(root, 1), std::vector<std::string>{testing::reply(9, R"({"type":"Ok"})")});

  EXPECT_EQ(user.ask(io_, R"({"type":"SetLanDiscovery","data":true})"),
            testing::reply(3, R"({"type":"Ok"})"));
  EXPECT_EQ(service_->handled, std::vector<std::string>{"SetLanDiscovery"});

  // Idle for 300 s of virtual time: the grant has ended.
  advance(300s);
  EXPECT_EQ(user.ask(io_, R"({"type":"SetLanDiscovery","data":true})"),
            testing::reply(4, refused_reply));
}

}  // namespace
}  // namespace quillmere::ipc
