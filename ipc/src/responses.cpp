#include "quillmere/ipc/responses.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "quillmere/base/json_write.hpp"

namespace quillmere::ipc {

void write_json(base::json::JsonWriter& w, const MeshSize& size) {
  constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
  w.u64(std::min(size.members, largest));
}

namespace payload {
void write_json(base::json::JsonWriter& w, const NodeResponse& response) {
  base::json::write_described(w, response);
}
void write_json(base::json::JsonWriter& w, const IpcEvent& event) {
  base::json::write_described(w, event);
}
}  // namespace payload

void write_json(base::json::JsonWriter& w, const NodeFrame& frame) {
  std::visit([&](const auto& f) { base::json::write_described(w, f); }, frame.frame);
}

}  // namespace quillmere::ipc
