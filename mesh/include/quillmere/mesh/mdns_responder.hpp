#pragma once
// The portable mDNS responder and browser: libmdnsd's engine, which takes and gives packets and
// leaves the sockets to its caller. It publishes this Node's service instance (probed, then
// announced, and withdrawn with goodbyes when shut down) and browses the service type, turning
// what it hears into browse events. mdnsd_backend_factory runs it over our own multicast socket;
// the fuzz target of incoming packets drives it too.
//
// Not thread-safe: one thread at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh::mdns {

// The mDNS group and port (IPv4).
inline constexpr std::uint16_t mdns_port = 5353;
base::SocketAddr mdns_group();

// A DNS-SD text record's data from its properties, or why it cannot be written (a property longer
// than 255 bytes).
std::expected<std::vector<std::uint8_t>, std::string> write_txt_rdata(
    const std::vector<TxtProperty>& properties);
// The properties of a text record's data in their order (a property without a key is skipped),
// or none when a length runs past the end.
std::optional<std::vector<TxtProperty>> read_txt_rdata(std::span<const std::uint8_t> bytes);

struct OutgoingPacket {
  std::vector<std::uint8_t> bytes;
  base::SocketAddr to;  // the mDNS group, or the asker of a legacy unicast query
};

class Responder {
 public:
  // `label` is the instance label (also the host name's first label). With `browse_ipv6` the
  // browser resolves IPv6 addresses too.
  Responder(std::string label, bool browse_ipv6);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Publishes the service instance with these host addresses, port and text record; a second call
  // replaces it (only the text record when nothing else changed, else every record anew).
  [[nodiscard]] std::expected<void, std::string> announce(const std::vector<base::SocketAddr>& ips,
                                                          std::uint16_t port,
                                                          const std::vector<TxtProperty>& txt);
  // One packet that arrived from `from`. This responder's own responses, looped back by the
  // network, are recognised and passed over.
  void receive(std::span<const std::uint8_t> packet, const base::SocketAddr& from);
  // The next packet due now, if any.
  std::optional<OutgoingPacket> next_packet();
  // How long until next_packet may have something again.
  std::chrono::milliseconds next_wake();
  // The browse events gathered since the last call.
  std::vector<BrowseEvent> take_events();
  // Withdraws every published record: next_packet then yields the goodbyes.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillmere::mesh::mdns
