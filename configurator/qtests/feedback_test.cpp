// The feedback page's widgets over a form with a sender of the test's own: screenshots dropped on
// the drop zone (five PNG files, a folder, a file that only starts like a PNG), the counters and
// the send hint, and a send that ends in the sent panel.

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QMimeData>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

// The page's header brings the kit's feedback form; Qt's headers come first so that moc, which
// reads this file with the compiler's predefined macros, meets the standard headers after Qt's.
#include "feedback_view.hpp"

namespace quillmere::configurator {
namespace {

namespace kit = configurator_kit;

class AcceptingSender final : public kit::FeedbackSender {
 public:
  asio::awaitable<std::optional<kit::FeedbackSendFailure>> send_async(
      kit::FeedbackSubmission submission) override {
    sent.push_back(std::move(submission));
    co_return answer;
  }
  std::vector<kit::FeedbackSubmission> sent;
  std::optional<kit::FeedbackSendFailure> answer;
};

QString write_png(const QDir& dir, const QString& name, QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(QColor(40, 120, 200, 200));
  const QString path = dir.filePath(name);
  image.save(path, "PNG");
  return path;
}

void drop(QWidget* zone, const QStringList& paths) {
  auto* data = new QMimeData;
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(p);
  data->setUrls(urls);
  const QPoint at = zone->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(zone, &enter);
  QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(zone, &dropped);
  delete data;
}

struct Fixture {
  AcceptingSender sender;
  kit::FeedbackForm form{"0.1.0", sender, [] { return kit::FeedbackDiagnostics{}; }};
  FeedbackView view{form};
  QTemporaryDir dir;
  Fixture() {
    view.resize(800, 900);
    view.show();
  }
};

}  // namespace

class FeedbackTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void dropping_five_pngs_attaches_three() {
    Fixture f;
    QDir dir(f.dir.path());
    QStringList files;
    for (int i = 1; i <= 5; ++i)
      files << write_png(dir, QString("shot%1.png").arg(i), QSize(1920, 1080));
    QVERIFY(f.view.drop_zone()->isVisible());
    drop(f.view.drop_zone(), files);
    QVERIFY(QTest::qWaitFor([&] { return !f.view.adding(); }, 5000));
    QCOMPARE(f.form.screenshots().size(), std::size_t(3));
    QCOMPARE(f.view.thumbnails(), std::size_t(3));
    QVERIFY(f.view.messages_label()->isVisible());
    QCOMPARE(f.view.messages_label()->text(),
             QString("“shot4.png” wasn’t attached. You can attach up to 3 screenshots.\n"
                     "“shot5.png” wasn’t attached. You can attach up to 3 screenshots."));
    // Full: the drop zone and the add tile are gone, the tiles show.
    QVERIFY(!f.view.drop_zone()->isVisible());
    QVERIFY(f.view.tiles_row()->isVisible());
    QVERIFY(!f.view.add_tile()->isVisible());
  }

  void folders_and_false_pngs_are_refused() {
    Fixture f;
    QDir dir(f.dir.path());
    dir.mkdir("folder");
    QFile fake(dir.filePath("fake.png"));
    fake.open(QIODevice::WriteOnly);
    fake.write(QByteArray("\x89PNG\r\n\x1a\n not a picture", 22));
    fake.close();
    const QString good = write_png(dir, "good.png", QSize(300, 200));
    drop(f.view.drop_zone(), {dir.filePath("folder"), dir.filePath("fake.png"), good});
    QVERIFY(QTest::qWaitFor([&] { return !f.view.adding(); }, 5000));
    QCOMPARE(f.form.screenshots().size(), std::size_t(1));
    QCOMPARE(f.view.messages_label()->text(),
             QString("“folder” isn’t a valid PNG or JPEG image.\n"
                     "“fake.png” isn’t a valid PNG or JPEG image."));
    // One attached: the drop zone gives way to the tiles with the add tile.
    QVERIFY(!f.view.drop_zone()->isVisible());
    QVERIFY(f.view.add_tile()->isVisible());
  }

