// The connection against a service the test plays by hand, and opening a Unix-socket pipe.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/testing/temp_folder.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::start;

struct Connected {
  base::testing::ThreadPool pool{1};
  testing::EventLog events;
  FakeService service;
  std::shared_ptr<NodeConnection> connection;

  Connected() {
    auto pair = testing::socket_pair(pool.io);
    service = std::move(pair.service);
    connection =
        NodeConnection::open(pool.io.get_executor(), std::move(pair.client), events.handler());
  }
  ~Connected() {
    if (connection) pool.run(connection->dispose_async());
  }
  std::future<LinkResult<NodeResponse>> ask(std::string type) {
    return start(pool.io, connection->request_async(std::move(type), std::nullopt));
  }
  bool reader_ended(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!connection->reader().finished()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

std::string type_of(const LinkResult<NodeResponse>& r) {
  return r ? r->type : "!" + r.error().message;
}

TEST(NodeConnection, AnswersFindTheirRequestsByIdInAnyOrder) {
  Connected c;
  auto first = c.ask("A");
  const std::string a = c.service.next();
  auto second = c.ask("B");
  const std::string b = c.service.next();
  EXPECT_EQ(a, R"({"id":1,"request":{"type":"A"}})");
  EXPECT_EQ(b, R"({"id":2,"request":{"type":"B"}})");
  // Garbage, a frame that is neither answer nor event, and an undecodable event between them.
  c.service.send("not json");
  c.service.send(R"({"something":1})");
  c.service.push(R"({"type":"Status"})");
  c.service.answer(2, R"({"type":"Two"})");
  c.service.push(R"({"type":"Elevation","data":{"elevated":true}})");
  c.service.answer(1, R"({"type":"One"})");
  EXPECT_EQ(type_of(second.get()), "Two");
  EXPECT_EQ(type_of(first.get()), "One");
  // The event came before answer 1 on the stream, so the handler had it first.
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<node_event::Elevation>(c.events.events()[0]));
  EXPECT_FALSE(c.connection->closed());
  EXPECT_EQ(c.connection->pending(), 0u);
}

TEST(NodeConnection, AnUndecodableAnswerFailsOnlyItsRequest) {
  Connected c;
  auto bad = c.ask("Topology");
  c.service.next();
  c.service.answer(1, R"({"data":1})");  // no type
  EXPECT_EQ(type_of(bad.get()), "!undecodable response");
  auto good = c.ask("Again");
  EXPECT_EQ(testing::id_of(c.service.next()), 2u);
  c.service.answer(2, R"({"type":"Ok"})");
  EXPECT_EQ(type_of(good.get()), "Ok");
}

TEST(NodeConnection, TheEndOfTheStreamFailsEveryWaitingRequestAndEveryLaterOne) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> end;
  };
  const std::vector<Case> cases = {
      {"service closes", [](FakeService& s) { s.close(); }},
      {"close in the middle of a frame",
       [](FakeService& s) {
         s.send_raw(testing::header(10) + "abc");
         s.close();
       }},
      {"header one byte over the limit",
       [](FakeService& s) { s.send_raw(testing::header(4'194'305)); }},
  };
  for (const Case& k : cases) {
    Connected c;
    std::vector<std::future<LinkResult<NodeResponse>>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(c.ask("Wait"));
      c.service.next();
    }
    k.end(c.service);
    for (auto& w : waiting)
      EXPECT_EQ(type_of(w.get()), "!The connection to the Node ended.") << k.name;
    ASSERT_TRUE(c.reader_ended()) << k.name;
    EXPECT_TRUE(c.connection->closed());
    EXPECT_EQ(
        c.reader_ended() && c.connection->reader().outcome() == base::async::TaskOutcome::Completed,
        true);
    auto later = c.ask("Later");
    EXPECT_EQ(type_of(later.get()), "!The connection to the Node ended.") << k.name;
    EXPECT_EQ(c.connection->pending(), 0u) << k.name;
  }
}

TEST(NodeConnection, AFrameOfExactlyTheLimitIsRead) {
  Connected c;
  auto waiting = c.ask("Big");
  c.service.next();
  std::string body = R"({"id":1,"response":{"type":"Ok","data":")";
  body += std::string(max_frame_body - body.size() - 3, 'x');
  body += "\"}}";
  ASSERT_EQ(body.size(), max_frame_body);
  c.service.send(body);
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->is_ok());
}

