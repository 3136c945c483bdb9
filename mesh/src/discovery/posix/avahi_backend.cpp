// The real responder and browser: avahi-core embedded in this process, running its own thread
// (avahi's threaded poll). Browse and resolve results are put on a queue by avahi's thread and
// taken from it by discovered(), which never waits.
//
// Several Nodes may run on one computer, each with a responder of its own. avahi's automatic host
// records include reverse-lookup records for every interface address, which two responders on
// one computer would both claim, and the second would withdraw its host name. So the automatic
// records are off, and each backend publishes the address records of its own host name itself,
// without reverse records.
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <chrono>
#include <mutex>
#include <tuple>

#include "avahi_support.hpp"
#include "quillmere/base/clock.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh {
namespace {

using namespace std::chrono_literals;

// avahi names a service by instance, type and domain separately.
constexpr const char* avahi_type = "_quillmere._udp";
constexpr const char* avahi_domain = "local";
// How often a wildcard bind looks for changed interface addresses.
constexpr base::clock::Duration address_check_period = 5s;

void route_avahi_log(AvahiLogLevel level, const char* text) {
  base::log::event(level == AVAHI_LOG_ERROR ? base::log::Level::Warn : base::log::Level::Debug,
                   mdns::log_target, "mDNS responder", {{"detail", text ? text : ""}});
}

std::string avahi_text(int error) { return avahi_strerror(error); }

std::unexpected<DiscoveryError> could_not_start(std::string text) {
  return std::unexpected(DiscoveryError{DiscoveryError::Kind::CouldNotStart, std::move(text)});
}
std::unexpected<DiscoveryError> announce_failed(std::string text) {
  return std::unexpected(DiscoveryError{DiscoveryError::Kind::AnnounceFailed, std::move(text)});
}

std::string full_name_of(const char* name) {
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, name, avahi_type, avahi_domain) < 0) {
    return mdns::full_service_name(name);
  }
  return std::string(buf) + ".";
}

std::uint64_t path_key(AvahiIfIndex interface, AvahiProtocol protocol, AvahiProtocol aprotocol) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(interface)) << 16) |
         (static_cast<std::uint64_t>(protocol + 1) << 8) |
         static_cast<std::uint64_t>(aprotocol + 1);
}

class AvahiBackend final : public MdnsBackend {
 public:
  static std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint);

  ~AvahiBackend() override;

  std::expected<void, DiscoveryError> announce(const MdnsAnnouncement& announcement) override;
  std::vector<DiscoveredNode> discovered() override;

 private:
  struct ResolverSlot {
    AvahiBackend* owner;
    std::string full_name;
    std::uint64_t path;
    AvahiSServiceResolver* resolver = nullptr;
  };
  using BrowseKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

  AvahiBackend(const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint)
      : bind_(bind),
        label_(mdns::instance_label(fingerprint)),
        host_(mdns::local_host_name(fingerprint)) {}

  static void on_server(AvahiServer* server, AvahiServerState state, void* self);
  static void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state,
                       void* self);
  static void on_browse(AvahiSServiceBrowser* browser, AvahiIfIndex interface,
                        AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain, AvahiLookupResultFlags flags,
                        void* self);
  static void on_resolve(AvahiSServiceResolver* resolver, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                         const char* type, const char* domain, const char* host,
                         const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags flags, void* slot);

  void push(mdns::BrowseEvent event) {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }
  // Registers the host records and the service anew; avahi's lock is held.
  std::expected<void, std::string> register_all(const MdnsAnnouncement& announcement,
                                                const std::vector<avahi::InterfaceAddress>& hosts);
  AvahiProtocol service_protocol() const {
    return bind_.is_v4() ? AVAHI_PROTO_INET : AVAHI_PROTO_UNSPEC;
  }

  base::SocketAddr bind_;
  std::string label_;
  std::string host_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  AvahiSServiceBrowser* browser_ = nullptr;
  AvahiSEntryGroup* group_ = nullptr;
  // Touched by avahi's thread, and by the destructor once that thread has stopped.
  std::map<BrowseKey, std::vector<std::unique_ptr<ResolverSlot>>> resolvers_;

  std::optional<MdnsAnnouncement> registered_;
  AvahiIfIndex service_interface_ = AVAHI_IF_UNSPEC;
  std::vector<avahi::InterfaceAddress> hosts_;  // the address records as registered
  base::clock::TimePoint next_address_check_{};

  std::mutex events_mutex_;
  std::vector<mdns::BrowseEvent> events_;
  mdns::BrowseTable table_;
};