  void thumbnails_are_at_most_240_and_premultiplied() {
    QImage big(1000, 500, QImage::Format_ARGB32);
    big.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    big.save(&buffer, "PNG");
    const auto thumbnail = FeedbackView::decode_thumbnail(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), std::size_t(bytes.size())});
    QVERIFY(thumbnail.has_value());
    QCOMPARE(thumbnail->size(), QSize(240, 120));
    QCOMPARE(thumbnail->format(), QImage::Format_ARGB32_Premultiplied);
  }

  void counters_hint_and_send() {
    Fixture f;
    QCOMPARE(f.view.counter_label()->text(), QString("50 more characters needed"));
    QCOMPARE(f.view.hint_label()->text(),
             QString("Choose a topic and write at least 50 characters"));
    QVERIFY(!f.view.send_button()->isEnabled());
    f.view.message_box()->setPlainText(QString(49, 'x'));
    QCOMPARE(f.view.counter_label()->text(), QString("1 more character needed"));
    f.view.message_box()->setPlainText(QString(50, 'x'));
    QCOMPARE(f.view.counter_label()->text(), QString("50 / 5,000"));
    QCOMPARE(f.view.hint_label()->text(), QString("Choose a topic"));
    // More than 5,000 characters: the box keeps the first 5,000.
    f.view.message_box()->setPlainText(QString(5200, 'y'));
    QCOMPARE(f.view.message_box()->toPlainText().size(), 5000);
    QVERIFY(f.view.counter_label()->property("warning").toBool());
    f.view.topic_list()->setCurrentIndex(1);
    QCOMPARE(f.view.hint_label()->text(), QString());
    f.view.email_box()->setText("nope");
    QVERIFY(f.view.email_error()->isVisible());
    QCOMPARE(f.view.hint_label()->text(), QString("Correct the reply e-mail"));
    f.view.email_box()->setText("me@example.org");
    QVERIFY(f.view.send_button()->isEnabled());
    f.view.send_button()->click();
    QVERIFY(QTest::qWaitFor([&] { return f.view.sent_panel()->isVisible(); }, 5000));
    QCOMPARE(f.sender.sent.size(), std::size_t(1));
    QCOMPARE(f.sender.sent[0].topic, kit::FeedbackTopic::Idea);
    f.view.send_another_button()->click();
    QVERIFY(!f.view.sent_panel()->isVisible());
    QCOMPARE(f.view.message_box()->toPlainText(), QString());
  }

  void a_failed_send_is_scrolled_into_view() {
    Fixture f;
    // As short as the page is in a window of 1100 by 700.
    f.view.resize(800, 560);
    f.sender.answer = kit::FeedbackSendFailure::Offline;
    f.view.message_box()->setPlainText(QString(60, 'x'));
    f.view.topic_list()->setCurrentIndex(1);
    f.view.ensureWidgetVisible(f.view.send_button(), 0, 0);  // at the lower edge, as a user scrolls
    QVERIFY(f.view.send_button()->isEnabled());
    f.view.send_button()->click();
    QWidget* viewport = f.view.viewport();
    // Shown, laid out below the Send button, and the page grown to hold it.
    QVERIFY(QTest::qWaitFor(
        [&] {
          QWidget* content = f.view.widget();
          return f.view.failure_label()->isVisible() &&
                 f.view.failure_label()->mapTo(content, QPoint(0, 0)).y() >
                     f.view.send_button()->mapTo(content, QPoint(0, 0)).y() &&
                 f.view.failure_label()->mapTo(content, QPoint(0, 0)).y() +
                         f.view.failure_label()->height() <=
                     content->height() &&
                 f.view.verticalScrollBar()->maximum() == content->height() - viewport->height();
        },
        5000));
    const auto shown = [&] {
      const QRect line(f.view.failure_label()->mapTo(viewport, QPoint(0, 0)),
                       f.view.failure_label()->size());
      return viewport->rect().contains(line);
    };
    QVERIFY(QTest::qWaitFor(shown, 2000));
    // And it stays in view once the page has settled around the longer form.
    QTest::qWait(300);
    QVERIFY(shown());
    QVERIFY(!f.view.failure_label()->text().isEmpty());
  }
};

std::unique_ptr<QObject> make_feedback_test() { return std::make_unique<FeedbackTest>(); }

}  // namespace quillmere::configurator

#include "feedback_test.moc"
