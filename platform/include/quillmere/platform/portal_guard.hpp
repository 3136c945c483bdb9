#pragma once
// A Portal output in front of another that keeps back what the renderer's JSON line cannot carry.
// The line writes a NaN or an infinite number as null, and the renderer refuses a line with null
// where a number is required, which would stop all Portal drawing for one bad value. So a layer
// or crossing strip with such a number never goes on: it is dropped here, and logged as a warning
// once per attempt (once for strips).

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "quillmere/base/sync/named_mutex.hpp"
#include "quillmere/platform/desktop.hpp"

namespace quillmere::platform {

class GuardedPortalOutput final : public PortalOutput {
 public:
  explicit GuardedPortalOutput(std::shared_ptr<PortalOutput> inner) : inner_(std::move(inner)) {}

  void program(const PortalProgram& program) override { inner_->program(program); }
  void draw(const std::vector<PortalLayer>& layers) override;
  std::vector<PortalFailure> take_failures() override { return inner_->take_failures(); }
  void crossings(const std::vector<CrossingStrip>& strips) override;

 private:
  struct Logged {
    // The attempts whose dropped layer was logged, newest last (a few live at a time).
    std::array<std::uint64_t, 8> attempts{};
    std::size_t count = 0;
    bool strip = false;
  };
  // True the first time for this attempt.
  bool first_drop(std::uint64_t attempt);
  bool first_strip_drop();

  std::shared_ptr<PortalOutput> inner_;
  base::sync::NamedMutex<Logged> logged_{"portal guard lock"};
};

}  // namespace quillmere::platform
