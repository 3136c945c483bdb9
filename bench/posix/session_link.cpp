// The session link against the real helper program (quillmere-core --windows-session on two
// pipes). InjectPointer -> Done through the link, its reader thread and the helper, as p50 and p99,
// next to a bare round trip of the same bytes through a child that echoes them (cat); and 60 Draws
// a second for 10 s: how far the helper is behind at the end (the round trip of one request sent
// right after the last Draw) and how many "session request was slow" warnings it logged.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/protocol/binary_codec.hpp"
#include "quillmere/session/testing/helper_process.hpp"

using namespace quillmere;
using namespace quillmere::session;

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

SessionRequest pointer_request() {
  return request::InjectPointer{domain::Screen::new_assumed("bench", 0, 0), 120.5, 80.25,
                                protocol::messages::pointer_action::Move{}};
}

void BM_InjectPointerThroughHelper(benchmark::State& state) {
  SessionLink link;
  auto helper = testing::HelperProcess::start(link, QUILLMERE_CORE);
  if (!testing::wait_for([&] { return link.accepts_insertion(); }, std::chrono::seconds(10))) {
    state.SkipWithError("the helper did not attach");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto began = Clock::now();
    auto answered = link.request(std::nullopt, pointer_request(), std::chrono::seconds(2));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    if (!answered || !std::holds_alternative<reply::Done>(*answered)) {
      state.SkipWithError("no Done");
      break;
    }
  }
  report(state, us);
  link.detach();
  helper.reap();
}
BENCHMARK(BM_InjectPointerThroughHelper)->Iterations(20000);

// The reference: the same request frame out and the same number of bytes back through `cat`.
void BM_BarePipeRoundTrip(benchmark::State& state) {
  protocol::binary_codec::Writer frame;
  (void)encode(frame, RequestEnvelope{1, pointer_request()});
  std::vector<std::uint8_t> bytes(4 + frame.size());
  const auto n = static_cast<std::uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(frame.bytes().begin(), frame.bytes().end(), bytes.begin() + 4);

  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::string cat = "/bin/cat";
  char* argv[] = {cat.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, cat.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (spawned != 0) {
    state.SkipWithError("no cat");
    return;
  }
  std::vector<std::uint8_t> back(bytes.size());
  std::vector<double> us;
  for (auto _ : state) {
    const auto began = Clock::now();
    if (::write(to_child[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      break;
    std::size_t got = 0;
    while (got < back.size()) {
      const ssize_t r = ::read(from_child[0], back.data() + got, back.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
  }
  report(state, us);
  ::close(to_child[1]);
  ::close(from_child[0]);
  (void)::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_BarePipeRoundTrip)->Iterations(20000);

// 600 Draws of two layers at 60 a second, as the Portal drive task sends them.
void BM_DrawsAt60Hz(benchmark::State& state) {
  SessionLink link;
  auto helper = testing::HelperProcess::start(link, QUILLMERE_CORE, {}, true);
  if (!testing::wait_for([&] { return link.accepts_insertion(); }, std::chrono::seconds(10))) {
    state.SkipWithError("the helper did not attach");
    return;
  }
  const std::vector<PortalLayer> layers(2);
  double backlog_us = 0.0;
  std::size_t unsent = 0;
  for (auto _ : state) {
    const auto period = std::chrono::microseconds(16'667);
    auto next = Clock::now();
    for (int i = 0; i < 600; ++i) {
      if (!link.notify(request::Draw{layers})) ++unsent;
      next += period;
      std::this_thread::sleep_until(next);
    }
    const auto began = Clock::now();
    (void)link.request(std::nullopt, request::InjectKey{4, false}, std::chrono::seconds(5));
    backlog_us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
  }
  link.detach();
  helper.reap();
  const std::string log = helper.read_log();
  std::size_t slow = 0;
  for (auto at = log.find("session request was slow"); at != std::string::npos;
       at = log.find("session request was slow", at + 1))
    ++slow;
  state.counters["backlog_us"] = backlog_us;
  state.counters["slow_warnings"] = static_cast<double>(slow);
  state.counters["unsent"] = static_cast<double>(unsent);
}
BENCHMARK(BM_DrawsAt60Hz)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
