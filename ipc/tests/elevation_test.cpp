#include "quillmere/ipc/elevation.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <asio/io_context.hpp>

#include "pipe_fixture.hpp"
#include "quillmere/base/testing/child_process.hpp"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;
using elevation::ElevationRegistry;

// Two connections of one server, as the connection task attaches them.
struct Elevation : ::testing::Test {
  clock::VirtualTime virtual_time;
  asio::io_context io;
  std::shared_ptr<ElevationRegistry> registry = std::make_shared<ElevationRegistry>();
  std::unique_ptr<elevation::ElevationAttachment> asking =
      elevation::attach_connection(io.get_executor(), registry);
  std::unique_ptr<elevation::ElevationAttachment> admin =
      elevation::attach_connection(io.get_executor(), registry);

  ~Elevation() override {
    asking.reset();
    admin.reset();
    clock::run_ready(io);
  }

  NodeResponse gate(const elevation::ElevationAttachment& a, bool flag, IpcRequest request) {
    auto outcome = routing::check_elevation(a, flag, request);
    if (std::holds_alternative<routing::Forward>(outcome)) return payload::Pong{};  // "forwarded"
    return std::get<NodeResponse>(outcome);
  }
  std::string nonce_for(const elevation::ElevationAttachment& a) {
    return std::get<payload::ElevationNonce>(gate(a, false, request::RequestElevation{})).nonce;
  }
  bool grant(const elevation::ElevationAttachment& by, bool flag, const std::string& nonce) {
    return gate(by, flag, request::GrantElevation{nonce}) == NodeResponse(payload::Ok{});
  }
  bool gated_passes(const elevation::ElevationAttachment& a) {
    return gate(a, false, request::SetLanDiscovery{true}) == NodeResponse(payload::Pong{});
  }
  void advance(clock::Duration d) { clock::advance(io, d); }
};

