#include "focus_fixture.hpp"

#include <utility>

#include "quillmere/node/testing/input_source_access.hpp"

namespace quillmere::node::testing {

void FocusCoordinationTest::coordinate(Focus f, bool announced) {
  desk_.run(desk_.state.coordinate_focus(std::move(f), announced));
}

void FocusCoordinationTest::driving_b() {
  parts_of(desk_.state).lease().set_current(Focus{3, "a", "b", "b-1", 700, 200}, true);
  parts_of(desk_.state).lease_holding().start_holding(base::clock::Clock::now());
  parts_of(desk_.state).hop().set_focus(*desk_.state.topology().screen("b-1"), 700, 200);
}

std::vector<PeerMessage> FocusCoordinationTest::sent() {
  std::vector<PeerMessage> out;
  for (auto& m : desk_.links->take()) {
    if (m.message.index() < 11 || m.message.index() > 14) out.push_back(std::move(m.message));
  }
  return out;
}

}  // namespace quillmere::node::testing
