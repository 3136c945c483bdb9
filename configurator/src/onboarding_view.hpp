#pragma once
// The onboarding: a title, a subtitle, five step rows, "Continue" and "Feedback". It holds no state
// of its own: every update redraws it from the controller.

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <array>
#include <asio/any_io_executor.hpp>
#include <functional>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/onboarding.hpp"
#include "quillmere/configurator_kit/onboarding_rules.hpp"

namespace quillmere::configurator {

// One step: its mark, title, detail line, an optional action button or an optional switch.
class StepRow : public QFrame {
  Q_OBJECT

 public:
  explicit StepRow(QWidget* parent = nullptr);
  void show_content(const configurator_kit::StepRowContent& row);
  void set_divider(bool on);

  // For tests and the screenshots.
  int mark() const { return mark_; }
  QLabel* title_label() const { return title_; }
  QLabel* detail_label() const { return detail_; }
  QPushButton* action_button() const { return action_; }
  QCheckBox* switch_box() const { return switch_; }
  QProgressBar* ring() const { return ring_; }
  bool divider() const { return divider_; }

 Q_SIGNALS:
  // The action button was clicked; the switch was turned by the user (not by show_content).
  void invoked();
  void toggled(bool on);

 private:
  int mark_ = -1;
  bool divider_ = false;
  bool setting_ = false;
  QLabel* icon_ = nullptr;
  QProgressBar* ring_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QPushButton* action_ = nullptr;
  QCheckBox* switch_ = nullptr;
};

class OnboardingView : public QScrollArea {
  Q_OBJECT

 public:
  OnboardingView(configurator_kit::OnboardingController& controller, asio::any_io_executor pool,
                 QWidget* parent = nullptr);
  ~OnboardingView() override;

  void update_from_controller();

  // For tests and the screenshots.
  StepRow* row(configurator_kit::OnboardingPage::Row r) const { return rows_[r]; }
  QPushButton* continue_button() const { return continue_; }
  QPushButton* feedback_button() const { return feedback_; }
  QLabel* title_label() const { return title_; }

 Q_SIGNALS:
  void feedback_requested();

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void start(std::function<asio::awaitable<void>()> work);

  configurator_kit::OnboardingController& controller_;
  asio::any_io_executor pool_;
  std::vector<base::async::Task> tasks_;
  QWidget* content_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  std::array<StepRow*, 5> rows_{};
  QPushButton* continue_ = nullptr;
  QPushButton* feedback_ = nullptr;
};

}  // namespace quillmere::configurator
