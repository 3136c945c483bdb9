#pragma once
// The canvas of the arrangement tests: Screens made by hand, and Screen registers written straight
// into a replica with what its view shows of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmere/domain/layout.hpp"
#include "quillmere/mesh/replica.hpp"

namespace quillmere::service::testing {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

inline domain::Screen screen(std::string id, std::string node, double x, double y = 0) {
  domain::Screen s;
  s.id = std::move(id);
  s.node_id = std::move(node);
  s.x = x;
  s.y = y;
  s.width = 600;
  s.height = 400;
  return s;
}

inline domain::Screen with_display(domain::Screen s, double pixel_width, double pixel_height) {
  s.system = domain::SystemDisplay{domain::DesktopRect{0, 0, pixel_width, pixel_height}, {}, true};
  return s;
}

// Screen registers written straight into a replica, and what its view shows of them.
class Canvas {
 public:
  explicit Canvas(std::shared_ptr<mesh::Replica> replica) : replica_(std::move(replica)) {}

  void put(const domain::Screen& s, bool active, bool saved) {
    auto written =
        replica_->write_register(replica_->lock(), protocol::registers::RegisterKey::screen(s.id),
                                 protocol::registers::RegisterValue::screen(
                                     protocol::registers::ScreenEntry{s, active, saved, order_++}));
    ASSERT_TRUE(written) << written.error().text();
  }
  const domain::Screen& active(std::string_view id) const {
    view_ = replica_->view();
    const domain::Screen* s = view_->topology.screen(id);
    if (s == nullptr) throw std::runtime_error("no active Screen " + std::string(id));
    return *s;
  }
  const domain::Screen& saved(std::string_view id) const {
    view_ = replica_->view();
    for (const domain::Screen& s : view_->saved_screens)
      if (s.id == id) return s;
    throw std::runtime_error("no saved Screen " + std::string(id));
  }
  std::uint64_t counter() const { return replica_->lock().counter(); }

  mesh::Replica& replica() { return *replica_; }

 private:
  std::shared_ptr<mesh::Replica> replica_;
  mutable std::shared_ptr<const mesh::ReplicaView> view_;
  double order_ = 1;
};

}  // namespace quillmere::service::testing
