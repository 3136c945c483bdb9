#include "quillmere/node/testing/recording_links.hpp"

namespace quillmere::node::testing {

bool RecordingLinks::is_connected(std::string_view node) const { return linked_.contains(node); }

bool RecordingLinks::send_to(std::string_view node, PeerMessage message) const {
  if (!linked_.contains(node)) return false;
  sent_.push_back(SentMessage{std::string(node), std::move(message)});
  return true;
}

void RecordingLinks::broadcast(const PeerMessage& message) const {
  for (const std::string& node : linked_) sent_.push_back(SentMessage{node, message});
}

std::vector<std::string> RecordingLinks::connected_nodes() const {
  return {linked_.begin(), linked_.end()};
}

void RecordingLinks::send_copy(std::string_view node,
                               std::shared_ptr<const protocol::messages::Copy> copy) const {
  if (linked_.contains(node)) sent_.push_back(SentMessage{std::string(node), PeerMessage(*copy)});
}

void RecordingLinks::link(std::string node) { linked_.insert(std::move(node)); }

void RecordingLinks::unlink(std::string_view node) {
  if (auto it = linked_.find(node); it != linked_.end()) linked_.erase(it);
}

std::vector<SentMessage> RecordingLinks::take() { return std::exchange(sent_, {}); }

std::pair<Sender, std::shared_ptr<RecordingLinks>> recording_sender(
    std::string own, std::set<std::string, std::less<>> linked) {
  auto links = std::make_shared<RecordingLinks>(std::move(linked));
  return {Sender{std::move(own), links, {}}, links};
}

}  // namespace quillmere::node::testing
