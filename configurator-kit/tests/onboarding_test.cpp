// The onboarding checklist: the rows derived from each kind of input, when the onboarding is
// presented and left, and the controller's refresh, install, start and crash-data answer.
#include "quillmere/configurator_kit/onboarding.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <deque>

#include "quillmere/configurator_kit/onboarding_registrar.hpp"

namespace quillmere::configurator_kit {
namespace {

using namespace std::chrono_literals;
using S = ServiceState;
using C = ConnectionState;
using CF = ConnectionFailure;

OnboardingInputs inputs(S service, C connection = C::Disconnected,
                        CF failure = CF::NodeUnavailable) {
  OnboardingInputs in;
  in.service = service;
  in.connection = connection;
  in.failure = failure;
  return in;
}

TEST(OnboardingChecklist, DerivesItsRowsFromTheInputs) {
  struct Case {
    const char* name;
    OnboardingInputs in;
    OnboardingChecklist expected;
  };
  const InstallError declined{InstallErrorCode::Cancelled, std::nullopt};
  const InstallError failed{InstallErrorCode::Registration, "no"};
  const ServiceControlError timed_out{ServiceControlCode::Timeout, std::nullopt, false};
  auto with = [](OnboardingInputs in, auto change) {
    change(in);
    return in;
  };
  using Row = ServiceRow;
  const Case cases[] = {
      {"fresh PC",
       inputs(S::NotInstalled),
       {false,
        Row::Install,
        NodeRow::WaitingForService,
        {},
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"probe unknown",
       inputs(S::Unknown),
       {false,
        Row::Install,
        NodeRow::WaitingForService,
        {},
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"wrong folder",
       with(inputs(S::NotInstalled), [](auto& i) { i.location = InstallLocation::WrongFolder; }),
       {true,
        Row::Install,
        NodeRow::WaitingForService,
        {},
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"connected from the wrong folder, answer unasked",
       with(inputs(S::NotInstalled, C::Connected, CF::None),
            [](auto& i) {
              i.location = InstallLocation::WrongFolder;
              i.crash_reporting = CrashReportingConsent::Unanswered;
            }),
       {false, Row::Done, NodeRow::Ready, {}, StartRow::Done, {}, CrashDataRow::Needed}},
      {"registered and stopped",
       inputs(S::Stopped),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::Start,
        {},
        CrashDataRow::Unknown}},
      {"running for 30 s",
       with(inputs(S::Running), [](auto& i) { i.service_up_for = 30s; }),
       {false, Row::Done, NodeRow::Starting, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"running for more than 30 s",
       with(inputs(S::Running), [](auto& i) { i.service_up_for = 30s + 100ns; }),
       {false, Row::Done, NodeRow::StartTimedOut, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"pending for long",
       with(inputs(S::Pending), [](auto& i) { i.service_up_for = 60s; }),
       {false, Row::Done, NodeRow::Starting, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"access denied",
       inputs(S::Running, C::Disconnected, CF::AccessDenied),
       {false, Row::Done, NodeRow::AccessDenied, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"refused",
       inputs(S::Running, C::Disconnected, CF::Refused),
       {false, Row::Done, NodeRow::Refused, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"protocol",
       inputs(S::Running, C::Disconnected, CF::Protocol),
       {false, Row::Done, NodeRow::Refused, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"stopped with a refusal waits for the start",
       inputs(S::Stopped, C::Disconnected, CF::Refused),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::Start,
        {},
        CrashDataRow::Unknown}},
      {"declined install",
       with(inputs(S::NotInstalled),
            [&](auto& i) {
              i.install = {InstallOperation::Cancelled, declined};
            }),
       {false,
        Row::Cancelled,
        NodeRow::WaitingForService,
        declined,
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"failed install but the service is there",
       with(inputs(S::Stopped),
            [&](auto& i) {
              i.install = {InstallOperation::Failed, failed};
            }),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::Start,
        {},
        CrashDataRow::Unknown}},
      {"installing",
       with(inputs(S::NotInstalled),
            [](auto& i) { i.install.operation = InstallOperation::Installing; }),
       {false,
        Row::Installing,
        NodeRow::WaitingForService,
        {},
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"install succeeded but the probe says not installed",
       inputs(S::NotInstalled),
       {false,
        Row::Install,
        NodeRow::WaitingForService,
        {},
        StartRow::None,
        {},
        CrashDataRow::Unknown}},
      {"start timed out, still stopped",
       with(inputs(S::Stopped),
            [&](auto& i) {
              i.start = {StartOperation::TimedOut, timed_out};
            }),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::TimedOut,
        timed_out,
        CrashDataRow::Unknown}},
      {"start timed out, then the service runs",
       with(inputs(S::Running),
            [&](auto& i) {
              i.start = {StartOperation::TimedOut, timed_out};
            }),
       {false, Row::Done, NodeRow::Starting, {}, StartRow::None, {}, CrashDataRow::Unknown}},
      {"start done and running",
       with(inputs(S::Running), [](auto& i) { i.start.operation = StartOperation::Done; }),
       {false, Row::Done, NodeRow::Starting, {}, StartRow::Done, {}, CrashDataRow::Unknown}},
      {"start done but stopped again",
       with(inputs(S::Stopped), [](auto& i) { i.start.operation = StartOperation::Done; }),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::Start,
        {},
        CrashDataRow::Unknown}},
      {"start awaiting approval",
       with(inputs(S::Stopped),
            [](auto& i) { i.start.operation = StartOperation::AwaitingApproval; }),
       {false,
        Row::Done,
        NodeRow::WaitingForStart,
        {},
        StartRow::AwaitingApproval,
        {},
        CrashDataRow::Unknown}},
      {"connected with an answer",
       with(inputs(S::Unknown, C::Connected, CF::None),
            [](auto& i) { i.crash_reporting = CrashReportingConsent::Off; }),
       {false, Row::Done, NodeRow::Ready, {}, StartRow::Done, {}, CrashDataRow::Done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnboardingChecklist::derive(c.in), c.expected);
  }
}

TEST(OnboardingChecklist, OffersOnlyTheActionsThatMayRun) {
  struct Case {
    const char* name;
    OnboardingChecklist checklist;
    bool can_install, can_start, other_rows_done, complete;
  };
  OnboardingChecklist ready{false, ServiceRow::Done,  NodeRow::Ready, {}, StartRow::Done,
                            {},    CrashDataRow::Done};
  OnboardingChecklist wrong = {
      true, ServiceRow::Install,  NodeRow::WaitingForService, {}, StartRow::Start,
      {},   CrashDataRow::Unknown};
  const Case cases[] = {
      {"empty", {}, true, false, false, false},
      {"wrong folder", wrong, false, false, false, false},
      {"cancelled and timed out",
       {false,
        ServiceRow::Cancelled,
        NodeRow::WaitingForService,
        {},
        StartRow::TimedOut,
        {},
        CrashDataRow::Unknown},
       true,
       true,
       false,
       false},
      {"installing",
       {false,
        ServiceRow::Installing,
        NodeRow::WaitingForService,
        {},
        StartRow::Starting,
        {},
        CrashDataRow::Unknown},
       false,
       false,
       false,
       false},
      {"ready", ready, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.checklist.can_install(), c.can_install);
    EXPECT_EQ(c.checklist.can_start(), c.can_start);
    EXPECT_EQ(c.checklist.other_rows_done(), c.other_rows_done);
    EXPECT_EQ(c.checklist.complete(), c.complete);
    EXPECT_EQ(c.checklist.show_install(), c.checklist.service != ServiceRow::Done);
  }
}

TEST(OnboardingVisibility, IsSetPastConnectingWhenNeededAndClearedOnlyByContinue) {
  const OnboardingChecklist fresh{};
  OnboardingChecklist ready{false, ServiceRow::Done,  NodeRow::Ready, {}, StartRow::Done,
                            {},    CrashDataRow::Done};
  OnboardingChecklist unanswered = ready;
  unanswered.crash_data = CrashDataRow::Needed;
  OnboardingChecklist lost = ready;  // connection lost, service still installed
  lost.node = NodeRow::Starting;
  struct Case {
    const char* name;
    OnboardingChecklist checklist;
    C state;
    bool has_been_connected;
    bool presented;
  };
  const Case cases[] = {
      {"still connecting", fresh, C::Connecting, false, false},
      {"unreachable before the first connection", fresh, C::Disconnected, false, true},
      {"lost the connection, service installed", lost, C::Disconnected, true, false},
      {"service gone after a connection", fresh, C::Disconnected, true, true},
      {"connected, unanswered", unanswered, C::Connected, true, true},
      {"connected, answered", ready, C::Connected, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnboardingVisibility v;
    v.update(c.checklist, c.state, c.has_been_connected);
    EXPECT_EQ(v.presented(), c.presented);
  }
  OnboardingVisibility v;
  v.update(fresh, C::Disconnected, false);
  v.update(ready, C::Connected, true);  // everything done: stays presented
  EXPECT_TRUE(v.presented());
  EXPECT_FALSE(v.continue_with(unanswered));
  EXPECT_TRUE(v.presented());
  EXPECT_TRUE(v.continue_with(ready));
  EXPECT_FALSE(v.presented());
}

// ---- the controller over fakes

struct FakeNode final : OnboardingNodeModel {
  C state_ = C::Disconnected;
  CF failure_ = CF::NodeUnavailable;
  bool connected_once = false;
  std::optional<CrashReportingConsent> configured;
  std::deque<std::optional<IpcFailure>> save_answers;
  std::vector<bool> saved;

  ConnectionState state() const override { return state_; }
  ConnectionFailure failure() const override { return failure_; }
  bool has_been_connected() const override { return connected_once; }
  std::optional<CrashReportingConsent> configured_crash_reporting() const override {
    return configured;
  }
  asio::awaitable<std::optional<IpcFailure>> set_crash_reporting_async(bool enabled) override {
    saved.push_back(enabled);
    std::optional<IpcFailure> answer;
    if (!save_answers.empty()) {
      answer = save_answers.front();
      save_answers.pop_front();
    }
    co_return answer;
  }
  void connect(std::optional<CrashReportingConsent> consent) {
    state_ = C::Connected;
    failure_ = CF::None;
    connected_once = true;
    configured = consent;
  }
};

struct FakeRegistrar final : OnboardingRegistrar {
  S service = S::NotInstalled;
  InstallLocation location = InstallLocation::Installed;
  int installs = 0, starts = 0;
  // What the elevated run does: its stages, then its result, and what the service becomes.
  std::vector<InstallStage> stages = {InstallStage::AwaitingApproval, InstallStage::Installing};
  RegistrarResult<InstallError> install_result;
  RegistrarResult<ServiceControlError> start_result;
  std::optional<S> service_after;
  std::function<void()> during;  // runs inside the operation, after its stages

  ServiceState query_service() override { return service; }
  InstallLocation check_location() override { return location; }
  asio::awaitable<RegistrarResult<InstallError>> install_async(InstallStageCallback progress,
                                                               std::stop_token) override {
    ++installs;
    for (auto stage : stages) progress(stage);
    if (during) during();
    if (service_after) service = *service_after;
    co_return install_result;
  }
  asio::awaitable<RegistrarResult<ServiceControlError>> start_service_async(
      InstallStageCallback progress, std::stop_token) override {
    ++starts;
    for (auto stage : stages) progress(stage);
    if (during) during();
    if (service_after) service = *service_after;
    co_return start_result;
  }
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await std::move(op); }, asio::detached);
  io.run();
  return *out;
}
void run(asio::awaitable<void> op) {
  asio::io_context io;
  asio::co_spawn(io, std::move(op), asio::detached);
  io.run();
}

struct OnboardingControllerTest : ::testing::Test {
  FakeNode node;
  FakeRegistrar registrar;
  base::clock::TimePoint now{};
  int changes = 0;
  OnboardingController controller{node, registrar, 1s, [this] { return now; }};
  OnboardingControllerTest() {
    controller.add_changed([this] { ++changes; });
  }
};

TEST_F(OnboardingControllerTest, AFreshPcIsPresentedAndChangedIsRaisedOnlyForNewChecklists) {
  node.state_ = C::Connecting;
  controller.refresh();
  EXPECT_FALSE(controller.presented());  // the first attempt has not ended
  EXPECT_EQ(changes, 0);                 // the empty checklist again
  node.state_ = C::Disconnected;
  controller.refresh();
  EXPECT_TRUE(controller.presented());
  EXPECT_EQ(changes, 0);
  registrar.service = S::Stopped;
  controller.refresh();
  EXPECT_EQ(changes, 1);
  controller.refresh();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(controller.checklist().start, StartRow::Start);
  EXPECT_EQ(controller.checklist().node, NodeRow::WaitingForStart);
  EXPECT_FALSE(controller.can_continue());
}

TEST_F(OnboardingControllerTest, MeasuresHowLongTheServiceHasBeenUpAcrossUnbrokenRefreshes) {
  registrar.service = S::Running;
  controller.refresh();
  now += 31s;
  controller.refresh();
  EXPECT_EQ(controller.checklist().node, NodeRow::StartTimedOut);
  registrar.service = S::Stopped;  // a refresh that sees another state resets the measure
  controller.refresh();
  registrar.service = S::Pending;
  controller.refresh();
  registrar.service = S::Running;
  now += 30s;
  controller.refresh();
  EXPECT_EQ(controller.checklist().node, NodeRow::Starting);
  now += 1s;
  controller.refresh();
  EXPECT_EQ(controller.checklist().node, NodeRow::StartTimedOut);
}

TEST_F(OnboardingControllerTest, ADeclinedInstallIsCancelledWithCode1223AndMayBeTriedAgain) {
  std::vector<ServiceRow> rows;
  registrar.during = [&] { rows.push_back(controller.checklist().service); };
  registrar.install_result = InstallError{InstallErrorCode::Cancelled, std::nullopt};
  run(controller.install_async());
  EXPECT_EQ(registrar.installs, 1);
  EXPECT_EQ(rows, std::vector<ServiceRow>{ServiceRow::Installing});
  const auto c = controller.checklist();
  EXPECT_EQ(c.service, ServiceRow::Cancelled);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->code, InstallErrorCode::Cancelled);
  EXPECT_TRUE(c.can_install());
  // A cancellation of the caller's token counts as the same.
  registrar.install_result = std::unexpected(OperationCancelled{});
  run(controller.install_async());
  EXPECT_EQ(controller.checklist().error->code, InstallErrorCode::Cancelled);
  // Success, and the service is there: the service row is done and the start offered.
  registrar.install_result = std::nullopt;
  registrar.service_after = S::Stopped;
  run(controller.install_async());
  EXPECT_EQ(controller.checklist().service, ServiceRow::Done);
  EXPECT_EQ(controller.checklist().start, StartRow::Start);
  EXPECT_FALSE(controller.checklist().error);
}

TEST_F(OnboardingControllerTest, StartsOneOperationAtATimeAndNoneWhileAnInstallAwaitsApproval) {
  registrar.stages = {InstallStage::AwaitingApproval};
  // While the install awaits approval, neither a second install nor a start begins.
  registrar.during = [&] {
    registrar.during = nullptr;
    run(controller.install_async());
    registrar.service = S::Stopped;
    run(controller.start_service_async());
  };
  registrar.install_result = std::nullopt;
  run(controller.install_async());
  EXPECT_EQ(registrar.installs, 1);
  EXPECT_EQ(registrar.starts, 0);
}

TEST_F(OnboardingControllerTest, AStartThatTimedOutIsForgottenOnceTheServiceRuns) {
  registrar.service = S::Stopped;
  controller.refresh();
  registrar.start_result = ServiceControlError{ServiceControlCode::Timeout, "slow", false};
  run(controller.start_service_async());
  auto c = controller.checklist();
  EXPECT_EQ(c.start, StartRow::TimedOut);
  EXPECT_EQ(c.start_error->detail, "slow");
  EXPECT_TRUE(c.can_start());
  registrar.service = S::Running;
  controller.refresh();
  c = controller.checklist();
  EXPECT_EQ(c.start, StartRow::None);
  EXPECT_EQ(c.node, NodeRow::Starting);
  // A declined prompt and a cancelled token are Cancelled; another code Failed.
  registrar.service = S::Stopped;
  registrar.start_result = ServiceControlError{ServiceControlCode::Unexpected, std::nullopt, true};
  run(controller.start_service_async());
  EXPECT_EQ(controller.checklist().start, StartRow::Cancelled);
  registrar.start_result = std::unexpected(OperationCancelled{});
  run(controller.start_service_async());
  EXPECT_EQ(controller.checklist().start, StartRow::Cancelled);
  EXPECT_TRUE(controller.checklist().start_error->cancelled);
  registrar.start_result = ServiceControlError{ServiceControlCode::Refused, std::nullopt, false};
  run(controller.start_service_async());
  EXPECT_EQ(controller.checklist().start, StartRow::Failed);
  registrar.start_result = std::nullopt;
  registrar.service_after = S::Running;
  run(controller.start_service_async());
  EXPECT_EQ(controller.checklist().start, StartRow::Done);
}

TEST_F(OnboardingControllerTest, ContinueSavesTheAnswerAndLeavesBeforeTheServiceReportsItBack) {
  node.connect(CrashReportingConsent::Unanswered);
  controller.refresh();
  EXPECT_TRUE(controller.presented());
  EXPECT_EQ(controller.checklist().crash_data, CrashDataRow::Needed);
  EXPECT_TRUE(controller.can_continue());
  EXPECT_TRUE(controller.crash_data_choice());
  controller.set_crash_data_choice(false);

  node.save_answers = {IpcFailure{"not_connected", ""}};
  const int before = changes;
  EXPECT_FALSE(run(controller.continue_async()));
  EXPECT_EQ(controller.crash_data_failure(), (IpcFailure{"not_connected", ""}));
  EXPECT_GT(changes, before);
  EXPECT_TRUE(controller.presented());

  EXPECT_TRUE(run(controller.continue_async()));  // the failure is cleared first
  EXPECT_EQ(node.saved, (std::vector<bool>{false, false}));
  EXPECT_FALSE(controller.crash_data_failure());
  EXPECT_FALSE(controller.presented());
  EXPECT_EQ(controller.checklist().crash_data, CrashDataRow::Done);  // the saved answer counts
}

TEST_F(OnboardingControllerTest,
       ContinueWaitsForEveryOtherRowAndAConnectedAnsweredPcIsNeverPresented) {
  controller.refresh();
  EXPECT_TRUE(controller.presented());
  EXPECT_FALSE(run(controller.continue_async()));
  EXPECT_TRUE(node.saved.empty());
  node.connect(CrashReportingConsent::On);
  controller.refresh();
  EXPECT_TRUE(controller.presented());  // sticky until Continue
  EXPECT_TRUE(run(controller.continue_async()));
  EXPECT_TRUE(node.saved.empty());  // already answered: nothing to save
  EXPECT_FALSE(controller.presented());

  FakeNode answered;
  answered.connect(CrashReportingConsent::Off);
  OnboardingController other(answered, registrar, 1s);
  other.refresh();
  EXPECT_FALSE(other.presented());
}

TEST_F(OnboardingControllerTest, TheWrongFolderBlocksEverythingUntilConnected) {
  registrar.location = InstallLocation::WrongFolder;
  registrar.service = S::Stopped;
  controller.refresh();
  const auto c = controller.checklist();
  EXPECT_TRUE(c.move_to_program_files);
  EXPECT_FALSE(c.can_install());
  EXPECT_FALSE(c.can_start());
  EXPECT_FALSE(controller.can_continue());
  run(controller.start_service_async());
  EXPECT_EQ(registrar.starts, 0);
  node.connect(CrashReportingConsent::On);
  controller.refresh();
  EXPECT_FALSE(controller.checklist().move_to_program_files);
  EXPECT_TRUE(controller.can_continue());
}

TEST_F(OnboardingControllerTest, RunRefreshesAtOnceAndOncePerPeriodUntilCancelled) {
  base::clock::VirtualTime virtual_time;
  asio::io_context io;
  int refreshes = 0;
  struct Counting final : OnboardingRegistrar {
    int& n;
    explicit Counting(int& n) : n(n) {}
    ServiceState query_service() override {
      ++n;
      return S::NotInstalled;
    }
    InstallLocation check_location() override { return InstallLocation::Installed; }
    asio::awaitable<RegistrarResult<InstallError>> install_async(InstallStageCallback,
                                                                 std::stop_token) override {
      co_return std::nullopt;
    }
    asio::awaitable<RegistrarResult<ServiceControlError>> start_service_async(
        InstallStageCallback, std::stop_token) override {
      co_return std::nullopt;
    }
  } probe(refreshes);
  OnboardingController polled(node, probe, 1s);
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io, polled.run_async(),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  base::clock::run_ready(io);
  EXPECT_EQ(refreshes, 1);
  base::clock::advance(io, 3s);
  EXPECT_EQ(refreshes, 4);
  stop.emit(asio::cancellation_type::terminal);
  base::clock::run_ready(io);
  EXPECT_TRUE(ended);
}

TEST(NodeStoreOnboarding, ReadsTheAnswerOfTheNodesConfigurationAndSendsNothingUnconnected) {
  asio::io_context io;
  NodeStore store(io.get_executor(), NodeConnector(), 1s);
  NodeStoreOnboarding node(store);
  EXPECT_EQ(node.state(), C::Connecting);
  EXPECT_FALSE(node.configured_crash_reporting());  // no configuration yet
  NodeConfig config;
  config.crash_reporting = CrashReportingConsent::Off;
  store.apply(NodeEvent(node_event::Config{config}));
  EXPECT_EQ(node.configured_crash_reporting(), CrashReportingConsent::Off);
  const auto failure = run(node.set_crash_reporting_async(true));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "not_connected");
}

// A console Node that has answered once is this PC's Node: while it is gone the window shows its
// banner, not the installation steps; and nothing asks to move the program into a folder.
TEST(ConsoleNodeRegistrar, AConsoleNodeOnceReachedCountsAsAStoppedService) {
  struct Case {
    const char* name;
    S registered;
    bool reached_before;
    S reported;
  };
  const Case cases[] = {
      {"never reached, nothing registered", S::NotInstalled, false, S::NotInstalled},
      {"never reached, unreadable", S::Unknown, false, S::Unknown},
      {"reached, then gone", S::NotInstalled, true, S::Stopped},
      {"a registered service running", S::Running, true, S::Running},
      {"a registered service on its way", S::Pending, false, S::Pending},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<FakeRegistrar>();
    inner->service = c.registered;
    inner->location = InstallLocation::WrongFolder;
    FakeNode node;
    node.connected_once = c.reached_before;
    ConsoleNodeRegistrar registrar(std::move(inner), [&node] { return node.has_been_connected(); });
    EXPECT_EQ(registrar.query_service(), c.reported) << c.name;
    EXPECT_EQ(registrar.check_location(), InstallLocation::Installed) << c.name;
  }

  // In the controller: connected, the answer given, then the Node stops.
  auto inner = std::make_unique<FakeRegistrar>();
  FakeRegistrar& fake = *inner;
  fake.location = InstallLocation::WrongFolder;
  FakeNode node;
  ConsoleNodeRegistrar registrar(std::move(inner), [&node] { return node.has_been_connected(); });
  OnboardingController fresh(node, registrar, 1s);
  fresh.refresh();
  EXPECT_TRUE(fresh.presented());
  EXPECT_FALSE(fresh.checklist().move_to_program_files);
  EXPECT_EQ(fresh.checklist().service, ServiceRow::Install);

  FakeNode reached;
  reached.connect(CrashReportingConsent::Off);
  ConsoleNodeRegistrar again(std::make_unique<FakeRegistrar>(),
                             [&reached] { return reached.has_been_connected(); });
  OnboardingController controller(reached, again, 1s);
  controller.refresh();
  EXPECT_FALSE(controller.presented());
  reached.state_ = C::Disconnected;
  reached.failure_ = CF::Lost;
  controller.refresh();
  EXPECT_FALSE(controller.presented());
  EXPECT_EQ(controller.checklist().service, ServiceRow::Done);
  EXPECT_EQ(fake.installs, 0);
}

}  // namespace
}  // namespace quillmere::configurator_kit
