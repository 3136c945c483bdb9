// One setting row of the Configurator: title, hint, control, note, failure line and lock badge.

#include "setting_row.hpp"

#include <QHBoxLayout>

#include "style_table.hpp"

namespace quillmere::configurator {

namespace {

void set_line(QLabel* label, const std::optional<QString>& text) {
  label->setText(text.value_or(QString()));
  label->setVisible(text && !text->isEmpty());
}

}  // namespace

SettingRow::SettingRow(QWidget* parent) : QFrame(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The divider: a one-unit line at the top, or nothing.
  line_ = new QFrame(this);
  line_->setObjectName("divider");
  line_->setFixedHeight(1);
  set_look(line_, "rowDivider");
  line_->setVisible(false);
  outer->addWidget(line_);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(16, 12, 16, 12);
  body->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title_line = new QHBoxLayout();
  title_line->setSpacing(6);
  title_ = new QLabel(this);
  title_->setObjectName("title");
  lock_ = new LockMark(this);
  // The badge follows the title's text.
  title_line->addWidget(title_, 0);
  title_line->addWidget(lock_, 0, Qt::AlignVCenter);
  title_line->addStretch(1);
  texts->addLayout(title_line);
  hint_ = new QLabel(this);
  hint_->setObjectName("hint");
  hint_->setWordWrap(true);
  set_look(hint_, "placeholderText");
  note_ = new QLabel(this);
  note_->setObjectName("note");
  note_->setWordWrap(true);
  failure_ = new QLabel(this);
  failure_->setObjectName("failure");
  failure_->setWordWrap(true);
  set_look(failure_, "errorText");
  texts->addWidget(hint_);
  texts->addWidget(note_);
  texts->addWidget(failure_);
  body->addLayout(texts, 1);
  control_host_ = new QHBoxLayout();
  control_host_->setContentsMargins(0, 0, 0, 0);
  body->addLayout(control_host_, 0);
  outer->addLayout(body);

  set_hint(std::nullopt);
  set_note(std::nullopt);
  set_failure(std::nullopt);
  set_locked(std::nullopt);
}

void SettingRow::set_title(const QString& title) { title_->setText(title); }
void SettingRow::set_hint(const std::optional<QString>& hint) { set_line(hint_, hint); }
void SettingRow::set_note(const std::optional<QString>& note) { set_line(note_, note); }
void SettingRow::set_failure(const std::optional<QString>& failure) { set_line(failure_, failure); }

void SettingRow::set_control(QWidget* control) {
  if (control_) {
    control_host_->removeWidget(control_);
    control_->setParent(nullptr);
  }
  control_ = control;
  if (control) control_host_->addWidget(control, 0, Qt::AlignVCenter | Qt::AlignRight);
}

void SettingRow::set_locked(std::optional<bool> locked) {
  lock_->show_state(LockState{locked.has_value(), locked.value_or(false)});
}

void SettingRow::set_divider(bool divider) {
  divider_ = divider;
  line_->setVisible(divider);
}

SettingsSection::SettingsSection(const QString& title, const QString& scope,
                                 std::initializer_list<SettingRow*> rows, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  title_ = new QLabel(title, this);
  title_->setObjectName("sectionTitle");
  QFont f = title_->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.15);
  title_->setFont(f);
  scope_ = new QLabel(scope, this);
  scope_->setObjectName("scope");
  set_look(scope_, "placeholderText");
  layout->addWidget(title_);
  layout->addWidget(scope_);
  layout->addSpacing(6);
  panel_ = new QFrame(this);
  panel_->setObjectName("sectionPanel");
  panel_->setFrameShape(QFrame::StyledPanel);
  auto* rows_layout = new QVBoxLayout(panel_);
  rows_layout->setContentsMargins(0, 0, 0, 0);
  rows_layout->setSpacing(0);
  bool first = true;
  for (SettingRow* row : rows) {
    row->setParent(panel_);
    row->set_divider(!first);
    first = false;
    rows_layout->addWidget(row);
  }
  layout->addWidget(panel_);
}

}  // namespace quillmere::configurator
