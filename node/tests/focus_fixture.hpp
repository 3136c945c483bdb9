#pragma once
// The fixture of the Focus coordination and recovery tests: Node "a" on the desk, its log
// recorded.

#include <gtest/gtest.h>

#include <vector>

#include "desk.hpp"
#include "quillmere/base/log.hpp"
#include "quillmere/node/input_source.hpp"

namespace quillmere::node::testing {

class FocusCoordinationTest : public ::testing::Test {
 protected:
  void coordinate(Focus f, bool announced);
  // This Node drives input onto b-1.
  void driving_b();
  std::vector<PeerMessage> sent();

  Desk desk_;
  base::log::TestSink sink_;
};

}  // namespace quillmere::node::testing
