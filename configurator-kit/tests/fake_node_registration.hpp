#pragma once
// The removal's view of the system registration, scripted: each answer is set by the test and
// each call recorded.

#include <string>
#include <vector>

#include "quillmere/configurator_kit/node_removal.hpp"

namespace quillmere::configurator_kit::testing {

struct FakeNodeRegistration final : INodeRegistration {
  std::optional<InstallError> check;
  bool registered = true;
  bool needs_start = false;
  std::optional<ServiceControlError> start;
  std::expected<std::optional<InstallError>, std::string> unregister{std::nullopt};
  std::vector<std::string> calls;

  std::optional<InstallError> check_removal() override { return check; }
  bool service_registered() override { return registered; }
  bool node_needs_start() override { return needs_start; }
  asio::awaitable<std::optional<ServiceControlError>> start_node_async() override {
    calls.push_back("start");
    co_return start;
  }
  asio::awaitable<std::expected<std::optional<InstallError>, std::string>> unregister_async()
      override {
    calls.push_back("unregister");
    co_return unregister;
  }
};

}  // namespace quillmere::configurator_kit::testing
