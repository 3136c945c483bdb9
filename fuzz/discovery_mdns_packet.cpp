// Incoming multicast DNS packets from arbitrary bytes, taken by the portable responder (libmdnsd's
// parser and cache, our reading of the answers to its browse queries) while it announces and
// browses, then through the browse table and the cleaning of the list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/mesh/discovery.hpp"
#include "quillmere/mesh/mdns_responder.hpp"

using namespace quillmere;
using namespace quillmere::mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mdns::Responder responder("quillmere-0123456789abcdef0123456789abcdef", true);
  auto own = base::SocketAddr::v4({10, 0, 0, 1}, 0);
  (void)responder.announce(
      {own}, 4000,
      {{"id", "node-a"}, {"name", "A"}, {"size", "1"}, {"alone", "true"}, {"version", "21"}});
  auto from = base::SocketAddr::v4({10, 0, 0, 2}, mdns::mdns_port);
  // The first two bytes split the rest in two packets, so that a later packet can build on what
  // an earlier one left in the cache.
  if (size < 2) return 0;
  std::size_t split = (std::size_t{data[0]} << 8 | data[1]) % (size - 1);
  std::span<const std::uint8_t> bytes(data + 2, size - 2);
  split = std::min(split, bytes.size());
  responder.receive(bytes.first(split), from);
  while (responder.next_packet()) {
  }
  responder.receive(bytes.subspan(split), from);
  while (responder.next_packet()) {
  }
  mdns::BrowseTable table;
  for (const auto& e : responder.take_events()) table.apply(e);
  (void)clean_discovered(table.entries(), "node-a", base::SocketAddr::v4({0, 0, 0, 0}, 4000));
  responder.shutdown();
  while (responder.next_packet()) {
  }
  return 0;
}
