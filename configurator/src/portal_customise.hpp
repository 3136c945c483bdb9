#pragma once
// The customise panel of one Portal, shown in a flyout of the Portal page: the Palettes tab
// (random switch, one row per palette with its editor) and the Style tab (one slider row per
// declared slider, Reset Style). It keeps nothing of its own: every change goes at once as one
// request through the picker model, and the panel redraws from the model.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "portal_controls.hpp"
#include "quillmere/configurator_kit/portal_customise_rules.hpp"
#include "quillmere/configurator_kit/portal_picker_model.hpp"

namespace quillmere::configurator {

class CustomisePanel;

// A colour widget of our own: a saturation and brightness box, a hue strip and a hex field.
// Changing the colour, by the user or by `set_colour`, emits `changed` (as a picker does).
class ColourPicker : public QWidget {
  Q_OBJECT

 public:
  explicit ColourPicker(QWidget* parent = nullptr);
  QColor colour() const { return colour_; }
  void set_colour(const QColor& colour);
  QLineEdit* hex_box() const { return hex_; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void changed(const QColor& colour);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void pick_at(QPoint at);
  void change(const QColor& colour, bool keep_hue);
  QRect box() const;
  QRect strip() const;

  QColor colour_ = Qt::white;
  double hue_ = 0;  // kept through greys, where the colour has none
  enum class Drag { None, Box, Strip } drag_ = Drag::None;
  QLineEdit* hex_ = nullptr;
};

// One slot of the palette editor: its swatch button, hex text and colour flyout.
struct SlotEditor {
  std::string key;
  Swatch* swatch = nullptr;
  QLabel* hex = nullptr;
  QPushButton* button = nullptr;
  Flyout* flyout = nullptr;
  QScrollArea* scroll = nullptr;
  ColourPicker* picker = nullptr;
  // Only while the flyout is open.
  std::optional<configurator_kit::ColorPickerSync> sync;
};

class PaletteEditor : public QWidget {
 public:
  PaletteEditor(CustomisePanel& panel, std::string palette);
  ~PaletteEditor() override;
  void update_from(const configurator_kit::PickerPortal& portal,
                   const configurator_kit::PickerPalette& palette);
  void update_colours(const configurator_kit::PickerPalette& palette);
  void open_picker(SlotEditor& slot);
  void close_picker();
  // Sends the name box's name when it is a new one.
  void rename();

  QLabel* read_only_name() const { return read_only_; }
  QLineEdit* name_box() const { return name_box_; }
  QPushButton* done_button() const { return done_; }
  QPushButton* reset_button() const { return reset_; }
  QLabel* as_shipped() const { return as_shipped_; }
  QPushButton* delete_button() const { return delete_; }
  std::vector<std::unique_ptr<SlotEditor>>& slots() { return slots_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The steps of the constructor, in the order the rows are made.
  void add_name_row();
  void add_slot_row(const configurator_kit::PortalSlot& slot);
  void add_buttons();
  void add_row(QWidget* label, QWidget* content);
  QSize picker_size(SlotEditor& slot);
  void place(SlotEditor& slot);
  void show_colour(SlotEditor& slot, const configurator_kit::Colour& colour);
  void picked(SlotEditor& slot, const configurator_kit::Colour& colour);

  CustomisePanel& panel_;
  std::string palette_;
  bool declared_ = false;
  std::vector<configurator_kit::Colour> colours_;
  QLabel* read_only_ = nullptr;
  QLineEdit* name_box_ = nullptr;
  std::vector<std::unique_ptr<SlotEditor>> slots_;
  QPushButton* done_ = nullptr;
  QPushButton* reset_ = nullptr;
  QLabel* as_shipped_ = nullptr;
  QPushButton* delete_ = nullptr;
  int form_rows_ = 0;
  bool suppressing_ = false;
  bool closing_ = false;  // Done or Delete closes the editor: its name box sends nothing more
};

class PaletteRow : public QWidget {
 public:
  PaletteRow(CustomisePanel& panel, std::string name);
  void update_from(const configurator_kit::PickerPortal& portal,
                   const configurator_kit::PickerPalette& palette, bool random,
                   bool only_one_ticked, bool editing);

  const std::string& name() const { return name_; }
  QCheckBox* tick_box() const { return tick_; }
  QRadioButton* radio_button() const { return radio_; }
  Swatch* swatch() const { return swatch_; }
  QLabel* name_text() const { return name_text_; }
  QLabel* tag() const { return tag_; }
  QPushButton* edit_button() const { return edit_; }
  PaletteEditor* editor() const { return editor_; }

