// Removing this PC against a real console Node: the removal's codes and texts as the command
// writes them, with the system registration scripted.
#include "quillmere/configurator_kit/node_removal.hpp"

#include <gtest/gtest.h>

#include "fake_node_registration.hpp"
#include "quillmere/base/json_read.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/thread_pool.hpp"
#include "quillmere/configurator_kit/connection.hpp"
#include "quillmere/service_testing/core_process.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using service::testing::ConsoleNode;
using service::testing::CoreProcess;
using testing::FakeNodeRegistration;

// Unlocks the connection as an elevated Configurator does: it asks for a nonce on it, and a
// second connection of an administrator grants it. With `nonce` set that one is granted instead.
RemoveNodeCommand::Acquire unlock(std::string pipe, std::optional<std::string> nonce = {}) {
  return [pipe, nonce](NodeConnection& connection) -> asio::awaitable<std::optional<IpcFailure>> {
    auto asking = connection.request_async("RequestElevation", std::nullopt);
    auto asked = co_await std::move(asking);
    if (!asked || !asked->data || !asked->data->as_string())
      co_return IpcFailure{"elevation_launch_failed", "no nonce"};
    auto connecting = NodeConnection::connect_async(pipe, {});
    auto granting = co_await std::move(connecting);
    if (!granting) co_return IpcFailure{"not_connected", granting.error().message};
    auto granted_request = (*granting)->request_async(
        "GrantElevation", Requests::text(nonce.value_or(*asked->data->as_string())));
    auto granted = co_await std::move(granted_request);
    auto disposing = (*granting)->dispose_async();
    co_await std::move(disposing);
    if (!granted) co_return IpcFailure{"not_connected", granted.error().message};
    co_return NodeRemoval::outcome(*granted);
  };
}

struct Removal {
  base::testing::TempFolder root;
  ConsoleNode node{root.path(), "removal"};
  std::optional<CoreProcess> process;
  base::testing::ThreadPool pool{2};

  void start_node() {
    node.configure("removal-node");
    auto environment = node.environment();
    environment.push_back("QUILLMERE_FIREWALL_STORE=" + (root.path() / "firewall.json").string());
    process.emplace(std::vector<std::string>{}, environment);
    ASSERT_TRUE(process->wait_for_error_text(node.banner(), 20s)) << process->error();
  }
  ~Removal() {
    if (process) {
      process->signal(SIGINT);
      process->wait_exit(10s);
    }
  }

  // The command's exit code and the lines it wrote.
  std::pair<int, std::vector<std::string>> remove(INodeRegistration& registration,
                                                  std::optional<std::string> nonce = {},
                                                  std::string pipe = {}) {
    std::vector<std::string> lines;
    if (pipe.empty()) pipe = node.socket.string();
    NodeRemoval::ServiceStep step = [pipe, nonce] {
      return RemoveNodeCommand::remove_via_pipe_async(pipe, unlock(pipe, nonce));
    };
    const RemoveNodeCommand::LineWriter writer = [&](std::string_view line) {
      lines.emplace_back(line);
    };
    const int code = pool.run(RemoveNodeCommand::run_async(step, registration, writer));
    return {code, lines};
  }
};

using Lines = std::vector<std::string>;

TEST(NodeRemovalRealNode, CodesAndTextsAlongTheWay) {
  Removal r;
  r.start_node();
  {
    SCOPED_TRACE("not the installed copy: nothing happens");
    FakeNodeRegistration registration;
    registration.check = InstallError{InstallErrorCode::WrongLocation, std::nullopt};
    EXPECT_EQ(
        r.remove(registration),
        std::pair(33, Lines{"Open Quillmere from its folder in Program Files to uninstall it."}));
    EXPECT_TRUE(registration.calls.empty());
  }
  {
    SCOPED_TRACE("a stopped service that does not start");
    FakeNodeRegistration registration;
    registration.needs_start = true;
    registration.start = ServiceControlError{ServiceControlCode::Refused, "denied", false};
    EXPECT_EQ(r.remove(registration),
              std::pair(30, Lines{"Could not get a removal result from the Quillmere service."}));
    EXPECT_EQ(registration.calls, Lines{"start"});
  }
  {
    SCOPED_TRACE("the unlock refused: the service's failure, and the Node stays");
    FakeNodeRegistration registration;
    const auto [code, lines] = r.remove(registration, "not-the-nonce");
    EXPECT_EQ(code, 31);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Loc::current().for_failure(IpcFailure{"permission_denied", "x"}));
    EXPECT_TRUE(registration.calls.empty());
  }
  {
    SCOPED_TRACE("removed, but the approval for the registration declined");
    FakeNodeRegistration registration;
    registration.unregister = InstallError{InstallErrorCode::Cancelled, std::nullopt};
    EXPECT_EQ(r.remove(registration),
              std::pair(34, Lines{"Quillmere left the group, but the administrator approval to "
                                  "remove its Windows registration was declined."}));
    EXPECT_EQ(registration.calls, Lines{"unregister"});
  }
  {
    SCOPED_TRACE("asked again: the removed Node refuses with its own reason");
    FakeNodeRegistration registration;
    EXPECT_EQ(r.remove(registration), std::pair(31, Lines{"This Node was removed"}));
  }
}

