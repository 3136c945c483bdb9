#pragma once
// The Portal preview: two dark Screens side by side, the Portal drawn on both as a simulated
// pointer glides across, and an arrow pointer on top. Stage mode plays an endless sequence of
// seeded glides (the Portal page's large preview); card mode replays one fixed glide (a Portal
// card). While not live it shows still pictures that PreviewThumbnails draws off screen, one pair
// per frame, and keeps.

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "preview_gpu.hpp"
#include "quillmere/configurator_kit/preview_programs.hpp"
#include "quillmere/configurator_kit/preview_scene.hpp"

namespace quillmere::configurator {

using SubjectRef = std::shared_ptr<const configurator_kit::PreviewSubject>;

// Where the control's parts go, in device-independent pixels.
struct PreviewLayout {
  double width = 0, height = 0;
  double gap = 0;     // max(4, 1.2 % of the width)
  double screen = 0;  // the width of one Screen
  double unit = 0;    // pixels per stage unit: the height / 150
  bool drawable() const { return width > 8 && height > 8; }
  double stage_width() const { return screen / unit; }
  static PreviewLayout of(double width, double height);
};

// The arrow pointer image: drawn once per process, 32 units wide, its hot spot at the tip.
struct ScenePointer {
  QImage image;
  QPointF hot_spot;
  static const std::optional<ScenePointer>& arrow();
  // The image's rectangle for a position at `unit` pixels per stage unit.
  static QRectF frame(QPointF position, double unit, QPointF hot_spot);
};

class PreviewSceneView;

// The still pictures of the preview: one pair of Screens per subject and raster scale.
class PreviewThumbnails {
 public:
  struct Pictures {
    QImage left, right;
  };
  static PreviewThumbnails& shared();

  // The cached pair, or none (a drawing is then scheduled and the view asked to show its still
  // again when it is done).
  std::optional<Pictures> picture(const SubjectRef& subject, double raster, PreviewSceneView* view);
  static std::string key_of(const configurator_kit::PreviewSubject* subject, double raster);

  static constexpr std::size_t max_pairs = 160;
  std::size_t size() const { return cache_.size(); }
  bool cached(const std::string& key) const { return cache_.contains(key); }
  std::size_t pending() const { return pending_.size(); }
  // Tests: every picture and request forgotten.
  void clear();
  // Pairs drawn so far.
  int drawn() const { return drawn_; }
  // Draws the next pending request now (what the frame tick does).
  void draw_next();

 private:
  PreviewThumbnails();
  void schedule();
  std::optional<Pictures> draw(const configurator_kit::PreviewSubject* subject, double raster);

  struct Request {
    std::string key;
    SubjectRef subject;
    QPointer<PreviewSceneView> view;
    double raster;
  };
  std::map<std::string, Pictures> cache_;
  std::deque<std::string> order_;
  std::vector<Request> pending_;
  QTimer tick_;
  int drawn_ = 0;
};

class PreviewSceneView : public QWidget {
 public:
  explicit PreviewSceneView(bool card_mode, QWidget* parent = nullptr);
  ~PreviewSceneView() override;

  // Setting a subject with the same fingerprint (or none again) changes nothing.
  void set_subject(SubjectRef subject);
  const SubjectRef& subject() const { return subject_; }
  void set_live(bool live);
  bool live() const { return live_; }
  bool card_mode() const { return card_mode_; }
  // Whether a frame runs per tick (live, shown, and a device to draw with): the view's own timer
  // runs from its show event (or going live) to its hide event (or going still).
  bool playing() const { return frames_.isActive(); }

  // Seconds since the preview clock started; all timelines use it.
  static double now();
  // The run of the stage-mode timeline at its latest frame.
  static std::int32_t stage_run();

  const configurator_kit::PreviewTimeline& timeline() const { return timeline_; }
  // The pointer image's rectangle, none while it is not placed.
  std::optional<QRectF> pointer_rect() const { return pointer_; }
  // One frame as the tick runs it.
  void step();
  // The still pictures again (thumbnails call this when theirs are drawn).
  void show_still();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void update_rendering();
  void place_pointer(const configurator_kit::PreviewScene& scene, double t,
                     const PreviewLayout& layout);
  std::shared_ptr<const configurator_kit::PreviewWindow> window() const;

  bool card_mode_;
  configurator_kit::PreviewTimeline timeline_;
  SubjectRef subject_;
  bool live_ = false;
  bool shown_ = false;  // between a show event and a hide event
  QTimer frames_;
  PreviewTarget targets_[2];
  QImage screens_[2];  // the latest live frames, or the stills
  std::optional<QRectF> pointer_;
};

}  // namespace quillmere::configurator
