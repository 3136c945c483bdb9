#include "quillmere/service/network_records.hpp"

#include "quillmere/base/utf8.hpp"
#include "quillmere/service/windows_network_access.hpp"

namespace quillmere::service::network {

std::optional<std::string> network_name(const NetworkNameTable& table, std::string_view adapter) {
  for (const auto& [name, network] : table.primary) {
    if (name != adapter) continue;
    if (std::string_view t = base::utf8::trim_white_space(network); !t.empty())
      return std::string(t);
  }
  for (const auto& [name, network] : table.secondary) {
    if (name != adapter || !network) continue;
    if (std::string_view t = base::utf8::trim_white_space(*network); !t.empty())
      return std::string(t);
  }
  return std::nullopt;
}

std::vector<AdapterNetwork> records_from_name_table(std::vector<InterfaceAdapter> adapters,
                                                    const NetworkNameTable& table) {
  std::vector<AdapterNetwork> out;
  out.reserve(adapters.size());
  for (InterfaceAdapter& adapter : adapters) {
    std::optional<std::string> name = network_name(table, adapter.name);
    out.push_back(AdapterNetwork{std::move(adapter.name), std::move(adapter.addresses),
                                 std::move(name), NetworkCategory::unknown});
  }
  return out;
}

std::vector<AdapterNetwork> records_from_adapter_table(std::vector<InterfaceAdapter> adapters,
                                                       const NetworkListTable& table) {
  std::vector<AdapterNetwork> out;
  out.reserve(adapters.size());
  for (InterfaceAdapter& adapter : adapters) {
    AdapterNetwork record{std::move(adapter.name), std::move(adapter.addresses), std::nullopt,
                          NetworkCategory::unknown};
    if (auto guid = windows_access::adapter_guid(adapter.adapter_name)) {
      if (auto found = table.find(*guid); found != table.end()) {
        record.name = found->second.first;
        record.category = found->second.second;
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace quillmere::service::network
