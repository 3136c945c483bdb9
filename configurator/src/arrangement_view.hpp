#pragma once
// The Layout canvas page: every Screen of the Group to scale, with selection, pan, zoom, drag,
// resize, reset size and forget, the selection's description in a bar above the canvas, the
// failure of the last canvas request for 4 s, and the crossing preview of the selected Screen
// kept in step while the page is on screen. The decisions are the kit's (canvas state, editor,
// pointer interaction, texts, publisher); this page draws them with QPainter on one widget,
// keeping the drawn tiles between renders and repainting only what changed.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/base/async/task.hpp"
#include "quillmere/configurator_kit/arrangement_editor.hpp"
#include "quillmere/configurator_kit/arrangement_text.hpp"
#include "quillmere/configurator_kit/crossing_preview.hpp"

namespace quillmere::configurator_kit {
class NodeStore;
}

namespace quillmere::configurator {

class NodeModel;

namespace kit = configurator_kit;

// The canvas colours and their cached brushes (UI thread only).
struct CanvasPalette {
  static QColor backdrop_color() { return QColor(27, 27, 29); }
  static const QBrush& backdrop();
  static const QBrush& dots();
  static const QBrush& accent();
  // The system's accent colour where the platform tells it, else (0, 120, 212).
  static QColor accent_color();
  // The same colour and opacity always give the same brush object; opacity is clamped to 0..1
  // and a NaN is transparent.
  static const QBrush& of(int red, int green, int blue, double opacity);
  static std::size_t brush_count();
};

// A Device frame as last applied; kept between renders while its Device stays framed.
struct FrameTile {
  std::string device_id;
  QRectF rect;
  int z = 0;
  QString title;
  const QBrush* background = nullptr;
  const QBrush* border = nullptr;
  double thickness = 1;
  const QBrush* title_brush = nullptr;

  // Whether anything drawn changed.
  bool apply(const QString& text, bool dim, bool selected);
};

// A Screen tile as last applied; kept between renders while its Screen stays in the layout.
struct ScreenTile {
  std::string screen_id;
  QRectF rect;
  int z = 0;
  QString name;
  std::optional<QString> device_line;
  std::optional<QString> badge;
  bool primary_marker = false;
  double marker_height = 0;
  const QBrush* body = nullptr;
  const QBrush* border = nullptr;
  double thickness = 1;
  const QBrush* marker = nullptr;
  const QBrush* text = nullptr;
  QString accessible_name;

