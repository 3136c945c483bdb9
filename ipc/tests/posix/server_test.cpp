#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "posix/pipe_fixture.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/ipc/connection.hpp"
#include "quillmere/ipc/subscription.hpp"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::kind_of;
using testing::reply;

constexpr std::string_view ping = R"({"type":"Ping"})";
constexpr std::string_view subscribe = R"({"type":"Subscribe"})";

const std::vector<std::string> snapshot_kinds = {
    "reply Ok",        "Status",          "Members",         "JoinRequests",
    "DiscoveredNodes", "Topology",        "MeshSettings",    "NodeConfig",
    "NetworkAccess",   "PortalCatalogue", "AvailableUpdate", "Elevation"};

std::vector<std::string> kinds(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(kind_of(f));
  return out;
}

class Pipe : public testing::PipeTest {
 protected:
  Pipe() { server_ = start_server(); }
};

TEST_F(Pipe, SubscribeGivesOkTheSnapshotAndElevationThenOnlyChanges) {
  Client client(socket_);
  ASSERT_TRUE(client.connected());
  client.send(1, subscribe);
  auto first = frames(client, 12);
  EXPECT_EQ(kinds(first), snapshot_kinds);
  EXPECT_EQ(first.back(), R"({"event":{"type":"Elevation","data":{"elevated":false}}})");

  // Nothing changes: nothing follows, however many checks run.
  advance(10s);
  EXPECT_TRUE(client.take().empty());
  EXPECT_GE(service_->snapshots_taken, 40u);

  // One part changes without a notification: the next tick pushes exactly that part.
  protocol::registers::MeshSettings settings;
  settings.hop_speed = 900.0;
  service_->set_part(payload::MeshSettings{settings});
  advance(250ms);
  auto changed = client.take();
  ASSERT_EQ(kinds(changed), std::vector<std::string>{"MeshSettings"});
  EXPECT_NE(changed[0].find("900"), std::string::npos);

  // Ping answers while events flow; a repeated id gets two replies; a second Subscribe only Ok.
  client.send(7, ping);
  client.send(7, ping);
  client.send(8, subscribe);
  EXPECT_EQ(frames(client, 3), (std::vector<std::string>{reply(7, R"({"type":"Pong"})"),
                                                         reply(7, R"({"type":"Pong"})"),
                                                         reply(8, R"({"type":"Ok"})")}));
  advance(1s);
  EXPECT_TRUE(client.take().empty());
}

