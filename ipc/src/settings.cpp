#include "quillmere/ipc/settings.hpp"

#include <fmt/format.h>

#include "quillmere/base/json_write.hpp"

namespace quillmere::ipc {

std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

void write_json(base::json::JsonWriter& w, const Ipv4Address& address) {
  w.string(address.to_string());
}

}  // namespace quillmere::ipc
