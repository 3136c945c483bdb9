// libmdnsd keeps the records, the cache, the probes and the timing; this file gives it packets,
// takes its packets, and turns the answers to its browse queries into browse events.
//
// Answers reach the browser through libmdnsd's query callbacks, which run inside its packet and
// timer handling. The callbacks only note what changed; the queries they call for are made once
// libmdnsd has returned, since it walks its own lists meanwhile.
//
// A query, once made, is kept until the responder ends: libmdnsd 0.12 removes a query through
// the wrong hash size (an index past its table), so no query is ever dropped. Answers to the
// query of an instance or host that went away are passed over; an instance that comes back
// takes up its old queries.
#include "quillmere/mesh/mdns_responder.hpp"
// (first)
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "libmdnsd.hpp"
#include "quillmere/base/log.hpp"

namespace quillmere::mesh::mdns {
namespace {

using namespace std::chrono_literals;

// Record lifetimes as mDNS responders commonly give them: host-bound records (SRV, A, AAAA)
// short, the others long.
constexpr unsigned long host_ttl = 120;
constexpr unsigned long other_ttl = 4500;
constexpr const char* services_name = "_services._dns-sd._udp.local.";
// Looped-back copies of this responder's responses arrive within milliseconds; a response seen
// again later than this is another responder's.
constexpr auto own_echo_window = 5s;

std::string service_type_name() { return std::string(service_type); }

struct in_addr to_in_addr(const base::SocketAddr& a) {
  struct in_addr out {};
  auto o = a.v4_octets();
  std::memcpy(&out, o.data(), 4);
  return out;
}

base::SocketAddr from_in_addr(struct in_addr a, std::uint16_t port) {
  std::array<std::uint8_t, 4> o;
  std::memcpy(o.data(), &a, 4);
  return base::SocketAddr::v4(o, port);
}

struct in6_addr to_in6_addr(const base::SocketAddr& a) {
  struct in6_addr out {};
  auto b = a.v6_bytes();
  std::memcpy(&out, b.data(), 16);
  return out;
}

base::SocketAddr from_in6_addr(const struct in6_addr& a) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &a, 16);
  return base::SocketAddr::v6(b, 0);
}

bool is_response(std::span<const std::uint8_t> packet) {
  return packet.size() >= 3 && (packet[2] & 0x80) != 0;
}

std::size_t packet_hash(std::span<const std::uint8_t> packet) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
}

}  // namespace

base::SocketAddr mdns_group() { return base::SocketAddr::v4({224, 0, 0, 251}, mdns_port); }

std::expected<std::vector<std::uint8_t>, std::string> write_txt_rdata(
    const std::vector<TxtProperty>& properties) {
  std::vector<std::uint8_t> out;
  for (const auto& p : properties) {
    std::string item = p.key;
    if (p.value) item += "=" + *p.value;
    if (item.size() > 255) {
      return std::unexpected("the text record's property " + p.key + " is longer than 255 bytes");
    }
    out.push_back(static_cast<std::uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  // A text record is never empty: one empty string stands for no properties.
  if (out.empty()) out.push_back(0);
  return out;
}

std::optional<std::vector<TxtProperty>> read_txt_rdata(std::span<const std::uint8_t> bytes) {
  std::vector<TxtProperty> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t length = bytes[i++];
    if (length > bytes.size() - i) return std::nullopt;
    std::string_view item(reinterpret_cast<const char*>(bytes.data() + i), length);
    i += length;
    auto eq = item.find('=');
    TxtProperty p;
    p.key = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) p.value = std::string(item.substr(eq + 1));
    // A property without a key carries nothing.
    if (p.key.empty()) continue;
    out.push_back(std::move(p));
  }
  return out;
}

struct Responder::State {
  // One service instance as the browser has heard it.
  struct Instance {
    std::optional<std::string> host;  // from its SRV record
    std::uint16_t port = 0;
    std::optional<std::vector<TxtProperty>> txt;  // from its TXT record; empty when malformed
    std::optional<Resolved> reported;             // the last resolution given out
  };

