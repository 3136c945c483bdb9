#pragma once
// LAN discovery: every Node with discovery on announces one DNS-SD service instance of the type
// "_quillmere._udp.local." whose text record says who it is and how large its Mesh is, and browses
// the same type. What it finds, once accepted and cleaned, is the list of discovered Nodes that
// the Configurator offers for joining and that dialing adds to a member's addresses.
//
// The decisions (names, text record, acceptance of browse results, cleaning of the list) are pure
// functions here. The responder and browser sit behind MdnsBackendFactory / MdnsBackend: the real
// ones embed avahi-core or libmdnsd (portable) in the process (no daemon), and FakeMdnsBus
// connects backends in memory for tests of the layers above.
//
// MdnsDiscovery belongs to the connection manager task: it is driven from there and never waits
// for network traffic. Readers elsewhere use the discovered-Nodes watch.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/mesh/replica.hpp"
#include "quillmere/transport/identity.hpp"

namespace quillmere::mesh {

namespace mdns {

inline constexpr std::string_view log_target = "quillmere_core::mesh::discovery";

// The same for announcing, browsing and unregistering.
inline constexpr std::string_view service_type = "_quillmere._udp.local.";
// The Mesh protocol version as the text record carries it.
inline constexpr std::string_view version_text = "21";

// "quillmere-" and the first 16 bytes of the fingerprint in lowercase hex (42 characters).
std::string instance_label(const transport::endpoint::Fingerprint& fingerprint);
// The label and ".local" (as the network status shows it).
std::string local_host_name(const transport::endpoint::Fingerprint& fingerprint);
// The label and ".local." (the host name the announcement names).
std::string announced_host_name(const transport::endpoint::Fingerprint& fingerprint);
// The instance, ".", and the service type.
std::string full_service_name(std::string_view instance);

}  // namespace mdns

// What this Node announces.
struct MdnsAnnouncement {
  std::string id;                           // this Node's id
  std::string name;                         // its own Member's display name, else its id
  std::vector<base::SocketAddr> addresses;  // exactly one: the endpoint's listen address
  std::uint64_t size = 1;                   // members not removed, at least 1
  bool alone = true;                        // size below 2
  friend bool operator==(const MdnsAnnouncement&, const MdnsAnnouncement&) = default;
};

MdnsAnnouncement build_announcement(std::string_view node_id, const ReplicaView& view,
                                    const base::SocketAddr& listen);

// One property of a DNS-SD text record. A property written without "=" has no value; the value
// holds the raw bytes, which need not be UTF-8.
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

// `id`, `name`, `size`, `alone`, `version`, in this order.
std::vector<TxtProperty> txt_record(const MdnsAnnouncement& announcement);

// One Node found on the LAN.
struct DiscoveredNode {
  std::string node_id;
  std::string display_name;
  std::vector<base::SocketAddr> addresses;
  std::uint64_t mesh_size = 1;
  bool alone = true;
  friend bool operator==(const DiscoveredNode&, const DiscoveredNode&) = default;
};

void write_json(base::json::JsonWriter& w, const DiscoveredNode& node);

// The value of the discovered-Nodes watch; empty and inactive while discovery is off.
struct DiscoveredNodes {
  std::vector<DiscoveredNode> nodes;
  bool active = false;
  friend bool operator==(const DiscoveredNodes&, const DiscoveredNodes&) = default;
};

// The entry a resolved instance gives, or none when its text record is not one of this protocol
// version's (a missing or malformed property, another version, a size that disagrees with
// `alone`). `ips` are the resolved addresses; each gets the instance's port.
std::optional<DiscoveredNode> accept_instance(const std::vector<TxtProperty>& txt,
                                              const std::vector<base::SocketAddr>& ips,
                                              std::uint16_t port);

// The published list made from the backend's entries: only usable addresses (port not 0, IP
// neither unspecified nor multicast, and no IPv6 when this Node listens on IPv4), sorted and
// without repeats; this Node's own entries and entries without an address dropped; entries in
// NodeId byte order, equal ids in their given order.
std::vector<DiscoveredNode> clean_discovered(std::vector<DiscoveredNode> entries,
                                             std::string_view own_node_id,
                                             const base::SocketAddr& bind);

namespace mdns {

// What a browser reports. A responder may see one instance on several paths (interface and
// address family); `path` tells them apart so that losing one path keeps what the others show.
struct Resolved {
  std::string full_name;
  std::uint64_t path = 0;
  std::vector<base::SocketAddr> ips;  // ports ignored
  std::uint16_t port = 0;
  std::vector<TxtProperty> txt;
};
struct Removed {
  std::string full_name;
  std::optional<std::uint64_t> path;  // none: every path
};
using BrowseEvent = std::variant<Resolved, Removed>;

// The backend's map of browse results keyed by full service name.
class BrowseTable {
 public:
  // An accepted resolution replaces the entry's values and that path's addresses; a refused one
  // removes the whole entry; a removal drops the path and the entry once no path is left.
  void apply(const BrowseEvent& event);
  // Copies of every entry, in full-name order.
  std::vector<DiscoveredNode> entries() const;

