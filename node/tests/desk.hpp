#pragma once
// The input-source state of Node "a" on a small desk, for the coordination, Hop and sample tests:
// a-1 (600 x 400 mm at the origin, a 1920 x 1280 px display) with b-1 of Node "b" to its right;
// the links record what is sent, the capture records what it is asked, and the desktop is the
// in-memory one.

#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/node/testing/scripted_capture.hpp"
#include "quillmere/portals/catalogue.hpp"
#include "spy_input.hpp"

namespace quillmere::node::testing {

inline domain::Screen desk_screen(std::string id, std::string node, double x, double y = 0,
                                  std::optional<domain::DesktopRect> display = std::nullopt) {
  domain::Screen s = domain::Screen::new_assumed(node, x, y);
  s.id = std::move(id);
  s.width = 600;
  s.height = 400;
  if (display) s.system = domain::SystemDisplay{*display, {}, true};
  return s;
}

struct Desk {
  // The constructor and destructor are compiled once, in desk.cpp: building the state and its
  // doubles is most of what a test source would otherwise compile.
  Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  ~Desk();

  // A Portal state for this Node, so that attempts are kept and drawn here.
  portals::PortalState& with_portals();

  // Changes the Topology the state routes on.
  template <class F>
  void edit_topology(F&& change) {
    domain::Topology next = state.topology();
    change(next);
    (void)state.replace_topology(std::move(next));
  }

  // The Group's system transitions setting.
  void transitions(bool on);

  template <class T>
  T run(asio::awaitable<T> step) {
    return run_step(io, std::move(step));
  }

  asio::io_context io;
  base::testing::TempFolder folder;
  domain::Topology topology{0,
                            {desk_screen("a-1", "a", 0, 0, domain::DesktopRect{0, 0, 1920, 1280}),
                             desk_screen("b-1", "b", 600)}};
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::shared_ptr<SpyInput> input = std::make_shared<SpyInput>();
  std::shared_ptr<RecordingLinks> links =
      std::make_shared<RecordingLinks>(std::set<std::string, std::less<>>{"b"});
  std::shared_ptr<mesh::Replica> replica =
      std::make_shared<mesh::Replica>("a", std::nullopt, 1, mesh::RegisterMap{});
  base::async::Watch<protocol::registers::ClipboardPolicy> flags{
      protocol::registers::ClipboardPolicy{}};
  base::async::Watch<InputSourceStatus> status{InputSourceStatus{}};
  InputSource state{"a",
                    topology,
                    topology.screens[0],
                    std::move(*FocusNode::create("a", input, std::nullopt)),
                    Sender{"a", links, {}},
                    replica,
                    flags,
                    status};
};

}  // namespace quillmere::node::testing
