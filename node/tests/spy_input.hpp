#pragma once
// An input back-end for the Focus Node tests: the in-memory desktop's own, with a look at every
// key insertion as it happens, buttons whose release can be refused, and a desktop that can carry
// the pointer across its own edges.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/node/hop_state.hpp"
#include "quillmere/platform/desktop.hpp"
#include "quillmere/platform/mock_desktop.hpp"

namespace quillmere::node::testing {

struct EdgeCrossing {
  std::string screen;
  double x = 0.0;
  double y = 0.0;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const EdgeCrossing&) const = default;
};

class SpyInput final : public platform::InputBackend {
 public:
  SpyInput();
  ~SpyInput() override;

  // Called before each key insertion reaches the desktop.
  std::function<void(std::uint16_t key, bool pressed)> before_key;
  // How many button releases to refuse next.
  std::uint32_t refuse_button_releases = 0;
  // Whether the desktop carries the pointer across its own edges.
  bool crosses_edges = false;
  std::vector<EdgeCrossing> crossings;
  // Every cursor change asked for, in order (true: shown).
  std::vector<bool> cursor_changes;

  // The overrides pass to the in-memory desktop's input; they are compiled once, in
  // spy_input.cpp.
  std::string current_screen() const override;
  domain::Point pointer_position() const override;
  bool has_focus() const override;
  void enter_screen(std::string screen, double x, double y) override;
  void set_focus(bool focus) override;
  void set_pointer_position(double x, double y) override;
  void set_cursor_visible(bool visible) override;
  bool cursor_hidden() const override;
  std::vector<platform::EnteredScreen> entered_screens() const override;
  platform::Outcome<> inject_key(std::uint16_t key, bool pressed) override;
  std::vector<platform::KeyInsertion> inserted_keys() const override;
  void switch_layout() override;
  std::uint64_t layout_switch_count() const override;
  platform::Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                                     const PointerAction& action) override;
  platform::Outcome<> release_button(MouseButton button) override;
  bool cross_screen_edge(const domain::Screen& target, double x, double y, std::int32_t dx,
                         std::int32_t dy) override;
  std::vector<platform::PointerInsertion> inserted_pointers() const override;
  std::vector<MouseButton> released_buttons() const override;
  void fail_pointer_insertions(std::uint32_t count) override;
  void fail_key_insertions(std::uint32_t count) override;
  std::vector<platform::PointerInsertion> rejected_pointers() const override;
  std::vector<platform::KeyInsertion> rejected_keys() const override;

 private:
  std::unique_ptr<platform::MockDesktop> desktop_;
  std::shared_ptr<platform::InputBackend> inner_;
};

}  // namespace quillmere::node::testing