// The request of variant index i, default-constructed.
template <std::size_t... I>
IpcRequest request_at(std::size_t i, std::index_sequence<I...>) {
  IpcRequest out;
  ((i == I ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

const NodeResponse required =
    payload::Error{{IpcFailureCode::elevation_required, "This action needs an elevated session"}};
const NodeResponse refused =
    payload::Error{{IpcFailureCode::permission_denied, "The elevation was refused"}};

TEST_F(Elevation, TheElevenGatedKindsAndNoOthers) {
  const std::size_t gated[] = {4, 5, 9, 16, 29, 30, 31, 34, 37, 39, 45};
  std::size_t count = 0;
  for (std::size_t i = 0; i < std::variant_size_v<IpcRequest>; ++i) {
    auto request = request_at(i, std::make_index_sequence<std::variant_size_v<IpcRequest>>{});
    const bool expected = std::find(std::begin(gated), std::end(gated), i) != std::end(gated);
    EXPECT_EQ(routing::is_gated(request), expected) << request_name(i);
    count += expected;
  }
  EXPECT_EQ(count, 11u);
  EXPECT_EQ(gate(*asking, true, request::SetNetworkAccess{}), required);
  EXPECT_EQ(gate(*asking, false, request::GetStatus{}), NodeResponse(payload::Pong{}));
}

TEST_F(Elevation, AGrantComesFromAnotherConnectionWithTheFlag) {
  EXPECT_EQ(asking->cell()->connection_id + 1, admin->cell()->connection_id);
  const auto nonce = nonce_for(*asking);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Without the flag the grant is refused and the nonce stays usable.
  EXPECT_EQ(gate(*admin, false, request::GrantElevation{nonce}), refused);
  EXPECT_FALSE(gated_passes(*asking));
  // The nonce in upper case is another text.
  std::string upper = nonce;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (upper != nonce) EXPECT_FALSE(grant(*admin, true, upper));
  EXPECT_TRUE(grant(*admin, true, nonce));
  EXPECT_TRUE(gated_passes(*asking));
  EXPECT_FALSE(gated_passes(*admin));  // the granting connection stays as it was
  // Used up.
  EXPECT_FALSE(grant(*admin, true, nonce));
  // Drop, with and without a grant.
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));
  EXPECT_FALSE(gated_passes(*asking));
}

TEST_F(Elevation, NoncesAreOneTimeAndShortLived) {
  // A connection cannot grant itself, and the attempt uses the nonce up.
  auto own = nonce_for(*asking);
  EXPECT_FALSE(grant(*asking, true, own));
  EXPECT_FALSE(grant(*admin, true, own));

  // Asking again makes the earlier nonce unknown.
  const auto first = nonce_for(*asking);
  const auto second = nonce_for(*asking);
  EXPECT_FALSE(grant(*admin, true, first));
  EXPECT_TRUE(grant(*admin, true, second));
  EXPECT_EQ(gate(*asking, false, request::DropElevation{}), NodeResponse(payload::Ok{}));

  // 60 s or more after issue: refused; just before: granted.
  const auto late = nonce_for(*asking);
  advance(60s);
  EXPECT_FALSE(grant(*admin, true, late));
  const auto in_time = nonce_for(*asking);
  advance(59s);
  EXPECT_TRUE(grant(*admin, true, in_time));

  // The asking connection's end forgets its nonces.
  const auto orphan = nonce_for(*asking);
  asking.reset();
  EXPECT_FALSE(grant(*admin, true, orphan));
  EXPECT_EQ(registry->nonce_count(), 0u);
}

TEST_F(Elevation, GrantsEndWhenIdleAndAtTheAbsoluteLimit) {
  auto receiver = elevation::watch_grant(*asking->cell());
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  EXPECT_TRUE(receiver.get());
  // Unused for 300 s: the grant task ends it by itself.
  advance(299s);
  EXPECT_TRUE(receiver.peek());
  advance(1s);
  EXPECT_FALSE(receiver.peek());

  // Used every 299 s it lives until 1800 s after the grant, then the gate refuses.
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  for (int i = 0; i < 6; ++i) {
    advance(299s);
    EXPECT_TRUE(gated_passes(*asking)) << i;
  }
  advance(6s);  // 1800 s
  EXPECT_FALSE(elevation::is_elevated(*asking->cell()));
  EXPECT_EQ(gate(*asking, false, request::SetLanDiscovery{true}), required);

  // A redemption replaces a live grant, starting both limits again.
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  advance(200s);
  ASSERT_TRUE(grant(*admin, true, nonce_for(*asking)));
  advance(200s);
  EXPECT_TRUE(elevation::is_elevated(*asking->cell()));
}

TEST_F(Elevation, AuthorizedElevationIsAlwaysRefusedWithoutAVerifier) {
  const auto nonce = nonce_for(*asking);
  for (const std::string authorization : {std::string(64, 'a'), std::string(63, 'a')}) {
    auto outcome = routing::check_elevation(
        *admin, false, request::GrantAuthorizedElevation{nonce, authorization});
    auto* check = std::get_if<routing::AuthorizedCheck>(&outcome);
    ASSERT_NE(check, nullptr);
    std::optional<bool> granted;
    async::spawn(io, "test", [&]() -> asio::awaitable<void> {
      auto checking =
          elevation::check_authorized_elevation(*admin, check->nonce, check->authorization);
      granted = co_await std::move(checking);
    });
    clock::run_ready(io);
    EXPECT_EQ(granted, false);
  }
  EXPECT_TRUE(grant(*admin, true, nonce));  // the nonce was not looked at

  EXPECT_TRUE(elevation::decode_authorization(std::string(32, 'A') + std::string(32, '0')));
  EXPECT_FALSE(elevation::decode_authorization(std::string(63, '0') + "g"));
  EXPECT_EQ((*elevation::decode_authorization("0f" + std::string(62, '0')))[0], 0x0f);
}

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
      clock::run_ready(io);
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
  if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to run a client as another user";
  std::filesystem::permissions(folder_.path, std::filesystem::perms::all);
  server::PipeOptions options;
  options.path = socket_;
  options.mode = 0666;
  server_ = start_pipe(options);
  ASSERT_FALSE(server_.ended());

  RemoteClient user(socket_, testkit::nobody);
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
  RemoteClient other(socket_, testkit::nobody);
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
