#include "quillmere/base/log.hpp"
#include "quillmere/mesh/discovery.hpp"

namespace quillmere::mesh {

MdnsDiscovery::MdnsDiscovery(std::string node_id, base::SocketAddr bind,
                             transport::endpoint::Fingerprint fingerprint)
    : node_id_(std::move(node_id)), bind_(bind), fingerprint_(fingerprint) {}

MdnsDiscovery::~MdnsDiscovery() = default;

std::expected<void, DiscoveryError> MdnsDiscovery::set_enabled(
    std::shared_ptr<MdnsBackendFactory> factory, const ReplicaView& view) {
  if (!factory) {
    backend_.reset();
    announcement_.reset();
    watch_.set(DiscoveredNodes{});
    return {};
  }
  if (backend_) return {};
  auto started = factory->start(bind_, fingerprint_);
  if (!started) return std::unexpected(std::move(started.error()));
  std::unique_ptr<MdnsBackend> backend = std::move(*started);
  MdnsAnnouncement announcement = build_announcement(node_id_, view, bind_);
  if (auto announced = backend->announce(announcement); !announced) {
    return std::unexpected(std::move(announced.error()));  // the backend is released here
  }
  backend_ = std::move(backend);
  announcement_ = std::move(announcement);
  poll();
  return {};
}

void MdnsDiscovery::refresh(const ReplicaView& view) {
  if (!backend_) return;
  MdnsAnnouncement next = build_announcement(node_id_, view, bind_);
  if (announcement_ && *announcement_ == next) return;
  // Kept even when announcing fails: the next attempt comes with the next membership change.
  announcement_ = next;
  if (auto announced = backend_->announce(next); !announced) {
    base::log::warn(mdns::log_target, "could not update the mDNS announcement",
                    {{"error", announced.error().text()}});
  }
}

void MdnsDiscovery::poll() {
  if (!backend_) return;
  DiscoveredNodes next{clean_discovered(backend_->discovered(), node_id_, bind_), true};
  // Readers are woken only by a real change.
  if (watch_.get() != next) watch_.set(std::move(next));
}

std::vector<base::SocketAddr> MdnsDiscovery::addresses_of(std::string_view node_id) const {
  std::vector<base::SocketAddr> out;
  for (const auto& node : watch_.get().nodes) {
    if (node.node_id == node_id)
      out.insert(out.end(), node.addresses.begin(), node.addresses.end());
  }
  return out;
}

}  // namespace quillmere::mesh
