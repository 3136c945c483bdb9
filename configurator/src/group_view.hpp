#pragma once
// The Group page: the incoming join requests, this PC's own join attempt, the page's failure
// line, the This PC card, the other members, and, while this PC is alone, the Nodes nearby and the
// address box. The page is made from the Node model (not at all while nothing it is made from
// changed); its lists keep one widget per id, so a change touches only the rows it changes; every
// action goes to the Node model, protected ones through the window's runner.

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "group_widgets.hpp"
#include "page_actions.hpp"
#include "quillmere/configurator_kit/group_rules.hpp"
#include "quillmere/configurator_kit/store.hpp"
#include "status_cards.hpp"

class QVBoxLayout;

namespace quillmere::configurator {

// The rows of one list of the page, one widget per key, in the order last shown. A new key's
// widget is built when the page has room for it in a turn of the event loop (`build`), so that a
// long list arrives a batch per turn instead of holding the UI thread for all of it; until then
// the key is listed with its content but has no widget.
template <class Widget, class Content, class Record>
class KeyedRows {
 public:
  struct Entry {
    std::string key;
    Content content;
    Record record;
  };
  struct Row {
    Widget* widget = nullptr;  // none while it waits to be built
    Content content;
    Record record;
    std::optional<kit::Countdown> countdown;  // what the row's countdown shows, for request cards
  };

  // Makes the list's keys those of `entries`, in their order: a key that stays keeps its widget,
  // shown again (`show`) only when its content changed; a new key waits to be built; the widget
  // of a key that went leaves the panel. Then builds as `build` does.
  template <class Make, class Show>
  std::size_t update(QWidget* panel, std::vector<Entry> entries, std::size_t budget, Make make,
                     Show show);
  // Builds the widgets (`make`, then `show`) of the waiting keys, those first in the order first,
  // each taking `cost` of `budget` while it lasts, and puts the panel's widgets in the list's
  // order; returns what is left of `budget`.
  template <class Make, class Show>
  std::size_t build(QWidget* panel, std::size_t budget, Make make, Show show);

  const Row* find(const std::string& key) const;
  const std::vector<std::string>& order() const { return order_; }
  Row& at(const std::string& key) { return rows_.at(key); }
  std::size_t size() const { return order_.size(); }
  // How many keys wait for their widget.
  std::size_t waiting() const { return waiting_; }
  // What one widget of this list takes of a turn's budget.
  std::size_t cost = 1;

 private:
  template <class Make, class Show>
  std::size_t place(QWidget* panel, std::size_t budget, bool changed, Make make, Show show);

  std::unordered_map<std::string, Row> rows_;
  std::vector<std::string> order_;
  std::size_t waiting_ = 0;
};

class GroupView : public QScrollArea {
  Q_OBJECT

 public:
  // One way to ask to join a Group; two attempts are equal when they are the same object.
  struct JoinAttempt {
    Request send;
    std::function<bool()> target_exists;  // none: always
  };
  using Attempt = std::shared_ptr<const JoinAttempt>;

  explicit GroupView(kit::NodeStore& store, QWidget* parent = nullptr);

  void update_from_store();
  void tick();
  bool can_act() const;

  // For tests, the screenshots and the benchmark.
  std::uint64_t rebuilds() const { return rebuilds_; }
  // How many rows and cards of the lists wait to be built in a later turn.
  std::size_t rows_waiting() const;
  const std::vector<std::pair<NoticeCard*, kit::JoinRequestStatus>>& request_cards() const {
    return request_cards_;
  }
  NoticeCard* outgoing_card() const { return outgoing_; }
  ThisPcCard* this_pc_card() const { return this_pc_; }
  QWidget* page_column() const { return column_widget_; }
  QWidget* members_section() const { return members_section_; }
  QWidget* members_list() const { return members_list_; }
  QWidget* nearby_section() const { return nearby_section_; }
  QWidget* discovered_list() const { return discovered_list_; }
  QLabel* more_members_line() const { return more_members_; }
  // The member row of a Node id, none when it is not shown (yet).
  DeviceRow* member_row(const std::string& node_id) const;
  QLabel* search_status() const { return search_text_; }
  QProgressBar* search_ring() const { return search_ring_; }
  QLabel* message_line() const { return message_line_; }
  QLineEdit* address_box() const { return address_; }
  QPushButton* join_button() const { return join_; }
  bool busy() const { return busy_; }

