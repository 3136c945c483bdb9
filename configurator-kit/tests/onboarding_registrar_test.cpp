// The onboarding's registrar over the system registration: its probes, the elevated children of
// a Configurator that is not elevated, the guarded operations of one that is, and a stop asked
// before the operation begins.
#include "quillmere/configurator_kit/onboarding_registrar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_registration_system.hpp"
#include "quillmere/base/testing/temp_folder.hpp"
#include "quillmere/base/testing/thread_pool.hpp"

namespace quillmere::configurator_kit {
namespace {

using testing::FakeRegistrationSystem;

struct Registrar {
  base::testing::TempFolder folder;
  std::shared_ptr<FakeRegistrationSystem> system = std::make_shared<FakeRegistrationSystem>();
  base::testing::ThreadPool pool{1};
  std::vector<std::string> launched;
  std::vector<InstallStage> stages;

  // The running program in the install folder under `folder` (a real file), or elsewhere.
  SystemOnboardingRegistrar make(bool elevated, bool installed) {
    const auto install = InstallLayout::install_folder(folder.path());
    std::filesystem::create_directories(install);
    const auto program = install / std::string(InstallLayout::configurator_file());
    std::ofstream(program) << "x";
    SystemNodeRegistration::Parts parts;
    parts.host.is_elevated = [elevated] { return elevated; };
    parts.host.program_files = folder.path();
    parts.host.program_path = installed ? program : folder.path() / "elsewhere" / "quillmere";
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
      co_return ServiceControlError{ServiceControlCode::Timeout, std::nullopt, false};
    };
    return SystemOnboardingRegistrar(std::move(parts));
  }
  InstallStageCallback progress() {
    return [this](InstallStage stage) { stages.push_back(stage); };
  }
};

TEST(SystemOnboardingRegistrar, ProbesTheSystemAndTheProgramsPlace) {
  Registrar r;
  auto installed = r.make(false, true);
  r.system->state = ServiceState::Running;
  EXPECT_EQ(installed.query_service(), ServiceState::Running);
  EXPECT_EQ(installed.check_location(), InstallLocation::Installed);
  EXPECT_NE(r.make(false, false).check_location(), InstallLocation::Installed);
}

TEST(SystemOnboardingRegistrar, NotElevatedRunsTheElevatedChildrenAfterTheirPrompt) {
  Registrar r;
  auto registrar = r.make(false, true);
  EXPECT_EQ(r.pool.run(registrar.install_async(r.progress(), {})),
            (RegistrarResult<InstallError>(InstallError{InstallErrorCode::Cancelled, {}})));
  EXPECT_EQ(r.pool.run(registrar.start_service_async(r.progress(), {})),
            (RegistrarResult<ServiceControlError>(
                ServiceControlError{ServiceControlCode::Timeout, {}, false})));
  EXPECT_EQ(r.launched,
            (std::vector<std::string>{"--windows-install-node", "--windows-start-node"}));
  EXPECT_EQ(r.stages, (std::vector<InstallStage>{InstallStage::AwaitingApproval,
                                                 InstallStage::AwaitingApproval}));
}

TEST(SystemOnboardingRegistrar, ElevatedRunsTheGuardedOperationsInProcess) {
  Registrar r;
  auto registrar = r.make(true, true);
  EXPECT_EQ(r.pool.run(registrar.install_async(r.progress(), {})),
            RegistrarResult<InstallError>(std::nullopt));
  EXPECT_TRUE(r.launched.empty());
  EXPECT_EQ(r.stages, std::vector<InstallStage>{InstallStage::Installing});

  // The guard still checks the program's place.
  auto elsewhere = r.make(true, false);
  const auto refused = r.pool.run(elsewhere.install_async(r.progress(), {}));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->code, InstallErrorCode::WrongLocation);
  const auto not_started = r.pool.run(elsewhere.start_service_async(r.progress(), {}));
  ASSERT_TRUE(not_started && *not_started);
  EXPECT_EQ((*not_started)->code, ServiceControlCode::WrongLocation);
  EXPECT_TRUE(r.launched.empty());
}

TEST(SystemOnboardingRegistrar, AStopBeforeTheStartCancels) {
  Registrar r;
  auto registrar = r.make(false, true);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(r.pool.run(registrar.install_async(r.progress(), stop.get_token())),
            RegistrarResult<InstallError>(std::unexpected(OperationCancelled{})));
  EXPECT_EQ(r.pool.run(registrar.start_service_async(r.progress(), stop.get_token())),
            RegistrarResult<ServiceControlError>(std::unexpected(OperationCancelled{})));
  EXPECT_TRUE(r.launched.empty());
  EXPECT_TRUE(r.stages.empty());
}

}  // namespace
}  // namespace quillmere::configurator_kit
