#pragma once
// The desktop state: one flag, "accepts insertion", telling whether inserted input may be sent to
// the desktop now. Readers take the current value; subscribers wake on each change.

#include <utility>

#include "quillmere/base/async/watch.hpp"

namespace quillmere::platform {

// The writer of the desktop state. Copies share one cell; the cell closes when the last copy
// goes, and a subscriber then sees no further change.
class DesktopStateCell {
 public:
  explicit DesktopStateCell(bool accepts) : cell_(accepts) {}

  bool accepts_insertion() const { return cell_.get(); }
  base::async::WatchReceiver<bool> subscribe() const { return cell_.subscribe(); }

  // Replaces the value and wakes every subscriber, whether or not the value differs.
  void set(bool accepts) { cell_.set(accepts); }
  // Sets false; subscribers wake only when the value was true.
  void clear() {
    cell_.modify_if([](bool& v) { return std::exchange(v, false); });
  }

  // A subscription to a cell that holds true and whose writer is already gone: it reads true and
  // never sees a change.
  static base::async::WatchReceiver<bool> always_true() {
    return DesktopStateCell(true).subscribe();
  }

 private:
  base::async::Watch<bool> cell_;
};

}  // namespace quillmere::platform