TEST(NodeConnection, ACancelledRequestIsForgottenAndItsLateAnswerDropped) {
  Connected c;
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(c.pool.io, c.connection->request_async("Slow", std::nullopt),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(testing::id_of(c.service.next()), 1u);
  asio::post(c.pool.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto result = cancelled.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, LinkError::Kind::Cancelled);
  EXPECT_EQ(c.connection->pending(), 0u);
  c.service.answer(1, R"({"type":"Late"})");
  auto next = c.ask("Next");
  EXPECT_EQ(testing::id_of(c.service.next()), 2u);
  c.service.answer(2, R"({"type":"Ok"})");
  EXPECT_EQ(type_of(next.get()), "Ok");
}

TEST(NodeConnection, DisposingEndsABlockedReaderAndFailsWaitingRequests) {
  Connected c;
  auto waiting = c.ask("Wait");
  c.service.next();
  c.pool.run(c.connection->dispose_async());
  EXPECT_EQ(type_of(waiting.get()), "!The connection to the Node ended.");
  EXPECT_TRUE(c.connection->closed());
  EXPECT_TRUE(c.service.client_closed());
  c.connection.reset();
}

TEST(NodeConnection, ConcurrentSendersWriteWholeFramesWithDistinctIds) {
  Connected c;
  base::testing::ThreadPool senders(4);
  constexpr int count = 200;
  std::vector<std::future<LinkResult<NodeResponse>>> futures;
  // Bodies long enough that a frame takes several writes' worth of socket buffer.
  const std::string big(100'000, 'y');
  for (int i = 0; i < count; ++i) {
    PayloadWriter payload = [big](base::json::JsonWriter& w) { w.string(big); };
    futures.push_back(start(senders.io, c.connection->request_async("Echo", payload)));
  }
  std::set<std::uint64_t> ids;
  for (int i = 0; i < count; ++i) {
    const std::string body = c.service.next();
    ASSERT_TRUE(body.ends_with(R"(","type":"Echo"}})")) << body.substr(0, 80);
    const std::uint64_t id = testing::id_of(body);
    ids.insert(id);
    c.service.answer(id, R"({"type":"Ok"})");
  }
  for (auto& f : futures) EXPECT_EQ(type_of(f.get()), "Ok");
  EXPECT_EQ(ids.size(), std::size_t(count));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), std::uint64_t(count));
}

// The stream is read by one task and written by another on a pool of two threads, while the far
// end echoes each frame back; every byte comes back. The stream's socket must only be used from
// one thread at a time whatever thread its callers run on (ThreadSanitizer watches this).
TEST(SocketStream, AReaderAndAWriterOnDifferentThreadsShareTheSocket) {
  base::testing::ThreadPool pool(2);
  auto pair = testing::socket_pair(pool.io);
  PipeStream& stream = *pair.client;
  constexpr int frames = 100;
  const std::string body(1000, 'z');
  const std::size_t expected = frames * testing::framed(body).size();
  std::size_t read = 0;
  auto reader =
      base::async::spawn(pool.io, "quillmere::test::stream", [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buffer(4096);
        while (read < expected) {
          auto reading = stream.read_some(buffer);
          auto got = co_await std::move(reading);
          if (!got || *got == 0) co_return;
          read += *got;
        }
      });
  auto writer =
      base::async::spawn(pool.io, "quillmere::test::stream", [&]() -> asio::awaitable<void> {
        const std::string frame = testing::framed(body);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
        for (int i = 0; i < frames; ++i) {
          auto writing = stream.write_all(std::span(bytes, frame.size()));
          auto wrote = co_await std::move(writing);
          if (!wrote) co_return;
        }
      });
  for (int i = 0; i < frames; ++i) pair.service.send(pair.service.next());
  pool.run([&]() -> asio::awaitable<void> {
    (void)co_await writer.join();
    (void)co_await reader.join();
  }());
  EXPECT_EQ(read, expected);
}

