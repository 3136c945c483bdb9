#pragma once
// The title bar's download button: hidden until the service offers a newer version, then a button
// whose flyout shows the version, the release notes and, for a safe link, a Download button that
// hands the link to the system's default handler. Nothing is downloaded here.

#include <QFrame>
#include <QToolButton>
#include <QUrl>
#include <functional>
#include <optional>

#include "quillmere/configurator_kit/update_notice.hpp"

namespace quillmere::configurator {

class UpdateIndicator : public QToolButton {
 public:
  // `open_on_first_show`: the flyout opens by itself once, when the button first becomes visible.
  explicit UpdateIndicator(bool open_on_first_show, QWidget* parent = nullptr);

  // Called on every refresh with the notice to show now (none hides the button and its flyout).
  void set(const std::optional<configurator_kit::UpdateNotice>& notice);
  // Shows the flyout on the next turn of the event loop, if a notice is still shown by then.
  void open();

  const std::optional<configurator_kit::UpdateNotice>& shown() const { return shown_; }
  QFrame* flyout() const { return flyout_; }
  // How a link is opened (the system's default handler unless a test replaces it).
  std::function<void(const QUrl&)> launch;

 private:
  void build(const configurator_kit::UpdateNotice& notice);
  void show_flyout();

  std::optional<configurator_kit::UpdateNotice> shown_;
  bool open_on_first_show_;
  QFrame* flyout_ = nullptr;
};

}  // namespace quillmere::configurator
