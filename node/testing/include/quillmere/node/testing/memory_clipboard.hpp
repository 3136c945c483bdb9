#pragma once
// An in-memory clipboard whose content a test sets and reads, that can be told to fail its writes
// and clears, its clears alone, or to have no change count; its change count rises on every change,
// as a system clipboard's sequence number does.

#include <mutex>
#include <optional>
#include <string>

#include "quillmere/platform/desktop.hpp"

namespace quillmere::node::testing {

class MemoryClipboard final : public platform::ClipboardBackend {
 public:
  std::optional<std::uint64_t> change_count() override {
    std::lock_guard lock(mutex_);
    if (!counts_) return std::nullopt;
    return changes_;
  }
  std::optional<domain::ClipboardCopy> read() override {
    std::lock_guard lock(mutex_);
    return copy_;
  }
  platform::Outcome<> write(const domain::ClipboardCopy& copy) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(*fail_);
    ++changes_;
    copy_ = copy;
    return {};
  }
  platform::Outcome<> clear() override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(*fail_);
    if (fail_clears_) return std::unexpected(*fail_clears_);
    ++changes_;
    copy_.reset();
    return {};
  }

  // What a user's Copy does: new content and a new change count.
  void user_copies(domain::ClipboardCopy copy) {
    std::lock_guard lock(mutex_);
    ++changes_;
    copy_ = std::move(copy);
  }
  std::optional<domain::ClipboardCopy> content() {
    std::lock_guard lock(mutex_);
    return copy_;
  }
  // `look` at the content in place, under the lock: a poll that copies nothing.
  template <class F>
  auto inspect(F&& look) {
    std::lock_guard lock(mutex_);
    return look(copy_);
  }
  void fail_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(error);
  }
  void fail_clears(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    fail_clears_ = std::move(error);
  }
  void set_counts(bool counts) {
    std::lock_guard lock(mutex_);
    counts_ = counts;
  }

 private:
  std::mutex mutex_;
  std::uint64_t changes_ = 1;
  std::optional<domain::ClipboardCopy> copy_;
  std::optional<std::string> fail_;
  std::optional<std::string> fail_clears_;
  bool counts_ = true;
};

inline domain::ClipboardCopy text_copy(std::string text, bool concealed = false) {
  // Moved in, not listed: a list's elements would be copied, and a text may be 32 MiB.
  domain::ClipboardCopy copy{{}, concealed};
  copy.representations.emplace_back(domain::ClipboardText{std::move(text)});
  return copy;
}

}  // namespace quillmere::node::testing