  std::string label;
  std::string instance_name;  // label "." service type
  std::string host_name;      // label ".local."
  bool browse_ipv6 = false;
  mdns_daemon_t* daemon = nullptr;
  std::unique_ptr<message> scratch = std::make_unique<message>();

  // Published records; null when not published.
  mdns_record_t* ptr = nullptr;
  mdns_record_t* services_ptr = nullptr;
  mdns_record_t* srv = nullptr;
  mdns_record_t* txt = nullptr;
  std::vector<mdns_record_t*> addresses;
  std::vector<base::SocketAddr> published_ips;
  std::uint16_t published_port = 0;

  std::map<std::string, Instance> instances;                         // by full service name
  std::map<std::string, std::set<base::SocketAddr>> host_addresses;  // by host name
  // Queries to make once libmdnsd has returned: (name, type).
  std::vector<std::pair<std::string, int>> query_changes;
  std::vector<BrowseEvent> events;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>> sent_responses;

  static int on_answer(mdns_answer_t* answer, void* self) {
    static_cast<State*>(self)->answered(*answer);
    return 0;
  }
  static void on_conflict(char* name, int type, void*) {
    base::log::warn(log_target, "another responder announces this Node's mDNS name",
                    {{"name", name ? name : ""}, {"type", std::to_string(type)}});
  }

  void query(const std::string& name, int type) { query_changes.emplace_back(name, type); }

  bool host_in_use(const std::string& host) const {
    return std::any_of(instances.begin(), instances.end(),
                       [&](const auto& i) { return i.second.host == host; });
  }

  void drop_host_if_unused(const std::optional<std::string>& host) {
    if (!host || host_in_use(*host)) return;
    host_addresses.erase(*host);
  }

  void answered(const mdns_answer_t& a) {
    if (!a.name) return;
    const bool alive = a.ttl != 0;
    std::string name = a.name;
    switch (a.type) {
      case QTYPE_PTR: {
        if (name != service_type || !a.rdname) return;
        std::string instance = a.rdname;
        if (alive) {
          if (instances.contains(instance)) return;
          instances.emplace(instance, Instance{});
          query(instance, QTYPE_SRV);
          query(instance, QTYPE_TXT);
        } else {
          auto it = instances.find(instance);
          if (it == instances.end()) return;
          auto host = it->second.host;
          if (it->second.reported) events.push_back(Removed{instance, std::nullopt});
          instances.erase(it);
          drop_host_if_unused(host);
        }
        return;
      }
      case QTYPE_SRV: {
        auto it = instances.find(name);
        if (it == instances.end()) return;
        auto old_host = it->second.host;
        if (alive && a.rdname) {
          it->second.host = a.rdname;
          it->second.port = a.srv.port;
          if (old_host != it->second.host) {
            query(*it->second.host, QTYPE_A);
            if (browse_ipv6) query(*it->second.host, QTYPE_AAAA);
          }
        } else {
          it->second.host.reset();
        }
        if (old_host != it->second.host) drop_host_if_unused(old_host);
        return;
      }
      case QTYPE_TXT: {
        auto it = instances.find(name);
        if (it == instances.end()) return;
        if (alive) {
          auto read = read_txt_rdata(std::span<const std::uint8_t>(a.rdata, a.rdata ? a.rdlen : 0));
          it->second.txt = read ? std::move(*read) : std::vector<TxtProperty>{};
        } else {
          it->second.txt.reset();
        }
        return;
      }
      case QTYPE_A:
      case QTYPE_AAAA: {
        if (!host_in_use(name)) return;
        base::SocketAddr ip = a.type == QTYPE_A ? from_in_addr(a.ip, 0) : from_in6_addr(a.ip6);
        if (alive) {
          host_addresses[name].insert(ip);
        } else if (auto h = host_addresses.find(name); h != host_addresses.end()) {
          h->second.erase(ip);
        }
        return;
      }
      default:
        return;
    }
  }

  // Makes the queries the callbacks asked for; each first takes what libmdnsd already holds for
  // it.
  void apply_query_changes() {
    while (!query_changes.empty()) {
      auto changes = std::move(query_changes);
      query_changes.clear();
      for (const auto& [name, type] : changes) {
        mdnsd_query(daemon, name.c_str(), type, &State::on_answer, this);
        for (mdns_answer_t* a = mdnsd_list(daemon, name.c_str(), type, nullptr); a;
             a = mdnsd_list(daemon, name.c_str(), type, a)) {
          answered(*a);
        }
      }
    }
  }

