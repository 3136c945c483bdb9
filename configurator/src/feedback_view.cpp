// The feedback page's widgets over the kit's feedback form: inputs, screenshots, send and result.

#include "feedback_view.hpp"

#include <QBuffer>
#include <QColorSpace>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollBar>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "group_widgets.hpp"
#include "icons.hpp"
#include "quillmere/configurator_kit/feedback_rules.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

namespace kit = configurator_kit;

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg(kit::Msg id) { return QString::fromUtf8(loc()[id]); }

QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setWeight(QFont::DemiBold);
  l->setFont(f);
  return l;
}

QLabel* quiet(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  set_look(l, "dim");
  return l;
}

constexpr int tile_width = 104;
constexpr int tile_height = 70;
constexpr int tile_radius = 8;

QPixmap tile_picture(const QImage& thumbnail) {
  QPixmap out(tile_width, tile_height);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, tile_width, tile_height), tile_radius, tile_radius);
  p.setClipPath(clip);
  p.fillRect(out.rect(), QColor(0xe6, 0xe6, 0xe6));
  if (!thumbnail.isNull()) {
    const QImage fitted =
        thumbnail.scaled(tile_width, tile_height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawImage((tile_width - fitted.width()) / 2, (tile_height - fitted.height()) / 2, fitted);
  }
  return out;
}

}  // namespace

// The outline where files are dropped; its add button opens the picker.
class FeedbackDropZone : public QFrame {
 public:
  explicit FeedbackDropZone(FeedbackView* owner) : QFrame(owner), owner_(owner) {
    setObjectName("dropZone");
    setAcceptDrops(true);
    highlight(false);
  }
  void highlight(bool on) {
    highlighted_ = on;
    set_look(this, on ? "dropZoneOn" : "dropZone");
  }
  bool highlighted() const { return highlighted_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override { judge(e); }
  void dragMoveEvent(QDragMoveEvent* e) override { judge(e); }
  void dragLeaveEvent(QDragLeaveEvent*) override { highlight(false); }
  void dropEvent(QDropEvent* e) override {
    highlight(false);
    if (!e->mimeData()->hasUrls()) return;
    e->acceptProposedAction();
    QStringList paths;
    for (const QUrl& url : e->mimeData()->urls()) {
      if (url.isLocalFile()) paths << url.toLocalFile();
    }
    owner_->add_screenshots(paths);
  }

 private:
  void judge(QDragMoveEvent* e) {
    const bool possible = owner_->drop_possible() && e->mimeData()->hasUrls();
    highlight(possible);
    if (possible) {
      e->setDropAction(Qt::CopyAction);
      e->accept();
    } else {
      e->ignore();
    }
  }
  FeedbackView* owner_;
  bool highlighted_ = false;
};

FeedbackView::FeedbackView(kit::FeedbackForm& form, QWidget* parent)
    : QScrollArea(parent), form_(form) {
  setObjectName("feedbackView");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(this);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 16, 16);

