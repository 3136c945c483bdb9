// The built program's exit codes: no display gives the runtime message and 60; a window that runs
// and is ended with the session gives 0.

#include <signal.h>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace quillmere::configurator {

namespace {

QProcessEnvironment clean_environment() {
  auto env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
  return env;
}

}  // namespace

class EntryTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void no_display_is_the_missing_runtime() {
    // Also with a join link and --demo: the runtime check still runs before any window.
    for (const QStringList& args :
         {QStringList{}, QStringList{"--demo"}, QStringList{"quillmere://join?id=1&token=x"}}) {
      QProcess p;
      p.setProcessEnvironment(clean_environment());
      p.start(QUILLMERE_PROGRAM, args);
      QVERIFY(p.waitForFinished(20000));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QCOMPARE(p.exitCode(), 60);
      QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("no display is available"));
    }
  }

  void the_session_end_closes_the_window_with_0() {
    QTemporaryDir dir;
    auto env = clean_environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMERE_IPC", dir.path() + "/nobody.sock");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QUILLMERE_PROGRAM, {});
    QVERIFY(p.waitForStarted(10000));
    QTest::qWait(1500);  // the window runs and retries the absent Node
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }
};

std::unique_ptr<QObject> make_entry_test() { return std::make_unique<EntryTest>(); }

}  // namespace quillmere::configurator

#include "entry_test.moc"
