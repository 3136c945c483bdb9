#include "quillmere/base/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace quillmere::base::log {
namespace {

struct FilterCase {
  const char* name;
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DirectivesChooseByLongestTargetPrefix) {
  const FilterCase cases[] = {
      {"default is info", "", Level::Info, "quillmere_core::mesh", true},
      {"default hides debug", "", Level::Debug, "quillmere_core::mesh", false},
      {"bare level is the default", "debug", Level::Debug, "any::thing", true},
      {"bare level hides trace", "debug", Level::Trace, "any::thing", false},
      {"target directive opens its prefix", "warn,quillmere_core::mesh=trace", Level::Trace,
       "quillmere_core::mesh::node", true},
      {"other targets keep the default", "warn,quillmere_core::mesh=trace", Level::Info,
       "quillmere_core::pipe", false},
      {"longest prefix wins over shorter", "quillmere_core=error,quillmere_core::mesh=debug",
       Level::Debug, "quillmere_core::mesh::replica", true},
      {"shorter prefix still applies elsewhere", "quillmere_core=error,quillmere_core::mesh=debug",
       Level::Warn, "quillmere_core::hop", false},
      {"off with one opened target", "off,quillmere_secure_desktop=debug", Level::Debug,
       "quillmere_secure_desktop::capture", true},
      {"off silences the rest", "off,quillmere_secure_desktop=debug", Level::Error,
       "quillmere_core", false},
      {"target off", "quillmere_core::pipe=off", Level::Error, "quillmere_core::pipe", false},
      {"unknown level is ignored", "quillmere_core=loud", Level::Debug, "quillmere_core", false},
      {"empty target sets the default", "=trace", Level::Trace, "x", true},
      {"case and spaces do not matter", " WARN , quillmere_core = Debug ", Level::Debug,
       "quillmere_core::x", true},
      {"later directive for a target wins", "a=error,a=trace", Level::Trace, "a::b", true},
      {"bare target shows everything of it", "error,quillmere_core::hop", Level::Trace,
       "quillmere_core::hop::plan", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled) << c.name;
  }
}

TEST(LogFormat, FieldsReadBackAsNameValueOnOneLine) {
  EXPECT_EQ(format_line("quillmere_core::mesh", "link up",
                        {{"peer", "node-7"}, {"addr", "127.0.0.1:9"}, {"count", "3"}}),
            "quillmere_core::mesh: link up peer=node-7 addr=127.0.0.1:9 count=3");
  EXPECT_EQ(format_line("t", "m", {{"path", "/a b/c"}, {"empty", ""}, {"q", "say \"hi\""}}),
            R"(t: m path="/a b/c" empty="" q="say \"hi\"")");
  // Text from outside (a peer, a file) must not be able to start a forged log line.
  EXPECT_EQ(format_line("t", "bad\nWARN x: forged", {{"v", "a\nb=c"}}),
            R"(t: bad\nWARN x: forged v="a\nb=c")");
}

// Outside text of any size becomes a bounded field, cut at a character boundary, with a marker
// that keeps its full length; short values stay as they are.
TEST(LogFormat, LongFieldValuesAreCut) {
  const std::string big(100 << 20, 'x');
  const std::string marker = " ... (104857600 bytes, cut)";
  EXPECT_EQ(field("error", big).value, std::string(max_field_bytes, 'x') + marker);
  EXPECT_EQ(field("n", 7).value, "7");
  const std::string exact(max_field_bytes, 'y');
  EXPECT_EQ(field("v", exact).value, exact);

  // A two-byte character across the cut is left out whole.
  const std::string accented = std::string(max_field_bytes - 1, 'a') + "\xc3\xa9tail";
  EXPECT_EQ(field_value(accented), std::string(max_field_bytes - 1, 'a') + " ... (" +
                                       std::to_string(accented.size()) + " bytes, cut)");

  TestSink sink;
  event(Level::Warn, "t", "m", {Field{"raw", big}});
  const auto events = sink.find(Level::Warn, "t", "m");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("raw"), std::string(max_field_bytes, 'x') + marker);
}

TEST(LogTestSink, SeesEveryEventWithFieldsWhileAttached) {
  set_filter("off");
  {
    TestSink sink;
    warn("quillmere_core::mesh::replica::storage", "could not save the Mesh settings",
         {field("error", "disk full"), field("path", "/tmp/mesh.json")});
    trace("quillmere_core::hop", "step", {field("dx", 1.5), field("level", Level::Debug)});
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "quillmere_core::mesh::replica::storage");
    EXPECT_EQ(events[0].field("path"), "/tmp/mesh.json");
    EXPECT_EQ(events[1].field("dx"), "1.5");
    EXPECT_EQ(events[1].field("level"), "debug");  // error values log their text()
    EXPECT_FALSE(events[1].field("missing").has_value());
    EXPECT_TRUE(sink.contains(Level::Warn, "quillmere_core::mesh", "could not save"));
    EXPECT_FALSE(sink.contains(Level::Error, "quillmere_core::mesh"));
    EXPECT_FALSE(sink.contains(Level::Warn, "quillmere_core::hop"));
  }
  TestSink later;
  EXPECT_TRUE(later.events().empty());
  set_filter("info");
}

}  // namespace
}  // namespace quillmere::base::log
