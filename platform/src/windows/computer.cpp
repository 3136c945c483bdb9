// The computer's description: the firmware's maker and product name, and the Windows name and
// feature-update version by build number. Nothing here fails; what cannot be read stays empty.

#include "quillmere/platform/windows/computer.hpp"

#include <fmt/format.h>

#include <limits>

#include "quillmere/base/log.hpp"
#include "quillmere/base/utf8.hpp"
#include "windows/text.hpp"

namespace quillmere::platform::windows {
namespace {

constexpr std::string_view target = "quillmere_platform::windows";
constexpr std::u16string_view bios_key = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::u16string_view version_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The values of one key, each absent when it cannot be read as text.
class KeyReader {
 public:
  KeyReader(RegistryApi& registry, std::u16string_view path) : registry_(registry) {
    const std::int32_t status = registry.open_local_machine(path, key_);
    if (status != 0 || key_ == 0) {
      base::log::warn(target, "could not open a registry key for the device description",
                      {base::log::field("status", status)});
      key_ = 0;
    }
  }
  ~KeyReader() {
    if (key_ != 0) registry_.close_key(key_);
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  std::optional<std::string> text(std::u16string_view name) {
    if (key_ == 0) return std::nullopt;
    std::uint32_t type = 0, size = 0;
    const std::int32_t status = registry_.query_value(key_, name, type, size);
    if (status != 0 || type != RegistryApi::reg_sz || size <= 1) {
      base::log::debug(target, "a device-description registry value is absent",
                       {base::log::field("status", status)});
      return std::nullopt;
    }
    std::vector<char16_t> buffer(size / 2 + 1, u'\0');
    std::uint32_t written = static_cast<std::uint32_t>(buffer.size() * 2);
    if (const std::int32_t read = registry_.read_value(key_, name, buffer, written); read != 0) {
      base::log::warn(target, "could not read a device-description registry value",
                      {base::log::field("status", read)});
      return std::nullopt;
    }
    std::u16string_view units(buffer.data(), buffer.size());
    units = units.substr(0, units.find(u'\0'));
    std::string value(base::utf8::trim_white_space(base::utf8::from_utf16(units)));
    if (value.empty()) return std::nullopt;
    return value;
  }

 private:
  RegistryApi& registry_;
  std::uintptr_t key_ = 0;
};

std::optional<std::string> model_part(std::optional<std::string> value) {
  static constexpr std::string_view placeholders[] = {
      "default string", "system product name", "system manufacturer", "to be filled by o.e.m",
      "to be filled by o.e.m."};
  if (!value) return std::nullopt;
  const std::string lower = ascii_lower(*value);
  for (std::string_view p : placeholders)
    if (lower == p) return std::nullopt;
  return value;
}

std::string optional_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string quoted = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\")";
}

}  // namespace

std::string debug_form(const DeviceDescription& d) {
  return fmt::format("DeviceDescription {{ model: {}, os: {} }}", optional_form(d.model),
                     optional_form(d.os));
}

DeviceDescription computer_model_and_os(RegistryApi& registry) {
  DeviceDescription out;
  {
    KeyReader bios(registry, bios_key);
    auto maker = model_part(bios.text(u"SystemManufacturer"));
    auto product = model_part(bios.text(u"SystemProductName"));
    if (maker && product) {
      out.model = ascii_lower(*product).starts_with(ascii_lower(*maker))
                      ? *product
                      : fmt::format("{} {}", *maker, *product);
    } else if (maker || product) {
      out.model = maker ? maker : product;
    }
  }
  {
    KeyReader version(registry, version_key);
    auto build = version.text(u"CurrentBuildNumber");
    if (!build) {
      base::log::warn(target, "could not read the Windows version");
    } else {
      auto display = version.text(u"DisplayVersion");
      if (auto number = unsigned_decimal(*build); !number) {
        base::log::warn(target, "could not read the Windows version",
                        {base::log::field("build", *build)});
      } else {
        const char* name = *number > 21999 ? "Windows 11" : "Windows 10";
        out.os = display ? fmt::format("{} {}", name, *display) : std::string(name);
      }
    }
  }
  base::log::debug(target, "read this computer's model and OS",
                   {base::log::field("description", debug_form(out))});
  return out;
}

DeviceDescription computer_model_and_os() {
  auto registry = make_registry_api();
  return computer_model_and_os(*registry);
}

}  // namespace quillmere::platform::windows
