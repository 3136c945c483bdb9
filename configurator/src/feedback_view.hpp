#pragma once
// The feedback page: draws the feedback form, passes every input to it, loads screenshots from a
// file picker or from files dropped on it with their thumbnails, sends, and shows the result. The
// form's coroutines run on an event loop of the page's own that the UI thread drives, so the
// form is only ever touched from the UI thread.

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/feedback.hpp"

namespace quillmere::configurator {

class FeedbackDropZone;

class FeedbackView : public QScrollArea {
 public:
  explicit FeedbackView(configurator_kit::FeedbackForm& form, QWidget* parent = nullptr);
  ~FeedbackView() override;

  void refresh();
  // Adds the files (or folders) in order, as the picker and a drop do.
  void add_screenshots(const QStringList& paths);
  void pick_screenshots();
  void send();
  // The thumbnail of a picture: scaled to at most 240, its orientation applied, premultiplied.
  static std::optional<QImage> decode_thumbnail(std::span<const std::uint8_t> bytes);

  // For tests and the screenshots.
  QComboBox* topic_list() const { return topics_; }
  QPlainTextEdit* message_box() const { return message_; }
  QLineEdit* email_box() const { return email_; }
  QLabel* counter_label() const { return counter_; }
  QLabel* email_error() const { return email_error_; }
  QLabel* hint_label() const { return hint_; }
  QLabel* failure_label() const { return failure_; }
  QLabel* messages_label() const { return messages_label_; }
  QPushButton* send_button() const { return send_; }
  QWidget* drop_zone() const;
  QWidget* tiles_row() const { return tiles_; }
  QWidget* add_tile() const { return add_tile_; }
  QWidget* sent_panel() const { return sent_panel_; }
  QPushButton* send_another_button() const { return send_another_; }
  std::size_t thumbnails() const { return thumbnails_.size(); }
  bool adding() const { return adding_; }

 private:
  friend class FeedbackDropZone;
  void build_fields(QVBoxLayout* column);
  void build_attachments(QVBoxLayout* column);
  void build_send_row(QVBoxLayout* column);
  void build_sent_panel(QWidget* content, QVBoxLayout* outer);
  void connect_controls();
  void show_attachments();
  void show_message();
  void start(std::function<asio::awaitable<void>()> work);
  bool drop_possible() const;

  configurator_kit::FeedbackForm& form_;
  asio::io_context io_;
  QTimer pump_;
  std::vector<base::async::Task> tasks_;
  std::map<std::string, QImage> thumbnails_;
  std::vector<QToolButton*> remove_buttons_;
  std::vector<std::string> messages_;
  bool adding_ = false;
  bool sent_view_ = false;
  bool writing_message_ = false;
  bool writing_switch_ = false;

  QWidget* form_panel_ = nullptr;
  QComboBox* topics_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QLabel* counter_ = nullptr;
  QLineEdit* email_ = nullptr;
  QLabel* email_error_ = nullptr;
  QCheckBox* diagnostics_ = nullptr;
  FeedbackDropZone* drop_ = nullptr;
  QPushButton* drop_button_ = nullptr;
  QWidget* tiles_ = nullptr;
  QWidget* add_tile_ = nullptr;
  QToolButton* add_small_ = nullptr;
  QLabel* messages_label_ = nullptr;
  QPushButton* send_ = nullptr;
  QProgressBar* ring_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* failure_ = nullptr;
  QWidget* sent_panel_ = nullptr;
  QPushButton* send_another_ = nullptr;
};

}  // namespace quillmere::configurator
