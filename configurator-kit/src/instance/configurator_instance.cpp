// The single-instance step and the launch hand-over, over the lock file and pipe of
// launch_system.hpp.

#include <array>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "instance/launch_system.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::configurator_kit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view target = "quillmere::configurator_kit::instance";
constexpr auto retry_every = 25ms;
constexpr auto connect_limit = 200ms;
constexpr auto answer_limit = 3s;
constexpr auto connection_limit = 3s;
constexpr auto dispose_wait = 2s;
// A server that could not be made is tried again this often, not in a busy loop.
constexpr auto server_retry = 100ms;
// Connections served at once. Each has its own 3 s, so a few senders that connect and send
// nothing hold up only themselves, never a real start behind them.
constexpr std::size_t parallel_connections = 32;

bool io_or_timeout(const InstanceError& e) {
  return e.kind == InstanceError::Kind::Io || e.kind == InstanceError::Kind::Timeout;
}

// One pass: read the frame within the connection's limit, hand the argument on, acknowledge.
void serve_connection(LaunchConnection& connection, const ConfiguratorInstance::Handler& handler) {
  const auto deadline = std::chrono::steady_clock::now() + connection_limit;
  std::array<std::uint8_t, 2> header{};
  if (!connection.read_exact(header, deadline)) return;
  const auto n = launch_frame::announced_length(header);
  if (!n) return;  // oversized: dropped without an answer
  std::vector<std::uint8_t> bytes(*n);
  if (!connection.read_exact(bytes, deadline)) return;
  if (handler) handler(launch_frame::argument(bytes));
  const std::uint8_t ack = launch_frame::acknowledgement;
  (void)connection.write_all(std::span(&ack, 1));
}

}  // namespace

InstanceResult<void> LaunchConnection::read_exact(std::span<std::uint8_t> into,
                                                  LaunchDeadline deadline) {
  std::size_t done = 0;
  while (done < into.size()) {
    auto n = read_some(into.subspan(done), deadline);
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0)
      return std::unexpected(InstanceError{InstanceError::Kind::Io, "the pipe ended early", {}});
    done += *n;
  }
  return {};
}

struct ConfiguratorInstance::Listener {
  std::string pipe_name;
  Handler handler;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool ended = false;
  std::unique_ptr<LaunchServer> server;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    bool told = false;
    while (!stop) {
      if (!server) {
        lock.unlock();
        auto made = serve_launch_pipe(pipe_name);
        lock.lock();
        if (!made) {
          // Said once: until it can be served, a later start cannot hand its launch over.
          if (!told)
            base::log::warn(target, "the launch pipe cannot be served; tried again until it can",
                            {base::log::field("error", made.error().message)});
          told = true;
          changed.wait_for(lock, server_retry, [&] { return stop; });
          continue;
        }
        server = std::move(*made);
        if (stop) break;
      }
      LaunchServer& s = *server;
      lock.unlock();
      // Returns on a stop, or on a failure that ends the listener.
      listen_async(s, handler);
      lock.lock();
      break;
    }
    ended = true;
    changed.notify_all();
  }
};

void ConfiguratorInstance::listen_async(LaunchServer& server, const Handler& handler) {
  // Each connection is served on a thread of its own; finished ones are joined before the next
  // accept, and every one before the listener returns (a stop ends their reads at once).
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable freed;
  std::list<Worker> workers;
  std::size_t serving = 0;
  auto reap = [&](std::unique_lock<std::mutex>& lock) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      std::thread finished = std::move(it->thread);
      it = workers.erase(it);
      lock.unlock();
      finished.join();
      lock.lock();
    }
  };
  for (;;) {
    {
      std::unique_lock lock(mutex);
      reap(lock);
      // Every place taken: one frees within its connection's limit.
      freed.wait(lock, [&] { return serving < parallel_connections; });
    }
    auto connection = server.accept();
    if (!connection) {
      // A stop ends the listener; an I/O failure costs only this pass; anything else ends it.
      if (connection.error().kind == InstanceError::Kind::Io) continue;
      break;
    }
    std::lock_guard lock(mutex);
    ++serving;
    Worker& worker = workers.emplace_back();
    worker.thread = std::thread(
        [&, &worker = worker, served = std::shared_ptr<LaunchConnection>(std::move(*connection))] {
          serve_connection(*served, handler);
          std::lock_guard done(mutex);
          worker.done = true;
          --serving;
          freed.notify_all();
        });
  }
  std::unique_lock lock(mutex);
  freed.wait(lock, [&] { return serving == 0; });
  reap(lock);
}