std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> AvahiBackend::start(
    const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { avahi_set_log_function(route_avahi_log); });

  std::unique_ptr<AvahiBackend> self(new AvahiBackend(bind, fingerprint));
  self->poll_ = avahi_threaded_poll_new();
  if (!self->poll_) return could_not_start(avahi_text(AVAHI_ERR_NO_MEMORY));

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  config.host_name = avahi_strdup(self->label_.c_str());
  config.domain_name = avahi_strdup(avahi_domain);
  config.use_ipv4 = 1;
  config.use_ipv6 = bind.is_v6() ? 1 : 0;
  config.publish_hinfo = 0;
  config.publish_addresses = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.publish_aaaa_on_ipv4 = 0;
  config.publish_a_on_ipv6 = 0;
  config.add_service_cookie = 0;
  config.enable_wide_area = 0;
  config.enable_reflector = 0;
  config.disallow_other_stacks = 0;
  if (avahi::is_loopback(bind)) {
    // Nothing of a loopback Node leaves the computer: only the loopback interface is used.
    auto own = avahi::interface_of(bind, avahi::system_interface_addresses());
    if (!own) {
      avahi_server_config_free(&config);
      return could_not_start("no network interface has the address " +
                             base::SocketAddr(bind).to_string());
    }
    config.allow_interfaces = avahi_string_list_new(own->name.c_str(), nullptr);
  }
  int error = 0;
  self->server_ = avahi_server_new(avahi_threaded_poll_get(self->poll_), &config, on_server,
                                   self.get(), &error);
  avahi_server_config_free(&config);
  if (!self->server_) return could_not_start(avahi_text(error));

  self->browser_ =
      avahi_s_service_browser_new(self->server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, avahi_type,
                                  avahi_domain, AvahiLookupFlags(0), on_browse, self.get());
  if (!self->browser_) return could_not_start(avahi_text(avahi_server_errno(self->server_)));

  if (avahi_threaded_poll_start(self->poll_) < 0) {
    return could_not_start(avahi_text(AVAHI_ERR_FAILURE));
  }
  return std::unique_ptr<MdnsBackend>(std::move(self));
}

AvahiBackend::~AvahiBackend() {
  if (poll_) avahi_threaded_poll_stop(poll_);
  // avahi's thread has stopped: nothing else touches the server now. Freeing the group withdraws
  // the announcement; freeing the server sends the goodbyes and leaves the multicast groups.
  for (auto& [key, slots] : resolvers_) {
    for (auto& slot : slots) {
      if (slot->resolver) avahi_s_service_resolver_free(slot->resolver);
    }
  }
  resolvers_.clear();
  if (group_) avahi_s_entry_group_free(group_);
  if (browser_) avahi_s_service_browser_free(browser_);
  if (server_) avahi_server_free(server_);
  if (poll_) avahi_threaded_poll_free(poll_);
}

