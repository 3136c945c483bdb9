// The service's request handling with a Group of 32 members and 64 Screens in the replica, as a
// console Node serves it (the network-access reconcile of a Node that does not manage the
// firewall).
//
// RequestRoundTrip/<kind>: one client's request and its reply over the console Node's socket:
// the frame read, the dispatch, the reconcile, the change bump, the reply written and read; p50
// and p99 in microseconds. Its reference, ReplyEchoRoundTrip/<kind>, sends the same request
// frame over a Unix socket pair to a thread that answers with the same reply bytes, already made:
// the floor of any server on this socket.
//
// The subscription snapshot's benchmarks are in requests_snapshot.cpp.
#include "quillmere/service/requests.hpp"

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../socket_frames.hpp"
#include "quillmere/base/async/task.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/ipc/server.hpp"
#include "quillmere/service/pipe.hpp"
#include "quillmere/service/state.hpp"
#include "requests_group.hpp"

namespace {

using namespace quillmere;
using namespace quillmere::bench;
using namespace std::chrono_literals;

const char* request_of(std::int64_t kind) {
  switch (kind) {
    case 0:
      return R"({"id":1,"request":{"type":"Ping"}})";
    case 1:
      return R"({"id":1,"request":{"type":"ListMembers"}})";
    default:
      return R"({"id":1,"request":{"type":"GetTopology"}})";
  }
}
const char* name_of(std::int64_t kind) {
  return kind == 0 ? "Ping" : kind == 1 ? "ListMembers (32)" : "GetTopology (64)";
}

template <class Exchange>
void measure(benchmark::State& state, Exchange exchange) {
  std::vector<double> micros;
  micros.reserve(100000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bytes = exchange();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  report_percentiles(state, micros);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetLabel(name_of(state.range(0)));
}

void RequestRoundTrip(benchmark::State& state) {
  Service service;
  const auto path = service.folder / "quillmere.sock";
  asio::io_context io;
  auto server = base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
    auto running =
        ipc::server::run_console_pipe(path.string(), service::pipe_service(service.state));
    co_await std::move(running);
  });
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  int client = -1;
  while ((client = connect_to(path)) < 0) std::this_thread::sleep_for(1ms);

  const std::string frame = frame_of(request_of(state.range(0)));
  std::string body;
  measure(state, [&] {
    write_all(client, frame);
    read_frame(client, body);
    return body.size();
  });

  ::close(client);
  server.abort();
  work.reset();
  for (auto& t : runners) t.join();
}
BENCHMARK(RequestRoundTrip)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ReplyEchoRoundTrip(benchmark::State& state) {
  // The reply the service gives, made once by the service itself.
  Service service;
  asio::io_context io;
  auto request = ipc::RequestFrame::from_json(request_of(state.range(0))).value();
  ipc::NodeResponse response;
  base::async::spawn(io, "bench", [&]() -> asio::awaitable<void> {
    auto handling = service::requests::handle_connection_request(service.state, request.request);
    auto handled = co_await std::move(handling);
    response = std::move(handled);
  });
  io.run();
  base::json::JsonWriter w(base::json::JsonWriter::Form::Compact);
  ipc::write_json(w, ipc::NodeFrame::reply(1, response));
  const std::string reply = frame_of(w.take());

  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1], &reply] {
    std::string body;
    while (read_frame(fd, body)) {
      if (!write_all(fd, reply)) break;
    }
  });
  const std::string frame = frame_of(request_of(state.range(0)));
  std::string body;
  measure(state, [&] {
    write_all(fds[0], frame);
    read_frame(fds[0], body);
    return body.size();
  });
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(ReplyEchoRoundTrip)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