 Q_SIGNALS:
  // The page has shown a change of what it is made from, all its rows built.
  void updated();

 private:
  kit::GroupInputs inputs() const;
  void rebuild(const kit::GroupInputs& in);
  // Each shows its list and builds as many of its new rows as `budget` allows, returning what is
  // left of it.
  std::size_t show_requests(const kit::GroupPlan& plan, std::size_t budget);
  std::size_t show_members(const kit::GroupPlan& plan, const kit::GroupInputs& in,
                           std::size_t budget);
  void show_nearby(const kit::GroupPlan& plan, std::size_t budget);
  auto make_request_card();
  auto make_member_row();
  auto make_nearby_row();
  // The next batch of the rows that wait, in a later turn of the event loop.
  void build_more_rows();
  // Ends a turn's work on the lists: the countdowns, the opened request's card brought into view,
  // and either the next batch planned or `updated` emitted.
  void finish_turn();
  void place_outgoing(bool after);
  void refresh_join_button();

  void run(Request action, Attempt attempt, bool clear_on_success,
           kit::SessionElevation::Check may_run, std::string type,
           std::optional<kit::SessionElevation::Confirmation> confirm);
  void run_join(Attempt attempt);
  void approve(const kit::JoinRequestStatus& request);
  void reject(const kit::JoinRequestStatus& request);
  void cancel_join();
  void join_by_address();
  void join_discovered(const std::string& node_id);
  void retry();
  void remove_member(const std::string& key);
  void leave_group();
  bool can_join_now() const;

  kit::NodeStore& store_;
  KeyedRows<NoticeCard, kit::NoticeContent, kit::JoinRequestStatus> requests_;
  // Members and nearby Nodes by their Node id.
  KeyedRows<DeviceRow, kit::DeviceRowContent, std::string> members_;
  KeyedRows<DeviceRow, kit::DeviceRowContent, std::string> nearby_;
  std::vector<std::pair<NoticeCard*, kit::JoinRequestStatus>> request_cards_;
  std::optional<std::string> message_;
  std::optional<kit::IpcFailure> join_failure_;
  Attempt failed_attempt_;
  Attempt retry_attempt_;
  // Rises with every change of the join failure or the failed attempt (read by may-run checks).
  std::shared_ptr<std::atomic<std::uint64_t>> failure_generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<kit::GroupSnapshot> last_snapshot_;
  // The join request opened from a notification, until its card is built and brought into view.
  std::optional<kit::JoinRequestStatus> reveal_;
  QTimer more_rows_;
  std::uint64_t last_activation_ = 0;
  std::atomic<bool> busy_ = false;
  std::shared_ptr<std::atomic<bool>> dialog_open_ = std::make_shared<std::atomic<bool>>(false);
  bool can_join_ = false;
  std::uint64_t rebuilds_ = 0;

  QWidget* column_widget_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* request_panel_ = nullptr;
  NoticeCard* outgoing_ = nullptr;
  QLabel* message_line_ = nullptr;
  ThisPcCard* this_pc_ = nullptr;
  QWidget* members_section_ = nullptr;
  QLabel* members_title_ = nullptr;
  QWidget* members_list_ = nullptr;
  QLabel* more_members_ = nullptr;
  QWidget* nearby_section_ = nullptr;
  QLabel* nearby_title_ = nullptr;
  QWidget* search_state_ = nullptr;
  QProgressBar* search_ring_ = nullptr;
  QLabel* search_text_ = nullptr;
  QWidget* discovered_list_ = nullptr;
  QLineEdit* address_ = nullptr;
  QPushButton* join_ = nullptr;
  LockMark* join_lock_ = nullptr;
};

// Puts a Group page into the window's shell, refreshed with every refresh and tick of the window.
GroupView* install_group_page(MainWindow& window, kit::NodeStore& store);

}  // namespace quillmere::configurator
