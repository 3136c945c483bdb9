#include "quillmere/node/clipboard.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "quillmere/base/log.hpp"

namespace quillmere::node::clipboard {

// ---- the decisions

ClipboardStep take_local_copy(ClipboardRelayState& state, bool relay, bool relay_concealed) {
  const std::optional<std::uint64_t> count = state.backend->change_count();
  if (!count) return step::Unchanged{};
  state.seen_count = count;
  if (state.taken_count == count) return step::Unchanged{};
  state.taken_count = count;
  ++state.local_copies;
  state.holds_relayed = false;

  if (!relay) return step::NotRelayed{};
  std::optional<domain::ClipboardCopy> copy = state.backend->read();
  if (!copy || copy->is_empty()) return step::NotRelayed{};
  if (copy->concealed && !relay_concealed) {
    base::log::info(target, texts::kept_concealed);
    return step::Skipped{domain::ClipboardSkipReason::Concealed};
  }
  const std::uint64_t size = copy->byte_len();
  std::optional<domain::TrimmedCopy> trimmed =
      domain::ClipboardCopy::trim_to(std::move(*copy), relay_limit);
  if (!trimmed) {
    base::log::info(target, texts::kept_too_large, {base::log::field("size", size)});
    return step::Skipped{domain::ClipboardSkipReason::TooLarge};
  }
  const std::uint64_t sent = trimmed->copy.byte_len();
  if (!trimmed->dropped.empty()) {
    base::log::info(
        target, texts::trimmed,
        {base::log::field("size", sent), base::log::field("dropped", trimmed->dropped.size())});
  }
  return step::Relay{std::move(trimmed->copy), sent, std::move(trimmed->dropped)};
}

namespace {
// After a write or clear of this Node's own: the clipboard as it is now counts as taken.
void follow_own_change(ClipboardRelayState& state) {
  const std::optional<std::uint64_t> count = state.backend->change_count();
  state.taken_count = count;
  state.seen_count = count;
}
}  // namespace

ClipboardStep drop_relayed_copy(ClipboardRelayState& state) {
  if (!state.holds_relayed) return step::Nothing{};
  if (auto cleared = state.backend->clear(); !cleared) {
    base::log::warn(target, texts::drop_failed, {base::log::field("error", cleared.error())});
    return step::Failed{std::move(cleared.error())};
  }
  follow_own_change(state);
  state.holds_relayed = false;
  base::log::info(target, texts::dropped);
  return step::Nothing{};
}

ClipboardStep write_relayed_copy(ClipboardRelayState& state, const domain::ClipboardCopy& copy) {
  const bool goes_ahead =
      state.mark == state.local_copies && state.backend->change_count() == state.seen_count;
  if (!goes_ahead) {
    base::log::info(target, texts::kept_newer);
    return step::KeptLocal{};
  }
  if (auto written = state.backend->write(copy); !written) {
    base::log::warn(target, texts::write_failed, {base::log::field("error", written.error())});
    return step::Failed{std::move(written.error())};
  }
  follow_own_change(state);
  state.holds_relayed = true;
  return step::Delivered{};
}

// ---- the command channel

// Unbounded, many senders, one receiver that blocks its thread.
class CommandQueue {
 public:
  bool push(ClipboardCommand command) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    queue_.push_back(std::move(command));
    ready_.notify_one();
    return true;
  }
  // None once every sender is gone and the queue is empty.
  std::optional<ClipboardCommand> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    // One result, filled in place from the queue's front: with the command moved out and then
    // into the optional (or the optional moved out of one of two returns), GCC 12 thinks the
    // variant's Copy is read uninitialised.
    std::optional<ClipboardCommand> command;
    if (!queue_.empty()) {
      command.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    return command;
  }
  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) ready_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
    queue_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ClipboardCommand> queue_;
  std::size_t senders_ = 1;
  bool receiver_open_ = true;
};

CommandSender::CommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
CommandSender::CommandSender(const CommandSender& other) : queue_(other.queue_) {
  if (queue_) queue_->add_sender();
}
CommandSender& CommandSender::operator=(const CommandSender& other) {
  if (this == &other) return *this;
  release();
  queue_ = other.queue_;
  if (queue_) queue_->add_sender();
  return *this;
}
CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this == &other) return *this;
  release();
  queue_ = std::move(other.queue_);
  return *this;
}
CommandSender::~CommandSender() { release(); }
void CommandSender::release() {
  if (queue_) queue_->drop_sender();
  queue_.reset();
}
bool CommandSender::send(ClipboardCommand command) const {
  return queue_ && queue_->push(std::move(command));
}

// ---- the thread

namespace {

struct ThreadState {
  ClipboardRelayState relay;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<const PolicyState> policy;
  base::async::Sender<ClipboardStep> reports;

  ThreadState(std::shared_ptr<platform::ClipboardBackend> backend,
              std::shared_ptr<const PolicyState> policy_state,
              base::async::Sender<ClipboardStep> out)
      : queue(std::make_shared<CommandQueue>()),
        policy(std::move(policy_state)),
        reports(std::move(out)) {
    relay.backend = std::move(backend);
  }

  void report(ClipboardStep step) { (void)reports.send(std::move(step)); }

  // The answer with the request it answers.
  static ClipboardStep answering(ClipboardStep step, std::uint64_t request) {
    std::visit(
        [request](auto& s) {
          if constexpr (requires { s.request; }) s.request = request;
        },
        step);
    return step;
  }

  // One overload per command kind: a kind without one does not compile, and the
  // variant's order does not matter.
  void handle(ClipboardCommand& command) {
    std::visit([this](auto& c) { on(c); }, command);
  }

  void on(const command::Resync&) { relay.seen_count = relay.backend->change_count(); }

  void on(const command::LocalChanged&) {
    // The policy stays read-locked while the Copy is taken.
    ClipboardStep step = policy->with([&](const protocol::registers::ClipboardPolicy& p) {
      return take_local_copy(relay, p.relay, p.relay_concealed);
    });
    report(std::move(step));
  }

  void on(const command::Settled&) { relay.mark = relay.local_copies; }

  void on(const command::Incoming& incoming) {
    if (!policy->get().relay) {
      report(step::KeptLocal{incoming.request});  // nothing written
      return;
    }
    report(answering(write_relayed_copy(relay, *incoming.copy), incoming.request));
  }

  void on(const command::RelayOff&) {
    ClipboardStep step = drop_relayed_copy(relay);
    if (!std::holds_alternative<step::Nothing>(step)) report(std::move(step));
  }

  void run() {
    while (auto command = queue->pop()) {
      try {
        handle(*command);
      } catch (const std::exception& e) {
        base::log::error(target, "the clipboard thread failed on a command",
                         {base::log::field("error", e.what())});
      }
    }
    queue->close_receiver();
  }
};

}  // namespace

std::expected<CommandSender, std::string> spawn_thread(
    std::shared_ptr<platform::ClipboardBackend> backend, std::shared_ptr<const PolicyState> policy,
    base::async::Sender<ClipboardStep> reports) {
  auto state =
      std::make_unique<ThreadState>(std::move(backend), std::move(policy), std::move(reports));
  const std::optional<std::uint64_t> count = state->relay.backend->change_count();
  state->relay.seen_count = count;
  state->relay.taken_count = count;
  CommandSender sender(state->queue);
  try {
    std::thread thread([state = std::move(state)]() mutable {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), "quillmere-clipb");  // 15 characters at most
#endif
      state->run();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return sender;
}

}  // namespace quillmere::node::clipboard