  // Gives out a resolution for every instance whose SRV, TXT and addresses are known and that
  // changed, and a removal for every one that was given out and is no longer complete.
  void report() {
    for (auto& [name, instance] : instances) {
      std::optional<Resolved> now;
      if (instance.host && instance.txt) {
        auto h = host_addresses.find(*instance.host);
        if (h != host_addresses.end() && !h->second.empty()) {
          now =
              Resolved{name, 0, {h->second.begin(), h->second.end()}, instance.port, *instance.txt};
        }
      }
      if (now) {
        bool same = instance.reported && instance.reported->ips == now->ips &&
                    instance.reported->port == now->port && instance.reported->txt == now->txt;
        if (!same) {
          events.push_back(*now);
          instance.reported = std::move(now);
        }
      } else if (instance.reported) {
        events.push_back(Removed{name, std::nullopt});
        instance.reported.reset();
      }
    }
  }

  void after_engine() {
    apply_query_changes();
    report();
  }

  void withdraw(mdns_record_t*& record) {
    if (record) mdnsd_done(daemon, record);
    record = nullptr;
  }

  void forget_echoes(std::chrono::steady_clock::time_point now) {
    while (!sent_responses.empty() && now - sent_responses.front().first > own_echo_window) {
      sent_responses.pop_front();
    }
  }
};

Responder::Responder(std::string label, bool browse_ipv6) : state_(std::make_unique<State>()) {
  static std::once_flag quiet;
  // The library's own log goes to the standard streams; ours says what matters.
  std::call_once(quiet, [] {
    char none[] = "none";
    mdnsd_log_level(none);
  });
  state_->label = std::move(label);
  state_->instance_name = full_service_name(state_->label);
  state_->host_name = state_->label + ".local.";
  state_->browse_ipv6 = browse_ipv6;
  state_->daemon = mdnsd_new(QCLASS_IN, 1000);
  if (state_->daemon) {
    mdnsd_query(state_->daemon, service_type_name().c_str(), QTYPE_PTR, &State::on_answer,
                state_.get());
  }
}

Responder::~Responder() {
  if (state_->daemon) mdnsd_free(state_->daemon);
}

std::expected<void, std::string> Responder::announce(const std::vector<base::SocketAddr>& ips,
                                                     std::uint16_t port,
                                                     const std::vector<TxtProperty>& txt) {
  auto& s = *state_;
  if (!s.daemon) return std::unexpected(std::string("the mDNS responder could not start"));
  auto rdata = write_txt_rdata(txt);
  if (!rdata) return std::unexpected(rdata.error());
  if (ips.empty()) return std::unexpected(std::string("no network interface has an address"));

  std::vector<base::SocketAddr> sorted = ips;
  std::sort(sorted.begin(), sorted.end());
  if (s.srv && sorted == s.published_ips && port == s.published_port) {
    // Same name, host and port: the text record is replaced in place, without a new probe.
    mdnsd_set_raw(s.daemon, s.txt, reinterpret_cast<const char*>(rdata->data()),
                  static_cast<unsigned short>(rdata->size()));
    return {};
  }

  // Anything else is published anew: the old records go with goodbyes first.
  s.withdraw(s.srv);
  s.withdraw(s.txt);
  for (auto*& a : s.addresses) s.withdraw(a);
  s.addresses.clear();

  if (!s.ptr) {
    s.ptr = mdnsd_shared(s.daemon, service_type_name().c_str(), QTYPE_PTR, other_ttl);
    s.services_ptr = mdnsd_shared(s.daemon, services_name, QTYPE_PTR, other_ttl);
    if (!s.ptr || !s.services_ptr) return std::unexpected(std::string("out of memory"));
    mdnsd_set_host(s.daemon, s.ptr, s.instance_name.c_str());
    mdnsd_set_host(s.daemon, s.services_ptr, service_type_name().c_str());
  }
  s.srv =
      mdnsd_unique(s.daemon, s.instance_name.c_str(), QTYPE_SRV, host_ttl, &State::on_conflict, &s);
  s.txt = mdnsd_unique(s.daemon, s.instance_name.c_str(), QTYPE_TXT, other_ttl, &State::on_conflict,
                       &s);
  if (!s.srv || !s.txt) return std::unexpected(std::string("out of memory"));
  mdnsd_set_srv(s.daemon, s.srv, 0, 0, port, s.host_name.data());
  mdnsd_set_raw(s.daemon, s.txt, reinterpret_cast<const char*>(rdata->data()),
                static_cast<unsigned short>(rdata->size()));
  for (const auto& ip : sorted) {
    bool v4 = ip.is_v4();
    auto* r = mdnsd_unique(s.daemon, s.host_name.c_str(), v4 ? QTYPE_A : QTYPE_AAAA, host_ttl,
                           &State::on_conflict, &s);
    if (!r) return std::unexpected(std::string("out of memory"));
    if (v4) {
      mdnsd_set_ip(s.daemon, r, to_in_addr(ip));
    } else {
      mdnsd_set_ipv6(s.daemon, r, to_in6_addr(ip));
    }
    s.addresses.push_back(r);
  }
  s.published_ips = std::move(sorted);
  s.published_port = port;
  return {};
}

