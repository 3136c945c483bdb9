// An in-memory LAN for tests: every backend started from one bus browses what the others (and
// it itself) announce. An unspecified listen address is resolved as the loopback address of its
// family, as if every Node of the bus ran on one computer.
#include "quillmere/mesh/testing/fake_mdns_bus.hpp"

#include <algorithm>
#include <mutex>

namespace quillmere::mesh::testing {

struct FakeMdnsBus::State {
  struct Slot {
    std::string full_name;
    std::optional<MdnsAnnouncement> announced;
    std::vector<mdns::BrowseEvent> inbox;
  };
  mutable std::mutex mutex;
  std::vector<Slot*> slots;
  std::optional<std::string> fail_start;
  std::optional<std::string> fail_announce;
  std::size_t announce_count = 0;
};

namespace {

mdns::Resolved resolved_of(const std::string& full_name, const MdnsAnnouncement& a) {
  mdns::Resolved r;
  r.full_name = full_name;
  r.txt = txt_record(a);
  for (const auto& address : a.addresses) {
    r.port = address.port();
    bool unspecified = address.is_v4() ? address.v4_octets() == std::array<std::uint8_t, 4>{}
                                       : address.v6_bytes() == std::array<std::uint8_t, 16>{};
    if (!unspecified) {
      r.ips.push_back(address);
    } else if (address.is_v4()) {
      r.ips.push_back(base::SocketAddr::v4({127, 0, 0, 1}, 0));
    } else {
      std::array<std::uint8_t, 16> loopback{};
      loopback[15] = 1;
      r.ips.push_back(base::SocketAddr::v6(loopback, 0));
    }
  }
  return r;
}

class FakeBackend final : public MdnsBackend {
 public:
  FakeBackend(std::shared_ptr<FakeMdnsBus::State> state, std::string full_name)
      : state_(std::move(state)) {
    slot_.full_name = std::move(full_name);
    std::lock_guard lock(state_->mutex);
    for (const auto* other : state_->slots) {
      if (other->announced) slot_.inbox.push_back(resolved_of(other->full_name, *other->announced));
    }
    state_->slots.push_back(&slot_);
  }

  ~FakeBackend() override {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->slots, &slot_);
    if (!slot_.announced) return;
    for (auto* other : state_->slots) other->inbox.push_back(mdns::Removed{slot_.full_name, {}});
  }

  std::expected<void, DiscoveryError> announce(const MdnsAnnouncement& a) override {
    std::lock_guard lock(state_->mutex);
    if (state_->fail_announce) {
      std::string text = std::move(*state_->fail_announce);
      state_->fail_announce.reset();
      return std::unexpected(DiscoveryError{DiscoveryError::Kind::AnnounceFailed, std::move(text)});
    }
    slot_.announced = a;
    ++state_->announce_count;
    auto event = resolved_of(slot_.full_name, a);
    for (auto* slot : state_->slots) slot->inbox.push_back(event);
    return {};
  }

  std::vector<DiscoveredNode> discovered() override {
    std::vector<mdns::BrowseEvent> events;
    {
      std::lock_guard lock(state_->mutex);
      events.swap(slot_.inbox);
    }
    for (const auto& e : events) table_.apply(e);
    return table_.entries();
  }

 private:
  std::shared_ptr<FakeMdnsBus::State> state_;
  FakeMdnsBus::State::Slot slot_;
  mdns::BrowseTable table_;
};

class FakeFactory final : public MdnsBackendFactory {
 public:
  explicit FakeFactory(std::shared_ptr<FakeMdnsBus::State> state) : state_(std::move(state)) {}

  std::expected<std::unique_ptr<MdnsBackend>, DiscoveryError> start(
      const base::SocketAddr&, const transport::endpoint::Fingerprint& fingerprint) override {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fail_start) {
        std::string text = std::move(*state_->fail_start);
        state_->fail_start.reset();
        return std::unexpected(
            DiscoveryError{DiscoveryError::Kind::CouldNotStart, std::move(text)});
      }
    }
    return std::make_unique<FakeBackend>(
        state_, mdns::full_service_name(mdns::instance_label(fingerprint)));
  }

 private:
  std::shared_ptr<FakeMdnsBus::State> state_;
};

}  // namespace

FakeMdnsBus::FakeMdnsBus() : state_(std::make_shared<State>()) {}

std::shared_ptr<MdnsBackendFactory> FakeMdnsBus::factory() const {
  return std::make_shared<FakeFactory>(state_);
}

void FakeMdnsBus::inject(const mdns::BrowseEvent& event) {
  std::lock_guard lock(state_->mutex);
  for (auto* slot : state_->slots) slot->inbox.push_back(event);
}

void FakeMdnsBus::fail_next_start(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->fail_start = std::move(text);
}

void FakeMdnsBus::fail_next_announce(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->fail_announce = std::move(text);
}

std::size_t FakeMdnsBus::running_backends() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

std::size_t FakeMdnsBus::announce_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->announce_count;
}

std::map<std::string, MdnsAnnouncement> FakeMdnsBus::announcements() const {
  std::lock_guard lock(state_->mutex);
  std::map<std::string, MdnsAnnouncement> out;
  for (const auto* slot : state_->slots) {
    if (slot->announced) out.emplace(slot->full_name, *slot->announced);
  }
  return out;
}

}  // namespace quillmere::mesh::testing
