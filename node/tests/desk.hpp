#pragma once
// The input-source state of Node "a" on a small desk, for the coordination, Hop and sample tests:
// a-1 (600 x 400 mm at the origin, a 1920 x 1280 px display) with b-1 of Node "b" to its right;
// the links record what is sent, the capture records what it is asked, and the desktop is the
// in-memory one.

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/node/coordination.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/node/testing/scripted_capture.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "spy_input.hpp"

namespace quillmere::node::testing {

inline Screen desk_screen(std::string id, std::string node, double x, double y = 0,
                          std::optional<DesktopRect> display = std::nullopt) {
  Screen s = Screen::new_assumed(node, x, y);
  s.id = std::move(id);
  s.width = 600;
  s.height = 400;
  if (display) s.system = SystemDisplay{*display, {}, true};
  return s;
}

struct Desk {
  Desk() {
    topology.screens = {desk_screen("a-1", "a", 0, 0, DesktopRect{0, 0, 1920, 1280}),
                        desk_screen("b-1", "b", 600)};
    auto [sender, recorded] = recording_sender("a", {"b"});
    links = recorded;
    auto view = std::make_shared<mesh::ReplicaView>();
    state.sender = std::move(sender);
    state.topology = topology;
    state.focus = FocusState::create(topology.screens[0]);
    state.capture = capture;
    state.input = input;
    state.view = std::move(view);
    auto created = FocusNode::create("a", input, std::nullopt);
    state.focus_node.emplace(std::move(*created));
    state.status = &status;
    input_source::set_capture_status(status, CaptureStatus{platform::Accessibility::Granted, {}});
  }

  // A Portal state for this Node, so that attempts are kept and drawn here.
  portals::PortalState& with_portals() {
    auto catalogue = std::make_shared<portals::SharedCatalogue>(
        portals::CatalogueFolders{folder.path() / "built-in", folder.path() / "user"},
        package::HostPlatform{});
    state.portals = std::make_shared<portals::PortalState>(
        "a", std::move(catalogue), std::make_shared<platform::NoopPortalOutput>());
    return *state.portals;
  }

  // Replaces the view's settings (hop speed, system transitions, ...).
  template <class F>
  void settings(F&& change) {
    auto view = std::make_shared<mesh::ReplicaView>(*state.view);
    change(*view);
    state.view = std::move(view);
  }

  template <class T>
  T run(asio::awaitable<T> step) {
    return run_step(io, std::move(step));
  }

  asio::io_context io;
  testkit::TempFolder folder;
  Topology topology;
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::shared_ptr<SpyInput> input = std::make_shared<SpyInput>();
  std::shared_ptr<RecordingLinks> links;
  async::Watch<InputSourceStatus> status{InputSourceStatus{}};
  InputSourceState state;
};

}  // namespace quillmere::node::testing