TEST_F(Pipe, ChangeDetectionRules) {
  Client client(socket_);
  client.send(1, subscribe);
  ASSERT_EQ(frames(client, 12).size(), 12u);

  struct Case {
    const char* name;
    IpcEvent part;
    bool pushed;
  };
  protocol::registers::MeshSettings nan;
  nan.hop_speed = std::numeric_limits<double>::quiet_NaN();
  protocol::registers::MeshSettings zero;
  zero.hop_speed = 0.0;
  protocol::registers::MeshSettings negative_zero;
  negative_zero.hop_speed = -0.0;
  const Case cases[] = {
      {"a NaN appears", payload::MeshSettings{nan}, true},
      {"the NaN stays (written null both times)", payload::MeshSettings{nan}, false},
      {"0.0", payload::MeshSettings{zero}, true},
      {"0.0 becomes -0.0", payload::MeshSettings{negative_zero}, false},
      {"an update appears", payload::AvailableUpdate{AvailableUpdate{"2.0", "notes", "https://u"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->set_part(c.part);
    advance(1s);
    EXPECT_EQ(client.take().size(), c.pushed ? 1u : 0u);
  }

  // A value that changes and changes back between two checks is not pushed.
  service_->set_part(payload::MeshSettings{zero});
  service_->set_part(payload::MeshSettings{negative_zero});
  advance(1s);
  EXPECT_TRUE(client.take().empty());

  // A reload pushes the catalogue even when it is unchanged; the notification wakes at once.
  // ReloadPortals is gated, so the reload is simulated the way the handler does it.
  ++service_->snapshot.catalogue_generation;
  service_->notify();
  settle();
  EXPECT_EQ(kinds(client.take()), std::vector<std::string>{"PortalCatalogue"});
}

TEST_F(Pipe, RepliesMatchByIdAndOvertake) {
  service_->topology_reply = ConfiguratorTopology{};
  Client client(socket_);
  client.send(1, R"({"type":"GetTopology"})");  // held by the service
  client.send(2, ping);
  EXPECT_EQ(frames(client, 1), std::vector<std::string>{reply(2, R"({"type":"Pong"})")});
  service_->release.set(true);
  EXPECT_EQ(kinds(frames(client, 1)), std::vector<std::string>{"reply Topology"});
}

TEST_F(Pipe, ARequestOfAClientThatLeftStillTakesEffect) {
  Client client(socket_);
  client.send(1, R"({"type":"GetTopology"})");
  settle();
  client.close();
  settle();
  service_->release.set(true);
  settle();
  EXPECT_EQ(service_->handled, std::vector<std::string>{"GetTopology"});
  Client next(socket_);
  next.send(2, ping);
  EXPECT_EQ(frames(next, 1), std::vector<std::string>{reply(2, R"({"type":"Pong"})")});
}

TEST_F(Pipe, ASilentClientDelaysNobody) {
  Client silent(socket_);
  Client half(socket_);
  half.send_raw(std::string("\x20\x00", 2));  // half a length prefix, then nothing
  Client talking(socket_);
  talking.send(3, ping);
  EXPECT_EQ(frames(talking, 1), std::vector<std::string>{reply(3, R"({"type":"Pong"})")});
}

TEST_F(Pipe, AnUnreadableFrameEndsTheConnectionAfterTheQueuedReplies) {
  Client client(socket_);
  client.send(1, ping);
  client.send_raw(std::string("\x01\x00\x40\x00", 4));  // 4,194,305 bytes announced
  auto got = frames(client, 2);
  EXPECT_EQ(got, std::vector<std::string>{reply(1, R"({"type":"Pong"})")});
  EXPECT_TRUE(client.drain());  // closed
}

TEST_F(Pipe, AnOversizedReplyIsAnsweredWithAnErrorAndTheConnectionGoesOn) {
  base::log::TestSink sink;
  ConfiguratorTopology big;
  ConfiguratorScreen screen;
  screen.screen.id = std::string(1024, 's');
  big.screens.assign(4200, screen);
  service_->topology_reply = big;
  service_->release.set(true);
  Client client(socket_);
  client.send(4, R"({"type":"GetTopology"})");
  client.send(5, ping);
  auto got = frames(client, 2);
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          reply(
              4,
              R"({"type":"Error","data":{"code":"other","detail":"The reply is too large for the pipe"}})"),
          reply(5, R"({"type":"Pong"})")}));
  EXPECT_TRUE(sink.contains(base::log::Level::Warn, "quillmere_core::ipc::server",
                            "a reply too large for the pipe"));
}

TEST_F(Pipe, AStoppedWriterEndsTheConnection) {
  Client client(socket_);
  client.send(1, R"({"type":"SetCrossingPreview","data":{"preview":null}})");
  client.send(
      2,
      R"({"type":"SetCrossingPreview","data":{"preview":{"screen":"a","topology":{"revision":1,"screens":[]}}}})");
  ASSERT_EQ(frames(client, 2).size(), 2u);
  ASSERT_EQ(service_->previews.size(), 2u);
  // The client stops reading: the next reply cannot be written, the writer stops and the
  // connection ends with it, which clears the connection's preview.
  client.shutdown_reading();
  client.send(3, ping);
  for (int i = 0; i < 100 && service_->previews.size() < 3; ++i) {
    settle();
    io_.run_one_for(1ms);
  }
  ASSERT_EQ(service_->previews.size(), 3u);
  EXPECT_EQ(service_->previews.back().second, std::nullopt);
}

TEST_F(Pipe, CrossingPreviewsCarryOwnerIdsAndEndWithTheConnection) {
  Client first(socket_);
  Client second(socket_);
  const std::string shown =
      R"({"type":"SetCrossingPreview","data":{"preview":{"screen":"a","topology":{"revision":1,"screens":[]}}}})";
  const std::string cleared = R"({"type":"SetCrossingPreview","data":{"preview":null}})";
  first.send(1, shown);
  ASSERT_EQ(frames(first, 1).size(), 1u);
  second.send(1, shown);
  second.send(2, cleared);
  ASSERT_EQ(frames(second, 2).size(), 2u);
  ASSERT_EQ(service_->previews.size(), 3u);
  const auto owner_first = service_->previews[0].first;
  const auto owner_second = service_->previews[1].first;
  EXPECT_NE(owner_first, owner_second);
  EXPECT_GE(owner_first, 1u);

  // The one that cleared itself gets nothing more; the other gets one final clearing.
  second.close();
  first.close();
  settle();
  ASSERT_EQ(service_->previews.size(), 4u);
  EXPECT_EQ(service_->previews[3].first, owner_first);
  EXPECT_EQ(service_->previews[3].second, std::nullopt);
}

