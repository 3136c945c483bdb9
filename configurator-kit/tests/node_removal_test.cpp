// The removal's rules: the service step's answer and failure as removal codes, and what the
// system registration of this PC probes, asks for and skips.
#include "quillmere/configurator_kit/node_removal.hpp"

#include <gtest/gtest.h>

#include "fake_node_registration.hpp"
#include "fake_registration_system.hpp"
#include "quillmere/base/pipe_path.hpp"
#include "quillmere/base/testing/thread_pool.hpp"

namespace quillmere::configurator_kit {
namespace {

using testing::FakeRegistrationSystem;

// An answer of one kind and nothing else.
NodeResponse answer(std::string type) {
  NodeResponse r;
  r.type = std::move(type);
  return r;
}

TEST(NodeRemovalRules, AnswersAndFailuresAsCodes) {
  EXPECT_EQ(NodeRemoval::outcome(answer("Ok")), std::nullopt);
  NodeResponse refused = answer("Error");
  refused.failure = IpcFailure{"removal_failed", "no"};
  EXPECT_EQ(NodeRemoval::outcome(refused)->code, "removal_failed");
  const auto pong = NodeRemoval::outcome(answer("Pong"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->code, "unexpected_response");
  EXPECT_EQ(pong->detail, "Unexpected response: Pong");

  struct Case {
    std::string code;
    RemovalCode removal;
  };
  for (const Case& c : std::vector<Case>{{"not_connected", RemovalCode::NodeUnreachable},
                                         {"unexpected_response", RemovalCode::UnexpectedResponse},
                                         {"removal_failed", RemovalCode::Refused},
                                         {"permission_denied", RemovalCode::Refused}}) {
    const auto error = NodeRemoval::failed(IpcFailure{c.code, "d"});
    ASSERT_TRUE(error) << c.code;
    EXPECT_EQ(error->code, c.removal) << c.code;
    EXPECT_EQ(error->failure->code, c.code);
    EXPECT_FALSE(error->registration);
  }
  EXPECT_FALSE(NodeRemoval::failed(std::nullopt));
  EXPECT_EQ(NodeRemoval::text(Loc::current(), *NodeRemoval::failed(IpcFailure{"x", "y"})), "y");
}

struct Registration {
  std::shared_ptr<FakeRegistrationSystem> system = std::make_shared<FakeRegistrationSystem>();
  base::testing::ThreadPool pool{1};
  std::vector<std::string> launched;

  SystemNodeRegistration make(std::string_view pipe, bool elevated = false) {
    SystemNodeRegistration::Parts parts;
    parts.host.is_elevated = [elevated] { return elevated; };
    parts.host.program_files = "/nowhere";
    parts.host.program_path = "/nowhere/Quillmere/quillmere";
    parts.host.system = [](const std::filesystem::path&) {
      return std::make_unique<FakeRegistrationSystem>();
    };
    parts.system = system;
    parts.blocking = pool.io.get_executor();
    parts.elevated_installer =
        [this](std::string line) -> asio::awaitable<std::optional<InstallError>> {
      launched.push_back(line);
      co_return InstallError{InstallErrorCode::Cancelled, std::nullopt};
    };
    parts.elevated_service_control =
        [this](std::string line) -> asio::awaitable<std::optional<ServiceControlError>> {
      launched.push_back(line);
      co_return std::nullopt;
    };
    return SystemNodeRegistration(pipe, std::move(parts));
  }
};

TEST(SystemNodeRegistration, ProbesAndElevatedChildren) {
  Registration r;
  EXPECT_FALSE(r.make(base::default_pipe_name()).manages_nothing());
  auto registration = r.make("QuillMere");
  EXPECT_FALSE(registration.manages_nothing());
  // Not the installed copy.
  EXPECT_EQ(registration.check_removal(),
            (InstallError{InstallErrorCode::WrongLocation, std::nullopt}));

  // Nothing registered: no prompt at all.
  EXPECT_FALSE(registration.service_registered());
  EXPECT_FALSE(registration.anything_registered());
  EXPECT_EQ(r.pool.run(registration.unregister_async()), std::nullopt);
  EXPECT_TRUE(r.launched.empty());

  // A scheme without a command still counts; so does an unreadable service.
  r.system->scheme = "";
  EXPECT_TRUE(registration.scheme_registered());
  EXPECT_TRUE(registration.anything_registered());
  r.system->scheme.reset();
  r.system->state = ServiceState::Unknown;
  EXPECT_TRUE(registration.anything_registered());

  for (const auto& [state, needs] :
       std::vector<std::pair<ServiceState, bool>>{{ServiceState::Stopped, true},
                                                  {ServiceState::Pending, true},
                                                  {ServiceState::Running, false},
                                                  {ServiceState::Unknown, false}}) {
    r.system->state = state;
    EXPECT_TRUE(registration.service_registered());
    EXPECT_EQ(registration.node_needs_start(), needs);
  }
  // Not elevated: the elevated children with their sub-commands.
  EXPECT_EQ(r.pool.run(registration.start_node_async()), std::nullopt);
  EXPECT_EQ(r.pool.run(registration.unregister_async()),
            (InstallError{InstallErrorCode::Cancelled, std::nullopt}));
  EXPECT_EQ(r.launched,
            (std::vector<std::string>{"--windows-start-node", "--windows-unregister-node"}));
}

TEST(SystemNodeRegistration, ANodeOnAnotherPipeIsOnlyAskedToRemoveItself) {
  Registration r;
  r.system->state = ServiceState::Stopped;
  r.system->shortcut = true;
  auto registration = r.make("/run/other/quillmere.sock");
  EXPECT_TRUE(registration.manages_nothing());
  EXPECT_EQ(registration.check_removal(), std::nullopt);
  EXPECT_TRUE(registration.service_registered());
  EXPECT_FALSE(registration.node_needs_start());
  EXPECT_EQ(r.pool.run(registration.unregister_async()), std::nullopt);
  EXPECT_TRUE(r.launched.empty());
  EXPECT_TRUE(r.system->calls.empty());
}

}  // namespace
}  // namespace quillmere::configurator_kit
