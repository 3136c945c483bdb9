// The demo's scripted state: this PC "win" in a Group of five, eight Screens, its settings,
// network access, an incoming join request that expires after 120 s, and an available update.

#include <algorithm>
#include <cmath>

#include "demo/demo_json.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/base/socket_addr.hpp"
#include "quillmere/base/utf8.hpp"
#include "quillmere/configurator_kit/canvas.hpp"
#include "quillmere/configurator_kit/demo_node.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/configurator_kit/network_records.hpp"
#include "quillmere/configurator_kit/portal_records.hpp"
#include "quillmere/domain/mesh_settings.hpp"

namespace quillmere::configurator_kit {

namespace {

namespace json = base::json;
using Kind = ipc::RequestKind;
using namespace std::chrono_literals;

constexpr auto join_lifetime = 120s;
constexpr std::string_view this_pc = "win";
constexpr std::string_view removed_text =
    "This demo PC was removed. Restart the demo to start over.";
constexpr Chord default_chord{44, 8};
constexpr std::uint64_t incoming_id = 3;
constexpr std::string_view incoming_code = "865302";
constexpr std::string_view outgoing_code = "736041";
constexpr std::string_view local_name = "win-demo.local";

const std::vector<DemoSlice>& all_slices() {
  static const std::vector<DemoSlice> all = {
      DemoSlice::Status,          DemoSlice::Members,       DemoSlice::JoinRequests,
      DemoSlice::DiscoveredNodes, DemoSlice::Topology,      DemoSlice::MeshSettings,
      DemoSlice::NodeConfig,      DemoSlice::NetworkAccess, DemoSlice::PortalCatalogue,
      DemoSlice::AvailableUpdate};
  return all;
}

MemberStatus member_of(std::string id, std::string name, int n, std::string fingerprint,
                       bool online, bool accepts_input, Text model, Text os) {
  MemberStatus m;
  m.this_node = id == this_pc;
  m.node_id = std::move(id);
  m.display_name = std::move(name);
  m.fingerprint = std::move(fingerprint);
  m.addresses = SharedList<Text>{Text("192.0.2." + std::to_string(n) + ":9240")};
  m.online = online;
  m.accepts_input = accepts_input;
  m.model = std::move(model);
  m.os = std::move(os);
  return m;
}

MemberStatus requester() {
  return member_of("tablet", "Kitchen Mac", 70, "6823dce515a1", true, true, std::nullopt,
                   std::nullopt);
}

Screen resolve_size(Screen s) {
  if (s.manual_size) {
    s.width = s.manual_size->width;
    s.height = s.manual_size->height;
    s.size_source = SizeSource::Manual;
  } else if (s.reported_size) {
    s.width = s.reported_size->width;
    s.height = s.reported_size->height;
    s.size_source = SizeSource::Reported;
  } else {
    const auto bounds = s.system ? s.system->bounds : std::nullopt;
    s.width = bounds ? bounds->width * 25.4 / 96 : 0;
    s.height = bounds ? bounds->height * 25.4 / 96 : 0;
    s.size_source = SizeSource::Assumed;
  }
  return s;
}

Screen screen_of(std::string id, std::string node, double x, double y, std::uint32_t pw,
                 std::uint32_t ph, std::optional<double> reported, std::optional<double> manual,
                 std::vector<std::string> names, bool primary) {
  const double aspect = static_cast<double>(pw) / ph;
  Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.x = x;
  s.y = y;
  std::vector<DisplayMember> members;
  for (std::size_t i = 0; i < names.size(); ++i)
    members.push_back(DisplayMember{std::to_string(i), names[i]});
  s.system = SystemDisplay{DesktopRect{0, 0, double(pw), double(ph)},
                           SharedList<DisplayMember>(std::move(members)), primary};
  if (reported) s.reported_size = ScreenResizing::size(*reported, aspect);
  if (manual) s.manual_size = ScreenResizing::size(*manual, aspect);
  return resolve_size(std::move(s));
}

void write_chord(json::JsonWriter& w, const std::optional<Chord>& chord) {
  json_forms::write<Chord>(w, chord);
}

using demo::as_flag;
using demo::as_number;
using demo::compact;
using demo::invalid;
using demo::member;

constexpr std::uint16_t default_port = 9240;
// The demo's two known host names.
constexpr std::pair<std::string_view, std::string_view> known_hosts[] = {
    {"living-room-mac.local", "192.0.2.80"},
    {"guest-laptop.local", "192.0.2.60"},
};

bool digits_only(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<base::SocketAddr> try_ipv4(std::string_view t) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = t.find('.', start);
    const std::string_view part =
        t.substr(start, dot == std::string_view::npos ? t.npos : dot - start);
    if (!digits_only(part) || part.size() > 3) return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  auto parsed = base::SocketAddr::parse(std::string(t) + ":0");
  if (!parsed || !parsed->is_v4()) return std::nullopt;
  return parsed;
}

std::optional<base::SocketAddr> try_ipv6(std::string_view t) {
  if (t.find(':') == std::string_view::npos) return std::nullopt;
  auto parsed = base::SocketAddr::parse("[" + std::string(t) + "]:0");
  if (!parsed || !parsed->is_v6()) return std::nullopt;
  return parsed;
}

// "a.b.c.d:port" or "[v6]:port"; the unspecified addresses are no address.
DemoEndpoint format(base::SocketAddr address, std::uint16_t port) {
  if (address.is_unspecified()) return DemoEndpoint::invalid();
  std::string text = address.to_string();  // with port 0
  text.resize(text.rfind(':'));
  return DemoEndpoint::address(text + ":" + std::to_string(port));
}

bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return is_letter(c) || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}
DemoReply removed_answer() { return DemoReply::error("other", removed_text); }

}  // namespace