TEST_F(Pipe, ReadingPausesAtSixtyFourRequestsInFlight) {
  base::log::TestSink sink;
  Client client(socket_);
  for (std::uint64_t id = 0; id < 70; ++id) client.send(id, R"({"type":"GetTopology"})");
  client.send(70, ping);
  settle();
  EXPECT_EQ(service_->handled.size(), server::max_requests_in_flight);
  EXPECT_EQ(sink.find(base::log::Level::Warn, "quillmere_core::ipc::server", "in flight").size(),
            1u);
  service_->release.set(true);
  EXPECT_EQ(frames(client, 71).size(), 71u);
  EXPECT_EQ(service_->handled.size(), 71u);
}

TEST_F(Pipe, ASubscriberHearsOfItsOwnGrantAtOnce) {
  Client user(socket_);
  user.send(1, subscribe);
  ASSERT_EQ(frames(user, 12).size(), 12u);
  user.send(2, R"({"type":"RequestElevation"})");
  const auto nonce_reply = frames(user, 1);
  ASSERT_EQ(nonce_reply.size(), 1u);
  const std::string nonce = nonce_reply[0].substr(nonce_reply[0].find("\"data\":\"") + 8, 32);

  Client admin(socket_);  // this process runs as root: an elevated administrator
  admin.send(1, R"({"type":"GrantElevation","data":")" + nonce + "\"}");
  EXPECT_EQ(frames(admin, 1), std::vector<std::string>{reply(1, R"({"type":"Ok"})")});
  EXPECT_EQ(frames(user, 1),
            std::vector<std::string>{R"({"event":{"type":"Elevation","data":{"elevated":true}}})"});

  // A gated request touches the grant: nothing is told, the grant lives 300 s from then.
  advance(200s);
  user.send(3, R"({"type":"SetLanDiscovery","data":true})");
  EXPECT_EQ(frames(user, 1), std::vector<std::string>{reply(3, R"({"type":"Ok"})")});
  advance(299s);
  EXPECT_TRUE(user.take().empty());
  advance(1s);
  EXPECT_EQ(frames(user, 1), std::vector<std::string>{
                                 R"({"event":{"type":"Elevation","data":{"elevated":false}}})"});
}

TEST_F(Pipe, ClientsPastTheConnectionLimitAreRefused) {
  base::log::TestSink sink;
  // Every place is held by a client that has been served (so none is cut off to make room).
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < server::max_connections; ++i) {
    held.push_back(std::make_unique<Client>(socket_));
    held.back()->send(1, ping);
  }
  for (auto& client : held) ASSERT_EQ(frames(*client, 1).size(), 1u);
  Client refused(socket_);
  Client refused_too(socket_);
  settle();
  EXPECT_TRUE(refused.drain());
  EXPECT_TRUE(refused_too.drain());
  EXPECT_EQ(sink.find(base::log::Level::Warn, "quillmere_core::ipc::server", "too many").size(),
            1u);

  held.front()->close();
  settle();
  Client next(socket_);
  next.send(1, ping);
  EXPECT_EQ(frames(next, 1), std::vector<std::string>{reply(1, R"({"type":"Pong"})")});
}

// The bytes of a Ping frame with `id`.
std::string ping_frame(std::uint64_t id) {
  const std::string body = R"({"id":)" + std::to_string(id) + R"(,"request":{"type":"Ping"}})";
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(body.size() >> (8 * i));
  return bytes + body;
}