std::expected<void, std::string> AvahiBackend::register_all(
    const MdnsAnnouncement& announcement, const std::vector<avahi::InterfaceAddress>& hosts) {
  if (!group_) {
    group_ = avahi_s_entry_group_new(server_, on_group, this);
    if (!group_) return std::unexpected(avahi_text(avahi_server_errno(server_)));
  } else {
    avahi_s_entry_group_reset(group_);
  }
  AvahiProtocol protocol = service_protocol();
  for (const auto& host : hosts) {
    AvahiAddress address = avahi::to_avahi(host.ip);
    int r = avahi_server_add_address(server_, group_, static_cast<AvahiIfIndex>(host.index),
                                     protocol, AVAHI_PUBLISH_NO_REVERSE, host_.c_str(), &address);
    if (r < 0) return std::unexpected(avahi_text(r));
  }
  AvahiStringList* txt = avahi::to_string_list(txt_record(announcement));
  std::uint16_t port =
      announcement.addresses.empty() ? bind_.port() : announcement.addresses[0].port();
  int r = avahi_server_add_service_strlst(server_, group_, service_interface_, protocol,
                                          AVAHI_PUBLISH_NO_COOKIE, label_.c_str(), avahi_type,
                                          avahi_domain, host_.c_str(), port, txt);
  avahi_string_list_free(txt);
  if (r < 0) return std::unexpected(avahi_text(r));
  r = avahi_s_entry_group_commit(group_);
  if (r < 0) return std::unexpected(avahi_text(r));
  return {};
}

std::expected<void, DiscoveryError> AvahiBackend::announce(const MdnsAnnouncement& announcement) {
  auto interfaces = avahi::system_interface_addresses();
  auto hosts = avahi::published_addresses(bind_, interfaces);
  AvahiIfIndex service_interface = AVAHI_IF_UNSPEC;
  if (!bind_.is_unspecified()) {
    // A specific address is announced on its own interface only.
    if (hosts.empty()) {
      return announce_failed("no network interface has the address " +
                             base::SocketAddr(bind_).to_string());
    }
    service_interface = static_cast<AvahiIfIndex>(hosts.front().index);
  }

  // avahi's objects belong to its thread: any other thread touches them only under the poll's lock.
  avahi_threaded_poll_lock(poll_);
  std::expected<void, std::string> result;
  bool text_only = registered_ && registered_->id == announcement.id &&
                   registered_->addresses == announcement.addresses && hosts == hosts_ &&
                   service_interface == service_interface_;
  if (text_only) {
    // Same name, host and port: the text record is replaced in place, without a new probe.
    AvahiStringList* txt = avahi::to_string_list(txt_record(announcement));
    int r = avahi_server_update_service_txt_strlst(server_, group_, service_interface_,
                                                   service_protocol(), AVAHI_PUBLISH_NO_COOKIE,
                                                   label_.c_str(), avahi_type, avahi_domain, txt);
    avahi_string_list_free(txt);
    if (r < 0) result = std::unexpected(avahi_text(r));
  } else {
    service_interface_ = service_interface;
    result = register_all(announcement, hosts);
  }
  if (result) {
    registered_ = announcement;
    hosts_ = std::move(hosts);
  } else {
    registered_.reset();
  }
  next_address_check_ = base::clock::Clock::now() + address_check_period;
  avahi_threaded_poll_unlock(poll_);
  if (!result) return announce_failed(std::move(result.error()));
  return {};
}

std::vector<DiscoveredNode> AvahiBackend::discovered() {
  std::vector<mdns::BrowseEvent> events;
  // Taken in one swap, so that avahi's thread waits for the queue's lock only that long.
  {
    std::lock_guard lock(events_mutex_);
    events.swap(events_);
  }
  for (const auto& e : events) table_.apply(e);

  // A wildcard bind names the interface addresses of the moment; follow their changes.
  if (registered_ && bind_.is_unspecified() && base::clock::Clock::now() >= next_address_check_) {
    next_address_check_ = base::clock::Clock::now() + address_check_period;
    auto hosts = avahi::published_addresses(bind_, avahi::system_interface_addresses());
    if (hosts != hosts_) {
      MdnsAnnouncement again = *registered_;
      if (auto r = announce(again); !r) {
        base::log::warn(mdns::log_target, "could not update the mDNS announcement",
                        {{"error", r.error().text()}});
      }
    }
  }
  return table_.entries();
}

