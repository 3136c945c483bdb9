#pragma once
// The adapter records the network access shows: an adapter of this computer with its IPv4
// addresses becomes an AdapterNetwork, with the name and category of the network it is connected
// to when a table of networks knows them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/platform/firewall_system.hpp"
#include "quillmere/service/network.hpp"
#include "quillmere/service/network_access.hpp"

namespace quillmere::service::network {

// Network names by adapter name: `primary` first, then `secondary`, both in order.
struct NetworkNameTable {
  std::vector<std::pair<std::string, std::string>> primary;
  std::vector<std::pair<std::string, std::optional<std::string>>> secondary;
};

// The first usable name for the adapter (matched byte for byte), without Unicode white space at
// its ends; a name that is only white space is passed over.
std::optional<std::string> network_name(const NetworkNameTable& table, std::string_view adapter);

// One record per adapter, in order, named from the table and of no known category.
std::vector<AdapterNetwork> records_from_name_table(std::vector<InterfaceAdapter> adapters,
                                                    const NetworkNameTable& table);

// The Network List Manager's networks by adapter GUID: the network's name and category.
using NetworkListTable =
    std::map<platform::firewall::Guid, std::pair<std::optional<std::string>, NetworkCategory>>;

// One record per adapter, in order; an adapter whose identifier is not a GUID (32 hexadecimal
// digits, anything else ignored) or whose GUID the table lacks gets no name and no category.
std::vector<AdapterNetwork> records_from_adapter_table(std::vector<InterfaceAdapter> adapters,
                                                       const NetworkListTable& table);

}  // namespace quillmere::service::network
