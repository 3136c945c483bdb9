#pragma once
// The two cards that summarise this PC: the status card of the navigation pane and the This PC
// card of the Group page. What they show comes from the kit's status rules; they send the sharing
// and network-access changes.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <optional>
#include <string>

#include "group_widgets.hpp"
#include "quillmere/configurator_kit/store.hpp"

class QCheckBox;
class QVBoxLayout;

namespace quillmere::configurator {

class StatusCard : public QFrame {
 public:
  explicit StatusCard(QWidget* parent = nullptr);
  void set_store(kit::NodeStore* store);
  void update_from_store();
  void toggle_sharing();

  // For tests and the screenshots.
  StatusDot* dot() const { return dot_; }
  QLabel* chip_label() const { return chip_; }
  QLabel* hint_label() const { return hint_; }
  QLabel* online_label() const { return online_; }
  QLabel* error_label() const { return error_; }
  QToolButton* pause_button() const { return pause_; }
  // The lock-or-unlock button; the window keeps its look and whether it is enabled.
  LockMark* lock_button() const { return lock_; }
  QWidget* devices_area() const { return devices_; }
  QWidget* warnings_area() const { return warnings_; }
  int device_rebuilds() const { return device_rebuilds_; }

 private:
  kit::NodeStore* store_ = nullptr;
  std::string last_devices_;
  std::string last_warnings_;
  bool toggling_ = false;
  int device_rebuilds_ = 0;
  StatusDot* dot_ = nullptr;
  QLabel* chip_ = nullptr;
  QWidget* devices_ = nullptr;
  QLabel* hint_ = nullptr;
  QWidget* warnings_ = nullptr;
  QWidget* online_row_ = nullptr;
  QLabel* online_ = nullptr;
  QLabel* error_ = nullptr;
  QToolButton* pause_ = nullptr;
  LockMark* lock_ = nullptr;
};

// One switch row of the This PC card: title, optional hint, switch, lock mark and failure line.
struct AccessRow {
  QWidget* row = nullptr;
  QLabel* title = nullptr;
  QLabel* hint = nullptr;
  QCheckBox* toggle = nullptr;
  LockMark* lock = nullptr;
  QLabel* failure = nullptr;
};

class ThisPcCard : public QFrame {
  Q_OBJECT

 public:
  explicit ThisPcCard(QWidget* parent = nullptr);
  void connect_store(kit::NodeStore& store);
  void set_device(const std::optional<kit::MemberStatus>& member, bool has_others, bool may_act);
  void update_from_store();

  // For tests and the screenshots.
  QLabel* name_label() const { return name_; }
  QLabel* caption_label() const { return caption_; }
  QWidget* access_area() const { return access_; }
  const AccessRow& private_row() const { return private_; }
  const AccessRow& public_row() const { return public_; }
  QWidget* networks_list() const { return networks_; }
  QLabel* no_network_label() const { return no_network_; }
  QLabel* notice_label() const { return notice_; }
  QPushButton* leave_button() const { return leave_button_; }
  LockMark* leave_lock() const { return leave_lock_; }

 Q_SIGNALS:
  // "Leave group" was clicked.
  void leave_requested();

 private:
  bool may_change() const;
  void refresh_name();
  void rebuild_networks();
  void change_access(bool private_kind, bool on);
  QWidget* network_block(const kit::NetworkRowDetails& row);
  QWidget* address_line(QWidget* parent, const QString& address);

  kit::NodeStore* store_ = nullptr;
  std::optional<kit::MemberStatus> member_;
  std::optional<kit::NetworkAccessStatus> last_access_;
  kit::Text last_listen_;  // the Node's listening address the networks were drawn with
  bool built_ = false;
  const kit::Loc* last_texts_ = nullptr;
  bool updating_ = false;
  bool changing_ = false;

  QLabel* title_ = nullptr;
  QWidget* detail_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* model_ = nullptr;
  QLabel* os_ = nullptr;
  QWidget* access_ = nullptr;
  AccessRow private_;
  AccessRow public_;
  QLabel* caption_ = nullptr;
  QWidget* networks_box_ = nullptr;
  QWidget* networks_ = nullptr;
  QLabel* no_network_ = nullptr;
  QLabel* notice_ = nullptr;
  QWidget* leave_area_ = nullptr;
  QPushButton* leave_button_ = nullptr;
  LockMark* leave_lock_ = nullptr;
};

// A copy button of one address: puts it on the clipboard and shows a check mark for 1.5 s.
class CopyButton : public QToolButton {
 public:
  CopyButton(const QString& address, QWidget* parent);
  bool copied() const { return timer_.isActive(); }

 private:
  QString address_;
  QTimer timer_;
};

}  // namespace quillmere::configurator
