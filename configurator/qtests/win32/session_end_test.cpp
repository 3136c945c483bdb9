// The built program on Windows: a window that runs and is ended with the session
// (WM_QUERYENDSESSION, then WM_ENDSESSION) closes and gives 0.

#include <windows.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace quillmere::configurator {

namespace {

// The visible top-level window of the process, if it has one yet.
HWND window_of(qint64 pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search{static_cast<DWORD>(pid), nullptr};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != s->pid || !::IsWindowVisible(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

class SessionEndTest : public QObject {
  Q_OBJECT
 private Q_SLOTS:
  void the_session_end_closes_the_window_with_0() {
    QTemporaryDir dir;
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    // Real windows, to receive the session's messages; the instance's lock in `dir`; no Node.
    env.insert("QT_QPA_PLATFORM", "windows");
    env.insert("LOCALAPPDATA", QDir::toNativeSeparators(dir.path()));
    env.insert("QUILLMERE_IPC", "\\\\.\\pipe\\quillmere-nobody-" +
                                    QUuid::createUuid().toString(QUuid::WithoutBraces));
    p.setProcessEnvironment(env);
    p.start(QUILLMERE_PROGRAM, {});
    QVERIFY(p.waitForStarted(10000));
    HWND window = nullptr;
    QVERIFY(QTest::qWaitFor([&] { return (window = window_of(p.processId())) != nullptr; }, 30000));
    QCOMPARE(p.state(), QProcess::Running);
    DWORD_PTR answer = 0;
    QVERIFY(
        ::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
    QVERIFY(answer != 0);  // the window lets the session end
    ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, &answer);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
  }
};

std::unique_ptr<QObject> make_session_end_test() { return std::make_unique<SessionEndTest>(); }

}  // namespace quillmere::configurator

#include "session_end_test.moc"
