#include "quillmere/ipc/requests.hpp"

#include "quillmere/base/json_read.hpp"

namespace quillmere::ipc {

namespace {
constexpr auto& names = base::record::variant_names<IpcRequest>;
}

std::optional<std::size_t> request_index(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::string_view request_name(std::size_t index) {
  return index < names.size() ? names[index] : std::string_view();
}

std::expected<RequestFrame, base::json::ReadError> RequestFrame::from_json(std::string_view body) {
  return base::json::read_text<RequestFrame>(body);
}

}  // namespace quillmere::ipc
