#pragma once
// Member links that only record: the test says which members are linked, and every message queued
// for one of them is kept in order.

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/node/sending.hpp"

namespace quillmere::node::testing {

struct SentMessage {
  std::string to;
  PeerMessage message;
};

class RecordingLinks final : public MemberLinks {
 public:
  explicit RecordingLinks(std::set<std::string, std::less<>> linked = {})
      : linked_(std::move(linked)) {}

  bool is_connected(std::string_view node) const override { return linked_.contains(node); }
  bool send_to(std::string_view node, PeerMessage message) const override {
    if (!linked_.contains(node)) return false;
    sent_.push_back(SentMessage{std::string(node), std::move(message)});
    return true;
  }
  void broadcast(const PeerMessage& message) const override {
    for (const std::string& node : linked_) sent_.push_back(SentMessage{node, message});
  }
  std::vector<std::string> connected_nodes() const override {
    return {linked_.begin(), linked_.end()};
  }
  // A Copy is recorded as a message to the member, like one on its clipboard stream.
  void send_copy(std::string_view node,
                 std::shared_ptr<const protocol::messages::Copy> copy) const override {
    if (linked_.contains(node)) sent_.push_back(SentMessage{std::string(node), PeerMessage(*copy)});
  }

  void link(std::string node) { linked_.insert(std::move(node)); }
  void unlink(std::string_view node) {
    if (auto it = linked_.find(node); it != linked_.end()) linked_.erase(it);
  }
  // Everything sent so far, which is then forgotten.
  std::vector<SentMessage> take() { return std::exchange(sent_, {}); }

 private:
  std::set<std::string, std::less<>> linked_;
  mutable std::vector<SentMessage> sent_;
};

// A sender record over fresh recording links.
inline std::pair<Sender, std::shared_ptr<RecordingLinks>> recording_sender(
    std::string own, std::set<std::string, std::less<>> linked = {}) {
  auto links = std::make_shared<RecordingLinks>(std::move(linked));
  return {Sender{std::move(own), links, {}}, links};
}

}  // namespace quillmere::node::testing
