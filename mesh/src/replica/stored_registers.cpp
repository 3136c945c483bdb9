#include "quillmere/mesh/stored_registers.hpp"

#include "quillmere/base/log.hpp"

namespace quillmere::storage {

namespace {
constexpr std::string_view target = "quillmere_core::mesh::replica::storage";
}

std::optional<registers::Register> read_stored_register(json::HeldValue element,
                                                        const std::filesystem::path& path) {
  auto reg = registers::read_register(element);
  if (!reg) {
    log::warn(target, "dropped a stored Mesh setting this build cannot read",
              {log::Field{"error", reg.error().text()}, log::Field{"path", path.string()}});
    return std::nullopt;
  }
  return std::move(*reg);
}

}  // namespace quillmere::storage