 private:
  struct Entry {
    DiscoveredNode node;  // addresses: the union of the paths'
    std::map<std::uint64_t, std::vector<base::SocketAddr>> paths;
  };
  static void gather_addresses(Entry& entry);
  std::map<std::string, Entry> entries_;
};

}  // namespace mdns

// ---- the responder and browser

// Why LAN discovery failed. The facility could not start at all, or it ran and could not
// register the announcement; text() is the facility's own text either way.
struct DiscoveryError {
  enum class Kind : std::uint8_t {
    CouldNotStart,   // the responder and browser did not start
    AnnounceFailed,  // the running facility could not register the announcement
  };
  Kind kind = Kind::CouldNotStart;
  std::string detail;

  const std::string& text() const { return detail; }
  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

class MdnsBackend {
 public:
  // Releasing the backend stops it: the announcement is unregistered and the facility shut down.
  virtual ~MdnsBackend() = default;
  // Registers the announcement, replacing the earlier one; fails with AnnounceFailed.
  [[nodiscard]] virtual std::expected<void, DiscoveryError> announce(
      const MdnsAnnouncement& announcement) = 0;
  // The current browse results, without waiting for the network.
  virtual std::vector<DiscoveredNode> discovered() = 0;
};

class MdnsBackendFactory {
 public:
  virtual ~MdnsBackendFactory() = default;
  // Starts a responder and browser for a Node listening on `bind`. A loopback bind address keeps
  // it on the loopback interface; fails with CouldNotStart.
  [[nodiscard]] virtual std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint) = 0;
};

// The real facility on Linux: avahi-core, run on its own thread inside this process (the Linux
// build only).
std::shared_ptr<MdnsBackendFactory> avahi_backend_factory();

// The portable facility: libmdnsd's responder and browser over our own IPv4 multicast socket, on
// its own thread. Meant for the Windows build; built on Linux too, where tests meet it with avahi.
std::shared_ptr<MdnsBackendFactory> mdnsd_backend_factory();

// This build's LAN discovery: avahi-core on Linux. The Windows build logs that it is off and gives
// none (Nodes are then joined by address) until the portable facility is switched on there.
std::shared_ptr<MdnsBackendFactory> lan_discovery_factory();

// ---- the manager's discovery state

class MdnsDiscovery {
 public:
  MdnsDiscovery(std::string node_id, base::SocketAddr bind,
                transport::endpoint::Fingerprint fingerprint);
  MdnsDiscovery(MdnsDiscovery&&) noexcept = default;
  MdnsDiscovery& operator=(MdnsDiscovery&&) noexcept = default;
  ~MdnsDiscovery();

  // With a factory: start (unless running), announce, and poll once; a failure leaves discovery
  // off and yields the facility's failure. Without one: stop and publish an empty inactive list.
  [[nodiscard]] std::expected<void, DiscoveryError> set_enabled(
      std::shared_ptr<MdnsBackendFactory> factory, const ReplicaView& view);
  // On every change of the replica view: announce again when the announcement changed. A
  // failure is logged and not retried until the next change.
  void refresh(const ReplicaView& view);
  // Every 100 ms while running: publish the cleaned browse results when they differ from the
  // published ones.
  void poll();

  // Every address of the published entries with this NodeId, in list order.
  std::vector<base::SocketAddr> addresses_of(std::string_view node_id) const;

  bool running() const { return backend_ != nullptr; }
  const std::optional<MdnsAnnouncement>& announcement() const { return announcement_; }
  base::async::WatchReceiver<DiscoveredNodes> subscribe() const { return watch_.subscribe(); }
  DiscoveredNodes current() const { return watch_.get(); }

 private:
  std::string node_id_;
  base::SocketAddr bind_;
  transport::endpoint::Fingerprint fingerprint_;
  std::optional<MdnsAnnouncement> announcement_;
  std::unique_ptr<MdnsBackend> backend_;
  base::async::Watch<DiscoveredNodes> watch_{DiscoveredNodes{}};
};

}  // namespace quillmere::mesh
