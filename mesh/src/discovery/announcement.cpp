#include <algorithm>
#include <string>

#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

namespace mdns {

std::string instance_label(const transport::endpoint::Fingerprint& fingerprint) {
  return "quillmere-" + fingerprint.hex().substr(0, 32);
}

std::string local_host_name(const transport::endpoint::Fingerprint& fingerprint) {
  return instance_label(fingerprint) + ".local";
}

std::string announced_host_name(const transport::endpoint::Fingerprint& fingerprint) {
  return instance_label(fingerprint) + ".local.";
}

std::string full_service_name(std::string_view instance) {
  std::string name(instance);
  name += '.';
  name += service_type;
  return name;
}

}  // namespace mdns

MdnsAnnouncement build_announcement(std::string_view node_id, const ReplicaView& view,
                                    const base::SocketAddr& listen) {
  MdnsAnnouncement a;
  a.id = std::string(node_id);
  a.name = a.id;
  auto own = std::find_if(view.members.begin(), view.members.end(),
                          [&](const Member& m) { return m.node_id == node_id && !m.removed; });
  if (own != view.members.end()) a.name = own->display_name;
  a.addresses = {listen};
  auto active = std::count_if(view.members.begin(), view.members.end(),
                              [](const Member& m) { return !m.removed; });
  a.size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(active));
  a.alone = a.size < 2;
  return a;
}

std::vector<TxtProperty> txt_record(const MdnsAnnouncement& a) {
  return {
      {"id", a.id},
      {"name", a.name},
      {"size", std::to_string(a.size)},
      {"alone", a.alone ? "true" : "false"},
      {"version", std::string(mdns::version_text)},
  };
}

void write_json(base::json::JsonWriter& w, const DiscoveredNode& node) {
  w.begin_object();
  w.member("node_id", node.node_id);
  w.member("display_name", node.display_name);
  w.member("addresses", node.addresses);
  w.member("mesh_size", node.mesh_size);
  w.member("alone", node.alone);
  w.end_object();
}

}  // namespace quillmere::mesh
