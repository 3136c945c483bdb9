#include "spy_input.hpp"

#include <utility>

namespace quillmere::node::testing {

SpyInput::SpyInput() : desktop_(std::make_unique<platform::MockDesktop>()) {
  inner_ = desktop_->start()->input;
}

SpyInput::~SpyInput() = default;

std::string SpyInput::current_screen() const { return inner_->current_screen(); }
domain::Point SpyInput::pointer_position() const { return inner_->pointer_position(); }
bool SpyInput::has_focus() const { return inner_->has_focus(); }
void SpyInput::enter_screen(std::string screen, double x, double y) {
  inner_->enter_screen(std::move(screen), x, y);
}
void SpyInput::set_focus(bool focus) { inner_->set_focus(focus); }
void SpyInput::set_pointer_position(double x, double y) { inner_->set_pointer_position(x, y); }
void SpyInput::set_cursor_visible(bool visible) {
  cursor_changes.push_back(visible);
  inner_->set_cursor_visible(visible);
}
bool SpyInput::cursor_hidden() const { return inner_->cursor_hidden(); }
std::vector<platform::EnteredScreen> SpyInput::entered_screens() const {
  return inner_->entered_screens();
}
platform::Outcome<> SpyInput::inject_key(std::uint16_t key, bool pressed) {
  if (before_key) before_key(key, pressed);
  return inner_->inject_key(key, pressed);
}
std::vector<platform::KeyInsertion> SpyInput::inserted_keys() const {
  return inner_->inserted_keys();
}
void SpyInput::switch_layout() { inner_->switch_layout(); }
std::uint64_t SpyInput::layout_switch_count() const { return inner_->layout_switch_count(); }
platform::Outcome<> SpyInput::inject_pointer(const domain::Screen& screen, double x, double y,
                                             const PointerAction& action) {
  return inner_->inject_pointer(screen, x, y, action);
}
platform::Outcome<> SpyInput::release_button(MouseButton button) {
  if (refuse_button_releases > 0) {
    --refuse_button_releases;
    return std::unexpected(std::string("the button stuck"));
  }
  return inner_->release_button(button);
}
bool SpyInput::cross_screen_edge(const domain::Screen& target, double x, double y, std::int32_t dx,
                                 std::int32_t dy) {
  crossings.push_back(EdgeCrossing{target.id, x, y, dx, dy});
  return crosses_edges;
}
std::vector<platform::PointerInsertion> SpyInput::inserted_pointers() const {
  return inner_->inserted_pointers();
}
std::vector<MouseButton> SpyInput::released_buttons() const { return inner_->released_buttons(); }
void SpyInput::fail_pointer_insertions(std::uint32_t count) {
  inner_->fail_pointer_insertions(count);
}
void SpyInput::fail_key_insertions(std::uint32_t count) { inner_->fail_key_insertions(count); }
std::vector<platform::PointerInsertion> SpyInput::rejected_pointers() const {
  return inner_->rejected_pointers();
}
std::vector<platform::KeyInsertion> SpyInput::rejected_keys() const {
  return inner_->rejected_keys();
}

}  // namespace quillmere::node::testing