void AvahiBackend::on_server(AvahiServer* server, AvahiServerState state, void*) {
  if (state == AVAHI_SERVER_COLLISION || state == AVAHI_SERVER_FAILURE) {
    base::log::warn(mdns::log_target, "the mDNS responder lost its host name",
                    {{"error", avahi_text(avahi_server_errno(server))}});
  }
}

void AvahiBackend::on_group(AvahiServer* server, AvahiSEntryGroup*, AvahiEntryGroupState state,
                            void*) {
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    base::log::warn(mdns::log_target, "another responder announces this Node's mDNS name");
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    base::log::warn(mdns::log_target, "the mDNS announcement failed",
                    {{"error", avahi_text(avahi_server_errno(server))}});
  }
}

void AvahiBackend::on_browse(AvahiSServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type,
                             const char* domain, AvahiLookupResultFlags, void* raw) {
  auto* self = static_cast<AvahiBackend*>(raw);
  if (event == AVAHI_BROWSER_FAILURE) {
    base::log::warn(mdns::log_target, "mDNS browsing failed",
                    {{"error", avahi_text(avahi_server_errno(self->server_))}});
    return;
  }
  if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !name) return;
  BrowseKey key{interface, protocol, name};
  if (event == AVAHI_BROWSER_REMOVE) {
    auto it = self->resolvers_.find(key);
    if (it == self->resolvers_.end()) return;
    for (auto& slot : it->second) {
      self->push(mdns::Removed{slot->full_name, slot->path});
      if (slot->resolver) avahi_s_service_resolver_free(slot->resolver);
    }
    self->resolvers_.erase(it);
    return;
  }
  if (self->resolvers_.contains(key)) return;
  std::vector<std::unique_ptr<ResolverSlot>> slots;
  std::vector<AvahiProtocol> families{AVAHI_PROTO_INET};
  if (self->bind_.is_v6()) families.push_back(AVAHI_PROTO_INET6);
  for (AvahiProtocol family : families) {
    auto slot = std::make_unique<ResolverSlot>(
        ResolverSlot{self, full_name_of(name), path_key(interface, protocol, family)});
    slot->resolver =
        avahi_s_service_resolver_new(self->server_, interface, protocol, name, type, domain, family,
                                     AvahiLookupFlags(0), on_resolve, slot.get());
    if (!slot->resolver) {
      base::log::debug(mdns::log_target, "could not resolve an mDNS service",
                       {{"error", avahi_text(avahi_server_errno(self->server_))}});
      continue;
    }
    slots.push_back(std::move(slot));
  }
  self->resolvers_.emplace(std::move(key), std::move(slots));
}

void AvahiBackend::on_resolve(AvahiSServiceResolver*, AvahiIfIndex interface, AvahiProtocol,
                              AvahiResolverEvent event, const char*, const char*, const char*,
                              const char*, const AvahiAddress* address, std::uint16_t port,
                              AvahiStringList* txt, AvahiLookupResultFlags, void* raw) {
  auto* slot = static_cast<ResolverSlot*>(raw);
  if (event == AVAHI_RESOLVER_FOUND && address) {
    mdns::Resolved resolved;
    resolved.full_name = slot->full_name;
    resolved.path = slot->path;
    resolved.ips = {avahi::from_avahi(*address, interface)};
    resolved.port = port;
    resolved.txt = avahi::from_string_list(txt);
    slot->owner->push(std::move(resolved));
  } else {
    // The instance no longer answers on this path.
    slot->owner->push(mdns::Removed{slot->full_name, slot->path});
  }
}

class AvahiFactory final : public MdnsBackendFactory {
 public:
  std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr& bind, const transport::endpoint::Fingerprint& fingerprint) override {
    return AvahiBackend::start(bind, fingerprint);
  }
};

}  // namespace

std::shared_ptr<MdnsBackendFactory> avahi_backend_factory() {
  return std::make_shared<AvahiFactory>();
}

}  // namespace quillmere::mesh