  form_panel_ = new QWidget(content);
  auto* column = new QVBoxLayout(form_panel_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* intro = new QLabel(msg(kit::Msg::FeedbackIntro), form_panel_);
  intro->setWordWrap(true);
  column->addWidget(intro);
  column->addSpacing(8);

  build_fields(column);
  build_attachments(column);
  build_send_row(column);
  outer->addWidget(form_panel_);

  build_sent_panel(content, outer);
  outer->addStretch(1);
  setWidget(content);

  connect_controls();
  show_attachments();
  refresh();
}

// Topic, message with its counter, e-mail with its error line, and the diagnostics switch.
void FeedbackView::build_fields(QVBoxLayout* column) {
  column->addWidget(caption(msg(kit::Msg::FeedbackTopic), form_panel_));
  topics_ = new QComboBox(form_panel_);
  topics_->setPlaceholderText(msg(kit::Msg::FeedbackTopicChoose));
  for (kit::Msg id : {kit::Msg::FeedbackTopicBug, kit::Msg::FeedbackTopicIdea,
                      kit::Msg::FeedbackTopicQuestion, kit::Msg::FeedbackTopicOther})
    topics_->addItem(msg(id));
  topics_->setCurrentIndex(-1);
  topics_->setMinimumWidth(240);
  column->addWidget(topics_, 0, Qt::AlignLeft);

  column->addWidget(caption(msg(kit::Msg::FeedbackMessage), form_panel_));
  message_ = new QPlainTextEdit(form_panel_);
  message_->setPlaceholderText(msg(kit::Msg::FeedbackMessagePlaceholder));
  message_->setMinimumHeight(120);
  column->addWidget(message_);
  counter_ = new QLabel(form_panel_);
  column->addWidget(counter_, 0, Qt::AlignRight);

  auto* email_label = caption(msg(kit::Msg::FeedbackEmail), form_panel_);
  column->addWidget(email_label);
  email_ = new QLineEdit(form_panel_);
  email_->setAccessibleName(msg(kit::Msg::FeedbackEmail));
  email_->setAccessibleDescription(msg(kit::Msg::FeedbackEmailHint));
  email_label->setBuddy(email_);
  column->addWidget(email_);
  column->addWidget(quiet(msg(kit::Msg::FeedbackEmailHint), form_panel_));
  email_error_ = new QLabel(msg(kit::Msg::FeedbackErrorEmail), form_panel_);
  set_look(email_error_, "errorText");
  column->addWidget(email_error_);

  auto* diagnostics_row = new QHBoxLayout();
  auto* diagnostics_texts = new QVBoxLayout();
  auto* diagnostics_label = caption(msg(kit::Msg::FeedbackDiagnostics), form_panel_);
  diagnostics_texts->addWidget(diagnostics_label);
  diagnostics_texts->addWidget(quiet(msg(kit::Msg::FeedbackDiagnosticsKinds), form_panel_));
  diagnostics_ = new QCheckBox(form_panel_);
  diagnostics_->setAccessibleName(msg(kit::Msg::FeedbackDiagnostics));
  diagnostics_->setAccessibleDescription(msg(kit::Msg::FeedbackDiagnosticsKinds));
  diagnostics_row->addLayout(diagnostics_texts, 1);
  diagnostics_row->addWidget(diagnostics_);
  column->addSpacing(6);
  column->addLayout(diagnostics_row);
  column->addSpacing(6);
}

// The drop zone, the row of screenshot tiles ending in the small add tile, and the messages
// about files that could not be added.
void FeedbackView::build_attachments(QVBoxLayout* column) {
  drop_ = new FeedbackDropZone(this);
  auto* drop_layout = new QVBoxLayout(drop_);
  drop_layout->setContentsMargins(16, 16, 16, 16);
  drop_button_ = new QPushButton(drop_);
  drop_button_->setFlat(true);
  drop_button_->setText(msg(kit::Msg::FeedbackScreenshotAdd) + "\n" +
                        msg(kit::Msg::FeedbackScreenshotHint));
  drop_button_->setAccessibleName(msg(kit::Msg::FeedbackScreenshotAdd));
  drop_button_->setAccessibleDescription(msg(kit::Msg::FeedbackScreenshotHint));
  drop_button_->setMinimumHeight(64);
  drop_layout->addWidget(drop_button_);
  column->addWidget(drop_);

  tiles_ = new QWidget(form_panel_);
  auto* tiles = new QHBoxLayout(tiles_);
  tiles->setContentsMargins(0, 0, 0, 0);
  tiles->setSpacing(8);
  add_tile_ = new QFrame(tiles_);
  add_tile_->setObjectName("addTile");
  add_tile_->setFixedSize(tile_width, tile_height);
  set_look(add_tile_, "addTile");
  auto* add_layout = new QVBoxLayout(add_tile_);
  add_small_ = new QToolButton(add_tile_);
  add_small_->setText("+");
  add_small_->setAutoRaise(true);
  add_small_->setAccessibleName(msg(kit::Msg::FeedbackScreenshotAdd));
  add_small_->setToolTip(msg(kit::Msg::FeedbackScreenshotAdd));
  add_layout->addWidget(add_small_, 0, Qt::AlignCenter);
  tiles->addWidget(add_tile_);
  tiles->addStretch(1);
  column->addWidget(tiles_);
  messages_label_ = new QLabel(form_panel_);
  messages_label_->setWordWrap(true);
  set_look(messages_label_, "errorText");
  column->addWidget(messages_label_);
}

// Send with its busy ring and hint, and the line for a failed send.
void FeedbackView::build_send_row(QVBoxLayout* column) {
  auto* send_row = new QHBoxLayout();
  send_ = new QPushButton(msg(kit::Msg::FeedbackSend), form_panel_);
  send_->setObjectName("accent");
  set_look(send_, "accent");
  ring_ = new QProgressBar(form_panel_);
  ring_->setRange(0, 0);
  ring_->setTextVisible(false);
  ring_->setFixedSize(48, 4);
  hint_ = quiet(QString(), form_panel_);
  send_row->addWidget(send_);
  send_row->addWidget(ring_);
  send_row->addWidget(hint_, 1);
  column->addSpacing(8);
  column->addLayout(send_row);
  failure_ = new QLabel(form_panel_);
  failure_->setWordWrap(true);
  set_look(failure_, "errorText");
  column->addWidget(failure_);
}

// What replaces the form once the feedback went out.
void FeedbackView::build_sent_panel(QWidget* content, QVBoxLayout* outer) {
  sent_panel_ = new QWidget(content);
  auto* sent = new QVBoxLayout(sent_panel_);
  sent->addWidget(new QLabel(msg(kit::Msg::FeedbackSent), sent_panel_));
  send_another_ = new QPushButton(msg(kit::Msg::FeedbackSendAnother), sent_panel_);
  sent->addWidget(send_another_, 0, Qt::AlignLeft);
  outer->addWidget(sent_panel_);
}

// The event-loop pump and every control's signal, each passed on to the form.
void FeedbackView::connect_controls() {
  pump_.setInterval(10);
  connect(&pump_, &QTimer::timeout, this, [this] {
    io_.restart();
    io_.poll();
    std::erase_if(tasks_, [](const base::async::Task& t) { return t.finished(); });
    if (tasks_.empty()) pump_.stop();
  });

  connect(topics_, &QComboBox::currentIndexChanged, this, [this](int i) {
    form_.select_topic(i < 0 ? std::nullopt : std::optional(static_cast<kit::FeedbackTopic>(i)));
    refresh();
  });
  connect(message_, &QPlainTextEdit::textChanged, this, [this] {
    if (writing_message_) return;
    const std::string text =
        kit::FeedbackPageRules::normalise_line_ends(message_->toPlainText().toStdString());
    form_.update_text(text);
    if (form_.text() != text) show_message();
    refresh();
  });
  connect(email_, &QLineEdit::textChanged, this, [this](const QString& t) {
    form_.update_email(t.toStdString());
    refresh();
  });
  connect(diagnostics_, &QCheckBox::toggled, this, [this](bool on) {
    if (writing_switch_) return;
    if (form_.edit()) form_.choose_diagnostics(on);
    refresh();
  });
  connect(drop_button_, &QPushButton::clicked, this, [this] { pick_screenshots(); });
  connect(add_small_, &QToolButton::clicked, this, [this] { pick_screenshots(); });
  connect(send_, &QPushButton::clicked, this, [this] { send(); });
  connect(send_another_, &QPushButton::clicked, this, [this] {
    sent_view_ = false;
    refresh();
    verticalScrollBar()->setValue(0);
    topics_->setFocus(Qt::OtherFocusReason);
  });
}

FeedbackView::~FeedbackView() {
  for (auto& t : tasks_) t.abort();
  io_.restart();
  io_.poll();
}

QWidget* FeedbackView::drop_zone() const { return drop_; }

void FeedbackView::start(std::function<asio::awaitable<void>()> work) {
  tasks_.push_back(
      base::async::spawn(io_.get_executor(), "quillmere::configurator::feedback", std::move(work)));
  pump_.start();
  io_.restart();
  io_.poll();
}

bool FeedbackView::drop_possible() const { return !adding_ && form_.can_attach_screenshot(); }

void FeedbackView::refresh() {
  const bool sending = form_.state() == kit::FeedbackState::Sending;
  const std::size_t n = form_.text_length();
  for (QWidget* w : std::initializer_list<QWidget*>{topics_, message_, email_, diagnostics_})
    w->setEnabled(!sending);
  for (auto* b : remove_buttons_) b->setEnabled(!sending && !adding_);
  const bool attach = drop_possible();
  drop_button_->setEnabled(attach);
  add_small_->setEnabled(attach);
  drop_->setAcceptDrops(attach);
  send_->setEnabled(!adding_ && form_.can_send());
  writing_switch_ = true;
  diagnostics_->setChecked(form_.include_diagnostics());
  writing_switch_ = false;

  const auto counter = kit::FeedbackPageRules::counter(n, loc());
  counter_->setText(qtext(counter.text));
  counter_->setProperty("warning", counter.warning);
  set_look(counter_, counter.warning ? "warningText" : "dim");
  email_error_->setVisible(!form_.email_is_valid());
  ring_->setVisible(sending);
  failure_->setVisible(form_.failure().has_value());
  if (form_.failure()) {
    failure_->setText(qtext(kit::FeedbackPageRules::failure_text(*form_.failure(), loc())));
  }
  hint_->setText(sending ? msg(kit::Msg::FeedbackSending)
                         : qtext(kit::FeedbackPageRules::send_hint(
                               static_cast<std::int64_t>(kit::feedback_min_text) -
                                   static_cast<std::int64_t>(n),
                               form_.topic().has_value(), form_.email_is_valid(), loc())));
  sent_panel_->setVisible(sent_view_);
  form_panel_->setVisible(!sent_view_);
}

void FeedbackView::show_message() {
  writing_message_ = true;
  message_->setPlainText(qtext(form_.text()));
  message_->moveCursor(QTextCursor::End);
  writing_message_ = false;
}

std::optional<QImage> FeedbackView::decode_thumbnail(std::span<const std::uint8_t> bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);  // the EXIF orientation
  QSize size = reader.size();
  if (!size.isValid()) return std::nullopt;
  if (reader.transformation() & QImageIOHandler::TransformationRotate90) size.transpose();
  const auto scaled = kit::FeedbackPageRules::thumbnail_size(size.width(), size.height());
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // Colour-managed to sRGB when the file names its colour space.
  if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace::SRgb)
    image.convertToColorSpace(QColorSpace::SRgb);
  image =
      image.scaled(scaled.width, scaled.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // BGRA in memory with premultiplied alpha.
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void FeedbackView::pick_screenshots() {
  if (adding_ || !form_.can_attach_screenshot()) return;
  const QString start = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  const QStringList files = QFileDialog::getOpenFileNames(
      this, msg(kit::Msg::FeedbackScreenshotAdd), start, QStringLiteral("*.png *.jpg *.jpeg"));
  add_screenshots(files);
}

void FeedbackView::add_screenshots(const QStringList& paths) {
  if (adding_ || !form_.can_attach_screenshot()) return;
  adding_ = true;
  refresh();
  if (!paths.isEmpty()) messages_.clear();  // a cancelled picker keeps the earlier ones
  start([this, paths]() -> asio::awaitable<void> {
    for (const QString& path : paths) {
      const QFileInfo info(path);
      const std::string name = info.fileName().toStdString();
      if (!info.isFile()) {
        messages_.push_back(kit::FeedbackPageRules::screenshot_message(
            kit::FeedbackScreenshotFailure::Unsupported, name, loc()));
        continue;
      }
      auto made = std::make_shared<std::optional<QImage>>();
      const std::filesystem::path file = path.toStdString();
      auto attaching = form_.attach_screenshot_async(
          name, [file] { return kit::ScreenshotStream::open_file(file); },
          [made](std::span<const std::uint8_t> bytes, kit::FeedbackScreenshotFormat) {
            *made = decode_thumbnail(bytes);
            return made->has_value();
          });
      const kit::ScreenshotLoad load = co_await std::move(attaching);
      if (load.failure) {
        messages_.push_back(kit::FeedbackPageRules::screenshot_message(*load.failure, name, loc()));
      } else if (load.screenshot && *made) {
        thumbnails_[load.screenshot->id] = **made;
      }
    }
    adding_ = false;
    show_attachments();
    refresh();
  });
}

void FeedbackView::show_attachments() {
  auto* row = static_cast<QHBoxLayout*>(tiles_->layout());
  for (auto* b : remove_buttons_) b->parentWidget()->deleteLater();
  for (auto* b : remove_buttons_) row->removeWidget(b->parentWidget());
  remove_buttons_.clear();
  int at = 0;
  for (const auto& shot : form_.screenshots()) {
    auto* tile = new QLabel(tiles_);
    tile->setFixedSize(tile_width, tile_height);
    const auto found = thumbnails_.find(shot.id);
    tile->setPixmap(tile_picture(found != thumbnails_.end() ? found->second : QImage()));
    tile->setToolTip(qtext(shot.name));
    auto* remove = new QToolButton(tile);
    remove->setAutoRaise(true);
    remove->setIcon(glyph_icon(glyph::cancel, Qt::white, 10));
    set_look(remove, "tileRemove");
    remove->setFixedSize(18, 18);
    remove->move(tile_width - 22, 4);
    const QString name =
        QString::fromStdString(loc().format(kit::Msg::FeedbackScreenshotRemove, {shot.name}));
    remove->setAccessibleName(name);
    remove->setToolTip(name);
    const std::string id = shot.id;
    connect(remove, &QToolButton::clicked, this, [this, id] {
      form_.remove_screenshot(id);
      thumbnails_.erase(id);
      messages_.clear();
      show_attachments();
      refresh();
    });
    row->insertWidget(at++, tile);
    remove_buttons_.push_back(remove);
  }
  const bool any = !form_.screenshots().empty();
  tiles_->setVisible(any);
  drop_->setVisible(!any);
  add_tile_->setVisible(form_.can_attach_screenshot());
  QString joined;
  for (const auto& m : messages_) {
    if (!joined.isEmpty()) joined += '\n';
    joined += qtext(m);
  }
  messages_label_->setText(joined);
  messages_label_->setVisible(!messages_.empty());
}

void FeedbackView::send() {
  if (adding_ || !form_.can_send()) return;
  start([this]() -> asio::awaitable<void> {
    auto sending = form_.send_async();
    co_await std::move(sending);
    if (form_.state() == kit::FeedbackState::Sent) {
      sent_view_ = true;
      topics_->setCurrentIndex(-1);
      show_message();
      email_->setText(qtext(form_.email()));
      thumbnails_.clear();
      messages_.clear();
      show_attachments();
    }
    refresh();
    if (sent_view_) send_another_->setFocus(Qt::OtherFocusReason);
    // The failure line sits below the Send button, where a short window cuts it off: the page
    // scrolls it into view once the layout has made room for it.
    if (form_.failure()) {
      QPointer<FeedbackView> self(this);
      QMetaObject::invokeMethod(
          this,
          [self] {
            if (self && self->failure_->isVisible())
              self->ensureWidgetVisible(self->failure_, 0, 16);
          },
          Qt::QueuedConnection);
    }
  });
  refresh();  // "Sending…"
}

}  // namespace quillmere::configurator
