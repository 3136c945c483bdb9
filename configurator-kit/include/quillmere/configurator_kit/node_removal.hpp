#pragma once
// Removing this PC: the service leaves its Group and forgets this Node (RemoveNode), then the
// Node's registration with the system goes (service, firewall rules, URL scheme, shortcut). The
// Settings page runs it with the Node model's request, the --windows-remove-node command over a
// connection of its own.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/group_records.hpp"
#include "quillmere/configurator_kit/install_results.hpp"
#include "quillmere/configurator_kit/loc/loc.hpp"
#include "quillmere/configurator_kit/node_registration.hpp"

namespace quillmere::configurator_kit {

class NodeConnection;

enum class RemovalCode : std::int32_t {
  NodeUnreachable = 30,
  Refused = 31,
  UnexpectedResponse = 32,
  Unregister = 33,
  Cancelled = 34,
};

struct RemovalError {
  RemovalCode code = RemovalCode::Unregister;
  std::optional<IpcFailure> failure;         // the service step's failure
  std::optional<InstallError> registration;  // the system step's failure
};

// The Node's registration with the system, as the removal sees it.
class INodeRegistration {
 public:
  virtual ~INodeRegistration() = default;
  // The wrong-location error when this is not the installed copy.
  virtual std::optional<InstallError> check_removal() = 0;
  virtual bool service_registered() = 0;
  virtual bool node_needs_start() = 0;
  virtual asio::awaitable<std::optional<ServiceControlError>> start_node_async() = 0;
  // A failure raised on the way (the elevated work could not run) is the failure's message.
  virtual asio::awaitable<std::expected<std::optional<InstallError>, std::string>>
  unregister_async() = 0;
};

struct NodeRemoval {
  // Asks the service to remove the Node: the failure, or none on success.
  using ServiceStep = std::function<asio::awaitable<std::optional<IpcFailure>>()>;

  static asio::awaitable<std::optional<RemovalError>> run_async(ServiceStep service_step,
                                                                INodeRegistration& registration);
  // The removal error of the service step's failure: "not_connected" 30, "unexpected_response"
  // 32, any other 31.
  static std::optional<RemovalError> failed(const std::optional<IpcFailure>& failure);
  // Ok → none; a failure answer → its failure; anything else "unexpected_response".
  static std::optional<IpcFailure> outcome(const NodeResponse& answer);
  // The text of a removal error (RemovalText).
  static std::string text(const Loc& loc, const RemovalError& error);
};

// The registration of this PC on this system. Made for a pipe other than the default one it
// manages nothing: such a Node is only asked to remove itself.
class SystemNodeRegistration final : public INodeRegistration {
 public:
  struct Parts {
    RegistrationHost host;
    // The probes: the service's state, the shortcut, the scheme.
    std::shared_ptr<IRegistrationSystem> system;
    // Where the in-process registration work of an elevated Configurator runs.
    asio::any_io_executor blocking;
    // The elevated children of a Configurator that is not elevated, with their argument line.
    std::function<asio::awaitable<std::optional<InstallError>>(std::string)> elevated_installer;
    std::function<asio::awaitable<std::optional<ServiceControlError>>(std::string)>
        elevated_service_control;
  };

  SystemNodeRegistration(std::string_view pipe_name, Parts parts);

  bool manages_nothing() const { return manages_nothing_; }
  bool anything_registered();
  bool scheme_registered();

  std::optional<InstallError> check_removal() override;
  bool service_registered() override;
  bool node_needs_start() override;
  asio::awaitable<std::optional<ServiceControlError>> start_node_async() override;
  asio::awaitable<std::expected<std::optional<InstallError>, std::string>> unregister_async()
      override;

 private:
  bool manages_nothing_;
  Parts parts_;
};

inline constexpr std::string_view remove_node_switch = "--windows-remove-node";

// Where the removal command's lines go: the console of the process that started it, when there
// is one (standard error here).
class ParentConsole {
 public:
  ParentConsole() = default;
  ParentConsole(const ParentConsole&) = delete;
  ParentConsole& operator=(const ParentConsole&) = delete;
  // Frees the console when it was attached.
  ~ParentConsole();
  // Attaches to the parent's console (every call), then writes the text and a line end; a failed
  // write is ignored.
  void write(std::string_view text);

 private:
  // Only the Windows build attaches to a console; the Linux one writes to standard error.
  [[maybe_unused]] bool attached_ = false;
};

struct RemoveNodeCommand {
  // What the command runs with: the pipe, this PC's registration and the unlock of the
  // connection (the elevation helper, in-process when already elevated, else through the
  // elevated child).
  struct Setup {
    std::string pipe_name;
    std::unique_ptr<INodeRegistration> registration;
    std::function<asio::awaitable<std::optional<IpcFailure>>(NodeConnection&)> acquire;
  };

  // Unlocks the connection for the protected RemoveNode (the elevation helper); a failure ends
  // the step with it.
  using Acquire = std::function<asio::awaitable<std::optional<IpcFailure>>(NodeConnection&)>;
  using LineWriter = std::function<void(std::string_view)>;

  // The exit code: 0, the removal's code (30 to 34) with its text written as one line, or 1
  // with "Could not remove Quillmere. {0}" for a failure raised on the way.
  static asio::awaitable<int> run_async(NodeRemoval::ServiceStep service_step,
                                        INodeRegistration& registration, const LineWriter& writer);
  // The exit code when the arguments are exactly "--windows-remove-node": the removal run to its
  // end on this thread, its line written to the parent's console. None for anything else.
  static std::optional<int> try_run(const std::vector<std::string>& arguments,
                                    const std::function<Setup()>& setup);
  // Connects, acquires the elevation and sends RemoveNode; link failures are "not_connected"
  // with their message as detail.
  static asio::awaitable<std::optional<IpcFailure>> remove_via_pipe_async(std::string pipe_name,
                                                                          Acquire acquire);
};

}  // namespace quillmere::configurator_kit
