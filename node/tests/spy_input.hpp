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
  SpyInput() : desktop_(std::make_unique<platform::MockDesktop>()) {
    inner_ = desktop_->start()->input;
  }

  // Called before each key insertion reaches the desktop.
  std::function<void(std::uint16_t key, bool pressed)> before_key;
  // How many button releases to refuse next.
  std::uint32_t refuse_button_releases = 0;
  // Whether the desktop carries the pointer across its own edges.
  bool crosses_edges = false;
  std::vector<EdgeCrossing> crossings;
  // Every cursor change asked for, in order (true: shown).
  std::vector<bool> cursor_changes;

  std::string current_screen() const override { return inner_->current_screen(); }
  domain::Point pointer_position() const override { return inner_->pointer_position(); }
  bool has_focus() const override { return inner_->has_focus(); }
  void enter_screen(std::string screen, double x, double y) override {
    inner_->enter_screen(std::move(screen), x, y);
  }
  void set_focus(bool focus) override { inner_->set_focus(focus); }
  void set_pointer_position(double x, double y) override { inner_->set_pointer_position(x, y); }
  void set_cursor_visible(bool visible) override {
    cursor_changes.push_back(visible);
    inner_->set_cursor_visible(visible);
  }
  bool cursor_hidden() const override { return inner_->cursor_hidden(); }
  std::vector<platform::EnteredScreen> entered_screens() const override {
    return inner_->entered_screens();
  }
  platform::Outcome<> inject_key(std::uint16_t key, bool pressed) override {
    if (before_key) before_key(key, pressed);
    return inner_->inject_key(key, pressed);
  }
  std::vector<platform::KeyInsertion> inserted_keys() const override {
    return inner_->inserted_keys();
  }
  void switch_layout() override { inner_->switch_layout(); }
  std::uint64_t layout_switch_count() const override { return inner_->layout_switch_count(); }
  platform::Outcome<> inject_pointer(const domain::Screen& screen, double x, double y,
                                     const PointerAction& action) override {
    return inner_->inject_pointer(screen, x, y, action);
  }
  platform::Outcome<> release_button(MouseButton button) override {
    if (refuse_button_releases > 0) {
      --refuse_button_releases;
      return std::unexpected(std::string("the button stuck"));
    }
    return inner_->release_button(button);
  }
  bool cross_screen_edge(const domain::Screen& target, double x, double y, std::int32_t dx,
                         std::int32_t dy) override {
    crossings.push_back(EdgeCrossing{target.id, x, y, dx, dy});
    return crosses_edges;
  }
  std::vector<platform::PointerInsertion> inserted_pointers() const override {
    return inner_->inserted_pointers();
  }
  std::vector<MouseButton> released_buttons() const override { return inner_->released_buttons(); }
  void fail_pointer_insertions(std::uint32_t count) override {
    inner_->fail_pointer_insertions(count);
  }
  void fail_key_insertions(std::uint32_t count) override { inner_->fail_key_insertions(count); }
  std::vector<platform::PointerInsertion> rejected_pointers() const override {
    return inner_->rejected_pointers();
  }
  std::vector<platform::KeyInsertion> rejected_keys() const override {
    return inner_->rejected_keys();
  }

 private:
  std::unique_ptr<platform::MockDesktop> desktop_;
  std::shared_ptr<platform::InputBackend> inner_;
};

}  // namespace quillmere::node::testing
