// The customise panel of one Portal: the Palettes tab with its colour editors and the Style tab.

#include "portal_customise.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "quillmere/configurator_kit/loc/loc.hpp"
#include "style_table.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

namespace {

const kit::Loc& loc() { return kit::Loc::current(); }
QString msg_text(kit::Msg id) { return QString::fromUtf8(loc()[id]); }
QString msg_format(kit::Msg id, std::initializer_list<kit::LocArg> args) {
  return QString::fromStdString(loc().format(id, args));
}
QString qs(const std::optional<std::string>& s) {
  return QString::fromStdString(s.value_or(std::string()));
}
std::string decimal_point() { return loc().language() == "ru" ? "," : "."; }

QPushButton* small_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  PortalStyles::apply(b, "SmallButton");
  return b;
}

QWidget* hbox(QWidget* parent, int spacing, std::initializer_list<QWidget*> children) {
  auto* w = new QWidget(parent);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  for (auto* c : children) {
    c->setParent(w);
    l->addWidget(c, 0, Qt::AlignVCenter);
  }
  l->addStretch(1);
  return w;
}

}  // namespace

// ---- ColourPicker

ColourPicker::ColourPicker(QWidget* parent) : QWidget(parent) {
  setAccessibleName({});
  hex_ = new QLineEdit(this);
  hex_->setMaxLength(7);
  hex_->setFixedWidth(90);
  connect(hex_, &QLineEdit::editingFinished, this, [this] {
    QString t = hex_->text().trimmed();
    if (!t.startsWith('#')) t.prepend('#');
    const QColor c(t);
    if (c.isValid() && t.size() == 7) change(c, false);
  });
  setFocusPolicy(Qt::StrongFocus);
}

QSize ColourPicker::sizeHint() const { return {232, 232}; }

QRect ColourPicker::box() const { return {8, 8, 216, 160}; }
QRect ColourPicker::strip() const { return {8, 176, 216, 14}; }

void ColourPicker::set_colour(const QColor& colour) { change(colour, false); }

void ColourPicker::change(const QColor& colour, bool keep_hue) {
  if (!keep_hue && colour.hsvHueF() >= 0) hue_ = colour.hsvHueF();
  hex_->move(8, 200);
  const QString text = QString("#%1%2%3")
                           .arg(colour.red(), 2, 16, QChar('0'))
                           .arg(colour.green(), 2, 16, QChar('0'))
                           .arg(colour.blue(), 2, 16, QChar('0'))
                           .toUpper();
  if (!hex_->hasFocus()) hex_->setText(text);
  update();
  if (colour.rgb() == colour_.rgb()) return;
  colour_ = colour;
  Q_EMIT changed(colour_);
}

void ColourPicker::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect b = box();
  QLinearGradient sat(b.topLeft(), b.topRight());
  sat.setColorAt(0, Qt::white);
  sat.setColorAt(1, QColor::fromHsvF(hue_, 1, 1));
  p.fillRect(b, sat);
  QLinearGradient val(b.topLeft(), b.bottomLeft());
  val.setColorAt(0, QColor(0, 0, 0, 0));
  val.setColorAt(1, Qt::black);
  p.fillRect(b, val);
  const QRect s = strip();
  QLinearGradient hue(s.topLeft(), s.topRight());
  for (int i = 0; i <= 6; ++i)
    hue.setColorAt(i / 6.0, QColor::fromHsvF(std::fmod(i / 6.0, 1.0), 1, 1));
  p.fillRect(s, hue);
  p.setRenderHint(QPainter::Antialiasing);
  const double sx = b.left() + colour_.hsvSaturationF() * b.width();
  const double vy = b.top() + (1 - colour_.valueF()) * b.height();
  p.setPen(QPen(Qt::white, 2));
  p.drawEllipse(QPointF(sx, vy), 5, 5);
  p.setPen(QPen(Qt::black, 1));
  p.drawEllipse(QPointF(sx, vy), 6.5, 6.5);
  const double hx = s.left() + hue_ * s.width();
  p.setPen(QPen(Qt::white, 2));
  p.drawRect(QRectF(hx - 2, s.top() - 1, 4, s.height() + 2));
}

