// The simulated registry: keys of text values, with failures a test can ask for.

#include <fstream>

#include "quillmere/base/utf8.hpp"
#include "quillmere/platform/windows/computer.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::int32_t error_file_not_found = 2;
constexpr std::int32_t error_invalid_handle = 6;
constexpr std::int32_t error_more_data = 234;

// The Windows version the simulated system reports.
constexpr std::u16string_view simulated_build = u"22631";
constexpr std::u16string_view simulated_display_version = u"23H2";

std::optional<std::string> first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

void SimulatedRegistryApi::set(std::u16string key, std::u16string name, std::u16string_view text,
                               std::uint32_t type) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : text) bytes.push_back(u & 0xFF), bytes.push_back(u >> 8);
  bytes.push_back(0), bytes.push_back(0);
  keys_[std::move(key)][std::move(name)] = Value{type, std::move(bytes)};
}

std::int32_t SimulatedRegistryApi::open_local_machine(std::u16string_view path,
                                                      std::uintptr_t& key) {
  key = 0;
  if (auto it = open_failures_.find(std::u16string(path)); it != open_failures_.end())
    return it->second;
  if (!keys_.contains(std::u16string(path))) return error_file_not_found;
  key = next_++;
  open_[key] = std::u16string(path);
  return 0;
}

std::int32_t SimulatedRegistryApi::query_value(std::uintptr_t key, std::u16string_view name,
                                               std::uint32_t& type, std::uint32_t& size) {
  auto open = open_.find(key);
  if (open == open_.end()) return error_invalid_handle;
  const auto& values = keys_[open->second];
  auto it = values.find(std::u16string(name));
  if (it == values.end()) return error_file_not_found;
  type = it->second.type;
  size = static_cast<std::uint32_t>(it->second.bytes.size());
  return 0;
}

std::int32_t SimulatedRegistryApi::read_value(std::uintptr_t key, std::u16string_view name,
                                              std::span<char16_t> buffer, std::uint32_t& size) {
  if (auto failure = read_failures_.find(std::u16string(name)); failure != read_failures_.end())
    return failure->second;
  std::uint32_t type = 0, needed = 0;
  if (const std::int32_t status = query_value(key, name, type, needed); status != 0) return status;
  if (needed > size || needed > buffer.size() * 2) return error_more_data;
  const auto& bytes = keys_[open_[key]][std::u16string(name)].bytes;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    buffer[i / 2] = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
  size = needed;
  return 0;
}

void SimulatedRegistryApi::close_key(std::uintptr_t key) { open_.erase(key); }

std::unique_ptr<SimulatedRegistryApi> registry_of_this_machine() {
  auto registry = std::make_unique<SimulatedRegistryApi>();
  const std::u16string bios = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
  const std::u16string version = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  registry->set(version, u"CurrentBuildNumber", simulated_build);
  registry->set(version, u"DisplayVersion", simulated_display_version);
  if (auto maker = first_line("/sys/class/dmi/id/sys_vendor"))
    registry->set(bios, u"SystemManufacturer", base::utf8::to_utf16(*maker));
  if (auto product = first_line("/sys/class/dmi/id/product_name"))
    registry->set(bios, u"SystemProductName", base::utf8::to_utf16(*product));
  return registry;
}

}  // namespace quillmere::platform::windows