ConfiguratorInstance::ConfiguratorInstance(std::unique_ptr<HeldLock> lock, std::string pipe_name,
                                           Handler handler)
    : lock_(std::move(lock)), listener_(std::make_shared<Listener>()) {
  listener_->pipe_name = std::move(pipe_name);
  listener_->handler = std::move(handler);
  listener_->thread = std::thread([l = listener_] { l->run(); });
}

ConfiguratorInstance::~ConfiguratorInstance() { dispose(); }

void ConfiguratorInstance::dispose() {
  if (listener_) {
    std::unique_lock lock(listener_->mutex);
    listener_->stop = true;
    if (listener_->server) listener_->server->stop();
    listener_->changed.notify_all();
    const bool ended =
        listener_->changed.wait_for(lock, dispose_wait, [&] { return listener_->ended; });
    lock.unlock();
    // A listener stuck past the limit keeps its own share of the state and ends on its own.
    if (ended)
      listener_->thread.join();
    else
      listener_->thread.detach();
    listener_.reset();
  }
  lock_.reset();
}

InstanceResult<std::unique_ptr<ConfiguratorInstance>> ConfiguratorInstance::start_or_forward(
    const fs::path& lock_path, const std::string& pipe_name, std::optional<std::string> argument,
    Handler handler, std::chrono::milliseconds limit) {
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        InstanceError{ec == std::errc::permission_denied ? InstanceError::Kind::AccessDenied
                                                         : InstanceError::Kind::Io,
                      "could not create " + lock_path.parent_path().string() + ": " + ec.message(),
                      {}});
  // The lock's holder may be starting (no pipe yet) or ending (the lock about to come free): both
  // the lock and the hand-over are tried again until the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lock = hold_lock_file(lock_path);
    if (lock)
      return std::unique_ptr<ConfiguratorInstance>(
          new ConfiguratorInstance(std::move(*lock), pipe_name, std::move(handler)));
    if (lock.error().kind != InstanceError::Kind::Io) return std::unexpected(lock.error());
    auto forwarded = forward(pipe_name, argument);
    if (forwarded) return std::unique_ptr<ConfiguratorInstance>();
    if (!io_or_timeout(forwarded.error())) return std::unexpected(forwarded.error());
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(InstanceError{InstanceError::Kind::Io,
                                           "The Configurator is running but does not answer.",
                                           forwarded.error().message});
    std::this_thread::sleep_for(retry_every);
  }
}

InstanceResult<void> ConfiguratorInstance::forward(const std::string& pipe_name,
                                                   std::optional<std::string_view> argument) {
  auto connection = connect_launch_pipe(pipe_name, connect_limit);
  if (!connection) return std::unexpected(std::move(connection).error());
  auto frame = launch_frame::encode(argument);
  if (!frame) return std::unexpected(std::move(frame).error());
  if (auto written = (*connection)->write_all(*frame); !written) return written;
  std::uint8_t answer = 0;
  auto n = (*connection)
               ->read_some(std::span(&answer, 1), std::chrono::steady_clock::now() + answer_limit);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n != 1 || answer != launch_frame::acknowledgement)
    return std::unexpected(InstanceError{
        InstanceError::Kind::Io, "The Configurator did not acknowledge the launch.", {}});
  return {};
}

ConfiguratorInstance::Location ConfiguratorInstance::locate(std::string_view scope,
                                                            std::optional<fs::path> folder) {
  const std::string id = session() + "-" + std::string(scope);
  const fs::path base = folder ? *folder : default_folder();
  return {base / ("configurator-" + id + ".lock"), "quillmere-configurator-" + id};
}

void ConfiguratorInstance::delete_legacy_locks(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() < 11 || !name.starts_with("setup-") || !name.ends_with(".lock")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace quillmere::configurator_kit