 private:
  CustomisePanel& panel_;
  std::string name_;
  QCheckBox* tick_ = nullptr;
  QRadioButton* radio_ = nullptr;
  Swatch* swatch_ = nullptr;
  QLabel* name_text_ = nullptr;
  QLabel* tag_ = nullptr;
  QPushButton* edit_ = nullptr;
  PaletteEditor* editor_ = nullptr;
};

class SliderRow : public QWidget {
 public:
  using KeyFunction = std::function<std::string()>;
  SliderRow(CustomisePanel& panel, KeyFunction key, configurator_kit::PortalSlider slider);
  void update_value(double value);
  // Ends a drag and sends the slider's draft.
  void commit();

  const configurator_kit::SliderRange& range() const { return range_; }
  QLabel* value_label() const { return value_label_; }
  QSlider* control() const { return control_; }
  // The value the control stands at.
  double control_value() const;
  bool dragging() const { return dragging_; }
  // The control is moved by `steps` of its step, as a key does (tests).
  void step_by(int steps);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int position_of(double value) const;

  CustomisePanel& panel_;
  KeyFunction key_;
  configurator_kit::PortalSlider slider_;
  configurator_kit::SliderRange range_;
  QLabel* value_label_ = nullptr;
  QSlider* control_ = nullptr;
  bool setting_ = false;
  bool dragging_ = false;
};

class CustomisePanel : public QWidget {
 public:
  using Start = std::function<void(asio::awaitable<void>)>;
  using StageBounds = std::function<configurator_kit::Bounds()>;

  CustomisePanel(configurator_kit::PortalPickerModel& model, configurator_kit::PortalStore& store,
                 Start start, const configurator_kit::PickerPortal& portal,
                 StageBounds stage_bounds, QWidget* parent = nullptr);

  void update_from(const configurator_kit::PickerPortal& portal);
  void update_drafts(const configurator_kit::PickerPortal& portal);
  std::optional<configurator_kit::PickerPortal> current();
  // The panel's bounds in the page window's coordinates, grown by 1 on every side.
  configurator_kit::Bounds bounds() const;
  // The page's window, in which the panel's flyouts are placed (the panel itself sits in a
  // flyout of its own); the panel's own window until it is set.
  void set_host_window(QWidget* window) { host_ = window; }
  QWidget* host_window() const { return host_ ? host_.data() : window(); }
  void add_palette();
  // Sends one palette edit of the panel's Portal through the model; `after` runs on success.
  void edit(configurator_kit::PaletteEdit edit, std::function<void()> after = {});

  const std::string& portal_key() const { return portal_key_; }
  std::optional<std::string>& editing_palette() { return editing_; }
  configurator_kit::PortalPickerModel& model() { return model_; }
  const Start& start() const { return start_; }
  const StageBounds& stage_bounds() const { return stage_bounds_; }

  // For tests and the screenshots.
  QLabel* headline() const { return headline_; }
  Segments* tabs() const { return tabs_; }
  bool style_tab_shown() const { return scroll_->widget() == style_; }
  QCheckBox* random_switch() const { return random_; }
  QLabel* random_hint() const { return random_hint_; }
  const std::vector<PaletteRow*>& palette_rows() const { return row_order_; }
  PaletteRow* row(const std::string& name) const;
  QPushButton* add_button() const { return add_; }
  QLabel* no_style() const { return no_style_; }
  const std::vector<SliderRow*>& slider_rows() const { return slider_order_; }
  QPushButton* reset_style_button() const { return reset_style_; }
  int palette_builds() const { return palette_builds_; }

 private:
  QWidget* build_header(const configurator_kit::PickerPortal& portal);
  void build_palettes_tab();
  void build_style_tab();
  void connect_controls();
  void show_tab(int index);

  configurator_kit::PortalPickerModel& model_;
  configurator_kit::PortalStore& store_;
  Start start_;
  StageBounds stage_bounds_;
  std::string portal_key_;
  QLabel* headline_ = nullptr;
  Segments* tabs_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* palettes_ = nullptr;
  QWidget* style_ = nullptr;
  QCheckBox* random_ = nullptr;
  QLabel* random_hint_ = nullptr;
  QWidget* palette_list_ = nullptr;
  std::map<std::string, PaletteRow*> rows_;
  std::vector<PaletteRow*> row_order_;
  std::string palette_signature_;
  std::optional<std::string> editing_;
  QPushButton* add_ = nullptr;
  QLabel* no_style_ = nullptr;
  QWidget* slider_list_ = nullptr;
  std::map<std::string, SliderRow*> slider_rows_;
  std::vector<SliderRow*> slider_order_;
  std::string slider_signature_;
  bool sliders_built_ = false;
  QPushButton* reset_style_ = nullptr;
  bool updating_ = false;
  int palette_builds_ = 0;
  QPointer<QWidget> host_;
};

}  // namespace quillmere::configurator