void Responder::receive(std::span<const std::uint8_t> packet, const base::SocketAddr& from) {
  auto& s = *state_;
  if (!s.daemon || packet.empty() || packet.size() > MAX_PACKET_LEN) return;
  auto now = std::chrono::steady_clock::now();
  s.forget_echoes(now);
  if (is_response(packet)) {
    auto hash = packet_hash(packet);
    // libmdnsd would take its own looped-back records for another responder's claim.
    for (const auto& [when, h] : s.sent_responses) {
      if (h == hash) return;
    }
  }
  // The parser reads a zeroed buffer of the largest packet size.
  message& m = *s.scratch;
  std::memset(&m, 0, sizeof m);
  std::vector<std::uint8_t> buffer(MAX_PACKET_LEN + 1, 0);
  std::memcpy(buffer.data(), packet.data(), packet.size());
  if (message_parse(&m, buffer.data()) != 0) return;
  if (!from.is_v4()) return;
  mdnsd_in(s.daemon, &m, to_in_addr(from), from.port());
  s.after_engine();
}

std::optional<OutgoingPacket> Responder::next_packet() {
  auto& s = *state_;
  if (!s.daemon) return std::nullopt;
  message& m = *s.scratch;
  struct in_addr ip {};
  unsigned short port = 0;
  int n = mdnsd_out(s.daemon, &m, &ip, &port);
  s.after_engine();
  if (n <= 0) return std::nullopt;
  const unsigned char* bytes = message_packet(&m);
  int length = message_packet_len(&m);
  if (!bytes || length <= 0) return std::nullopt;
  OutgoingPacket out;
  out.bytes.assign(bytes, bytes + length);
  out.to = from_in_addr(ip, ntohs(port));
  if (is_response(out.bytes)) {
    auto now = std::chrono::steady_clock::now();
    s.forget_echoes(now);
    s.sent_responses.emplace_back(now, packet_hash(out.bytes));
  }
  return out;
}

std::chrono::milliseconds Responder::next_wake() {
  auto& s = *state_;
  if (!s.daemon) return 1s;
  struct timeval* tv = mdnsd_sleep(s.daemon);
  s.after_engine();
  if (!tv) return 1s;
  auto ms = std::chrono::milliseconds(static_cast<long long>(tv->tv_sec) * 1000 +
                                      static_cast<long long>(tv->tv_usec) / 1000);
  return std::clamp<std::chrono::milliseconds>(ms, 0ms, 1000ms);
}

std::vector<BrowseEvent> Responder::take_events() {
  auto out = std::move(state_->events);
  state_->events.clear();
  return out;
}

void Responder::shutdown() {
  if (state_->daemon) mdnsd_shutdown(state_->daemon);
}

}  // namespace quillmere::mesh::mdns