void ColourPicker::pick_at(QPoint at) {
  if (drag_ == Drag::Box) {
    const QRect b = box();
    const double sat = std::clamp((at.x() - b.left()) / double(b.width()), 0.0, 1.0);
    const double val = std::clamp(1 - (at.y() - b.top()) / double(b.height()), 0.0, 1.0);
    change(QColor::fromHsvF(hue_, sat, val), true);
  } else if (drag_ == Drag::Strip) {
    const QRect s = strip();
    hue_ = std::clamp((at.x() - s.left()) / double(s.width()), 0.0, 0.9999);
    change(QColor::fromHsvF(hue_, colour_.hsvSaturationF(), colour_.valueF()), true);
  }
}

void ColourPicker::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  drag_ = box().adjusted(-4, -4, 4, 4).contains(at)     ? Drag::Box
          : strip().adjusted(-2, -4, 2, 4).contains(at) ? Drag::Strip
                                                        : Drag::None;
  pick_at(at);
}

void ColourPicker::mouseMoveEvent(QMouseEvent* event) {
  if (event->buttons() & Qt::LeftButton) pick_at(event->position().toPoint());
}

// ---- PaletteEditor

PaletteEditor::PaletteEditor(CustomisePanel& panel, std::string palette)
    : QWidget(nullptr), panel_(panel), palette_(std::move(palette)) {
  setObjectName("paletteEditor");
  setAttribute(Qt::WA_StyledBackground);
  set_look(this, "Panel");
  auto* form = new QGridLayout(this);
  form->setContentsMargins(10, 8, 10, 8);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(8);
  form->setColumnStretch(1, 1);

  add_name_row();
  if (const auto portal = panel_.current())
    for (const auto& slot : portal->declaration.slots.items()) add_slot_row(slot);
  add_buttons();
}

void PaletteEditor::add_name_row() {
  read_only_ = new QLabel(this);
  read_only_->setWordWrap(true);
  read_only_->setToolTip(msg_text(kit::Msg::PortalPalettesFixedName));
  name_box_ = new QLineEdit(this);
  name_box_->setAccessibleName(msg_text(kit::Msg::PortalPalettesName));
  name_box_->installEventFilter(this);
  auto* name_cell = new QWidget(this);
  auto* nl = new QVBoxLayout(name_cell);
  nl->setContentsMargins(0, 0, 0, 0);
  read_only_->setParent(name_cell);
  name_box_->setParent(name_cell);
  nl->addWidget(read_only_);
  nl->addWidget(name_box_);
  add_row(PortalStyles::secondary_line(msg_text(kit::Msg::PortalPalettesName)), name_cell);
}

void PaletteEditor::add_slot_row(const kit::PortalSlot& slot) {
  auto s = std::make_unique<SlotEditor>();
  s->key = slot.key.value_or(std::string());
  s->button = new QPushButton(this);
  set_look(s->button, "slotButton");
  auto* bl = new QHBoxLayout(s->button);
  bl->setContentsMargins(3, 3, 3, 3);
  s->swatch = new Swatch(28, 18, s->button);
  s->swatch->set_corner_radius(4);
  bl->addWidget(s->swatch);
  s->button->setFixedSize(28 + 8, 18 + 8);
  const QString choose =
      msg_format(kit::Msg::PortalPalettesPickColor, {slot.label.value_or(s->key)});
  s->button->setAccessibleName(choose);
  s->button->setToolTip(choose);
  s->hex = PortalStyles::secondary_line({});
  QFont mono("Consolas");
  mono.setStyleHint(QFont::Monospace);
  s->hex->setFont(mono);
  s->flyout = new Flyout(this, "ColorPresenter");
  s->scroll = new QScrollArea(s->flyout);
  s->scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  s->scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  s->scroll->setFrameShape(QFrame::NoFrame);
  s->picker = new ColourPicker();
  s->picker->setAccessibleName(choose);
  s->picker->setFixedSize(s->picker->sizeHint());
  s->scroll->setWidget(s->picker);
  s->flyout->set_content(s->scroll);
  SlotEditor* raw = s.get();
  connect(s->flyout, &Flyout::closed, this, [raw] { raw->sync.reset(); });
  connect(s->button, &QPushButton::clicked, this, [this, raw] { open_picker(*raw); });
  connect(s->picker, &ColourPicker::changed, this, [this, raw](const QColor& c) {
    picked(*raw,
           kit::Colour{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                       static_cast<std::uint8_t>(c.blue())});
  });
  add_row(PortalStyles::secondary_line(qs(slot.label)), hbox(this, 8, {s->button, s->hex}));
  slots_.push_back(std::move(s));
}

