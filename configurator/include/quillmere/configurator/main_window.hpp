#pragma once
// The Configurator's window: its own title bar (pane toggle, demo badge, wordmark, status chip,
// lock button, caption buttons), the progress ring while connecting, the navigation shell with its
// five pages, and the session lock. What every part shows comes from configurator-kit; these
// widgets only show it and forward their events.

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <array>
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/feedback.hpp"
#include "quillmere/configurator_kit/main_window_model.hpp"
#include "quillmere/configurator_kit/node_removal.hpp"
#include "quillmere/configurator_kit/wordmark.hpp"

class QDialog;
class QVBoxLayout;

namespace quillmere::configurator {

namespace kit = configurator_kit;

// What a lock badge is told: whether it shows and whether the session is locked.
struct LockState {
  bool visible = false;
  bool locked = false;
};

// The small lock beside every control that starts a protected change; a click toggles the lock.
class LockMark : public QToolButton {
 public:
  explicit LockMark(QWidget* parent = nullptr);
  void show_state(LockState state);
  void set_reserve_space(bool reserve);
  bool reserve_space() const { return reserve_; }
  bool shown() const { return visible_; }

 private:
  void apply(bool visible);
  bool reserve_ = false;
  bool visible_ = false;
};

// The session lock of one window: toggles it, and runs protected changes (the store unlocks
// first when needed) on the pool, counting the changes under way for the lock's look. The window
// makes it as its child and owns nothing else of the lock; a widget reaches the lock of the
// window it belongs to through Qt's object tree with of(). Without an unlock nothing runs.
class SessionLock : public QObject {
  Q_OBJECT

 public:
  using Done = std::function<void(std::optional<kit::IpcFailure>)>;
  SessionLock(std::unique_ptr<kit::SessionElevation> lock, asio::any_io_executor pool,
              QObject* parent = nullptr);
  ~SessionLock() override;

  // The lock of the window `object` is in (it, or a child of an object that holds `object`).
  static SessionLock* of(const QObject* object);

  void toggle();
  void run_protected(kit::SessionElevation::Check still_wanted, std::string request_type,
                     kit::SessionElevation::Action action,
                     std::optional<kit::SessionElevation::Confirmation> confirmation,
                     Done done = {});
  kit::SessionElevation* elevation() const { return lock_.get(); }
  // Whether the lock may be toggled now: an unlock, no change of ours under way, and the
  // store's consent.
  bool can_toggle() const { return lock_ && busy_ == 0 && lock_->can_toggle(); }
  // No change starts any more and those under way are aborted; finished() once they ended.
  void close();
  bool finished() const;

  // An action button with its badge: hidden with no text, else the text and the badge's state.
  static void set_action(QAbstractButton* button, LockMark* badge, std::optional<QString> text,
                         LockState state);
  // A popup at the widget with the text, wrapping, at most 280 wide; nothing for a widget that is
  // not shown.
  static QWidget* show_message(QWidget* at, const QString& text);

 Q_SIGNALS:
  // A change began or ended (its own answer has been handed to its `done` first).
  void busy_changed();
  // A toggle or an unlock failed; the change's own failure goes only to its `done`.
  void failed(const kit::IpcFailure& failure);

 private:
  void run(std::function<asio::awaitable<std::optional<kit::IpcFailure>>()> work, Done done);

  std::unique_ptr<kit::SessionElevation> lock_;
  asio::any_io_executor pool_;
  int busy_ = 0;
  bool closed_ = false;
  std::vector<base::async::Task> changes_;
};

// The shared confirmation: false at once without a parent; Cancel is the default button.
struct Dialogs {
  // The dialog's title, as the window's title and as a heading at the top of its own layout, so
  // that it shows where no window manager draws a frame.
  static QLabel* set_title(QDialog* dialog, QVBoxLayout* layout, const QString& title);
  static void confirm_async(QWidget* root, const QString& title, const QString& message,
                            const QString& primary, std::function<void(bool)> done);
};

class Wordmark;
class StatusCard;
class UpdateIndicator;
class NodeModel;

class ShellView : public QWidget {
  Q_OBJECT

 public:
  ShellView(kit::NodeStore& store, QWidget* parent = nullptr);

  void select(kit::MainTab page);
  void set_window_visible(bool visible);
  void set_pending(std::int32_t count);
  void set_feedback_content(QWidget* content);
  // Puts a page's content in place of its empty host (the pages are built elsewhere).
  void set_page(kit::MainTab tab, QWidget* content);
  void toggle_pane();
  void set_pane_open(bool open);
  void update_from_store();
  bool pane_open() const { return model_.pane_open(); }
  kit::MainTab page() const { return model_.page(); }
  const kit::ShellModel& model() const { return model_; }

  // For tests and the screenshots: the parts by name.
  QListWidget* list() const { return list_; }
  QLabel* badge() const { return badge_; }
  QFrame* banner() const { return banner_; }
  QStackedWidget* pages() const { return pages_; }
  LockMark* card_lock() const { return card_lock_; }
  StatusCard* status_card() const { return card_; }

 Q_SIGNALS:
  // The pane opened or closed.
  void pane_toggled();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void place_badge();
  void pane_changed(bool open);
  void apply_selection(const kit::ShellModel::Selection& s);

