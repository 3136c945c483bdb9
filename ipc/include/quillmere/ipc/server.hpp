#pragma once
// The service's door for local clients: the Configurator pipe server. On Linux the pipe is a Unix
// domain socket, and a client whose peer credentials say uid 0 counts as an elevated
// administrator; on Windows it is the named pipe of that name, and a client whose token is
// elevated (or, without User Account Control, holds the Administrators group) counts as one. The
// server reaches the service only through PipeService, which the service implements.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quillmere/base/async/watch.hpp"
#include "quillmere/base/pipe_path.hpp"
#include "quillmere/ipc/requests.hpp"
#include "quillmere/ipc/responses.hpp"
#include "quillmere/ipc/snapshot_parts.hpp"

namespace quillmere::ipc {

// The pipe names (the rule lives in base, where the Configurator's client reads it too).
using base::default_pipe_name;
using base::pipe_name;

}  // namespace quillmere::ipc

namespace quillmere::ipc::server {

// What a subscription compares: the ten snapshot events in their order (Status, Members,
// JoinRequests, DiscoveredNodes, Topology, MeshSettings, NodeConfig, NetworkAccess,
// PortalCatalogue, AvailableUpdate) and the Portal catalogue generation read with the catalogue.
struct Snapshot {
  std::vector<IpcEvent> events;
  std::uint64_t catalogue_generation = 0;
};

// Some of those parts, each one asked for in its place (the others none), and the catalogue
// generation when the catalogue was read.
struct PartialSnapshot {
  std::array<std::optional<IpcEvent>, part_count> events;
  std::optional<std::uint64_t> catalogue_generation;
};

// A change signal made of watch receivers of any value types: ready when any of them has a
// version it has not seen (taking it marks every changed one seen), Closed when one has lost its
// sending side. A select() source.
class ChangeWatch {
 public:
  using select_result = std::expected<void, base::async::AsyncError>;

  ChangeWatch() = default;
  template <class... T>
  explicit ChangeWatch(base::async::WatchReceiver<T>... receivers) {
    (receivers_.push_back(std::make_unique<Model<T>>(std::move(receivers))), ...);
  }
  ChangeWatch(ChangeWatch&&) noexcept = default;
  ChangeWatch& operator=(ChangeWatch&&) noexcept = default;

  std::optional<select_result> try_select() {
    bool changed = false;
    for (auto& r : receivers_) {
      auto got = r->try_select();
      if (!got) continue;
      if (!*got) return std::optional<select_result>(std::in_place, std::unexpect, got->error());
      changed = true;
    }
    // Built in place: copying a finished expected<void> into the optional makes GCC 12 think its
    // unused error member is read uninitialised.
    if (changed) return std::optional<select_result>(std::in_place);
    return std::nullopt;
  }
  void listen(const std::shared_ptr<base::async::Wakeup>& w) {
    for (auto& r : receivers_) r->listen(w);
  }
  void unlisten(const std::shared_ptr<base::async::Wakeup>& w) {
    for (auto& r : receivers_) r->unlisten(w);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::optional<select_result> try_select() = 0;
    virtual void listen(const std::shared_ptr<base::async::Wakeup>& w) = 0;
    virtual void unlisten(const std::shared_ptr<base::async::Wakeup>& w) = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(base::async::WatchReceiver<T> r) : receiver(std::move(r)) {}
    std::optional<select_result> try_select() override {
      auto got = receiver.try_select();
      if (!got) return std::nullopt;
      if (!*got) return std::optional<select_result>(std::in_place, std::unexpect, got->error());
      return std::optional<select_result>(std::in_place);
    }
    void listen(const std::shared_ptr<base::async::Wakeup>& w) override { receiver.listen(w); }
    void unlisten(const std::shared_ptr<base::async::Wakeup>& w) override { receiver.unlisten(w); }
    base::async::WatchReceiver<T> receiver;
  };
  std::vector<std::unique_ptr<Concept>> receivers_;
};

// What the pipe needs of the service. Shared by the server, every connection and its tasks.
class PipeService {
 public:
  virtual ~PipeService() = default;