DemoEndpoint DemoEndpoint::parse(std::string_view typed) {
  const std::string_view t = base::utf8::trim_white_space(typed);
  if (auto v6 = try_ipv6(t)) return format(*v6, default_port);
  std::string_view host = t;
  std::uint16_t port = default_port;
  if (const auto colon = t.rfind(':'); colon != std::string_view::npos && !t.ends_with(']')) {
    const std::string_view digits = t.substr(colon + 1);
    if (!digits_only(digits) || digits.size() > 5) return invalid();
    const int value = std::stoi(std::string(digits));
    if (value < 1 || value > 65535) return invalid();
    port = static_cast<std::uint16_t>(value);
    host = t.substr(0, colon);
  }
  if (auto v4 = try_ipv4(host)) return format(*v4, port);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = try_ipv6(host.substr(1, host.size() - 2))) return format(*v6, port);
  }
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return invalid();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (!label_ok(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start)))
      return invalid();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!std::any_of(name.begin(), name.end(), [](char c) { return is_letter(c) || c == '-'; }))
    return invalid();
  for (const auto& [known, address] : known_hosts)
    if (same_ignoring_case(name, known))
      return DemoEndpoint::address(std::string(address) + ":" + std::to_string(port));
  return unknown_host(std::string(host));
}

std::string DemoEndpoint::to_string() const {
  switch (kind) {
    case Kind::Address:
      return "Address { Value = " + text + " }";
    case Kind::UnknownHost:
      return "UnknownHost { Host = " + text + " }";
    default:
      return "Invalid { }";
  }
}

std::string_view name_of(DemoSlice slice) {
  static constexpr std::string_view names[] = {
      "Status",       "Members",    "JoinRequests",  "DiscoveredNodes", "Topology",
      "MeshSettings", "NodeConfig", "NetworkAccess", "PortalCatalogue", "AvailableUpdate"};
  return names[static_cast<std::size_t>(slice)];
}

DemoReply DemoReply::ok(std::vector<DemoSlice> events) {
  return DemoReply{R"({"type":"Ok"})", std::move(events)};
}

DemoReply DemoReply::error(std::string_view code, std::string_view detail) {
  return DemoReply{compact([&](json::JsonWriter& w) {
                     w.begin_object();
                     w.key("type");
                     w.string("Error");
                     w.key("data");
                     w.begin_object();
                     w.key("code");
                     w.string(code);
                     w.key("detail");
                     w.string(detail);
                     w.end_object();
                     w.end_object();
                   }),
                   {}};
}

bool DemoReply::is_error() const { return response.starts_with(R"({"type":"Error")"); }

std::optional<std::string> DemoRequest::text() const {
  if (!data_ || !data_->as_string()) return std::nullopt;
  return *data_->as_string();
}
std::optional<std::uint64_t> DemoRequest::number() const {
  if (!data_ || !data_->as_u64()) return std::nullopt;
  return *data_->as_u64();
}
std::optional<bool> DemoRequest::flag() const { return as_flag(data_); }
std::optional<std::string> DemoRequest::field(std::string_view name) const {
  const auto* v = demo::member(data_, name);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}
std::optional<std::uint64_t> DemoRequest::number_field(std::string_view name) const {
  const auto* v = demo::member(data_, name);
  if (!v || !v->as_u64()) return std::nullopt;
  return *v->as_u64();
}
const json::HeldValue* DemoRequest::member(std::string_view name) const {
  return demo::member(data_, name);
}

struct DemoScenario::State {
  DemoClock clock;
  bool firewall;
  DemoPortals portals{false};
  std::vector<MemberStatus> members;
  std::vector<DiscoveredNode> discovered;
  std::optional<base::clock::TimePoint> incoming_expiry;
  // This PC's outgoing join request while it waits, and the outcome of the last one.
  struct Waiting {
    std::string member, address, code;
  };
  std::optional<Waiting> waiting;
  std::optional<base::clock::TimePoint> outgoing_expiry;
  // The last outcome: the only one the demo reaches is a request that expired at this address.
  std::optional<std::string> outcome;
  MeshSettings settings;
  NodeConfig config;
  NetworkAccessSetting access{true, false};
  std::uint64_t revision = 7;
  std::vector<ConfiguratorScreen> screens;
  bool running = true;
  bool removed = false;
  AvailableUpdate update;

