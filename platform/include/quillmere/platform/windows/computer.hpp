#pragma once
// This computer's model and operating system as the other Nodes see it, read from the registry
// (the firmware's maker and product, the Windows build and feature-update version).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::windows {

struct DeviceDescription {
  std::optional<std::string> model;
  std::optional<std::string> os;
  bool operator==(const DeviceDescription&) const = default;
};

// DeviceDescription { model: Some("…"), os: None }
std::string debug_form(const DeviceDescription& description);

// The registry calls, one primitive each; statuses are the Win32 error codes (0 is success).
class RegistryApi {
 public:
  static constexpr std::uint32_t reg_sz = 1;
  virtual ~RegistryApi() = default;
  // RegOpenKeyExW under HKEY_LOCAL_MACHINE with KEY_READ.
  virtual std::int32_t open_local_machine(std::u16string_view path, std::uintptr_t& key) = 0;
  // RegQueryValueExW without a buffer: the value's type and size in bytes.
  virtual std::int32_t query_value(std::uintptr_t key, std::u16string_view name,
                                   std::uint32_t& type, std::uint32_t& size) = 0;
  // RegQueryValueExW into `buffer`; `size` is the buffer's size in bytes, then what was written.
  virtual std::int32_t read_value(std::uintptr_t key, std::u16string_view name,
                                  std::span<char16_t> buffer, std::uint32_t& size) = 0;
  virtual void close_key(std::uintptr_t key) = 0;
};

// This build's registry: Win32 on Windows, elsewhere a simulated one seeded from this machine.
std::unique_ptr<RegistryApi> make_registry_api();

class SimulatedRegistryApi : public RegistryApi {
 public:
  // A value stored as UTF-16 text of the given type (REG_SZ unless told).
  void set(std::u16string key, std::u16string name, std::u16string_view text,
           std::uint32_t type = reg_sz);
  void fail_open(std::u16string key, std::int32_t status) {
    open_failures_[std::move(key)] = status;
  }
  void fail_read(std::u16string name, std::int32_t status) {
    read_failures_[std::move(name)] = status;
  }
  std::size_t open_keys() const { return open_.size(); }

  std::int32_t open_local_machine(std::u16string_view path, std::uintptr_t& key) override;
  std::int32_t query_value(std::uintptr_t key, std::u16string_view name, std::uint32_t& type,
                           std::uint32_t& size) override;
  std::int32_t read_value(std::uintptr_t key, std::u16string_view name, std::span<char16_t> buffer,
                          std::uint32_t& size) override;
  void close_key(std::uintptr_t key) override;

 private:
  struct Value {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::u16string, std::map<std::u16string, Value>> keys_;
  std::map<std::u16string, std::int32_t> open_failures_;
  std::map<std::u16string, std::int32_t> read_failures_;
  std::map<std::uintptr_t, std::u16string> open_;
  std::uintptr_t next_ = 0x100;
};

// A simulated registry holding this machine's firmware maker and product (from
// /sys/class/dmi/id, when readable) and the simulated Windows version.
std::unique_ptr<SimulatedRegistryApi> registry_of_this_machine();

DeviceDescription computer_model_and_os(RegistryApi& registry);
DeviceDescription computer_model_and_os();

}  // namespace quillmere::platform::windows