void PaletteEditor::add_buttons() {
  done_ = small_button(msg_text(kit::Msg::PortalPalettesDone), this);
  reset_ = small_button(msg_text(kit::Msg::PortalPalettesReset), this);
  reset_->setToolTip(msg_text(kit::Msg::PortalPalettesResetHelp));
  as_shipped_ = PortalStyles::secondary_line(msg_text(kit::Msg::PortalPalettesAsShipped));
  delete_ = small_button(msg_text(kit::Msg::PortalPalettesDelete), this);
  add_row(new QWidget(this), hbox(this, 6, {done_, reset_, as_shipped_, delete_}));
  // A click on Done or Delete leaves the focus in the name box (the keyboard still reaches them
  // by Tab): the name box losing the focus to them would send its typed name as a rename before
  // the button acts, so that Done renamed twice and Delete removed a name the palette no longer
  // has. Done sends the typed name itself; Delete drops it.
  done_->setFocusPolicy(Qt::TabFocus);
  delete_->setFocusPolicy(Qt::TabFocus);

  connect(done_, &QPushButton::clicked, this, [this] {
    if (!declared_) rename();
    // The name box loses the focus as the editor closes: nothing more is sent for it.
    closing_ = true;
    panel_.editing_palette().reset();
    if (auto p = panel_.current()) panel_.update_from(*p);
  });
  connect(reset_, &QPushButton::clicked, this,
          [this] { panel_.edit({kit::PaletteEdit::Reset{palette_}}); });
  connect(delete_, &QPushButton::clicked, this, [this] {
    const std::string name = palette_;
    CustomisePanel& panel = panel_;
    closing_ = true;  // a name typed and not sent goes with the palette
    panel.editing_palette().reset();
    // The editor goes with this update: nothing of it is used after.
    if (auto p = panel.current()) panel.update_from(*p);
    panel.edit({kit::PaletteEdit::Remove{name}});
  });
}

PaletteEditor::~PaletteEditor() { close_picker(); }

void PaletteEditor::add_row(QWidget* label, QWidget* content) {
  auto* form = static_cast<QGridLayout*>(layout());
  label->setParent(this);
  content->setParent(this);
  form->addWidget(label, form_rows_, 0, Qt::AlignVCenter);
  form->addWidget(content, form_rows_, 1);
  ++form_rows_;
}

void PaletteEditor::update_from(const kit::PickerPortal&, const kit::PickerPalette& q) {
  palette_ = q.name.value_or(std::string());
  declared_ = q.declared;
  read_only_->setText(QString::fromStdString(palette_) + QString::fromUtf8(" \u00B7 ") +
                      msg_text(kit::Msg::PortalPalettesBuiltIn));
  read_only_->setVisible(declared_);
  name_box_->setVisible(!declared_);
  if (!declared_ && !name_box_->hasFocus()) name_box_->setText(QString::fromStdString(palette_));
  update_colours(q);
  reset_->setVisible(declared_ && q.edited);
  reset_->setEnabled(declared_ && q.edited);
  as_shipped_->setVisible(declared_ && !q.edited);
  delete_->setVisible(!declared_);
}

void PaletteEditor::update_colours(const kit::PickerPalette& q) {
  colours_ = q.colors;
  for (std::size_t i = 0; i < std::min(slots_.size(), colours_.size()); ++i) {
    auto& s = *slots_[i];
    s.swatch->set({colours_[i]});
    const QString hex = Swatch::hex(colours_[i]);
    if (s.hex->text() != hex) s.hex->setText(hex);
    if (s.sync && s.sync->needs_showing(colours_[i])) {
      suppressing_ = true;
      s.picker->set_colour(Swatch::rgb(colours_[i]));
      suppressing_ = false;
    }
  }
}

