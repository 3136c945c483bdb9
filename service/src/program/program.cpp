#include "quillmere/service/program.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/base/console_log.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/service/firewall.hpp"
#include "quillmere/service/runner.hpp"

namespace quillmere::service::program {
namespace {

struct Switch {
  std::string_view text;
  Mode mode;
};
constexpr std::array<Switch, 4> switches = {{
    {"--windows-toast", Mode::Toast},
    {"--windows-remove-firewall-rules", Mode::RemoveFirewallRules},
    {"--windows-service", Mode::Service},
    {"--windows-session", Mode::Session},
}};

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Toast:
      return "toast helper";
    case Mode::RemoveFirewallRules:
      return "firewall-rule removal";
    case Mode::Service:
      return "service";
    case Mode::Session:
      return "session helper";
    case Mode::Console:
      return "console";
  }
  return "console";
}

// The console Node on a multi-thread runtime: the main thread and the runtime's workers drive
// the coroutines; blocking work goes to a pool of its own.
std::expected<void, std::string> run_console() {
  log::init_console_log();
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  asio::io_context io(static_cast<int>(workers));
  asio::thread_pool blocking(2);
  std::expected<void, std::string> result;
  bool ended = false;
  auto runner = async::spawn(io, std::string(core_target), [&]() -> asio::awaitable<void> {
    auto running = run_console_node(blocking.get_executor());
    auto outcome = co_await std::move(running);
    result = std::move(outcome);
    ended = true;
    io.stop();
  });
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
  } catch (const std::exception& e) {
    io.stop();
    for (auto& t : threads) t.join();
    return std::unexpected(fmt::format("could not start the runtime: {}", e.what()));
  }
  io.run();
  for (auto& t : threads) t.join();
  blocking.join();
  if (!ended) return std::unexpected(std::string("the console runner failed"));
  return result;
}

}  // namespace

Mode mode_of(std::optional<std::string_view> first_argument) {
  if (!first_argument || !utf8::valid(*first_argument)) return Mode::Console;
  for (const Switch& s : switches)
    if (*first_argument == s.text) return s.mode;
  return Mode::Console;
}

std::string_view switch_of(Mode mode) {
  for (const Switch& s : switches)
    if (s.mode == mode) return s.text;
  return {};
}

int main(int argc, char** argv) {
  const std::optional<std::string_view> first =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  const Mode mode = mode_of(first);
  std::expected<void, std::string> ended;
  if (mode == Mode::Console) {
    ended = run_console();
  } else if (mode == Mode::RemoveFirewallRules) {
    // No log and no crash reporting in this mode: its one line is the whole report.
    return firewall::run_removal_mode();
  } else {
    ended = std::unexpected(fmt::format("the {} mode ({}) is not part of this build yet",
                                        mode_name(mode), switch_of(mode)));
  }
  if (ended) return 0;
  const std::string line = fmt::format("Error: {}\n", ended.error());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

}  // namespace quillmere::service::program