  bool online_shown(const MemberStatus& m) const { return m.this_node || (running && m.online); }
  std::vector<MemberStatus> member_data() const {
    std::vector<MemberStatus> out = members;
    for (auto& m : out) m.online = online_shown(m);
    return out;
  }
  std::uint64_t seconds_left(base::clock::TimePoint until) const {
    const double left = std::chrono::duration<double>(until - clock()).count();
    return left > 0 ? static_cast<std::uint64_t>(std::ceil(left)) : 0;
  }
  std::optional<JoinRequestStatus> incoming() const {
    if (!running || !incoming_expiry || clock() >= *incoming_expiry) return std::nullopt;
    const MemberStatus r = requester();
    return JoinRequestStatus{incoming_id,
                             r.node_id,
                             r.display_name,
                             r.fingerprint,
                             r.addresses.items()[0],
                             std::string(incoming_code),
                             seconds_left(*incoming_expiry)};
  }
  std::vector<std::string> connected() const {
    std::vector<std::string> out;
    for (const auto& m : members)
      if (!m.this_node && running && m.online) out.push_back(*m.node_id);
    return out;
  }
  void clear_join() {
    waiting.reset();
    outcome.reset();
    outgoing_expiry.reset();
  }
  void follow_membership() {
    std::vector<ConfiguratorScreen> kept;
    for (const auto& s : screens) {
      const bool member_screen = std::any_of(members.begin(), members.end(), [&](const auto& m) {
        return m.node_id == s.screen->node_id;
      });
      if (member_screen) kept.push_back(s);
    }
    for (const auto& m : members) {
      const bool has = std::any_of(kept.begin(), kept.end(),
                                   [&](const auto& s) { return s.screen->node_id == m.node_id; });
      if (has) continue;
      double right = 0;
      for (const auto& s : kept) right = std::max(right, s.screen->x + s.screen->width);
      const std::string id = std::to_string(m.node_id->size()) + ":" + *m.node_id + ":1";
      ConfiguratorScreen placed{
          screen_of(id, *m.node_id, right, 0, 1440, 900, std::nullopt, std::nullopt, {}, false),
          true};
      auto at = std::find_if(kept.begin(), kept.end(), [](const auto& s) { return !s.active; });
      kept.insert(at, std::move(placed));
    }
    screens = std::move(kept);
    ++revision;
  }

