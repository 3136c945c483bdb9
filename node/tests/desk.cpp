#include "desk.hpp"

#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node::testing {

Desk::Desk() {
  input_source::set_capture_status(status, CaptureStatus{platform::Accessibility::Granted, {}});
  parts_of(state).capture().attach(capture, nullptr);
}

Desk::~Desk() = default;

portals::PortalState& Desk::with_portals() {
  auto catalogue = std::make_shared<portals::SharedCatalogue>(
      portals::CatalogueFolders{folder.path() / "built-in", folder.path() / "user"},
      package::HostPlatform{});
  state.attach_portals(std::make_shared<portals::PortalState>(
                           "a", catalogue, std::make_shared<platform::NoopPortalOutput>()),
                       catalogue);
  return *state.attempts().drawn();
}

void Desk::transitions(bool on) {
  (void)replica->set_hop_settings({500, on, true, false, false, {}});
}

}  // namespace quillmere::node::testing
