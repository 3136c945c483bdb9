// The built program's exit codes: no display gives the runtime message and 60; a window that runs
// and is ended with the session gives 0; a registration sub-command ends with its own code before
// anything else runs; a second start hands its link to the first and ends with 0.

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace quillmere::configurator {

namespace {

// No display; the single-instance lock and pipe in `dir`, so that the test's Configurators meet
// only each other.
QProcessEnvironment clean_environment(const QTemporaryDir& dir) {
  auto env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
  env.insert("XDG_STATE_HOME", dir.path() + "/state");
  env.insert("XDG_RUNTIME_DIR", dir.path() + "/run");
  QDir(dir.path()).mkpath("run");
  return env;
}

QProcessEnvironment window_environment(const QTemporaryDir& dir) {
  auto env = clean_environment(dir);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QUILLMERE_IPC", dir.path() + "/nobody.sock");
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
      QTemporaryDir dir;
      QProcess p;
      p.setProcessEnvironment(clean_environment(dir));
      p.start(QUILLMERE_PROGRAM, args);
      QVERIFY(p.waitForFinished(20000));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QCOMPARE(p.exitCode(), 60);
      QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("no display is available"));
    }
  }

  void the_session_end_closes_the_window_with_0() {
    QTemporaryDir dir;
    QProcess p;
    p.setProcessEnvironment(window_environment(dir));
    p.start(QUILLMERE_PROGRAM, {});
    QVERIFY(p.waitForStarted(10000));
    QTest::qWait(1500);  // the window runs and retries the absent Node
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }

  void a_registration_sub_command_ends_with_its_code_before_the_window() {
    // A copy of the program outside the install folder, so that the outcome file it leaves lands
    // beside the copy: each guard refuses (not elevated, or elevated but not the installed copy);
    // the removal finds no Node on its pipe.
    QTemporaryDir dir;
    const QString program = dir.path() + "/quillmere";
    QVERIFY(QFile::copy(QUILLMERE_PROGRAM, program));
    const bool elevated = ::geteuid() == 0;
    struct Case {
      QStringList args;
      int code;
    };
    for (const Case& c : std::vector<Case>{{{"--windows-install-node"}, elevated ? 11 : 10},
                                           {{"--windows-install-node", "extra"}, 1},
                                           {{"--windows-start-node"}, elevated ? 41 : 40},
                                           {{"--windows-remove-node"}, 30}}) {
      QProcess p;
      // With a display: a window that opened would keep running.
      auto env = window_environment(dir);
      env.insert("ProgramFiles", dir.path() + "/programs");
      p.setProcessEnvironment(env);
      p.start(program, c.args);
      QVERIFY(p.waitForFinished(20000));
      QCOMPARE(p.exitStatus(), QProcess::NormalExit);
      QVERIFY2(p.exitCode() == c.code,
               qPrintable(c.args.join(' ') + ": " + QString::number(p.exitCode()) + " " +
                          QString::fromUtf8(p.readAllStandardError())));
    }
  }

  void a_second_start_hands_its_link_to_the_first_and_ends_with_0() {
    QTemporaryDir dir;
    QProcess first;
    first.setProcessEnvironment(window_environment(dir));
    first.start(QUILLMERE_PROGRAM, {});
    QVERIFY(first.waitForStarted(10000));
    QTest::qWait(1500);  // the first holds the lock and listens
    QCOMPARE(first.state(), QProcess::Running);

    for (const QStringList& args : {QStringList{"quillmere://join?id=1&token=x"}, QStringList{}}) {
      QProcess second;
      second.setProcessEnvironment(window_environment(dir));
      second.start(QUILLMERE_PROGRAM, args);
      QVERIFY(second.waitForFinished(10000));
      QCOMPARE(second.exitStatus(), QProcess::NormalExit);
      QCOMPARE(second.exitCode(), 0);
    }
    QCOMPARE(first.state(), QProcess::Running);

    // Once the first has gone, the next start is the Configurator itself.
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(20000));
    QCOMPARE(first.exitCode(), 0);
    QProcess next;
    next.setProcessEnvironment(window_environment(dir));
    next.start(QUILLMERE_PROGRAM, {"quillmere://join?id=1&token=x"});
    QVERIFY(next.waitForStarted(10000));
    QVERIFY(!next.waitForFinished(1500));
    ::kill(static_cast<pid_t>(next.processId()), SIGTERM);
    QVERIFY(next.waitForFinished(20000));
    QCOMPARE(next.exitCode(), 0);
  }
};

std::unique_ptr<QObject> make_entry_test() { return std::make_unique<EntryTest>(); }

}  // namespace quillmere::configurator

#include "entry_test.moc"
