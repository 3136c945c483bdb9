// A browse result's text record from arbitrary bytes (the TXT record data as it arrives), taken
// through our reading of its properties, the acceptance rules and the browse table, then cleaned.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/posix/txt_record.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = avahi::read_txt_record(std::span(data, size));
  if (!read) return 0;
  const std::vector<TxtProperty>& properties = *read;

  mdns::BrowseTable table;
  std::vector<base::SocketAddr> ips = {base::SocketAddr::v4({10, 0, 0, 2}, 0)};
  table.apply(mdns::Resolved{"quillmere-x._quillmere._udp.local.", 1, ips, 4000, properties});
  table.apply(mdns::Resolved{"quillmere-x._quillmere._udp.local.", 2, ips, 0, properties});
  auto entries = table.entries();
  (void)clean_discovered(std::move(entries), "node-a", base::SocketAddr::v4({0, 0, 0, 0}, 4000));
  table.apply(mdns::Removed{"quillmere-x._quillmere._udp.local.", 1});
  return 0;
}
