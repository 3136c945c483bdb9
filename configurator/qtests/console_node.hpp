#pragma once
// A console Node for the widget tests: its own folder, socket (a named pipe on Windows) and
// ephemeral loopback port, started and stopped as a child process (the built quillmere-core).

#ifdef _WIN32
#include <windows.h>

#include <QUuid>
#endif

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

namespace quillmere::configurator::testing {

inline const char* node_config =
    R"({"node_id":"desk-1","bind":"127.0.0.1:0","mdns_enabled":false,)"
    R"("layout_toggle":{"override_chord":null,"effective":null},"use_platform_backends":false,)"
    R"("network_access":{"private":true,"public":false},"crash_reporting":"unanswered"})";

class ConsoleNode {
 public:
  // A second Node of a test takes another id.
  explicit ConsoleNode(const QString& node_id = "desk-1") {
    QDir(root_.path()).mkpath("data");
    QFile::setPermissions(root_.path() + "/data",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(root_.path() + "/data/config.json");
    config.open(QIODevice::WriteOnly);
    config.write(QByteArray(node_config).replace("\"desk-1\"", "\"" + node_id.toUtf8() + "\""));
  }
  ~ConsoleNode() { stop(); }

#ifdef _WIN32
  // The pipe's name as the Configurator's connections take it (after "\\.\pipe\").
  QString socket() const { return pipe_; }
  QString ipc_variable() const { return "\\\\.\\pipe\\" + pipe_; }
#else
  QString socket() const { return root_.path() + "/core.sock"; }
  QString ipc_variable() const { return socket(); }
#endif
  // The Node's data folder (its portals folder holds the user's Portal packages).
  QString data_dir() const { return root_.path() + "/data"; }

  bool start() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMERE_DATA_DIR", QDir::toNativeSeparators(root_.path() + "/data"));
    env.insert("QUILLMERE_IPC", ipc_variable());
    env.insert("QUILLMERE_UPDATE_URL", "");
    env.insert("SPDLOG_LEVEL", "warn");
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QUILLMERE_CORE, {});
    if (!process_.waitForStarted(10000)) return false;
    // Up once the socket answers connections.
    return QTest::qWaitFor([this] { return listening(); }, 20000);
  }
  void stop() {
    if (process_.state() == QProcess::NotRunning) return;
#ifdef _WIN32
    // A console program has no window to be asked to close: it is ended.
    process_.kill();
#else
    process_.terminate();
    if (!process_.waitForFinished(10000)) process_.kill();
#endif
    process_.waitForFinished(5000);
    QFile::remove(socket());
  }
  QString output() { return QString::fromUtf8(process_.readAll()); }

 private:
  bool listening() const {
#ifdef _WIN32
    // A pipe whose instances are all busy is there too.
    const std::wstring path = ipc_variable().toStdWString();
    return ::WaitNamedPipeW(path.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT;
#else
    return QFile::exists(socket());
#endif
  }

  QTemporaryDir root_;
#ifdef _WIN32
  QString pipe_ = "quillmere-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
#endif
  QProcess process_;
};

}  // namespace quillmere::configurator::testing
