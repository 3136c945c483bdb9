// The aurora program on the preview device against its CPU reference, and the wordmark widget's
// curtains: drawn once while still, no redraw without a change, moving only while sharing, drawn
// again on a new device after a loss.

#include <QTest>
#include <cmath>

#include "preview_gpu.hpp"
#include "quillmere/configurator_kit/wordmark.hpp"
#include "quillmere/renderer/recording_device.hpp"
#include "wordmark_widget.hpp"

namespace quillmere::configurator {

namespace kit = configurator_kit;

class AuroraTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void gpu_matches_the_cpu_reference() {
    PreviewGpu* gpu = PreviewGpu::shared();
    if (!gpu) QSKIP("no preview device on this machine");
    const renderer::Shader* program = gpu->own_shader("aurora");
    QVERIFY(program != nullptr);
    struct Case {
      kit::StatusChip chip;
      bool dark;
      double time;
      double scale;
    };
    const Case cases[] = {{kit::StatusChip::Sharing, true, 40, 1},
                          {kit::StatusChip::Sharing, false, 40, 1},
                          {kit::StatusChip::Unavailable, true, 1012.25, 1},
                          {kit::StatusChip::Paused, false, 40, 2}};
    for (const auto& c : cases) {
      for (int side = 0; side < 2; ++side) {
        const auto w = static_cast<std::uint32_t>(280 * c.scale);
        const auto h = static_cast<std::uint32_t>(34 * c.scale);
        const auto block = kit::CurtainBlock::make(w, h, c.time, side, c.scale, c.dark,
                                                   kit::WordmarkColors::for_chip(c.chip, c.dark));
        const auto image = gpu->draw_own(*program, block.values, w, h);
        QVERIFY(image.has_value());
        QCOMPARE(image->width, w);
        QCOMPARE(image->height, h);
        const auto reference = kit::aurora_image(block);
        QCOMPARE(image->rgba.size(), reference.size());
        // Within a few steps per channel: the GPU's exp and fused multiply-adds round differently.
        std::size_t off = 0;
        double total = 0;
        int worst = 0;
        std::uint64_t lit = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
          const int d = std::abs(int(image->rgba[i]) - int(reference[i]));
          total += d;
          worst = std::max(worst, d);
          if (d > 3) ++off;
          if (i % 4 == 3 && reference[i] > 0) ++lit;
        }
        const double mean = total / reference.size();
        QVERIFY2(lit > reference.size() / 40, "the curtain is lit");
        QVERIFY2(mean < 0.5, qPrintable(QString("mean difference %1").arg(mean)));
        QVERIFY2(off <= reference.size() / 200,
                 qPrintable(
                     QString("%1 channels differ by more than 3 (worst %2)").arg(off).arg(worst)));
      }
    }
  }

  void still_frames_are_drawn_once_and_moving_frames_only_while_sharing() {
    if (!PreviewGpu::shared()) QSKIP("no preview device on this machine");
    QWidget bar;
    bar.resize(800, 48);
    auto* mark = new Wordmark(&bar);
    bar.show();
    QVERIFY(mark->set_curtain_width(120));
    QVERIFY(!mark->set_curtain_width(120.2));
    // The curtains are drawn on the next turn of the event loop.
    QTRY_VERIFY(!mark->curtains()[0].isNull());
    QCOMPARE(mark->curtains()[0].width(), 120);
    const auto still = mark->draws();
    // A chip of the same colours as Pending gives the same picture: nothing is drawn.
    mark->set(kit::StatusChip::OnlyThisPc, false, true, true);
    QCOMPARE(mark->draws(), still);
    // Refreshes that change nothing draw nothing.
    for (int i = 0; i < 10; ++i) mark->set(kit::StatusChip::Paused, false, true, true);
    QTest::qWait(50);
    QCOMPARE(mark->draws(), still + 1);  // the colours changed once: one restyled frame
    QVERIFY(!mark->rendering());
    // Sharing: frames follow, at most 20 a second.
    mark->set(kit::StatusChip::Sharing, true, true, true);
    QVERIFY(mark->rendering());
    const auto before = mark->draws();
    QTest::qWait(500);
    const auto moving = mark->draws() - before;
    QVERIFY2(moving >= 3 && moving <= 12, qPrintable(QString::number(moving)));
    // Animations off: frozen on the still frame.
    mark->set(kit::StatusChip::Sharing, true, false, true);
    QVERIFY(!mark->rendering());
    const auto frozen = mark->draws();
    QTest::qWait(200);
    QCOMPARE(mark->draws(), frozen);
    // Below 24 the curtains go.
    QVERIFY(mark->set_curtain_width(23.9));
    QVERIFY(mark->curtains()[0].isNull());
  }

  // A draw that fails on a lost device drops the device: the next draw makes a new one and draws
  // the frame on it.
  void a_lost_device_is_made_again_for_the_mark() {
    std::vector<renderer::testing::RecordingDevice*> made;
    PreviewGpu::use_factory(
        [&]() -> std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> {
          auto d = std::make_unique<renderer::testing::RecordingDevice>();
          made.push_back(d.get());
          return d;
        });
    QWidget bar;
    bar.resize(800, 48);
    auto* mark = new Wordmark(&bar);
    bar.show();
    QVERIFY(mark->set_curtain_width(120));
    QTRY_VERIFY(mark->draws() > 0);
    QCOMPARE(made.size(), std::size_t{1});
    const auto drawn = mark->draws();
    made.back()->is_lost = true;
    made.back()->fail_begin = renderer::EngineFailure{0x887A0005, "removed"};
    const auto generation = PreviewGpu::generation();
    mark->set(kit::StatusChip::Paused, false, true, true);  // new colours: a new frame
    QCOMPARE(PreviewGpu::generation(), generation + 1);
    QVERIFY(!mark->curtains()[0].isNull());  // the last picture stays meanwhile
    mark->draw();  // the next turn (the still mark may have had it already)
    QCOMPARE(made.size(), std::size_t{2});
    QCOMPARE(mark->draws(), drawn + 1);
    PreviewGpu::use_factory(nullptr);
  }
};

std::unique_ptr<QObject> make_aurora_test() { return std::make_unique<AuroraTest>(); }

}  // namespace quillmere::configurator

#include "aurora_test.moc"