void PaletteEditor::open_picker(SlotEditor& s) {
  std::size_t i = 0;
  while (i < slots_.size() && slots_[i].get() != &s) ++i;
  if (i >= colours_.size() || !window() || !isVisible()) return;
  s.sync.emplace();
  s.sync->show(colours_[i]);
  show_colour(s, colours_[i]);
  place(s);
}

QSize PaletteEditor::picker_size(SlotEditor& s) {
  // Measured once per process: every picker has the same size.
  static QSize measured;
  if (measured.isValid() && measured.width() > 0 && measured.height() > 0) return measured;
  const QSize size = s.picker->sizeHint();
  if (size.width() > 0 && size.height() > 0) measured = size;
  return size;
}

void PaletteEditor::place(SlotEditor& s) {
  QWidget* root = panel_.host_window();
  if (!root) return;
  const QSize size = picker_size(s);
  const double w = size.width() + 26, h = size.height() + 26;
  const kit::Bounds frame = kit::ColorFlyoutPlacement::frame(
      w, h, panel_.bounds(), panel_.stage_bounds()(),
      kit::Bounds{0, 0, double(root->width()), double(root->height())});
  s.scroll->setMaximumHeight(std::max(0, static_cast<int>(frame.height()) - 26));
  s.flyout->setFixedWidth(static_cast<int>(w));
  s.flyout->setMaximumHeight(static_cast<int>(frame.height()));
  s.flyout->show_in_window(root, QPoint(static_cast<int>(frame.left), static_cast<int>(frame.top)));
}

void PaletteEditor::close_picker() {
  for (auto& s : slots_)
    if (s->sync) s->flyout->hide();
}

void PaletteEditor::show_colour(SlotEditor& s, const kit::Colour& colour) {
  suppressing_ = true;
  s.picker->set_colour(Swatch::rgb(colour));
  suppressing_ = false;
}

void PaletteEditor::picked(SlotEditor& s, const kit::Colour& colour) {
  if (suppressing_) return;
  if (!s.sync || !s.sync->pick(colour)) return;
  const auto portal = panel_.current();
  if (!portal) return;
  panel_.model().pick(*portal, palette_, s.key, colour);
}

void PaletteEditor::rename() {
  if (closing_) return;
  const auto target =
      kit::CustomiseRules::rename_target(declared_, name_box_->text().toStdString(), palette_);
  if (!target) return;
  const std::string old = palette_;
  const std::string name = *target;
  CustomisePanel* panel = &panel_;
  panel->edit({kit::PaletteEdit::Rename{old, name}}, [panel, old, name] {
    if (panel->editing_palette() != old) return;
    panel->editing_palette() = name;
    if (auto p = panel->current()) panel->update_from(*p);
  });
}

