// Tests of the Status record's decoding: complete, loose and malformed forms.

#include <gtest/gtest.h>

#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/configurator_kit/status_records.hpp"

namespace quillmere::configurator_kit {
namespace {

using Kind = DecodeError::Kind;

// A complete Status object with `first` members before the required ones and `extra` members
// after them. Of two members with one key the first counts, so `first` overrides a required one.
std::string status_text(const std::string& extra = "", const std::string& first = "") {
  std::string members = first.empty() ? "" : first + ",";
  members +=
      R"("node_id":"alpha","capture":{"accessibility":"granted","active":true},"mesh_running":true,)"
      R"("paired":false,"mesh_phase":{"type":"Listening"},"mdns_enabled":true,)"
      R"("mdns_active":false)";
  if (!extra.empty()) members += "," + extra;
  return "{" + members + "}";
}

std::expected<ConfiguratorStatus, DecodeError> read(const std::string& text) {
  auto held = base::json::parse_held(text);
  EXPECT_TRUE(held) << text;
  return ConfiguratorStatus::read(*held);
}

TEST(StatusRead, CompleteStatusAndLooseTexts) {
  auto s = read(status_text(R"("input_source":null,"focus_node":42,"listen_addr":"0.0.0.0:9240",)"
                            R"("message":"Hello","arrangement_message":"x","unknown":[1])"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->node_id, "alpha");
  EXPECT_FALSE(s->input_source);
  EXPECT_FALSE(s->focus_node);
  EXPECT_EQ(s->listen_address, "0.0.0.0:9240");
  EXPECT_EQ(s->message, "Hello");
  EXPECT_EQ(s->capture.accessibility, Accessibility::Granted);
  EXPECT_TRUE(s->capture.active);
  EXPECT_EQ(s->mesh_phase.kind, MeshPhaseKind::Listening);
  EXPECT_FALSE(s->join);
  EXPECT_FALSE(s->layout_toggle);

  auto null_id = read(status_text("", R"("node_id":null)"));
  ASSERT_TRUE(null_id);
  EXPECT_EQ(null_id->node_id, "");
}

TEST(StatusRead, RequiredKeysAndWrongKinds) {
  const char* required[] = {"node_id",    "capture",      "mesh_running", "paired",
                            "mesh_phase", "mdns_enabled", "mdns_active"};
  for (const char* key : required) {
    // The Status object with that one key renamed.
    std::string text = status_text();
    const std::string quoted = std::string("\"") + key + "\"";
    text.replace(text.find(quoted), quoted.size(), std::string("\"x") + key + "\"");
    auto s = read(text);
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().kind, Kind::MissingKey) << key;
    EXPECT_EQ(s.error().message, std::string("missing field `") + key + "`");
  }

  struct Case {
    const char* name;
    const char* first;
    Kind kind;
  };
  const Case cases[] = {
      {"node_id_number", R"("node_id":5)", Kind::WrongKind},
      {"flag_as_text", R"("node_id":"a","mesh_running":"yes")", Kind::WrongKind},
      {"capture_not_object", R"("node_id":"a","capture":true)", Kind::WrongKind},
      {"accessibility_missing", R"("node_id":"a","capture":{"active":true})", Kind::MissingKey},
      {"accessibility_number", R"("node_id":"a","capture":{"accessibility":1,"active":true})",
       Kind::WrongKind},
      {"connected_without_data",
       R"("node_id":"a","capture":{"accessibility":null,"active":true},"mesh_running":true,)"
       R"("paired":true,"mesh_phase":{"type":"Connected"})",
       Kind::MissingKey},
      {"members_not_list",
       R"("node_id":"a","capture":{"accessibility":null,"active":true},"mesh_running":true,)"
       R"("paired":true,"mesh_phase":{"type":"Connected","data":{"members":"b"}})",
       Kind::WrongKind},
  };
  for (const auto& c : cases) {
    auto s = read(status_text("", c.first));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, c.kind) << c.name << ": " << s.error().message;
  }
}

TEST(StatusRead, CaptureAndPhases) {
  auto capital = read(
      status_text("", R"("node_id":"a","capture":{"accessibility":"Granted","active":false})"));
  ASSERT_TRUE(capital);
  EXPECT_EQ(capital->capture.accessibility, Accessibility::Unknown);

  struct Case {
    const char* name;
    const char* phase;
    MeshPhaseKind kind;
  };
  const Case cases[] = {
      {"stopped_with_data", R"({"type":"Stopped","data":[1,2]})", MeshPhaseKind::Stopped},
      {"lower_case_listening", R"({"type":"listening"})", MeshPhaseKind::Stopped},
      {"null_type", R"({"type":null})", MeshPhaseKind::Stopped},
      {"connected", R"({"type":"Connected","data":{"members":["b",null]}})",
       MeshPhaseKind::Connected},
      {"ended", R"({"type":"Ended","data":"Node stopped"})", MeshPhaseKind::Ended},
  };
  for (const auto& c : cases) {
    auto s = read(status_text("", std::string(R"("mesh_phase":)") + c.phase));
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->mesh_phase.kind, c.kind) << c.name;
  }
  auto connected =
      read(status_text("", R"("mesh_phase":{"type":"Connected","data":{"members":["b",null]}})"));
  ASSERT_EQ(connected->mesh_phase.members.size(), 2u);
  EXPECT_EQ((*connected->mesh_phase.members)[1], "");
  auto again =
      read(status_text("", R"("mesh_phase":{"type":"Connected","data":{"members":["b",null]}})"));
  EXPECT_NE(connected->mesh_phase, again->mesh_phase);  // two member lists
  auto ended = read(status_text("", R"("mesh_phase":{"type":"Ended","data":"Node stopped"})"));
  EXPECT_EQ(ended->mesh_phase.reason, "Node stopped");
  auto listening = read(status_text());
  auto listening_again = read(status_text());
  EXPECT_EQ(listening->mesh_phase, listening_again->mesh_phase);  // one shared empty list
}