  void write_status(json::JsonWriter& w) const {
    const auto others = connected();
    w.begin_object();
    w.key("node_id");
    w.string(this_pc);
    w.key("mesh_running");
    w.boolean(running);
    w.key("mesh_phase");
    w.begin_object();
    w.key("type");
    if (running && !others.empty()) {
      w.string("Connected");
      w.key("data");
      w.begin_object();
      w.key("members");
      w.begin_array();
      for (const auto& id : others) w.string(id);
      w.end_array();
      w.end_object();
    } else {
      w.string(running ? "Listening" : "Stopped");
    }
    w.end_object();
    w.key("paired");
    w.boolean(running && !others.empty());
    w.key("mdns_enabled");
    w.boolean(config.mdns_enabled);
    w.key("mdns_active");
    w.boolean(running && config.mdns_enabled);
    const auto override_chord =
        config.layout_toggle ? config.layout_toggle->override_chord : std::nullopt;
    w.key("layout_toggle");
    w.begin_object();
    w.key("override_chord");
    write_chord(w, override_chord);
    w.key("detected");
    write_chord(w, default_chord);
    w.key("effective");
    write_chord(w, override_chord ? override_chord : default_chord);
    w.end_object();
    w.key("capture");
    w.begin_object();
    w.key("accessibility");
    w.string(running ? "not_required" : "unknown");
    w.key("active");
    w.boolean(running);
    w.end_object();
    if (running) {
      w.key("input_source");
      w.string(this_pc);
      std::string focus(this_pc);
      for (const auto& m : members)
        if (!m.this_node && m.online && m.accepts_input) {
          focus = *m.node_id;
          break;
        }
      w.key("focus_node");
      w.string(focus);
      w.key("listen_addr");
      if (config.bind)
        w.string(*config.bind);
      else
        w.null();
      w.key("join");
      write_outgoing(w);
    }
    w.end_object();
  }
  void write_outgoing(json::JsonWriter& w) const {
    if (waiting && outgoing_expiry) {
      w.begin_object();
      w.key("type");
      w.string("Waiting");
      w.key("data");
      w.begin_object();
      w.key("member");
      w.string(waiting->member);
      w.key("address");
      w.string(waiting->address);
      w.key("code");
      w.string(waiting->code);
      w.key("expires_in_secs");
      w.u64(seconds_left(*outgoing_expiry));
      w.end_object();
      w.end_object();
    } else if (outcome) {
      write_failed(w, *outcome);
    } else {
      w.null();
    }
  }
  static void write_failed(json::JsonWriter& w, const std::string& address) {
    w.begin_object();
    w.key("type");
    w.string("Failed");
    w.key("data");
    w.begin_object();
    w.key("address");
    w.string(address);
    w.key("reason");
    w.begin_object();
    w.key("code");
    w.string("join_expired");
    w.key("detail");
    w.string("The request expired");
    w.end_object();
    w.end_object();
    w.end_object();
  }
  NetworkAccessStatus network_status() const {
    const bool announced = running && config.mdns_enabled;
    auto access_of = [&](NetworkProfile profile) {
      if (firewall) return InboundAccess::ManagedElsewhere;
      const bool allowed =
          profile == NetworkProfile::Public ? access.public_networks : access.private_networks;
      return allowed ? InboundAccess::Allowed : InboundAccess::BlockedBySetting;
    };
    NetworkAccessStatus s;
    s.computer_name = "WIN";
    if (announced) s.local_name = std::string(local_name);
    s.setting = access;
    s.managed = true;
    if (firewall) s.firewall_product = "Contoso Firewall";
    s.networks = SharedList<NetworkStatus>{
        NetworkStatus{"Wi-Fi", "Guest Wi-Fi", NetworkProfile::Public,
                      SharedList<Text>{Text("192.168.10.25")}, access_of(NetworkProfile::Public)},
        NetworkStatus{"Tailscale", std::nullopt, NetworkProfile::Private,
                      SharedList<Text>{Text("100.96.108.126")},
                      access_of(NetworkProfile::Private)}};
    s.managed_elsewhere = firewall;
    return s;
  }
  void write_slice(json::JsonWriter& w, DemoSlice slice) const {
    switch (slice) {
      case DemoSlice::Status:
        write_status(w);
        break;
      case DemoSlice::Members:
        json_forms::write<SharedList<MemberStatus>>(w, SharedList<MemberStatus>(member_data()));
        break;
      case DemoSlice::JoinRequests: {
        std::vector<JoinRequestStatus> list;
        if (auto r = incoming()) list.push_back(*r);
        json_forms::write<SharedList<JoinRequestStatus>>(w, SharedList<JoinRequestStatus>(list));
        break;
      }
      case DemoSlice::DiscoveredNodes:
        json_forms::write<SharedList<DiscoveredNode>>(
            w, SharedList<DiscoveredNode>(
                   running && config.mdns_enabled ? discovered : std::vector<DiscoveredNode>{}));
        break;
      case DemoSlice::Topology:
        json_forms::write<ConfiguratorTopology>(
            w, ConfiguratorTopology{revision, SharedList<ConfiguratorScreen>(screens)});
        break;
      case DemoSlice::MeshSettings:
        json_forms::write<MeshSettings>(w, settings);
        break;
      case DemoSlice::NodeConfig: {
        NodeConfig c = config;
        c.network_access = access;
        json_forms::write<NodeConfig>(w, c);
        break;
      }
      case DemoSlice::NetworkAccess:
        json_forms::write<NetworkAccessStatus>(w, network_status());
        break;
      case DemoSlice::PortalCatalogue:
        json_forms::write<PortalCatalogueState>(w, portals.catalogue());
        break;
      case DemoSlice::AvailableUpdate:
        json_forms::write<AvailableUpdate>(w, update);
        break;
    }
  }
  std::string message(DemoSlice slice) const {
    return compact([&](json::JsonWriter& w) {
      w.begin_object();
      w.key("type");
      w.string(name_of(slice));
      w.key("data");
      write_slice(w, slice);
      w.end_object();
    });
  }
  // A reply whose response is the current message of one slice.
  DemoReply reply(DemoSlice slice) const { return DemoReply{message(slice), {}}; }