bool PaletteEditor::eventFilter(QObject* watched, QEvent* event) {
  if (watched == name_box_) {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        rename();
        return true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      rename();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- PaletteRow

PaletteRow::PaletteRow(CustomisePanel& panel, std::string name)
    : QWidget(nullptr), panel_(panel), name_(std::move(name)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  auto* row = new QWidget(this);
  auto* g = new QHBoxLayout(row);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(8);
  tick_ = new QCheckBox(row);
  radio_ = new QRadioButton(row);
  // Each row's radio button is on its own: the Node's answer decides which one is checked.
  radio_->setAutoExclusive(false);
  swatch_ = new Swatch(44, 16, row);
  name_text_ = new ElidedLabel({}, row);
  tag_ = PortalStyles::secondary_line({}, row);
  QFont small = tag_->font();
  small.setPixelSize(12);
  tag_->setFont(small);
  edit_ = small_button({}, row);
  g->addWidget(tick_, 0, Qt::AlignVCenter);
  g->addWidget(radio_, 0, Qt::AlignVCenter);
  g->addWidget(swatch_, 0, Qt::AlignVCenter);
  auto* names = new QHBoxLayout();
  names->setSpacing(4);
  names->addWidget(name_text_, 0, Qt::AlignVCenter);
  names->addWidget(tag_, 0, Qt::AlignVCenter);
  names->addStretch(1);
  g->addLayout(names, 1);
  g->addWidget(edit_, 0, Qt::AlignVCenter);
  v->addWidget(row);

  connect(tick_, &QCheckBox::clicked, this, [this](bool on) {
    panel_.edit({kit::PaletteEdit::SetEnabled{name_, on}});
  });
  connect(radio_, &QRadioButton::clicked, this, [this] {
    // The Node's answer checks it, or leaves it as it was.
    panel_.edit({kit::PaletteEdit::Select{name_}});
  });
  connect(edit_, &QPushButton::clicked, this, [this] {
    auto& editing = panel_.editing_palette();
    if (editing == name_)
      editing.reset();
    else
      editing = name_;
    if (auto p = panel_.current()) panel_.update_from(*p);
  });
}

void PaletteRow::update_from(const kit::PickerPortal& p, const kit::PickerPalette& q, bool random,
                             bool only_one_ticked, bool editing) {
  name_ = q.name.value_or(std::string());
  const QString name = QString::fromStdString(name_);
  tick_->setVisible(random);
  radio_->setVisible(!random);
  tick_->setChecked(q.enabled);
  tick_->setEnabled(!(only_one_ticked && q.enabled));
  tick_->setAccessibleName(msg_format(kit::Msg::PortalPalettesInRotation, {name_}));
  radio_->setObjectName(QString("palette-") + qs(p.key));
  radio_->setChecked(q.selected);
  radio_->setAccessibleName(msg_format(kit::Msg::PortalPalettesUse, {name_}));
  swatch_->set(q.colors);
  name_text_->setText(name);
  name_text_->setToolTip(name);
  const QString tag = !q.declared ? msg_text(kit::Msg::PortalPalettesCustom)
                      : q.edited  ? msg_text(kit::Msg::PortalPalettesEdited)
                                  : QString();
  tag_->setText(tag);
  tag_->setVisible(!tag.isEmpty());
  edit_->setText(msg_text(editing ? kit::Msg::PortalPalettesDone : kit::Msg::PortalPalettesEdit));
  edit_->setAccessibleName(edit_->text() + " " + name);
  if (editing) {
    if (!editor_) {
      editor_ = new PaletteEditor(panel_, name_);
      editor_->setParent(this);
      layout()->addWidget(editor_);
      editor_->show();
    }
    editor_->update_from(p, q);
  } else if (editor_) {
    editor_->close_picker();
    layout()->removeWidget(editor_);
    editor_->hide();
    editor_->deleteLater();
    editor_ = nullptr;
  }
}

// ---- SliderRow

SliderRow::SliderRow(CustomisePanel& panel, KeyFunction key, kit::PortalSlider slider)
    : QWidget(nullptr),
      panel_(panel),
      key_(std::move(key)),
      slider_(std::move(slider)),
      range_(kit::SliderRange::of(slider_)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  auto* top = new QHBoxLayout();
  auto* label = new QLabel(qs(slider_.label), this);
  label->setTextFormat(Qt::PlainText);
  value_label_ = PortalStyles::secondary_line({}, this);
  top->addWidget(label, 1);
  top->addWidget(value_label_);
  v->addLayout(top);
  // Two hundred steps over the range; the page shows the value, not a tick.
  control_ = new QSlider(Qt::Horizontal, this);
  control_->setRange(0, 200);
  control_->setSingleStep(1);
  control_->setPageStep(20);
  control_->setAccessibleName(qs(slider_.label));
  control_->installEventFilter(this);
  v->addWidget(control_);
  connect(control_, &QSlider::valueChanged, this, [this](int) {
    if (setting_) return;
    panel_.model().drag(key_(), slider_.key.value_or(std::string()), control_value());
  });
  connect(control_, &QSlider::sliderPressed, this, [this] { dragging_ = true; });
  connect(control_, &QSlider::sliderReleased, this, [this] { commit(); });
}

double SliderRow::control_value() const { return range_.minimum + control_->value() * range_.step; }

int SliderRow::position_of(double value) const {
  if (!(range_.step > 0) || std::isnan(value)) return 0;
  return static_cast<int>(
      std::clamp(std::round((value - range_.minimum) / range_.step), 0.0, 200.0));
}

void SliderRow::step_by(int steps) { control_->setValue(control_->value() + steps); }

void SliderRow::update_value(double v) {
  const QString text = QString::fromStdString(
      kit::SliderText::format(v, slider_.unit.value_or(std::string()), decimal_point()));
  value_label_->setText(text);
  control_->setAccessibleDescription(text);
  if (dragging_) return;
  setting_ = true;
  control_->setValue(position_of(v));
  setting_ = false;
}

void SliderRow::commit() {
  dragging_ = false;
  panel_.start()(panel_.model().commit_style_async(key_(), slider_.key.value_or(std::string())));
}

bool SliderRow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == control_ && event->type() == QEvent::KeyRelease &&
      !static_cast<QKeyEvent*>(event)->isAutoRepeat())
    commit();
  return QWidget::eventFilter(watched, event);
}