TEST(NodeRemovalRealNode, RemovedAndUnregistered) {
  Removal r;
  r.start_node();
  FakeNodeRegistration registration;
  EXPECT_EQ(r.remove(registration), std::pair(0, Lines{}));
  EXPECT_EQ(registration.calls, Lines{"unregister"});
  // The Node forgot its identity and Group.
  EXPECT_FALSE(std::filesystem::exists(r.node.data / "mesh.json"));
  EXPECT_FALSE(std::filesystem::exists(r.node.data / "identity.json"));
}

TEST(NodeRemovalRealNode, WithoutANodeOrAServiceToAsk) {
  Removal r;  // no Node started
  {
    SCOPED_TRACE("registered, nobody answers");
    FakeNodeRegistration registration;
    EXPECT_EQ(r.remove(registration),
              std::pair(30, Lines{"Could not get a removal result from the Quillmere service."}));
    EXPECT_TRUE(registration.calls.empty());
  }
  {
    SCOPED_TRACE("no service: only the leftovers go");
    FakeNodeRegistration registration;
    registration.registered = false;
    EXPECT_EQ(r.remove(registration), std::pair(0, Lines{}));
    EXPECT_EQ(registration.calls, Lines{"unregister"});
  }
  {
    SCOPED_TRACE("the registration partly kept, with its detail");
    FakeNodeRegistration registration;
    registration.registered = false;
    registration.unregister = InstallError{InstallErrorCode::Registration,
                                           "  Could not delete the Quillmere service. \n"};
    EXPECT_EQ(
        r.remove(registration),
        std::pair(33, Lines{"Quillmere left the group, but Windows kept part of its "
                            "background setup (the service, the quillmere: link handler or "
                            "the Start-menu entry).\nCould not delete the Quillmere service."}));
  }
  {
    SCOPED_TRACE("the unregistering could not run at all");
    FakeNodeRegistration registration;
    registration.registered = false;
    registration.unregister = std::unexpected(std::string("the blocking job was cancelled"));
    const auto [code, lines] = r.remove(registration);
    EXPECT_EQ(code, 33);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("\nthe blocking job was cancelled")) << lines[0];
  }
}

TEST(NodeRemovalRealNode, TheCommandLine) {
  Removal r;
  const std::string pipe = r.node.socket.string();
  int setups = 0;
  const auto setup = [&] {
    ++setups;
    return RemoveNodeCommand::Setup{pipe, std::make_unique<FakeNodeRegistration>(), unlock(pipe)};
  };
  for (const std::vector<std::string>& other :
       std::vector<std::vector<std::string>>{{},
                                             {"--windows-remove-node", "now"},
                                             {"--Windows-Remove-Node"},
                                             {"--windows-stop-node"}})
    EXPECT_EQ(RemoveNodeCommand::try_run(other, setup), std::nullopt);
  EXPECT_EQ(setups, 0);
  // No Node yet: no result from it.
  EXPECT_EQ(RemoveNodeCommand::try_run({"--windows-remove-node"}, setup), 30);
  r.start_node();
  EXPECT_EQ(RemoveNodeCommand::try_run({"--windows-remove-node"}, setup), 0);
  EXPECT_EQ(setups, 2);
}

}  // namespace
}  // namespace quillmere::configurator_kit