  kit::NodeStore& store_;
  kit::ShellModel model_;
  QWidget* pane_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* badge_ = nullptr;
  QFrame* banner_ = nullptr;
  QLabel* banner_title_ = nullptr;
  QLabel* banner_text_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  std::array<QWidget*, kit::main_tab_count> hosts_{};
  StatusCard* card_ = nullptr;
  LockMark* card_lock_ = nullptr;
};

struct WindowOptions {
  kit::NodeStore* store = nullptr;  // not owned; outlives the window
  std::unique_ptr<kit::SessionElevation> lock;
  // Where the store's loop and the lock's changes run (a thread pool).
  asio::any_io_executor pool;
  bool demo = false;
  // Whether the system lets animations run.
  bool animations = true;
  // The onboarding, when there is one (none in demo mode): whether it is presented now, and its
  // view, which the window shows in place of the shell while it is.
  std::function<bool()> onboarding_presented;
  QWidget* onboarding_view = nullptr;
  // Demo mode's "--demo-update-flyout": the update flyout opens by itself once.
  bool demo_update_flyout = false;
  // This PC's registration as the removal sees it, and where feedback goes: in demo mode the
  // demo's, which change and send nothing.
  std::unique_ptr<kit::INodeRegistration> registration;
  std::unique_ptr<kit::FeedbackSender> feedback;
};

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(WindowOptions options);
  ~MainWindow() override;

  // The feedback page over the onboarding (its "Done" puts it back into the shell's page), and
  // back; the one page keeps what the user typed when it moves.
  void open_feedback_over_onboarding(QWidget* feedback);
  void close_feedback_over_onboarding();
  QWidget* feedback_panel() const { return feedback_panel_; }
  QPushButton* feedback_done() const { return feedback_done_; }
  // The store's changes and the countdowns' clock as signals; the pages connect to them.
  NodeModel* node_model() const { return node_model_; }
  // A launch reached the running window.
  void on_launch(std::optional<std::string> argument);
  // Any thread: the window and its pages update at the UI thread's next turn.
  void queue_update();
  void apply();
  void tick();
  void begin_close();
  // After begin_close: waits (up to 5 s) until the store's loop and the lock's changes have ended.
  void wait_for_tasks();
  // Session end: closes and asks the application to quit; whether that could be posted.
  bool end_session();
  SessionLock* session_lock() const { return session_lock_; }

  // For tests and the screenshots.
  ShellView* shell() const { return shell_; }
  QProgressBar* progress() const { return progress_; }
  QToolButton* lock_button() const { return lock_button_; }
  QToolButton* pane_toggle() const { return pane_toggle_; }
  QPushButton* status_chip() const { return chip_; }
  UpdateIndicator* update_indicator() const { return update_indicator_; }
  const std::vector<QRect>& passthrough() const { return passthrough_; }
  QLabel* demo_badge() const { return demo_badge_; }
  Wordmark* wordmark() const { return wordmark_; }
  QWidget* title_bar() const { return title_bar_; }
  QWidget* last_message() const { return last_message_; }
  const kit::WindowFrame& frame() const { return frame_; }
  std::uint64_t applies() const { return applies_; }
  const kit::MainWindowModel& model() const { return model_; }
  // For the pages that remove this PC and send feedback.
  kit::INodeRegistration* registration() const { return registration_.get(); }
  kit::FeedbackSender* feedback_sender() const { return feedback_.get(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void build_title_bar();
  void colour_caption_buttons();
  // Maximised by the system or by taking the screen's geometry; the caption button and a
  // double-click on the title bar toggle it.
  bool maximised() const;
  void toggle_maximised();
  void update_title_bar_regions();
  void update_title_status();
  void update_session_lock();
  void update_wordmark();
  void fit_chip(int wordmark_right);
  void update_window_visible();
  void show_elevation_failure(const kit::IpcFailure& failure);

  kit::NodeStore& store_;
  asio::any_io_executor pool_;
  bool demo_;
  bool animations_;
  bool demo_update_flyout_;
  std::function<bool()> onboarding_presented_;
  QWidget* onboarding_view_ = nullptr;
  std::unique_ptr<kit::INodeRegistration> registration_;
  std::unique_ptr<kit::FeedbackSender> feedback_;
  kit::MainWindowModel model_;
  kit::WindowFrame frame_;
  std::uint64_t applies_ = 0;
  base::async::Task loop_;
  NodeModel* node_model_ = nullptr;
  SessionLock* session_lock_ = nullptr;

  QWidget* title_bar_ = nullptr;
  QWidget* left_part_ = nullptr;
  QWidget* right_part_ = nullptr;
  QToolButton* pane_toggle_ = nullptr;
  QLabel* demo_badge_ = nullptr;
  Wordmark* wordmark_ = nullptr;
  UpdateIndicator* update_indicator_ = nullptr;
  QPushButton* chip_ = nullptr;
  QString chip_text_;
  int chip_wordmark_right_ =
      -1;  // the chip's whole text; it shows as much as the room beside the wordmark
  QToolButton* lock_button_ = nullptr;
  std::array<QToolButton*, 3> captions_{};
  QWidget* content_ = nullptr;
  QWidget* connecting_ = nullptr;
  QProgressBar* progress_ = nullptr;
  ShellView* shell_ = nullptr;
  QPointer<QWidget> last_message_;
  std::vector<QRect> passthrough_;
  // Where a press on the title bar's empty part began, until it moves far enough to be a drag.
  std::optional<QPoint> bar_press_;
  // Maximised by taking the screen's geometry (where the system cannot), and the geometry that
  // restoring gives back.
  bool maximised_by_geometry_ = false;
  QRect normal_geometry_;
  QWidget* feedback_panel_ = nullptr;
  QPushButton* feedback_done_ = nullptr;
  QPointer<QWidget> feedback_over_;
};

}  // namespace quillmere::configurator
