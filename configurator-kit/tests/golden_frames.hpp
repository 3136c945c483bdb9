#pragma once
// The service's frames as the kit reads them: the frame the service writes for an event or an
// answer, read back by the kit, and the service's sample records the golden tests send. The
// bodies are compiled once, in golden_frames.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/ipc/responses.hpp"

namespace quillmere::configurator_kit::golden {

// The body of the frame the service writes, after its length prefix has been checked.
std::string service_body(const ipc::NodeFrame& frame);
NodeResponse response_of(std::uint64_t id, const ipc::NodeResponse& response);
domain::Screen service_screen();
ipc::ConfiguratorTopology service_topology();
ipc::ConfiguratorStatus service_status();
ipc::NetworkAccessStatus service_network_access();
ipc::PortalDeclaration service_declaration();
ipc::PortalCatalogueState service_catalogue();

// The event the kit reads from the frame the service writes for `event`.
template <class Kind>
Kind event_of(const ipc::IpcEvent& event) {
  const std::string body = service_body(ipc::NodeFrame::event(event));
  auto frame = NodeFrame::decode(body);
  EXPECT_TRUE(frame) << body << ": " << (frame ? "" : frame.error().message);
  if (!frame) return Kind{};
  const auto* e = std::get_if<node_frame::Event>(&frame->value);
  EXPECT_NE(e, nullptr) << body;
  const Kind* kind = e ? std::get_if<Kind>(&e->value) : nullptr;
  EXPECT_NE(kind, nullptr) << body;
  return kind ? *kind : Kind{};
}

}  // namespace quillmere::configurator_kit::golden