// ---- CustomisePanel

CustomisePanel::CustomisePanel(kit::PortalPickerModel& model, kit::PortalStore& store, Start start,
                               const kit::PickerPortal& portal, StageBounds stage_bounds,
                               QWidget* parent)
    : QWidget(parent),
      model_(model),
      store_(store),
      start_(std::move(start)),
      stage_bounds_(std::move(stage_bounds)),
      portal_key_(portal.key.value_or(std::string())) {
  setFixedWidth(360);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  root->addWidget(build_header(portal));
  root->addWidget(PortalStyles::divider(this));

  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  root->addWidget(scroll_, 1);

  build_palettes_tab();
  build_style_tab();
  style_->setParent(this);
  style_->hide();
  scroll_->setWidget(palettes_);

  connect_controls();
  update_from(portal);
}

// The headline and the Palettes / Style tabs above the scrolled content.
QWidget* CustomisePanel::build_header(const kit::PickerPortal& portal) {
  auto* header = new QWidget(this);
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(12, 12, 12, 12);
  hl->setSpacing(8);
  headline_ = new ElidedLabel({}, header);
  QFont f = headline_->font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  headline_->setFont(f);
  headline_->setTextFormat(Qt::PlainText);
  headline_->setMinimumWidth(40);
  tabs_ =
      new Segments(msg_format(kit::Msg::PortalCustomiseTitle, {portal.name.value_or(portal_key_)}),
                   {{msg_text(kit::Msg::PortalCustomisePalettes), std::nullopt},
                    {msg_text(kit::Msg::PortalCustomiseStyle), std::nullopt}},
                   header);
  tabs_->set_selected(0);
  hl->addWidget(headline_, 1);
  hl->addWidget(tabs_, 0, Qt::AlignVCenter);
  return header;
}

// The Palettes tab: the random switch, the list of palettes and the add row.
void CustomisePanel::build_palettes_tab() {
  palettes_ = new QWidget();
  auto* pl = new QVBoxLayout(palettes_);
  pl->setContentsMargins(12, 12, 12, 12);
  pl->setSpacing(8);
  auto* random_row = new QWidget(palettes_);
  auto* rl = new QHBoxLayout(random_row);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* random_label = new QLabel(msg_text(kit::Msg::PortalPalettesRandom), random_row);
  QFont semibold = random_label->font();
  semibold.setWeight(QFont::DemiBold);
  random_label->setFont(semibold);
  random_label->setWordWrap(true);
  random_hint_ = PortalStyles::secondary({}, random_row);
  random_hint_->setWordWrap(true);
  texts->addWidget(random_label);
  texts->addWidget(random_hint_);
  rl->addLayout(texts, 1);
  random_ = new QCheckBox(random_row);
  random_->setAccessibleName(msg_text(kit::Msg::PortalPalettesRandom));
  set_look(random_, "switch");
  rl->addWidget(random_, 0, Qt::AlignRight | Qt::AlignVCenter);
  pl->addWidget(random_row);
  pl->addWidget(PortalStyles::divider(palettes_));
  palette_list_ = new QWidget(palettes_);
  auto* ll = new QVBoxLayout(palette_list_);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(8);
  pl->addWidget(palette_list_);
  add_ = new QPushButton(msg_text(kit::Msg::PortalPalettesAdd));
  // The hint wraps in the room the button leaves.
  auto* add_hint = PortalStyles::secondary_line(msg_text(kit::Msg::PortalPalettesAddHint));
  add_hint->setWordWrap(true);
  auto* add_row = new QWidget(palettes_);
  auto* al = new QHBoxLayout(add_row);
  al->setContentsMargins(0, 0, 0, 0);
  al->setSpacing(8);
  add_->setParent(add_row);
  add_hint->setParent(add_row);
  al->addWidget(add_, 0, Qt::AlignVCenter);
  al->addWidget(add_hint, 1);
  add_row->setContentsMargins(0, 4, 0, 0);
  pl->addWidget(add_row);
  pl->addStretch(1);
}

