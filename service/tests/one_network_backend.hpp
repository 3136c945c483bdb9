#pragma once
// A network-access back-end of one adapter ("eth0", 10.0.0.5, network "Office") of the category
// a test chooses, over that test's own firewall.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/base/socket_addr.hpp"
#include "quillmere/service/network.hpp"

namespace quillmere::service::testing {

template <class TestFirewall>
class OneNetworkBackend final : public NetworkAccessBackend {
 public:
  OneNetworkBackend(std::shared_ptr<TestFirewall> firewall, NetworkCategory category)
      : firewall_(std::move(firewall)), category_(category) {}
  std::string computer_name() override { return "DESK"; }
  AccessResult<std::vector<AdapterNetwork>> networks() override {
    return std::vector<AdapterNetwork>{
        {"eth0", {base::SocketAddr::v4({10, 0, 0, 5}, 0)}, "Office", category_}};
  }
  std::shared_ptr<Firewall> firewall() override { return firewall_; }
  std::unique_ptr<network::ChangeSubscription> watch_network_changes() override { return nullptr; }

 private:
  std::shared_ptr<TestFirewall> firewall_;
  NetworkCategory category_;
};

}  // namespace quillmere::service::testing