  DemoReply group(const DemoRequest& r) {
    const auto kind = r.kind();
    if (kind == Kind::CancelJoin) {
      clear_join();
      return DemoReply::ok({DemoSlice::Status});
    }
    if (kind == Kind::LeaveMesh) {
      if (!running) return DemoReply::error("removal_failed", "Resume sharing first");
      std::erase_if(members, [](const auto& m) { return !m.this_node; });
      return DemoReply::ok({DemoSlice::Members, DemoSlice::Topology, DemoSlice::Status});
    }
    if (kind == Kind::RemoveMember) {
      const auto id = r.text();
      auto at = std::find_if(members.begin(), members.end(),
                             [&](const auto& m) { return id && m.node_id == *id && !m.this_node; });
      if (at == members.end())
        return DemoReply::error("removal_failed", "The device could not be removed");
      members.erase(at);
      return DemoReply::ok({DemoSlice::Members, DemoSlice::Topology, DemoSlice::Status});
    }
    if (kind == Kind::ApproveJoin || kind == Kind::RejectJoin) {
      if (r.number() != incoming_id || !incoming())
        return DemoReply::error("join_request_ended", "The request expired or was withdrawn");
      incoming_expiry.reset();
      if (kind == Kind::RejectJoin) return DemoReply::ok({DemoSlice::JoinRequests});
      clear_join();
      members.push_back(requester());
      return DemoReply::ok(
          {DemoSlice::JoinRequests, DemoSlice::Members, DemoSlice::Topology, DemoSlice::Status});
    }
    if (kind == Kind::OpenJoinRequest) {
      std::optional<JoinRequestStatus> found;
      if (r.number_field("id") == incoming_id &&
          r.field("token") == "7a3e9c1b5d2f8a4e6c0b3d9f1e7a5c2b")
        found = incoming();
      return DemoReply{compact([&](json::JsonWriter& w) {
                         w.begin_object();
                         w.key("type");
                         w.string("OpenedJoinRequest");
                         w.key("data");
                         json_forms::write<JoinRequestStatus>(w, found);
                         w.end_object();
                       }),
                       {}};
    }
    if (kind == Kind::JoinMesh) {
      const DemoEndpoint endpoint = DemoEndpoint::parse(r.text().value_or(""));
      switch (endpoint.kind) {
        case DemoEndpoint::Kind::Address: {
          const DiscoveredNode* target = nullptr;
          for (const auto& d : discovered) {
            const auto addresses = d.addresses.items();
            if (!target && std::find(addresses.begin(), addresses.end(), Text(endpoint.text)) !=
                               addresses.end())
              target = &d;
          }
          return join(target, "join_unreachable");
        }
        case DemoEndpoint::Kind::UnknownHost:
          return DemoReply::error("host_not_found", "Could not find host " + endpoint.text);
        default:
          return DemoReply::error("invalid_address",
                                  "Enter a valid hostname or IP address and optional port");
      }
    }
    if (kind == Kind::JoinDiscoveredNode) {
      const auto id = r.text();
      const DiscoveredNode* target = nullptr;
      for (const auto& d : discovered)
        if (id && d.node_id == *id) target = &d;
      return join(target, "discovery_lost");
    }
    return DemoReply::ok();
  }
  DemoReply join(const DiscoveredNode* target, std::string_view failure) {
    if (!running) return DemoReply::error("mesh_stopped", "Start the Node first");
    if (members.size() != 1) return DemoReply::error("already_in_mesh", "Leave this group first");
    if (!target || target->addresses.size() == 0)
      return DemoReply::error(failure, "The device could not be reached");
    outcome.reset();
    waiting = Waiting{*target->node_id, *target->addresses.items()[0], std::string(outgoing_code)};
    outgoing_expiry = clock() + join_lifetime;
    return DemoReply{compact([&](json::JsonWriter& w) {
                       w.begin_object();
                       w.key("type");
                       w.string("Join");
                       w.key("data");
                       write_outgoing(w);
                       w.end_object();
                     }),
                     {DemoSlice::Status}};
  }

  std::optional<std::pair<double, double>> point(const DemoRequest& r,
                                                 std::string_view name) const {
    const auto* v = member(r.data(), name);
    const auto x = as_number(v && v->as_object() ? v->find("x") : nullptr);
    const auto y = as_number(v && v->as_object() ? v->find("y") : nullptr);
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
  }
  ConfiguratorScreen* find_screen(const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (auto& s : screens)
      if (s.screen->id == *id) return &s;
    return nullptr;
  }
  DemoReply changed_topology() {
    ++revision;
    return DemoReply::ok({DemoSlice::Topology});
  }
  DemoReply replace(ConfiguratorScreen& at, Screen next) {
    at = ConfiguratorScreen{resolve_size(std::move(next)), at.active};
    return changed_topology();
  }
  DemoReply screen_request(const DemoRequest& r) {
    const auto kind = r.kind();
    const DemoReply refused = DemoReply::error("other", "This demo Device refuses every move");
    const DemoReply not_found =
        DemoReply::error("screen_not_found", "The Screen is no longer in the Topology");
    if (kind == Kind::MoveNode) {
      const auto node = r.field("node");
      const auto delta = point(r, "delta");
      if (!node || !delta) return invalid();
      if (*node == "readonly") return refused;
      const bool on_canvas = std::any_of(screens.begin(), screens.end(), [&](const auto& s) {
        return s.active && s.screen->node_id == *node;
      });
      if (!on_canvas)
        return DemoReply::error("other", "The Node is no longer on the Layout canvas");
      for (auto& s : screens)
        if (s.screen->node_id == *node) {
          s.screen->x += delta->first;
          s.screen->y += delta->second;
        }
      return changed_topology();
    }
    if (kind == Kind::ArrangeScreen) {
      const auto id = r.field("screen");
      const auto origin = point(r, "origin");
      if (!id || !origin) return invalid();
      if (*id == "8:readonly:1") return refused;
      ConfiguratorScreen* at = find_screen(id);
      if (at && at->screen->node_id == "readonly") return refused;
      if (!at || !at->active) return DemoReply::error("other", "The Screen is no longer active");
      const auto shown = member_data();
      const bool online = std::any_of(shown.begin(), shown.end(), [&](const auto& m) {
        return m.node_id == at->screen->node_id && m.online;
      });
      if (!online)
        return DemoReply::error("other", at->screen->node_id.value_or("") + " is not connected");
      at->screen->x = origin->first;
      at->screen->y = origin->second;
      return changed_topology();
    }
    if (kind == Kind::ResizeScreen) {
      const auto id = r.field("screen");
      const auto origin = point(r, "origin");
      const auto* size = member(r.data(), "size");
      const auto width = as_number(size && size->as_object() ? size->find("width") : nullptr);
      const auto height = as_number(size && size->as_object() ? size->find("height") : nullptr);
      if (!id || !origin || !width || !height || !std::isfinite(origin->first) ||
          !std::isfinite(origin->second))
        return invalid();
      if (*id == "8:readonly:1") return refused;
      ConfiguratorScreen* at = find_screen(id);
      if (!at) return not_found;
      const auto manual =
          ScreenSizeExtensions::size_for(*at->screen, std::hypot(*width, *height) / 25.4);
      if (!manual) return DemoReply::error("other", "The Screen cannot be resized");
      Screen next = *at->screen;
      next.x = origin->first;
      next.y = origin->second;
      next.manual_size = manual;
      return replace(*at, std::move(next));
    }
    if (kind == Kind::ResetScreenSize) {
      const auto id = r.text();
      if (id == "8:readonly:1") return refused;
      ConfiguratorScreen* at = find_screen(id);
      if (!at) return not_found;
      Screen next = *at->screen;
      next.manual_size.reset();
      return replace(*at, std::move(next));
    }
    // ForgetScreen
    ConfiguratorScreen* at = find_screen(r.text());
    if (!at) return not_found;
    if (at->active)
      return DemoReply::error("screen_active", "The Screen is connected and cannot be forgotten");
    screens.erase(screens.begin() + (at - screens.data()));
    return changed_topology();
  }

