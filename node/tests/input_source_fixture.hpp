#pragma once
// Node "a" with a link to "b" for the input-source loop tests: the loop runs on the test's
// io_context in virtual time and every message it sends is recorded. The fixture's set-up, loop
// start and helpers are compiled once, in input_source_fixture.cpp.

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"
#include "quillmere/node/testing/recording_links.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node::testing {

// Writes the Screen register of `id` on `node` at `x` as a local change.
void write_screen(mesh::Replica& replica, const std::string& id, const std::string& node, double x,
                  bool active);

class InputSourceTest : public ::testing::Test {
 protected:
  InputSourceTest();
  ~InputSourceTest() override;

  // This Node holds the lease with Focus on `screen` of `focus_node`.
  void hold_lease(const std::string& focus_node, const std::string& screen, double x, double y);

  void start();
  // Attaches `capture`, publishes its state as the Node's start does before its loop runs, and
  // starts the loop.
  void start_with_capture(std::shared_ptr<platform::CaptureSession> capture);

  // On a 600-pixel display, one pixel of motion is one millimetre of b-1.
  void move_pointer(double dx);

  std::vector<protocol::messages::Pointer> pointers_sent();

  base::log::TestSink sink_;
  base::clock::VirtualTime virtual_time_;
  asio::io_context io_;
  platform::MockDesktop desktop_;
  std::shared_ptr<platform::InputBackend> input_;
  std::shared_ptr<mesh::Replica> replica_;
  std::shared_ptr<RecordingLinks> links_;
  base::async::Watch<InputSourceStatus> status_{InputSourceStatus{}};
  std::shared_ptr<InputSource> state_;
  base::async::BoundedSender<std::monostate> stop_tx_{
      base::async::bounded_channel<std::monostate>(1).first};
  base::async::Sender<PreviewItem> previews_{base::async::channel<PreviewItem>().first};
  base::async::Sender<mesh::MeshEvent> events_{base::async::channel<mesh::MeshEvent>().first};
  base::async::BoundedSender<LocalInput> local_{base::async::bounded_channel<LocalInput>(1).first};
  base::async::Task task_;
  base::async::Task synced_;
  std::optional<std::expected<void, HopError>> result_;
};

}  // namespace quillmere::node::testing
