// A browse result's text record from arbitrary bytes (the TXT record data as it arrives), taken
// through our reading of its properties, the acceptance rules and the browse table, then cleaned.
#include <avahi-common/strlst.h>

#include <cstddef>
#include <cstdint>

#include "../mesh/src/discovery/posix/avahi_support.hpp"
#include "quillmere/mesh/discovery.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(data, size, &list) != 0) return 0;
  auto properties = avahi::from_string_list(list);
  avahi_string_list_free(list);

  mdns::BrowseTable table;
  std::vector<base::SocketAddr> ips = {base::SocketAddr::v4({10, 0, 0, 2}, 0)};
  table.apply(mdns::Resolved{"quillmere-x._quillmere._udp.local.", 1, ips, 4000, properties});
  table.apply(mdns::Resolved{"quillmere-x._quillmere._udp.local.", 2, ips, 0, properties});
  auto entries = table.entries();
  (void)clean_discovered(std::move(entries), "node-a", base::SocketAddr::v4({0, 0, 0, 0}, 4000));
  table.apply(mdns::Removed{"quillmere-x._quillmere._udp.local.", 1});
  return 0;
}