TEST_F(Pipe, FramesNotWholeInTimeEndTheirConnectionsAndAnIdleOneStays) {
  const std::string frame = ping_frame(2);
  Client silent(socket_);
  Client half_prefix(socket_);
  half_prefix.send_raw(frame.substr(0, 2));
  Client half_body(socket_);
  half_body.send_raw(frame.substr(0, 10));
  Client trickle(socket_);  // a byte every 3 s: the first frame is still late
  Client idle(socket_);
  idle.send(1, ping);
  ASSERT_EQ(frames(idle, 1).size(), 1u);
  Client stalls_later(socket_);
  stalls_later.send(1, ping);
  ASSERT_EQ(frames(stalls_later, 1).size(), 1u);
  for (int i = 0; i < 3; ++i) {
    trickle.send_raw(frame.substr(i, 1));
    advance(3s);
  }
  trickle.send_raw(frame.substr(3, 1));
  advance(900ms);  // 9.9 s after the connects
  Client* first_frame_late[] = {&silent, &half_prefix, &half_body, &trickle};
  for (Client* c : first_frame_late) EXPECT_FALSE(c->drain());
  advance(100ms);
  for (Client* c : first_frame_late) EXPECT_TRUE(c->drain());
  EXPECT_FALSE(idle.drain());
  EXPECT_FALSE(stalls_later.drain());

  // A later frame may take its time, as long as no 10 s pass without a byte.
  stalls_later.send_raw(frame.substr(0, 6));
  advance(9s);
  stalls_later.send_raw(frame.substr(6, 3));
  advance(9900ms);
  EXPECT_FALSE(stalls_later.drain());
  advance(100ms);
  EXPECT_TRUE(stalls_later.drain());

  advance(60s);
  idle.send(3, ping);
  EXPECT_EQ(frames(idle, 1), std::vector<std::string>{reply(3, R"({"type":"Pong"})")});
}

TEST_F(Pipe, ThreeHundredSilentConnectionsKeepNoClientOut) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<Client>(socket_));
    if (i % 32 == 0) settle();
  }
  settle();
  // This process runs as the server's own user: it is let in at once, in place of the oldest
  // connection that has not sent a whole frame; no time-out had to pass.
  const auto before = base::clock::Clock::now();
  Client client(socket_);
  client.send(1, ping);
  EXPECT_EQ(frames(client, 1), std::vector<std::string>{reply(1, R"({"type":"Pong"})")});
  EXPECT_EQ(base::clock::Clock::now(), before);
  std::size_t open = 0;
  for (auto& c : silent) open += c->drain() ? 0 : 1;
  EXPECT_EQ(open, server::max_connections - 1);
}

// Sends the bytes without blocking, letting the server run whenever the socket is full; gives
// false when the server closed the connection first.
bool send_while_serving(Client& client, std::string_view bytes,
                        const std::function<void()>& settle) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(client.fd(), bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      settle();
    } else {
      return false;
    }
  }
  settle();
  return true;
}

TEST_F(Pipe, UnfinishedFramesShareOneBudget) {
  // Each client announces 4 MiB, a Ping padded with spaces, and sends all of it but one byte.
  std::string body = R"({"id":9,"request":{"type":"Ping"}})";
  body.resize(ipc::codec::max_frame_len, ' ');
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(body.size() >> (8 * i));
  bytes += body;
  const std::string_view all_but_one(bytes.data(), bytes.size() - 1);
  const std::size_t fit = connection::frame_budget_bytes / ipc::codec::max_frame_len;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < fit + 4; ++i) {
    clients.push_back(std::make_unique<Client>(socket_));
    const bool sent = send_while_serving(*clients.back(), all_but_one, [this] { settle(); });
    SCOPED_TRACE(i);
    // The frames past the budget end their own connections, the newest each time.
    if (i >= fit) {
      EXPECT_TRUE(!sent || clients.back()->drain());
    }
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->drain(), i >= fit);
  }
  // The frames within it are whole as soon as their last byte comes.
  clients[0]->send_raw(std::string_view(bytes).substr(bytes.size() - 1));
  EXPECT_EQ(frames(*clients[0], 1), std::vector<std::string>{reply(9, R"({"type":"Pong"})")});
}

TEST_F(Pipe, ASecondServerOnTheNameFailsAndTheFirstServesOn) {
  auto second = start_server();
  ASSERT_TRUE(second.ended());
  EXPECT_EQ(second.ended()->kind, server::ServerError::Kind::InUse);
  EXPECT_EQ(text(*second.ended()),
            "the Configurator pipe " + socket_.string() + " is held by another server");
  EXPECT_FALSE(server_.ended());
  Client client(socket_);
  client.send(1, ping);
  EXPECT_EQ(frames(client, 1), std::vector<std::string>{reply(1, R"({"type":"Pong"})")});
}

TEST_F(Pipe, TheSocketIsPrivateAndGoesWithTheServer) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  server_.task.abort();
  settle();
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

