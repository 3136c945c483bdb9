// The hand-over frame of a forwarded launch, and the end-of-session decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/configurator_kit/single_instance.hpp"

namespace quillmere::configurator_kit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = launch_frame::Decoded::Status;

Bytes header(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(LaunchFrame, EncodesTheLengthBigEndianAndRefusesMoreThan512Bytes) {
  EXPECT_EQ(launch_frame::encode(std::nullopt).value(), header(0));
  EXPECT_EQ(launch_frame::encode("").value(), header(0));
  const std::string at_limit(512, 'a');
  Bytes frame = header(512);
  frame.insert(frame.end(), at_limit.begin(), at_limit.end());
  EXPECT_EQ(launch_frame::encode(at_limit).value(), frame);
  const auto over = launch_frame::encode(std::string(513, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, InstanceError::Kind::InvalidData);
  EXPECT_EQ(over.error().message, "launch argument too long");
}

TEST(LaunchFrame, DecodesWholeFramesOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    Status status;
    std::optional<std::string> argument;
    std::size_t size;
  };
  Bytes link = header(3);
  link.insert(link.end(), {'a', 'b', 'c', 'x'});
  Bytes full = header(512);
  full.resize(2 + 512, 'z');
  Bytes malformed = header(2);
  malformed.insert(malformed.end(), {0xC3, 0x28});
  const Case cases[] = {
      {"nothing", {}, Status::Incomplete, std::nullopt, 0},
      {"half a header", {0x00}, Status::Incomplete, std::nullopt, 0},
      {"no argument", header(0), Status::Complete, std::nullopt, 2},
      {"argument with more after it", link, Status::Complete, "abc", 5},
      {"argument cut short", Bytes{0x00, 0x03, 'a'}, Status::Incomplete, std::nullopt, 0},
      {"512 bytes", full, Status::Complete, std::string(512, 'z'), 514},
      {"513 announced", header(513), Status::TooLong, std::nullopt, 0},
      {"largest length", Bytes{0xFF, 0xFF}, Status::TooLong, std::nullopt, 0},
      {"malformed UTF-8", malformed, Status::Complete, "\xEF\xBF\xBD(", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = launch_frame::decode(c.bytes);
    EXPECT_EQ(decoded.status, c.status);
    EXPECT_EQ(decoded.argument, c.argument);
    EXPECT_EQ(decoded.size, c.size);
  }
}

TEST(SessionEnd, AgreesToEndAndEndsOnlyWhenTheSessionReallyEnds) {
  using D = SessionEnd::Decision;
  EXPECT_EQ(SessionEnd::decide(0x0011, 0, 0), (D{1, false}));
  EXPECT_EQ(SessionEnd::decide(0x0016, 1, 7), (D{0, true}));
  EXPECT_EQ(SessionEnd::decide(0x0016, 0, 7), (D{7, false}));  // shutdown cancelled
  EXPECT_EQ(SessionEnd::decide(0x0010, 1, 7), (D{7, false}));
  EXPECT_EQ(SessionEnd::restart_flags, 1u | 2u | 8u);
}

TEST(ConfiguratorInstance, NamesTheLockAndPipeBySessionAndScope) {
  const auto location = ConfiguratorInstance::locate("S-1-5-21-7", std::filesystem::path("/x"));
  const std::string id = ConfiguratorInstance::session() + "-S-1-5-21-7";
  EXPECT_EQ(location.lock_path, std::filesystem::path("/x") / ("configurator-" + id + ".lock"));
  EXPECT_EQ(location.pipe_name, "quillmere-configurator-" + id);
  EXPECT_EQ(ConfiguratorInstance::locate("u", std::nullopt).lock_path.parent_path(),
            ConfiguratorInstance::default_folder());
}

}  // namespace
}  // namespace quillmere::configurator_kit
