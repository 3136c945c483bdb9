#include "quillmere/node/shared_state.hpp"

#include <algorithm>

namespace quillmere::node::shared_state {

std::optional<FocusSummary> read_status_record(const RunningNode* node) {
  if (node == nullptr) return std::nullopt;
  return node->status.get().focus;
}

CaptureStatus read_settings(const RunningNode* node) {
  if (node == nullptr) return CaptureStatus::not_started();
  return node->status.get().capture;
}

bool read_mode(const RunningNode* node) {
  return node == nullptr || node->status.get().accepts_insertion;
}

bool read_value(const RunningNode* node, std::string_view member) {
  if (node == nullptr) return true;
  const InputSourceStatus status = node->status.get();
  return std::ranges::find(status.cannot_insert, member) == status.cannot_insert.end();
}

std::set<std::string> connected_members(const RunningNode* node) {
  if (node == nullptr || !node->connections) return {};
  return node->connections->connected.peek();
}

bool read_flag(const RunningNode* node) {
  return node != nullptr && node->connections && node->connections->discovered.peek().active;
}

std::vector<mesh::DiscoveredNode> read_list(const RunningNode* node) {
  if (node == nullptr || !node->connections) return {};
  return node->connections->discovered.peek().nodes;
}

std::optional<domain::ClipboardOutcome> clipboard_outcome(const RunningNode* node) {
  if (node == nullptr) return std::nullopt;
  return node->clipboard_outcome.get();
}

void replace_value(RunningNode* node, domain::LayoutToggleConfig toggle) {
  if (node != nullptr) node->layout_toggle.set(std::move(toggle));
}

}  // namespace quillmere::node::shared_state