class PipeStart : public testing::PipeTest {};

TEST_F(PipeStart, WhatStandsAtTheName) {
  // A stale socket (nobody listens) is replaced.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  {
    auto server = start_server();
    EXPECT_FALSE(server.ended());
    Client client(socket_);
    client.send(1, ping);
    EXPECT_EQ(frames(client, 1).size(), 1u);
    server.task.abort();
    settle();
  }

  // A file that is not a socket, and a symlink to a live socket, are left alone and refused.
  const auto file = folder_.path / "file.sock";
  std::ofstream(file) << "keep";
  auto on_file = start_server(file);
  ASSERT_TRUE(on_file.ended());
  EXPECT_EQ(on_file.ended()->kind, server::ServerError::Kind::Create);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  server_ = start_server();
  ASSERT_FALSE(server_.ended());
  const auto link = folder_.path / "link.sock";
  std::filesystem::create_symlink(socket_, link);
  auto on_link = start_server(link);
  ASSERT_TRUE(on_link.ended());
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // An empty name fails at creation.
  auto empty = start_pipe(server::PipeOptions{});
  ASSERT_TRUE(empty.ended());
  EXPECT_EQ(text(*empty.ended()),
            "could not create the Configurator pipe: no socket path: set XDG_RUNTIME_DIR or "
            "QUILLMERE_IPC");
}

TEST_F(PipeStart, TheServiceSocketIsOpenToEveryUserInARootOwnedFolder) {
  server::PipeOptions options;
  options.path = folder_.path / "run" / "quillmere.sock";
  options.mode = 0666;
  options.service_folder = true;
  auto ready = std::make_shared<bool>(false);
  options.ready = [ready] { *ready = true; };
  auto server = start_pipe(options);
  ASSERT_FALSE(server.ended());
  EXPECT_TRUE(*ready);
  struct stat st {};
  ASSERT_EQ(::lstat(options.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat(options.path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  server.task.abort();
  settle();

  // A folder others can write is refused.
  ASSERT_EQ(::chmod(options.path.parent_path().c_str(), 0777), 0);
  auto unsafe = start_pipe(options);
  ASSERT_TRUE(unsafe.ended());
  EXPECT_EQ(unsafe.ended()->kind, server::ServerError::Kind::Folder);
}

TEST_F(PipeStart, OneUserHoldsAtMostHalfTheConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  server::PipeOptions options;
  options.path = socket_;
  options.mode = 0666;
  std::filesystem::permissions(folder_.path, std::filesystem::perms::owner_all |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_exec);
  server_ = start_pipe(options);
  ASSERT_FALSE(server_.ended());

  // A child as user 65534 opens 300 connections, then counts those the server closed.
  constexpr int count = 300;
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here: the parent's other threads may hold the allocator's locks.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fds[count];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ::_exit(3);
    }
    char c = 'r';
    if (::write(to_parent[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(4);
    int closed = 0;
    for (int fd : fds) {
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) ++closed;
    }
    if (::write(to_parent[1], &closed, sizeof closed) != sizeof closed) ::_exit(5);
    (void)::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  auto readable = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 1) == 1;
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!readable(to_parent[0]) && std::chrono::steady_clock::now() < give_up) settle();
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  settle();
  settle();
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  int closed = -1;
  ASSERT_EQ(::read(to_parent[0], &closed, sizeof closed), ssize_t(sizeof closed));
  EXPECT_EQ(closed, count - int(server::max_connections / 2));

  // The server's own user still gets in, without any place being taken from the other user.
  Client client(socket_);
  client.send(1, ping);
  EXPECT_EQ(frames(client, 1), std::vector<std::string>{reply(1, R"({"type":"Pong"})")});
  ASSERT_EQ(::write(to_child[1], &c, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(PipeName, ConsoleAndServiceNames) {
  EXPECT_EQ(default_pipe_name(), "/run/quillmere/quillmere.sock");
  ::setenv("QUILLMERE_IPC", "relative name", 1);
  EXPECT_EQ(pipe_name(), "relative name");
  ::setenv("QUILLMERE_IPC", "", 1);
  EXPECT_EQ(pipe_name(), "");
  ::unsetenv("QUILLMERE_IPC");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(pipe_name(), "/run/user/1000/quillmere.sock");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(pipe_name(), "");
}

}  // namespace
}  // namespace quillmere::ipc
