#pragma once
// The arrangement requests' fixture; its bodies, which start a Node, are compiled once in
// arrangement_requests_fixture.cpp.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/mesh/testing/connections_support.hpp"
#include "quillmere/service/state.hpp"

namespace quillmere::service::testing {

using mesh::testing::MemoryMesh;

// A service state whose replica is the "desk" member of an in-memory Mesh with "far", and a
// Node that the test may start into its slot, all in virtual time.
class ArrangementRequests : public ::testing::Test {
 protected:
  ArrangementRequests();
  ~ArrangementRequests() override;

  static asio::awaitable<std::optional<node::RunningNode>> take_node(ServiceState& state);
  static asio::awaitable<bool> put_node(ServiceState& state, node::RunningNode running);

  // Starts this Node on the in-memory desktop (it has no display editor) and links it to a bare
  // connection manager for "far", which answers nothing by itself.
  void start_linked_node();

  void set_message(std::optional<std::string> text);
  std::optional<std::string> message();

  std::expected<void, std::string> arrange(const std::string& id, domain::Point origin = {});

  // The requests of far's manager that nobody answered yet.
  std::vector<mesh::mesh_event::Request> far_requests();

  base::log::TestSink sink_;
  MemoryMesh mesh_;
  base::testing::TempFolder folder_;
  std::shared_ptr<ServiceState> state_;
};

}  // namespace quillmere::service::testing