TEST(StatusRead, JoinAndToggle) {
  auto waiting = read(
      status_text(R"("join":{"type":"Waiting","data":{"member":"alpha","address":"10.0.0.5:9240",)"
                  R"("code":"482913","expires_in_secs":120}})"));
  ASSERT_TRUE(waiting) << waiting.error().message;
  EXPECT_EQ(waiting->join->kind, JoinKind::Waiting);
  EXPECT_EQ(waiting->join->code, "482913");
  EXPECT_EQ(waiting->join->expires_in_secs, 120u);

  auto failed = read(
      status_text(R"("join":{"data":{"address":"10.0.0.5:9240","reason":{"code":"join_expired",)"
                  R"("detail":"The request expired"}},"type":"Failed"})"));
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->join->kind, JoinKind::Failed);
  EXPECT_EQ(failed->join->reason->code, "join_expired");
  EXPECT_FALSE(failed->join->member);

  EXPECT_FALSE(read(status_text(R"("join":"Waiting")"))->join);  // not an object: no join

  struct Case {
    const char* name;
    const char* join;
    Kind kind;
    const char* message;  // checked when given
  };
  const Case cases[] = {
      {"joined_without_data", R"({"type":"Joined"})", Kind::MissingKey, "missing field `data`"},
      {"negative_expiry",
       R"({"type":"Waiting","data":{"member":"a","address":"b","code":"c","expires_in_secs":-1}})",
       Kind::Format, nullptr},
      {"fractional_expiry",
       R"({"type":"Waiting","data":{"member":"a","address":"b","code":"c","expires_in_secs":1.5}})",
       Kind::Format, nullptr},
      {"waiting_without_code",
       R"({"type":"Waiting","data":{"member":"a","address":"b","expires_in_secs":1}})",
       Kind::MissingKey, "missing field `code`"},
      {"null_reason", R"({"type":"Failed","data":{"address":"b","reason":null}})", Kind::Decode,
       "missing reason"},
      {"reason_wrong_shape", R"({"type":"Failed","data":{"address":"b","reason":{"code":1}}})",
       Kind::Decode, nullptr},
  };
  for (const auto& c : cases) {
    auto s = read(status_text(std::string(R"("join":)") + c.join));
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().kind, c.kind) << c.name << ": " << s.error().message;
    if (c.message) {
      EXPECT_EQ(s.error().message, c.message) << c.name;
    }
  }

  auto toggle = read(
      status_text(R"("layout_toggle":{"override_chord":null,"detected":{"key":44,"modifiers":8},)"
                  R"("effective":"none"})"));
  ASSERT_TRUE(toggle);
  ASSERT_TRUE(toggle->layout_toggle);
  EXPECT_FALSE(toggle->layout_toggle->override_chord);
  EXPECT_EQ(toggle->layout_toggle->detected, (Chord{44, 8}));
  EXPECT_FALSE(toggle->layout_toggle->effective);
  EXPECT_FALSE(read(status_text(R"("layout_toggle":{"detected":{"key":70000,"modifiers":1}})")));
}

}  // namespace
}  // namespace quillmere::configurator_kit