  DemoReply settings_request(const DemoRequest& r) {
    if (removed) return removed_answer();
    const auto kind = r.kind();
    if (kind == Kind::SetHopSettings) {
      const auto hop = as_number(member(r.data(), "hop_speed"));
      const auto transitions = as_flag(member(r.data(), "system_transitions"));
      const auto drift = as_flag(member(r.data(), "corner_drift"));
      const auto tilt = as_flag(member(r.data(), "corner_tilt"));
      const auto physical = as_flag(member(r.data(), "physical_portal_size"));
      if (!hop || !transitions || !drift || !tilt || !physical) return invalid();
      settings =
          MeshSettings{std::clamp(*hop, domain::HopSpeedRange::min, domain::HopSpeedRange::max),
                       *transitions,
                       *drift,
                       *tilt,
                       *physical,
                       settings.clipboard};
      return DemoReply::ok({DemoSlice::MeshSettings});
    }
    if (kind == Kind::SetClipboardSharing) {
      const auto relay = as_flag(member(r.data(), "relay"));
      const auto concealed = as_flag(member(r.data(), "relay_concealed"));
      if (!relay || !concealed) return invalid();
      settings.clipboard = ClipboardPolicy{*relay, *concealed};
      return DemoReply::ok({DemoSlice::MeshSettings});
    }
    if (kind == Kind::SetLanDiscovery) {
      const auto on = r.flag();
      if (!on) return invalid();
      config.mdns_enabled = *on;
      return DemoReply::ok({DemoSlice::NodeConfig, DemoSlice::Status, DemoSlice::DiscoveredNodes,
                            DemoSlice::NetworkAccess});
    }
    if (kind == Kind::SetCrashReporting) {
      const auto on = r.flag();
      if (!on) return invalid();
      config.crash_reporting = *on ? CrashReportingConsent::On : CrashReportingConsent::Off;
      return DemoReply::ok({DemoSlice::NodeConfig});
    }
    if (kind == Kind::SetLayoutToggleOverride) {
      const auto* chord = member(r.data(), "chord");
      if (!chord) return invalid();
      std::optional<Chord> override_chord;
      if (!chord->is_null()) {
        const auto* key = chord->find("key");
        const auto* modifiers = chord->find("modifiers");
        if (!chord->as_object() || !key || !key->as_u64() || *key->as_u64() > 0xFFFF ||
            !modifiers || !modifiers->as_u64() || *modifiers->as_u64() > 0xFFFFFFFFu)
          return invalid();
        override_chord = Chord{static_cast<std::uint16_t>(*key->as_u64()),
                               static_cast<std::uint32_t>(*modifiers->as_u64())};
      }
      config.layout_toggle = LayoutToggleConfig{override_chord, default_chord};
      return DemoReply::ok({DemoSlice::NodeConfig, DemoSlice::Status});
    }
    if (kind == Kind::SetListenAddress) {
      const auto typed = r.text();
      const auto parsed = typed ? ListenAddress::parse(*typed) : std::nullopt;
      if (!parsed || parsed->text() != *typed)
        return DemoReply::error("other", "Not a socket address");
      if (typed->ends_with(":8080"))
        return DemoReply::error("other", "Port 8080 is already in use by another program");
      config.bind = *typed;
      return DemoReply::ok({DemoSlice::NodeConfig, DemoSlice::Status, DemoSlice::DiscoveredNodes});
    }
    if (kind == Kind::SetNetworkAccess) {
      const auto priv = as_flag(member(r.data(), "private"));
      const auto pub = as_flag(member(r.data(), "public"));
      if (!priv || !pub) return invalid();
      access = NetworkAccessSetting{*priv, *pub};
      return DemoReply{message(DemoSlice::NetworkAccess),
                       {DemoSlice::NetworkAccess, DemoSlice::NodeConfig}};
    }
    return DemoReply::ok();
  }
};

