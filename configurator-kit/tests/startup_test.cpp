// The start-up values from the command line and the launch hand-over.
#include "quillmere/configurator_kit/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quillmere::configurator_kit {
namespace {

using Args = std::vector<std::string>;

TEST(StartupValues, DemoSwitchesCountOnlyInDemoModeAndAsWholeExactArguments) {
  struct Case {
    const char* name;
    Args args;
    bool demo, firewall, no_portals, flyout;
  };
  const Case cases[] = {
      {"nothing", {}, false, false, false, false},
      {"demo alone", {"--demo"}, true, false, false, false},
      {"all in demo mode",
       {"--demo-update-flyout", "--demo", "--demo-no-portals", "--demo-third-party-firewall"},
       true,
       true,
       true,
       true},
      {"a demo switch without demo",
       {"--demo-no-portals", "--demo-update-flyout"},
       false,
       false,
       false,
       false},
      {"letter case", {"--DEMO", "--demo-no-portals"}, false, false, false, false},
      {"part of an argument", {"--demo=1", "x--demo"}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StartupValues v = StartupValues::from_arguments(c.args, std::nullopt);
    EXPECT_EQ(v.is_demo, c.demo);
    EXPECT_EQ(v.demo_third_party_firewall, c.firewall);
    EXPECT_EQ(v.demo_no_portals, c.no_portals);
    EXPECT_EQ(v.demo_update_flyout, c.flyout);
  }
}

TEST(ProgramValues, WrittenOnce) {
  const Args args{"--demo"};
  StartupSlot slot;
  EXPECT_FALSE(slot.values().is_demo);
  EXPECT_TRUE(slot.set(StartupValues::from_arguments(args, "quillmere://join-request/7?token=x")));
  EXPECT_FALSE(slot.set(StartupValues{}));
  EXPECT_TRUE(slot.values().is_demo);
  EXPECT_EQ(slot.values().pending_link, "quillmere://join-request/7?token=x");

  // The process's own values may already hold what an earlier entry in this process wrote: once
  // written, a later write leaves them as they are.
  (void)Program::set(StartupValues::from_arguments(args, std::nullopt));
  const StartupValues kept = Program::values();
  EXPECT_FALSE(
      Program::set(StartupValues::from_arguments({}, "quillmere://join-request/9?token=y")));
  EXPECT_EQ(Program::values(), kept);
}

TEST(Activation, QueuedArgumentsReachTheHandlerInOrderThenPassStraightThrough) {
  Activation activation;
  std::vector<Activation::Argument> seen;
  activation.deliver("first");
  activation.deliver(std::nullopt);  // a forwarded launch without a link
  activation.deliver("third");
  EXPECT_TRUE(seen.empty());
  activation.attach([&](const Activation::Argument& a) { seen.push_back(a); });
  EXPECT_EQ(seen, (std::vector<Activation::Argument>{"first", std::nullopt, "third"}));
  activation.deliver("later");
  EXPECT_EQ(seen.back(), "later");
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Activation, TheHandlerRunsOutsideTheLockSoItMayDeliverAgain) {
  Activation activation;
  std::vector<Activation::Argument> seen;
  activation.deliver("queued");
  activation.attach([&](const Activation::Argument& a) {
    seen.push_back(a);
    if (a == "queued") activation.deliver("from the handler");
  });
  EXPECT_EQ(seen, (std::vector<Activation::Argument>{"queued", "from the handler"}));
}

TEST(Activation, ALaunchDeliveredWhileTheQueueIsReplayedWaitsBehindIt) {
  Activation activation;
  std::vector<Activation::Argument> seen;
  activation.deliver("older");
  activation.attach([&](const Activation::Argument& a) {
    // The launch listener's thread delivers while the older launch is being handled.
    if (a == "older") std::thread([&] { activation.deliver("newer"); }).join();
    seen.push_back(a);
  });
  EXPECT_EQ(seen, (std::vector<Activation::Argument>{"older", "newer"}));
}

TEST(Activation, NothingIsLostNorReorderedWhileAttachRacesWithDeliveries) {
  Activation activation;
  std::mutex m;
  std::vector<int> seen;
  std::thread listener([&] {
    for (int i = 0; i < 2000; ++i) activation.deliver(std::to_string(i));
  });
  activation.attach([&](const Activation::Argument& a) {
    std::lock_guard lock(m);
    seen.push_back(std::stoi(*a));
  });
  listener.join();
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace quillmere::configurator_kit
