// The Configurator pipe as a real named pipe: the server on an io_context thread, clients on
// plain blocking pipe handles.
// clang-format off
#include "quillmere/base/win32/system.hpp"  // windows.h before the headers that need it
// clang-format on
#include <aclapi.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_service.hpp"
#include "quillmere/base/testing/wine.hpp"
#include "quillmere/ipc_testing/pipe_client.hpp"

namespace quillmere::ipc {
namespace {

using namespace std::chrono_literals;
using testing::PipeClient;
using testing::reply;

constexpr std::string_view ping = R"({"type":"Ping"})";
constexpr std::string_view pong = R"({"type":"Pong"})";

// A server run on a thread of its own until the test ends (or it fails).
class PipeServer {
 public:
  explicit PipeServer(server::PipeOptions options) {
    auto done = std::make_shared<std::promise<server::ServerError>>();
    result_ = done->get_future();
    asio::co_spawn(io_, server::run_pipe(std::move(options), service),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [done](std::exception_ptr e, server::ServerError error) {
                         if (e) error.detail = "the server threw";
                         done->set_value(std::move(error));
                       }));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server is cancelled and ends its connections before the loop stops: a connection still
  // suspended would hold the io_context's destruction up for ever on Windows.
  ~PipeServer() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    if (result_.valid()) {
      EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    }
    io_.stop();
    thread_.join();
  }
  // How the server ended, if it did within `limit`.
  std::optional<server::ServerError> ended(std::chrono::milliseconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  std::shared_ptr<testing::FakeService> service = std::make_shared<testing::FakeService>();

 private:
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::future<server::ServerError> result_;
  std::thread thread_;
};

server::PipeOptions console_options(std::string name) {
  server::PipeOptions options;
  options.path = std::move(name);
  return options;
}

TEST(NamedPipe, AnswersPingOnEachOfSeveralClientsAtOnce) {
  const std::string name = testing::unique_pipe_name();
  PipeServer server(console_options(name));
  // Three clients hold their instances at the same time; each is served on its own. The later
  // ones open their instances before the server waits on them (ConnectNamedPipe answers
  // ERROR_PIPE_CONNECTED).
  PipeClient a(name), b(name), c(name);
  ASSERT_TRUE(a.connected() && b.connected() && c.connected());
  ASSERT_TRUE(b.send(7, ping));
  EXPECT_EQ(b.frame(), reply(7, pong));
  ASSERT_TRUE(a.send(1, ping));
  ASSERT_TRUE(c.send(2, ping));
  EXPECT_EQ(c.frame(), reply(2, pong));
  EXPECT_EQ(a.frame(), reply(1, pong));
  EXPECT_FALSE(server.ended(0ms));
}

TEST(NamedPipe, AClientThatLeavesWithoutAWordCostsNothing) {
  const std::string name = testing::unique_pipe_name();
  PipeServer server(console_options(name));
  { PipeClient silent(name); }
  {
    PipeClient half(name);
    ASSERT_TRUE(half.send_raw(std::string_view("\x20\0", 2)));
  }
  PipeClient later(name);
  ASSERT_TRUE(later.send(1, ping));
  EXPECT_EQ(later.frame(), reply(1, pong));
}

// A server that ends while a client is still connected cuts that client off and returns.
TEST(NamedPipe, AServerThatEndsCutsOffItsClients) {
  const std::string name = testing::unique_pipe_name();
  auto server = std::make_unique<PipeServer>(console_options(name));
  PipeClient client(name);
  ASSERT_TRUE(client.send(1, ping));
  EXPECT_EQ(client.frame(), reply(1, pong));
  server.reset();
  EXPECT_EQ(client.frame(), "");
}

TEST(NamedPipe, AnEmptyNameIsRefusedByTheSystem) {
  PipeServer server(console_options(""));
  const auto ended = server.ended(5000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, server::ServerError::Kind::Create);
  EXPECT_TRUE(ended->error) << server::text(*ended);
}

TEST(NamedPipe, TheServicePipeTakesItsAccessList) {
  const std::string name = testing::unique_pipe_name();
  auto options = console_options(name);
  options.service_folder = true;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  options.ready = [ready] { *ready = true; };
  PipeServer server(std::move(options));
  PipeClient client(name);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(1, ping));
  EXPECT_EQ(client.frame(), reply(1, pong));
  EXPECT_TRUE(*ready);
  // The list lets only the system and the administrators create instances; Wine keeps no access
  // lists on pipes, so only Windows shows it.
  if (base::testing::under_wine()) GTEST_SKIP() << "Wine does not enforce pipe access lists";
  HANDLE raw = ::CreateFileW(base::win32::wide(name).c_str(), READ_CONTROL, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  base::win32::Handle held(raw);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(::GetSecurityInfo(held.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  EXPECT_EQ(dacl->AceCount, 3);
  ::LocalFree(descriptor);
}

TEST(NamedPipe, ASecondServerOfTheNameIsRefused) {
  const std::string name = testing::unique_pipe_name();
  PipeServer first(console_options(name));
  PipeClient client(name);  // the first one listens
  ASSERT_TRUE(client.connected());
  if (base::testing::under_wine()) GTEST_SKIP() << "Wine does not enforce the first-instance flag";
  PipeServer second(console_options(name));
  const auto ended = second.ended(5000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, server::ServerError::Kind::InUse) << server::text(*ended);
  ASSERT_TRUE(client.send(1, ping));
  EXPECT_EQ(client.frame(), reply(1, pong));
}

TEST(NamedPipe, QuillmereIpcNamesTheConsolePipe) {
  // (The C runtime cannot hold an empty variable: setting one to "" removes it.)
  _putenv("QUILLMERE_IPC=\\\\.\\pipe\\elsewhere");
  EXPECT_EQ(pipe_name(), "\\\\.\\pipe\\elsewhere");
  _putenv("QUILLMERE_IPC=");
  EXPECT_EQ(pipe_name(), "\\\\.\\pipe\\quillmere");
  EXPECT_EQ(default_pipe_name(), "\\\\.\\pipe\\quillmere");
}

}  // namespace
}  // namespace quillmere::ipc