DemoScenario::DemoScenario(std::optional<DemoClock> clock, bool third_party_firewall,
                           bool no_portals)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.clock = clock ? std::move(*clock) : DemoClock([] { return base::clock::Clock::now(); });
  s.firewall = third_party_firewall;
  s.portals = DemoPortals(no_portals);
  s.members = {
      member_of("win", "Windows PC", 30, "624924b98219", true, true, "Surface Laptop (7th Edition)",
                "Windows 11 24H2"),
      member_of("mac", "MacBook Pro", 20, "ab802db2a482", true, true, "MacBook Pro (14-inch, 2023)",
                "macOS 15.2"),
      member_of("office", "Office Mac", 40, "f829a7c3d6c1", false, true, "Mac mini (M2, 2023)",
                "macOS 15.1"),
      member_of("studio", "Studio Mac", 50, "41e10ec28d5a", true, false, "Mac Studio (2023)",
                "macOS 14.7"),
      member_of("readonly", "Read-only PC", 90, "9b14e0c3a7d2", true, true, std::nullopt,
                "Windows 11 24H2"),
  };
  s.discovered = {
      DiscoveredNode{"laptop", "Guest Laptop", SharedList<Text>{Text("192.0.2.60:9240")}, 1, true},
      DiscoveredNode{"mini", "Living Room Mac", SharedList<Text>{Text("192.0.2.80:9240")}, 2,
                     false},
  };
  s.incoming_expiry = s.clock() + join_lifetime;
  s.settings = MeshSettings{500.0, true, true, false, false, ClipboardPolicy{true, false}};
  s.config.node_id = "win";
  s.config.bind = "0.0.0.0:9240";
  s.config.mdns_enabled = true;
  s.config.layout_toggle = LayoutToggleConfig{std::nullopt, default_chord};
  s.config.use_platform_backends = true;
  s.config.crash_reporting = CrashReportingConsent::Unanswered;
  auto screen = [](std::string id, std::string node, double x, double y, std::uint32_t pw,
                   std::uint32_t ph, std::optional<double> reported, std::optional<double> manual,
                   std::vector<std::string> names, bool primary, bool active) {
    return ConfiguratorScreen{screen_of(std::move(id), std::move(node), x, y, pw, ph, reported,
                                        manual, std::move(names), primary),
                              active};
  };
  s.screens = {
      screen("3:win:1", "win", 0, 0, 1920, 1080, {}, {}, {"Laptop Display"}, true, true),
      screen("3:mac:1", "mac", 508, 0, 1512, 982, 14.2, {}, {"Built-in Retina Display"}, false,
             true),
      screen("3:win:2", "win", 811, 0, 2560, 1440, 27, {}, {"DELL U2723QE", "Projector"}, false,
             true),
      screen("6:office:1", "office", 150, 560, 1440, 900, 17, {}, {"Office Display"}, false, true),
      screen("6:office:2", "office", 150, 800, 1440, 900, 17, 24, {"Side Display"}, false, true),
      screen("6:studio:1", "studio", 700, 560, 1680, 1050, 24, {}, {"External Display"}, false,
             true),
      screen("8:readonly:1", "readonly", 1250, 560, 1280, 800, 15.4, {}, {"Read-only Display"},
             false, true),
      screen("3:win:3", "win", 0, 300, 1440, 900, 15.4, {}, {"Travel Display"}, false, false),
  };
  s.update = AvailableUpdate{
      "0.2.0", "https://downloads.quillmere.example/releases/0.2.0/Quillmere-0.2.0-setup.exe",
      "Faster Hops: the crossing starts as soon as the pointer reaches the edge.\n"
      "Fixes the Clipboard relay on Windows when a file is copied twice.\n"
      "The Portal picker remembers its scroll position.\n"
      "Arrangement snaps Screens to each other's edges.\n"
      "A Group member that went offline shows how long ago it was seen.\n"
      "The Settings tab explains which changes need the administrator's lock.\n"
      "Smaller memory use while a Portal preview plays.\n"
      "Several fixes to the Onboarding checklist."};
}

DemoScenario::~DemoScenario() = default;