// The Style tab: its sliders, the line shown when the Portal has none, and the reset button.
void CustomisePanel::build_style_tab() {
  style_ = new QWidget();
  auto* sl = new QVBoxLayout(style_);
  sl->setContentsMargins(12, 12, 12, 12);
  sl->setSpacing(10);
  no_style_ = PortalStyles::secondary(msg_text(kit::Msg::PortalStyleNone), style_);
  no_style_->setWordWrap(true);
  slider_list_ = new QWidget(style_);
  auto* sll = new QVBoxLayout(slider_list_);
  sll->setContentsMargins(0, 0, 0, 0);
  sll->setSpacing(10);
  reset_style_ = new QPushButton(msg_text(kit::Msg::PortalStyleReset), style_);
  sl->addWidget(no_style_);
  sl->addWidget(slider_list_);
  sl->addWidget(reset_style_, 0, Qt::AlignLeft);
  sl->addStretch(1);
}

// The tabs switch the page; the switch, add and reset pass their changes to the model.
void CustomisePanel::connect_controls() {
  connect(tabs_, &Segments::chosen, this, [this](int i) {
    tabs_->set_selected(i);
    show_tab(i);
  });
  connect(random_, &QCheckBox::toggled, this, [this](bool on) {
    if (updating_) return;
    edit({kit::PaletteEdit::SetRandom{on}});
  });
  connect(add_, &QPushButton::clicked, this, [this] { add_palette(); });
  connect(reset_style_, &QPushButton::clicked, this, [this] {
    start_([](kit::PortalPickerModel& m, std::string key) -> asio::awaitable<void> {
      auto resetting = m.reset_style_async(std::move(key));
      co_await std::move(resetting);
    }(model_, portal_key_));
  });
}

void CustomisePanel::show_tab(int index) {
  QWidget* want = index != 0 ? style_ : palettes_;
  if (scroll_->widget() == want) return;
  QWidget* old = scroll_->takeWidget();
  old->setParent(this);
  old->hide();
  scroll_->setWidget(want);
  want->show();
}

std::optional<kit::PickerPortal> CustomisePanel::current() {
  for (const auto& p : model_.picker().portals())
    if (p.key == portal_key_) return p;
  return std::nullopt;
}

kit::Bounds CustomisePanel::bounds() const {
  const QPoint at = host_window()->mapFromGlobal(mapToGlobal(QPoint(0, 0)));
  const double x = at.x(), y = at.y(), w = width(), h = height();
  kit::Bounds b{x, y, x + w, y + h};
  if (w < 0) b.right = b.bottom = -std::numeric_limits<double>::infinity();
  return kit::Bounds{b.left - 1, b.top - 1, b.right + 1, b.bottom + 1};
}

PaletteRow* CustomisePanel::row(const std::string& name) const {
  const auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : it->second;
}

void CustomisePanel::edit(kit::PaletteEdit edit, std::function<void()> after) {
  QPointer<CustomisePanel> self(this);
  start_([](kit::PortalPickerModel& m, kit::PortalStore& s, std::string key, kit::PaletteEdit e,
            QPointer<CustomisePanel> self, std::function<void()> after) -> asio::awaitable<void> {
    auto sending = s.edit_palettes_async(std::move(key), std::move(e));
    auto running = m.run_async(std::move(sending));
    const bool ok = co_await std::move(running);
    if (ok && self && after) after();
  }(model_, store_, portal_key_, std::move(edit), self, std::move(after)));
}

