#include <algorithm>
#include <charconv>
#include <limits>

#include "quillmere/mesh/discovery.hpp"
#include "quillmere/protocol/messages.hpp"

namespace quillmere::mesh {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The value of the first property with this key, when it has one that is text.
std::optional<std::string_view> text_property(const std::vector<TxtProperty>& txt,
                                              std::string_view key) {
  for (const auto& p : txt) {
    if (p.key != key) continue;
    if (!p.value || !valid_utf8(*p.value)) return std::nullopt;
    return std::string_view(*p.value);
  }
  return std::nullopt;
}

// Plain decimal digits that fit T.
template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool unspecified(const base::SocketAddr& a) {
  if (a.is_v4()) return a.v4_octets() == std::array<std::uint8_t, 4>{};
  return a.v6_bytes() == std::array<std::uint8_t, 16>{};
}

bool multicast(const base::SocketAddr& a) {
  if (a.is_v4()) return (a.v4_octets()[0] & 0xF0) == 0xE0;
  return a.v6_bytes()[0] == 0xFF;
}

}  // namespace

std::optional<DiscoveredNode> accept_instance(const std::vector<TxtProperty>& txt,
                                              const std::vector<base::SocketAddr>& ips,
                                              std::uint16_t port) {
  auto version = text_property(txt, "version");
  if (!version) return std::nullopt;
  auto version_number = decimal<std::uint8_t>(*version);
  if (!version_number || *version_number != protocol::messages::mesh_protocol_version)
    return std::nullopt;

  auto id = text_property(txt, "id");
  if (!id || id->empty()) return std::nullopt;

  auto size_text = text_property(txt, "size");
  if (!size_text) return std::nullopt;
  auto size = decimal<std::uint64_t>(*size_text);
  if (!size || *size == 0) return std::nullopt;

  auto alone_text = text_property(txt, "alone");
  if (!alone_text || (*alone_text != "true" && *alone_text != "false")) return std::nullopt;
  bool alone = *alone_text == "true";
  if ((*size == 1) != alone) return std::nullopt;

  auto name = text_property(txt, "name");
  if (!name) return std::nullopt;

  DiscoveredNode node;
  node.node_id = std::string(*id);
  node.display_name = std::string(*name);
  node.mesh_size = *size;
  node.alone = alone;
  node.addresses.reserve(ips.size());
  for (const auto& ip : ips) {
    if (ip.is_v4()) {
      node.addresses.push_back(base::SocketAddr::v4(ip.v4_octets(), port));
    } else {
      node.addresses.push_back(
          base::SocketAddr::v6(ip.v6_bytes(), port, ip.flowinfo(), ip.scope_id()));
    }
  }
  return node;
}

std::vector<DiscoveredNode> clean_discovered(std::vector<DiscoveredNode> entries,
                                             std::string_view own_node_id,
                                             const base::SocketAddr& bind) {
  std::vector<DiscoveredNode> kept;
  kept.reserve(entries.size());
  for (auto& entry : entries) {
    std::erase_if(entry.addresses, [&](const base::SocketAddr& a) {
      return a.port() == 0 || unspecified(a) || multicast(a) || (bind.is_v4() && a.is_v6());
    });
    std::sort(entry.addresses.begin(), entry.addresses.end());
    entry.addresses.erase(std::unique(entry.addresses.begin(), entry.addresses.end()),
                          entry.addresses.end());
    if (entry.node_id == own_node_id || entry.addresses.empty()) continue;
    kept.push_back(std::move(entry));
  }
  // std::string compares as unsigned bytes, a proper prefix first.
  std::stable_sort(kept.begin(), kept.end(), [](const DiscoveredNode& a, const DiscoveredNode& b) {
    return a.node_id < b.node_id;
  });
  return kept;
}

namespace mdns {

void BrowseTable::apply(const BrowseEvent& event) {
  if (const auto* resolved = std::get_if<Resolved>(&event)) {
    auto node = accept_instance(resolved->txt, resolved->ips, resolved->port);
    if (!node) {
      entries_.erase(resolved->full_name);
      return;
    }
    Entry& entry = entries_[resolved->full_name];
    entry.paths[resolved->path] = std::move(node->addresses);
    entry.node = std::move(*node);
    gather_addresses(entry);
    return;
  }
  const auto& removed = std::get<Removed>(event);
  auto it = entries_.find(removed.full_name);
  if (it == entries_.end()) return;
  if (!removed.path) {
    entries_.erase(it);
    return;
  }
  Entry& entry = it->second;
  if (entry.paths.erase(*removed.path) == 0) return;
  if (entry.paths.empty()) {
    entries_.erase(it);
    return;
  }
  gather_addresses(entry);
}

void BrowseTable::gather_addresses(Entry& entry) {
  entry.node.addresses.clear();
  for (const auto& [path, addresses] : entry.paths) {
    entry.node.addresses.insert(entry.node.addresses.end(), addresses.begin(), addresses.end());
  }
}

std::vector<DiscoveredNode> BrowseTable::entries() const {
  std::vector<DiscoveredNode> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry.node);
  return out;
}

}  // namespace mdns
}  // namespace quillmere::mesh
