#pragma once
// The wordmark: "Quillmere" in its gradient with a soft shadow in the chip's colour, and the two
// curtains drawn by the aurora program on the preview device, moving at most 20 frames a second
// while the Node shares and standing still otherwise. The widget spans the mark and both curtains;
// the mark itself is 98 by 34 and takes no pointer input.

#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <array>

#include "quillmere/configurator_kit/wordmark.hpp"

namespace quillmere::configurator {

class Wordmark : public QWidget {
 public:
  explicit Wordmark(QWidget* parent = nullptr);

  // Whether the width changed (the curtains are drawn again after the next turn).
  bool set_curtain_width(double value);
  // Places the mark's left edge in the parent (the curtains reach out on both sides).
  void place(double left, double top);
  void set(configurator_kit::StatusChip chip, bool sharing, bool animations, bool window_visible);
  void restyle();
  void update_rendering();
  void stop_rendering();
  void draw();

  const configurator_kit::WordmarkModel& model() const { return model_; }
  bool rendering() const { return rendering_; }
  std::uint64_t draws() const { return draws_; }
  const std::array<QImage, 2>& curtains() const { return curtains_; }
  QLabel* text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  bool dark() const;
  configurator_kit::WordmarkModel model_;
  QLabel* text_ = nullptr;
  QTimer frames_;
  bool rendering_ = false;
  std::uint64_t draws_ = 0;
  double left_ = 0;
  double top_ = 0;
  std::array<QImage, 2> curtains_;
  std::array<std::array<float, 20>, 2> last_{};
};

}  // namespace quillmere::configurator
