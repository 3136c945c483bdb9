#pragma once
// The clipboard side of the Clipboard relay: the three decisions taken on this Node's clipboard
// (take a new local Copy, write a Copy relayed from another Node, drop a relayed Copy when the
// relay is switched off) and the thread "quillmere-clipboard" that runs them, one command at a
// time, so that every clipboard access of the Node happens on one thread and sees the change
// counts in order.
//
// The change counts make the decisions idempotent: a clipboard that did not change answers
// Unchanged, and after every write or clear this Node makes itself both counts follow the
// clipboard, so a relayed Copy is never taken again as a local one.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/base/async/channel.hpp"
#include "quillmere/domain/clipboard.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/protocol/registers.hpp"

namespace quillmere::node::clipboard {

inline constexpr std::string_view target = "quillmere_core::mesh::clipboard";
// The largest Copy (its ClipboardCopy::byte_len) that leaves this Node.
inline constexpr std::uint64_t relay_limit = domain::copy_relay_limit;

namespace texts {
inline constexpr std::string_view kept_concealed = "kept a Concealed Copy on this Node";
inline constexpr std::string_view trimmed = "trimmed a Copy to fit the relay limit";
inline constexpr std::string_view kept_too_large =
    "kept a Copy larger than the relay limit on this Node";
inline constexpr std::string_view drop_failed = "could not drop a relayed Copy";
inline constexpr std::string_view dropped = "dropped a relayed Copy because Clipboard relay is off";
inline constexpr std::string_view write_failed = "could not write the relayed Copy";
inline constexpr std::string_view kept_newer = "kept a newer local Copy over a late incoming Copy";
}  // namespace texts

// Owned by the clipboard thread; nothing else touches it.
struct ClipboardRelayState {
  std::optional<std::uint64_t> taken_count;  // the change count of the last Copy taken or written
  std::optional<std::uint64_t> seen_count;   // the change count last read
  std::shared_ptr<platform::ClipboardBackend> backend;
  std::uint64_t local_copies = 0;  // local Copies taken so far
  std::uint64_t mark = 0;          // local_copies when the thread was last told they were settled
  bool holds_relayed = false;      // the clipboard holds a Copy this Node wrote from the relay
};

namespace step {
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct NotRelayed {
  bool operator==(const NotRelayed&) const = default;
};
struct Skipped {
  domain::ClipboardSkipReason reason = domain::ClipboardSkipReason::TooLarge;
  bool operator==(const Skipped&) const = default;
};
struct Relay {
  domain::ClipboardCopy copy;
  std::uint64_t size = 0;                      // the byte length of the Copy sent
  std::vector<domain::ClipboardKind> dropped;  // the formats left out to fit the limit
  bool operator==(const Relay&) const = default;
};
// The answers to Incoming carry the command's request, so that the relay matches each to its own
// Copy however commands and answers interleave; request 0 answers no Incoming (a failed RelayOff).
struct Delivered {
  std::uint64_t request = 0;
  bool operator==(const Delivered&) const = default;
};
struct KeptLocal {
  std::uint64_t request = 0;
  bool operator==(const KeptLocal&) const = default;
};
struct Failed {
  std::string error;
  std::uint64_t request = 0;
  bool operator==(const Failed&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
}  // namespace step

using ClipboardStep = std::variant<step::Unchanged, step::NotRelayed, step::Skipped, step::Relay,
                                   step::Delivered, step::KeptLocal, step::Failed, step::Nothing>;

// Is there a new local Copy, and may it leave this Node?
ClipboardStep take_local_copy(ClipboardRelayState& state, bool relay, bool relay_concealed);
// The relay was switched off: clears the clipboard when it holds a relayed Copy.
ClipboardStep drop_relayed_copy(ClipboardRelayState& state);
// Writes a Copy from another Node unless a newer local Copy was made meanwhile.
ClipboardStep write_relayed_copy(ClipboardRelayState& state, const domain::ClipboardCopy& copy);

// ---- the clipboard thread

namespace command {
struct Resync {};        // take the clipboard's current change count as seen
struct LocalChanged {};  // the clipboard of this Node may have changed: look now
struct Settled {};       // every local change counted so far has been dealt with
struct Incoming {        // a Copy relayed from another Node, to be written here
  // Shared with the relay, which keeps the Copy to pass it on: a Copy may be 32 MiB.
  std::shared_ptr<const domain::ClipboardCopy> copy;
  std::uint64_t request = 0;  // given back in the answer; 0 is never one

  Incoming(std::shared_ptr<const domain::ClipboardCopy> shared, std::uint64_t id)
      : copy(std::move(shared)), request(id) {}
  explicit Incoming(domain::ClipboardCopy own, std::uint64_t id = 0)
      : copy(std::make_shared<const domain::ClipboardCopy>(std::move(own))), request(id) {}
};
struct RelayOff {};  // the relay was switched off
}  // namespace command

using ClipboardCommand = std::variant<command::Resync, command::LocalChanged, command::Settled,
                                      command::Incoming, command::RelayOff>;

// The Group's clipboard policy as the thread reads it, kept current by the Node.
class PolicyState {
 public:
  explicit PolicyState(protocol::registers::ClipboardPolicy policy = {}) : policy_(policy) {}
  protocol::registers::ClipboardPolicy get() const {
    std::shared_lock lock(mutex_);
    return policy_;
  }
  void set(protocol::registers::ClipboardPolicy policy) {
    std::unique_lock lock(mutex_);
    policy_ = policy;
  }
  // Runs `f` with the policy while holding the read lock.
  template <class F>
  auto with(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(policy_);
  }

 private:
  mutable std::shared_mutex mutex_;
  protocol::registers::ClipboardPolicy policy_;
};

class CommandQueue;

// The sending end of the thread's command channel; the thread ends once every copy is gone.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> queue);
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) noexcept;
  ~CommandSender();

  // False once the thread has ended.
  bool send(ClipboardCommand command) const;

 private:
  void release();
  std::shared_ptr<CommandQueue> queue_;
};

// Starts "quillmere-clipboard". What is on the clipboard now counts as seen and written, so it is
// never relayed until it changes. Fails with the system's text when the thread cannot start.
[[nodiscard]] std::expected<CommandSender, std::string> spawn_thread(
    std::shared_ptr<platform::ClipboardBackend> backend, std::shared_ptr<const PolicyState> policy,
    base::async::Sender<ClipboardStep> reports);

}  // namespace quillmere::node::clipboard
