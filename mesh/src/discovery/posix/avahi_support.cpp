#include "avahi_support.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "quillmere/mesh/posix/txt_record.hpp"

namespace quillmere::mesh::avahi {

std::vector<InterfaceAddress> system_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name) continue;
    InterfaceAddress a;
    a.name = i->ifa_name;
    a.index = if_nametoindex(i->ifa_name);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> octets;
      std::memcpy(octets.data(), &in->sin_addr, 4);
      a.ip = base::SocketAddr::v4(octets, 0);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      a.ip = base::SocketAddr::v6(bytes, 0, 0, in6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

bool is_loopback(const base::SocketAddr& address) {
  if (address.is_v4()) return address.v4_octets()[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return address.v6_bytes() == one;
}

namespace {

bool same_ip(const base::SocketAddr& a, const base::SocketAddr& b) {
  return a.family() == b.family() && a.v6_bytes() == b.v6_bytes();
}

bool link_local_v6(const base::SocketAddr& a) {
  auto b = a.v6_bytes();
  return a.is_v6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

std::optional<InterfaceAddress> interface_of(const base::SocketAddr& bind,
                                             const std::vector<InterfaceAddress>& interfaces) {
  for (const auto& i : interfaces) {
    if (same_ip(i.ip, bind)) return i;
  }
  if (is_loopback(bind)) {
    for (const auto& i : interfaces) {
      if (i.loopback && i.ip.family() == bind.family()) {
        InterfaceAddress held = i;
        held.ip = base::SocketAddr::v6(bind.v6_bytes(), 0);
        if (bind.is_v4()) held.ip = base::SocketAddr::v4(bind.v4_octets(), 0);
        return held;
      }
    }
  }
  return std::nullopt;
}

std::vector<InterfaceAddress> published_addresses(const base::SocketAddr& bind,
                                                  const std::vector<InterfaceAddress>& interfaces) {
  std::vector<InterfaceAddress> out;
  if (!bind.is_unspecified()) {
    if (auto own = interface_of(bind, interfaces)) out.push_back(*own);
    return out;
  }
  for (const auto& i : interfaces) {
    if (!i.up || !(i.multicast || i.loopback)) continue;
    if (bind.is_v4() && !i.ip.is_v4()) continue;
    if (i.ip.is_unspecified()) continue;
    out.push_back(i);
  }
  return out;
}

AvahiStringList* to_string_list(const std::vector<TxtProperty>& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& p : txt) {
    if (p.value) {
      list = avahi_string_list_add_pair_arbitrary(
          list, p.key.c_str(), reinterpret_cast<const std::uint8_t*>(p.value->data()),
          p.value->size());
    } else {
      list = avahi_string_list_add(list, p.key.c_str());
    }
  }
  // The list is built head first; avahi writes it out tail first.
  return list;
}

std::vector<TxtProperty> from_string_list(const AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (const AvahiStringList* i = list; i; i = i->next) {
    std::string_view item(reinterpret_cast<const char*>(i->text), i->size);
    auto eq = item.find('=');
    TxtProperty p;
    p.key = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) p.value = std::string(item.substr(eq + 1));
    // A property without a key carries nothing.
    if (p.key.empty()) continue;
    out.push_back(std::move(p));
  }
  // Parsed lists hold the last item of the record first.
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::vector<TxtProperty>> read_txt_record(std::span<const std::uint8_t> bytes) {
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(bytes.data(), bytes.size(), &list) != 0) return std::nullopt;
  auto properties = from_string_list(list);
  avahi_string_list_free(list);
  return properties;
}

base::SocketAddr from_avahi(const AvahiAddress& address, int interface_index) {
  if (address.proto == AVAHI_PROTO_INET) {
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &address.data.ipv4.address, 4);
    return base::SocketAddr::v4(octets, 0);
  }
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), address.data.ipv6.address, 16);
  base::SocketAddr plain = base::SocketAddr::v6(bytes, 0);
  // A link-local address names nothing without its interface: the scope keeps the dial on the
  // interface the Node was found on.
  if (link_local_v6(plain) && interface_index > 0) {
    return base::SocketAddr::v6(bytes, 0, 0, static_cast<std::uint32_t>(interface_index));
  }
  return plain;
}

AvahiAddress to_avahi(const base::SocketAddr& address) {
  AvahiAddress a{};
  if (address.is_v4()) {
    a.proto = AVAHI_PROTO_INET;
    auto octets = address.v4_octets();
    std::memcpy(&a.data.ipv4.address, octets.data(), 4);
  } else {
    a.proto = AVAHI_PROTO_INET6;
    auto bytes = address.v6_bytes();
    std::memcpy(a.data.ipv6.address, bytes.data(), 16);
  }
  return a;
}

}  // namespace quillmere::mesh::avahi