void CustomisePanel::add_palette() {
  const auto p = current();
  if (!p) return;
  auto add = kit::CustomiseRules::new_palette(loc(), *p, model_.palettes(*p));
  if (!add) return;
  const std::string name = add->name;
  QPointer<CustomisePanel> self(this);
  edit({std::move(*add)}, [self, name] {
    if (!self) return;
    self->editing_ = name;
    if (auto now = self->current()) self->update_from(*now);
  });
}

void CustomisePanel::update_from(const kit::PickerPortal& p) {
  portal_key_ = p.key.value_or(std::string());
  headline_->setText(msg_format(kit::Msg::PortalCustomiseTitle, {p.name.value_or(portal_key_)}));
  headline_->setToolTip(headline_->text());
  updating_ = true;
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{updating_};

  const kit::PortalPicker& picker = model_.picker();
  const bool random = picker.random_palettes(p);
  random_->setChecked(random);
  random_hint_->setText(
      msg_text(random ? kit::Msg::PortalPalettesRandomOn : kit::Msg::PortalPalettesRandomOff));
  const auto palettes = model_.palettes(p);
  const auto ticked = std::count_if(palettes.begin(), palettes.end(),
                                    [](const kit::PickerPalette& q) { return q.enabled; });
  const std::string signature = kit::CustomiseRules::palette_signature(random, editing_, palettes);
  std::erase_if(rows_, [&](const auto& entry) {
    const bool gone = std::none_of(palettes.begin(), palettes.end(),
                                   [&](const auto& q) { return q.name == entry.first; });
    if (gone) entry.second->deleteLater();
    return gone;
  });
  if (signature != palette_signature_) {
    palette_signature_ = signature;
    ++palette_builds_;
    auto* list = static_cast<QVBoxLayout*>(palette_list_->layout());
    for (auto* r : row_order_)
      if (rows_.count(r->name()) && rows_.at(r->name()) == r) list->removeWidget(r);
    row_order_.clear();
    for (const auto& q : palettes) {
      const std::string name = q.name.value_or(std::string());
      auto it = rows_.find(name);
      if (it == rows_.end()) {
        auto* row = new PaletteRow(*this, name);
        row->setParent(palette_list_);
        it = rows_.emplace(name, row).first;
      }
      list->addWidget(it->second);
      it->second->show();
      row_order_.push_back(it->second);
    }
  }
  for (const auto& q : palettes) {
    const std::string name = q.name.value_or(std::string());
    if (auto* r = row(name)) r->update_from(p, q, random, ticked == 1, editing_ == name);
  }

  const auto sliders = model_.style(p);
  no_style_->setVisible(sliders.empty());
  const std::string slider_signature = kit::CustomiseRules::slider_signature(sliders);
  if (!sliders_built_ || slider_signature != slider_signature_) {
    sliders_built_ = true;
    slider_signature_ = slider_signature;
    for (auto* r : slider_order_) r->deleteLater();
    slider_order_.clear();
    slider_rows_.clear();
    for (const auto& s : sliders) {
      auto* r = new SliderRow(
          *this, [this] { return portal_key_; }, s.slider);
      r->setParent(slider_list_);
      slider_list_->layout()->addWidget(r);
      slider_rows_[s.slider.key.value_or(std::string())] = r;
      slider_order_.push_back(r);
    }
  }
  for (const auto& s : sliders)
    if (auto it = slider_rows_.find(s.slider.key.value_or(std::string())); it != slider_rows_.end())
      it->second->update_value(s.value);
  reset_style_->setEnabled(
      kit::CustomiseRules::reset_style_enabled(picker.settings_of(portal_key_), sliders));
}

void CustomisePanel::update_drafts(const kit::PickerPortal& p) {
  for (const auto& q : model_.palettes(p))
    if (auto* r = row(q.name.value_or(std::string()))) {
      r->swatch()->set(q.colors);
      if (r->editor()) r->editor()->update_colours(q);
    }
  for (const auto& s : model_.style(p))
    if (auto it = slider_rows_.find(s.slider.key.value_or(std::string())); it != slider_rows_.end())
      it->second->update_value(s.value);
}

}  // namespace quillmere::configurator
