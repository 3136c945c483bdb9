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

  // The overrides are compiled once, in recording_links.cpp.
  bool is_connected(std::string_view node) const override;
  bool send_to(std::string_view node, PeerMessage message) const override;
  void broadcast(const PeerMessage& message) const override;
  std::vector<std::string> connected_nodes() const override;
  // A Copy is recorded as a message to the member, like one on its clipboard stream.
  void send_copy(std::string_view node,
                 std::shared_ptr<const protocol::messages::Copy> copy) const override;

  void link(std::string node);
  void unlink(std::string_view node);
  // Everything sent so far, which is then forgotten.
  std::vector<SentMessage> take();

 private:
  std::set<std::string, std::less<>> linked_;
  mutable std::vector<SentMessage> sent_;
};

// A sender record over fresh recording links.
std::pair<Sender, std::shared_ptr<RecordingLinks>> recording_sender(
    std::string own, std::set<std::string, std::less<>> linked = {});

}  // namespace quillmere::node::testing