// A read aborted from another thread ends as cancelled, and the stream reads on afterwards.
TEST(SocketStream, AnAbortedReadEndsCancelledAndTheStreamGoesOn) {
  base::testing::ThreadPool pool(2);
  auto pair = testing::socket_pair(pool.io);
  PipeStream& stream = *pair.client;
  std::optional<LinkResult<std::size_t>> first;
  std::uint8_t byte = 0;
  auto reading =
      base::async::spawn(pool.io, "quillmere::test::stream", [&]() -> asio::awaitable<void> {
        auto waiting = stream.read_some(std::span(&byte, 1));
        first = co_await std::move(waiting);
      });
  // The abort is emitted on the task's strand after its body has begun the read.
  reading.abort();
  pool.run([&]() -> asio::awaitable<void> { (void)co_await reading.join(); }());
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind, LinkError::Kind::Cancelled);
  pair.service.send_raw("x");
  const auto again = pool.run([&]() -> asio::awaitable<LinkResult<std::size_t>> {
    auto next = stream.read_some(std::span(&byte, 1));
    co_return co_await std::move(next);
  }());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(byte, 'x');
}

asio::awaitable<LinkResult<void>> write_bytes(PipeStream& stream,
                                              std::span<const std::uint8_t> bytes) {
  auto writing = stream.write_all(bytes);
  co_return co_await std::move(writing);
}

asio::awaitable<LinkResult<std::size_t>> read_bytes(PipeStream& stream,
                                                    std::span<std::uint8_t> into) {
  auto reading = stream.read_some(into);
  co_return co_await std::move(reading);
}

// A frame larger than the socket holds is written whole while a read waits on the same stream
// from another thread; a close() ends a write that waits for room instead of leaving it waiting.
TEST(SocketStream, AWriteLargerThanTheSocketWaitsForRoomUntilReadOrClosed) {
  base::testing::ThreadPool pool(2);
  const std::string frame = testing::framed(std::string(8 * 1024 * 1024, 'w'));
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());

  auto pair = testing::socket_pair(pool.io);
  std::uint8_t byte = 0;
  auto read = start(pool.io, read_bytes(*pair.client, std::span(&byte, 1)));
  auto wrote = start(pool.io, write_bytes(*pair.client, bytes));
  EXPECT_EQ(pair.service.next(10s).size(), frame.size() - 4);
  ASSERT_EQ(wrote.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wrote.get().has_value());
  pair.service.send_raw("r");
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read.get(), LinkResult<std::size_t>(1));
  EXPECT_EQ(byte, 'r');

  auto unread = testing::socket_pair(pool.io);
  auto waiting = start(pool.io, write_bytes(*unread.client, bytes));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  unread.client->close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

// ---- opening the pipe

TEST(OpenPipe, AnAbsentSocketTimesOutAfterTwoSeconds) {
  base::testing::TempFolder folder;
  base::testing::ThreadPool pool(1);
  const auto started = std::chrono::steady_clock::now();
  auto opened = pool.run(open_pipe((folder.path() / "none.sock").string()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, LinkError::Kind::Timeout);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3000ms);
  auto not_a_folder = pool.run(open_pipe("/dev/null/x.sock"));
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error().kind, LinkError::Kind::NotFound);
}

// A socket that starts listening while an attempt waits is connected to.
TEST(OpenPipe, ASocketThatAppearsWhileWaitingIsOpened) {
  base::testing::TempFolder folder;
  base::testing::ThreadPool pool(1);
  const std::string path = (folder.path() / "late.sock").string();
  auto opening = start(pool.io, open_pipe(path));
  std::this_thread::sleep_for(300ms);
  asio::local::stream_protocol::acceptor acceptor(pool.io,
                                                  asio::local::stream_protocol::endpoint(path));
  auto opened = opening.get();
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
}

// A server of another user is refused: the peer credentials are those of the process that
// called listen().
TEST(OpenPipe, AServerOfAnotherUserIsAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server as another user";
  base::testing::TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const std::string path = (folder.path() / "other.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(1);
    ::listen(fd, 4);
    char c = 1;
    (void)::write(ready[1], &c, 1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) ::_exit(0);
    }
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  base::testing::ThreadPool pool(1);
  auto opened = pool.run(open_pipe(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fd);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, LinkError::Kind::AccessDenied);
}

TEST(OpenPipe, TheSocketComesFromTheEnvironmentOrIsTheService) {
  ::setenv("QUILLMERE_IPC", "/tmp/elsewhere.sock", 1);
  EXPECT_EQ(resolve_pipe_name(), "/tmp/elsewhere.sock");
  ::setenv("QUILLMERE_IPC", "", 1);
  EXPECT_EQ(resolve_pipe_name(), "/run/quillmere/quillmere.sock");
  ::unsetenv("QUILLMERE_IPC");
  EXPECT_EQ(resolve_pipe_name(), "/run/quillmere/quillmere.sock");
}

}  // namespace
}  // namespace quillmere::configurator_kit