// Every request of the pipe's table has its case: a request added to the table and not here
// fails to build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
DemoReply DemoScenario::handle(const DemoRequest& r) {
  std::lock_guard lock(lock_);
  State& s = *state_;
  const auto kind = r.kind();
  // A type the pipe does not know is answered Ok, as by the demo before.
  if (!kind) return DemoReply::ok();
  const std::vector<DemoSlice> mesh_slices = {DemoSlice::Status, DemoSlice::Members,
                                              DemoSlice::JoinRequests, DemoSlice::DiscoveredNodes};
  switch (*kind) {
    case Kind::Ping:
      return DemoReply{R"({"type":"Pong"})", {}};
    case Kind::Subscribe:
      return DemoReply::ok(all_slices());
    case Kind::GetStatus:
      return s.reply(DemoSlice::Status);
    case Kind::ListMembers:
      return s.reply(DemoSlice::Members);
    case Kind::ListJoinRequests:
      return s.reply(DemoSlice::JoinRequests);
    case Kind::ListDiscoveredNodes:
      return s.reply(DemoSlice::DiscoveredNodes);
    case Kind::GetTopology:
      return s.reply(DemoSlice::Topology);
    case Kind::GetMeshSettings:
      return s.reply(DemoSlice::MeshSettings);
    case Kind::GetNodeConfig:
      return s.reply(DemoSlice::NodeConfig);
    case Kind::GetNetworkAccess:
      return s.reply(DemoSlice::NetworkAccess);
    case Kind::StartMesh:
      if (s.removed) return removed_answer();
      s.running = true;
      return DemoReply::ok(mesh_slices);
    case Kind::StopMesh:
      s.running = false;
      s.clear_join();
      s.incoming_expiry.reset();
      return DemoReply::ok(mesh_slices);
    case Kind::JoinMesh:
    case Kind::LeaveMesh:
    case Kind::RejectJoin:
    case Kind::CancelJoin:
    case Kind::ApproveJoin:
    case Kind::RemoveMember:
    case Kind::OpenJoinRequest:
    case Kind::JoinDiscoveredNode: {
      DemoReply reply = s.group(r);
      if (std::find(reply.events.begin(), reply.events.end(), DemoSlice::Members) !=
          reply.events.end())
        s.follow_membership();
      return reply;
    }
    case Kind::RemoveNode:
      if (s.removed) return DemoReply::error("removal_failed", removed_text);
      s.removed = true;
      std::erase_if(s.members, [](const auto& m) { return !m.this_node; });
      s.running = false;
      s.clear_join();
      s.incoming_expiry.reset();
      s.follow_membership();
      return DemoReply::ok({DemoSlice::Status, DemoSlice::Members, DemoSlice::JoinRequests,
                            DemoSlice::DiscoveredNodes, DemoSlice::Topology});
    case Kind::MoveNode:
    case Kind::ArrangeScreen:
    case Kind::ResizeScreen:
    case Kind::ResetScreenSize:
    case Kind::ForgetScreen:
      return s.screen_request(r);
    case Kind::SetHopSettings:
    case Kind::SetClipboardSharing:
    case Kind::SetLanDiscovery:
    case Kind::SetCrashReporting:
    case Kind::SetNetworkAccess:
    case Kind::SetLayoutToggleOverride:
    case Kind::SetListenAddress:
      return s.settings_request(r);
    case Kind::GetPortalProgram:
      return s.portals.handle(r);
    case Kind::ResetPortalStyle:
    case Kind::SetPortalChoice:
    case Kind::ReloadPortals:
    case Kind::EditPalettes:
    case Kind::SetFavourite:
    case Kind::SetPortalStyle:
      if (s.removed) return removed_answer();
      return s.portals.handle(r);
    // The demo keeps its Topology as the Configurator's edits leave it and shows no crossing
    // preview; the elevation requests are the demo Node's connection's own (DemoNode), so a
    // scenario asked directly takes them as done.
    case Kind::SetTopology:
    case Kind::SetCrossingPreview:
    case Kind::RequestElevation:
    case Kind::GrantElevation:
    case Kind::GrantAuthorizedElevation:
    case Kind::DropElevation:
      return DemoReply::ok();
  }
  return DemoReply::ok();
}
#pragma GCC diagnostic pop

std::vector<DemoSlice> DemoScenario::expire() {
  std::lock_guard lock(lock_);
  State& s = *state_;
  std::vector<DemoSlice> out;
  const auto now = s.clock();
  if (s.outgoing_expiry && now >= *s.outgoing_expiry && s.waiting) {
    const std::string address = s.waiting->address;
    s.clear_join();
    s.outcome = address;
    out.push_back(DemoSlice::Status);
  }
  if (s.incoming_expiry && now >= *s.incoming_expiry) {
    s.incoming_expiry.reset();
    out.push_back(DemoSlice::JoinRequests);
  }
  return out;
}

std::string DemoScenario::message(DemoSlice slice) {
  std::lock_guard lock(lock_);
  return state_->message(slice);
}

}  // namespace quillmere::configurator_kit
