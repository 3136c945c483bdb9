#include "quillmere/ipc/requests.hpp"

#include "quillmere/base/json_read.hpp"

namespace quillmere::ipc {

namespace {
constexpr auto& names = base::record::variant_names<IpcRequest>;

// The records' own names are the table's, so what the reader matches is what the table lists.
constexpr bool names_follow_table() {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != request_table[i].name) return false;
  }
  return true;
}
static_assert(names_follow_table());
}  // namespace

std::optional<std::size_t> request_index(std::string_view name) {
  const auto kind = request_kind(name);
  if (!kind) return std::nullopt;
  return static_cast<std::size_t>(*kind);
}

std::string_view request_name(std::size_t index) {
  return index < request_kind_count ? request_table[index].name : std::string_view();
}

std::expected<RequestFrame, base::json::ReadError> RequestFrame::from_json(std::string_view body) {
  return base::json::read_text<RequestFrame>(body);
}

}  // namespace quillmere::ipc