  bool apply(const QString& name_text, std::optional<QString> device,
             std::optional<QString> badge_text, bool primary, bool dim, bool dragged,
             bool selected);
};

// One shape of the hop-zone layer.
struct ZoneShape {
  enum class Kind : std::uint8_t { Line, Polygon, Rect };
  Kind kind = Kind::Line;
  QPolygonF points;
  QBrush brush;
  double width = 1;
};

struct DiagonalLabel {
  QRectF screen;  // the Screen being resized, in view DIPs
  QString text;
};

struct MinimapShapes {
  QRectF box;
  std::vector<std::pair<QRectF, const QBrush*>> screens;
  QRectF visible;
};

// The canvas host: draws the page's layers and shows the cursor the page sets.
class CursorCanvas : public QWidget {
 public:
  explicit CursorCanvas(QWidget* parent) : QWidget(parent) {}
  std::function<void(QPainter&, const QRect&)> paint;
  void set_shape(Qt::CursorShape shape) { setCursor(shape); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class ArrangementView : public QWidget {
 public:
  struct Options {
    // What the editor saves through (a counting wrapper in tests); none: the store itself.
    kit::ArrangementStore* arrangement = nullptr;
    // Where crossing previews go; none: the store's SetCrossingPreview on the pool.
    kit::CrossingPreviewSender preview_sender;
    std::chrono::nanoseconds settle_delay = std::chrono::seconds(1);
  };

  // `pool` is where the store's requests run.
  ArrangementView(kit::NodeStore& store, asio::any_io_executor pool, Options options,
                  QWidget* parent = nullptr);
  ArrangementView(kit::NodeStore& store, asio::any_io_executor pool, QWidget* parent = nullptr)
      : ArrangementView(store, std::move(pool), Options{}, parent) {}
  ~ArrangementView() override;

  // Shows the Node's changes as the model raises them (Qt drops the connection as either goes).
  void follow(NodeModel& model);

  // What the shell tells the page; each hands the publisher what should be previewed now.
  void set_page_shown(bool shown);
  void set_window_visible(bool visible);
  void set_closing();
  void update_crossing_preview();

  // At most one render waits on the UI thread.
  void queue_render();
  void render();
  void zoom(double factor);
  void confirm_forget();
  void reset_size();

  std::optional<std::pair<kit::ArrangedScreen, kit::ArrangedDevice>> disconnected_selection(
      const kit::ArrangementLayout* layout) const;
  std::optional<std::string> resettable_selection(const kit::ArrangementLayout* layout) const;

  // For tests and the screenshots.
  kit::ArrangementCanvasState& canvas_state() { return canvas_; }
  kit::ArrangementEditor& editor() { return *editor_; }
  kit::ArrangementInteraction& interaction() { return *interaction_; }
  CursorCanvas* canvas() const { return canvas_host_; }
  QPushButton* reset_button() const { return reset_; }
  QPushButton* zoom_in_button() const { return zoom_in_; }
  QPushButton* zoom_out_button() const { return zoom_out_; }
  QLabel* zoom_label() const { return zoom_label_; }
  QPushButton* reset_size_button() const { return reset_size_; }
  QPushButton* forget_button() const { return forget_; }
  QLabel* title_line() const { return title_; }
  QLabel* subtitle_line() const { return subtitle_; }
  QLabel* detail_line() const { return detail_; }
  QLabel* empty_hint() const { return empty_hint_; }
  QFrame* error_box() const { return error_box_; }
  QLabel* error_text() const { return error_text_; }
  QTimer& error_timer() { return error_timer_; }
  const std::map<std::string, std::unique_ptr<ScreenTile>>& screen_tiles() const {
    return screen_tiles_;
  }
  const std::map<std::string, std::unique_ptr<FrameTile>>& frame_tiles() const {
    return frame_tiles_;
  }
  const std::vector<ZoneShape>& zones() const { return zones_; }
  const std::optional<DiagonalLabel>& diagonal_label() const { return label_; }
  const std::optional<MinimapShapes>& minimap() const { return minimap_; }
  std::optional<Qt::CursorShape> cursor_shape() const { return cursor_; }
  std::uint64_t renders() const { return renders_; }
  std::uint64_t dot_builds() const { return dot_builds_; }
  const QRegion& last_dirty() const { return last_dirty_; }
  bool forget_open() const { return forget_open_; }
  bool preview_active() const;
  // Paints the whole canvas into the painter (the benchmark's frame).
  void paint_canvas(QPainter& p, const QRect& area);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build();
  void paint_frames(QPainter& p, const QRectF& clip);
  void paint_screens(QPainter& p, const QRectF& clip);
  void paint_screen(QPainter& p, const ScreenTile& t, const QFont& name_font,
                    const QFont& line_font);
  void paint_diagonal_label(QPainter& p);
  void paint_zones(QPainter& p);
  void paint_minimap(QPainter& p);
  void render_bar(const kit::ArrangementLayout* layout);
  void render_error();
  void elide_bar();
  void clear(const kit::ArrangementLayout* layout);
  void draw_dots(const kit::Viewport& v);
  void draw_frames(const kit::ArrangementLayout& layout, const kit::Viewport& v);
  void draw_screens(const kit::ArrangementLayout& layout, const kit::Viewport& v);
  void draw_diagonal(const kit::ArrangementLayout& layout, const kit::Viewport& v);
  void draw_crossings(const kit::ArrangementLayout& layout, const kit::Viewport& v);
  void draw_hop_zone(const kit::Viewport& v, const kit::CrossingRun& run, const kit::Screen& s,
                     bool highlighted);
  void draw_minimap(const kit::ArrangementLayout& layout, const kit::Viewport& v);
  void on_pointer_pressed(QMouseEvent* e);
  void on_pointer_released(QMouseEvent* e);
  void on_wheel(QWheelEvent* e);
  void update_cursor(QPointF at);
  void show_cursor(std::optional<kit::ResizeCorner> corner);
  void on_canvas_resized(QSize size);
  void place_overlays();
  void run_on_ui(asio::awaitable<void> work, std::function<void()> done = {});
  void pump();

  kit::NodeStore& store_;
  asio::any_io_executor pool_;
  std::unique_ptr<kit::ArrangementStore> own_arrangement_;
  kit::ArrangementText text_;
  kit::ArrangementCanvasState canvas_;
  std::unique_ptr<kit::ArrangementEditor> editor_;
  std::unique_ptr<kit::ArrangementInteraction> interaction_;
  std::unique_ptr<kit::CrossingPreviewPublisher> publisher_;
  // Where the editor's and the interaction's coroutines run: on the UI thread, polled by pump_.
  asio::io_context ui_io_;
  std::vector<base::async::Task> ui_tasks_;
  QTimer pump_;
  QTimer error_timer_;
  // Queues one render on the UI thread; safe from any thread (see the constructor).
  std::function<void()> render_later_;
  std::shared_ptr<std::atomic<bool>> render_queued_ = std::make_shared<std::atomic<bool>>(false);

  bool page_shown_ = false;
  bool window_visible_ = true;
  bool closing_ = false;
  std::optional<std::uint64_t> shown_failure_;
  bool error_dismissed_ = false;
  bool forget_open_ = false;
  std::optional<Qt::CursorShape> cursor_;
  std::optional<QPointF> last_pointer_;
  std::uint64_t renders_ = 0;
  bool first_render_done_ = false;

  // The retained layers, bottom to top.
  struct DotKey {
    double width = 0, height = 0, scale = 0, offset_x = 0, offset_y = 0, fit_scale = 0;
  };
  std::optional<DotKey> dot_key_;
  QImage dot_image_;
  std::uint64_t dot_builds_ = 0;
  std::map<std::string, std::unique_ptr<FrameTile>> frame_tiles_;
  std::map<std::string, std::unique_ptr<ScreenTile>> screen_tiles_;
  std::optional<DiagonalLabel> label_;
  std::vector<ZoneShape> zones_;
  std::optional<MinimapShapes> minimap_;
  QRegion dirty_;
  QRegion last_dirty_;

  QPushButton* reset_ = nullptr;
  QPushButton* zoom_out_ = nullptr;
  QLabel* zoom_label_ = nullptr;
  QPushButton* zoom_in_ = nullptr;
  QPushButton* reset_size_ = nullptr;
  QPushButton* forget_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  CursorCanvas* canvas_host_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  QFrame* error_box_ = nullptr;
  QLabel* error_text_ = nullptr;
};

}  // namespace quillmere::configurator