  // Carries out one request that the connection passed on (never Subscribe, SetCrossingPreview
  // or one of the four elevation requests) and gives exactly one response: a failure is an
  // Error response. Afterwards it marks the parts the request may have changed (watch_marks),
  // or, in a service without marks, fires the change notification, whatever the request.
  virtual asio::awaitable<NodeResponse> handle_request(IpcRequest request) = 0;

  // The ten snapshot events and the catalogue generation; cannot fail.
  virtual asio::awaitable<Snapshot> collect_snapshot() = 0;

  // The parts in `which`, read as collect_snapshot() reads them; the others are left out. By
  // default the whole snapshot is collected and cut.
  virtual asio::awaitable<PartialSnapshot> collect_parts(Parts which);

  // A new receiver of the service's change notification (what may have changed any part: the
  // replica's published views, and every request in a service without marks), with what it
  // holds now counted as seen.
  virtual ChangeWatch watch_changes() = 0;

  // A new receiver of the marks requests leave on the parts they may have changed, with what it
  // holds now counted as seen; none in a service without marks.
  virtual std::optional<base::async::WatchReceiver<PartMarks>> watch_marks() {
    return std::nullopt;
  }

  // Hands a connection's crossing preview (none clears it) to the running Node, tagged with the
  // connection's owner id; dropped when no Node runs.
  virtual asio::awaitable<void> forward_crossing_preview(
      std::uint64_t owner, std::optional<CrossingPreview> preview) = 0;
};

// A failure that ended a pipe server.
struct ServerError {
  enum class Kind : std::uint8_t {
    InUse,   // "the Configurator pipe {path} is held by another server"
    Folder,  // "the folder of the Configurator pipe {path} is unsafe: {detail}"
    Create,  // "could not create the Configurator pipe {path}: {system error}"
    Accept,  // "could not accept a client of the Configurator pipe {path}: {system error}"
  };
  Kind kind = Kind::Create;
  std::string path;
  std::error_code error;
  std::string detail;
  bool operator==(const ServerError&) const = default;
};
std::string text(const ServerError& error);

// Limits on what clients can hold of the service. One user holds at most half the connections
// and the last is kept for the service's own user and root, who are always let in (a connection
// without a whole first frame makes room for them); the per-connection frame rules are in
// connection.hpp.
inline constexpr std::size_t max_connections = 256;
inline constexpr std::size_t max_requests_in_flight = 64;

// The service's pipe: default_pipe_name() in a root-owned folder of mode 0755 (created when
// missing), or the socket $QUILLMERE_IPC names when it is set and not empty (its folder as it
// is); the socket of mode 0666. Refused while another server holds the name; a stale socket
// is replaced. `ready` is called once the socket listens, and the line "Configurator pipe open;
// Windows Node ready" is logged. Runs until it fails; cancelling the awaiting coroutine stops it
// and removes its socket.
asio::awaitable<ServerError> run_service_pipe(std::shared_ptr<PipeService> service,
                                              std::function<void()> ready);

// A console Node's pipe at `name` (from pipe_name()), mode 0600. The same contract, without the
// ready call and the log line.
asio::awaitable<ServerError> run_console_pipe(std::string name,
                                              std::shared_ptr<PipeService> service);

// The server behind both: the socket at `path` with `mode`; for the service its folder is made
// root-owned 0755 first. Tests give a path under a temporary folder. On Windows `path` is the
// pipe's name, the first instance must be the name's first (else InUse), `mode` is not used and
// the service's pipe gets the service's access list instead of the default one.
struct PipeOptions {
  std::filesystem::path path;
  unsigned mode = 0600;
  bool service_folder = false;  // create and check the folder (the access list) as the service's
  std::function<void()> ready;  // called once the socket listens
};
asio::awaitable<ServerError> run_pipe(PipeOptions options, std::shared_ptr<PipeService> service);

}  // namespace quillmere::ipc::server
