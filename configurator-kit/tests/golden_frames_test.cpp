// Answers and frames written by the service's own writers (the ipc library), decoded by the kit:
// a change of either side's form fails here.

#include "golden_frames.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quillmere/base/json_read.hpp"
#include "quillmere/base/json_write.hpp"
#include "quillmere/configurator_kit/frame.hpp"
#include "quillmere/configurator_kit/json_forms.hpp"
#include "quillmere/ipc/codec.hpp"

namespace quillmere::configurator_kit {
namespace {

namespace p = ipc::payload;
using base::SocketAddr;

using golden::event_of;
using golden::response_of;
using golden::service_catalogue;
using golden::service_declaration;
using golden::service_network_access;
using golden::service_status;
using golden::service_topology;

TEST(GoldenFrames, EveryAnswerKind) {
  EXPECT_TRUE(response_of(1, p::Ok{}).is_ok());
  EXPECT_EQ(response_of(2, p::Pong{}).type, "Pong");

  auto error = response_of(3, p::Error{{ipc::IpcFailureCode::elevation_required,
                                        "This action needs an elevated session"}});
  EXPECT_EQ(error.failure->code, "elevation_required");
  EXPECT_EQ(error.failure->detail, "This action needs an elevated session");

  EXPECT_EQ(response_of(4, p::Topology{service_topology()}).topology->revision, 7u);
  auto network = response_of(5, p::NetworkAccess{service_network_access()});
  EXPECT_EQ(network.network_access->computer_name, "desk");

  ipc::PortalPreviewProgram program;
  program.backend = ipc::PortalProgramBackend::d3d11;
  program.interface_version = 2;
  program.declaration = service_declaration();
  program.window.depth = 120;
  program.window.curves.fade_in = ipc::PreviewCurve::ease_in;
  program.code.bytes = {0, 1, 2, 250};
  auto preview = response_of(6, p::PortalProgram{program}).portal_program;
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->backend, PortalProgramBackend::D3d11);
  EXPECT_EQ(preview->window->depth, 120);
  EXPECT_EQ(preview->window->flash_depth, 1);
  EXPECT_EQ(preview->window->curves->fade_in, PreviewCurve::EaseIn);
  EXPECT_EQ(std::vector<std::uint8_t>(preview->code.bytes().begin(), preview->code.bytes().end()),
            (std::vector<std::uint8_t>{0, 1, 2, 250}));
  // The service writes whole floats with a fraction part (150.0); the kit's own text of the same
  // declaration, which keys its preview cache, is the shortest one.
  EXPECT_EQ(
      *json_forms::write_text<PortalDeclaration>(preview->declaration),
      R"({"style":[{"key":"speed","label":"Speed","unit":"%","min":0,"max":200,"default":150}],)"
      R"("slots":[{"key":"glow","label":"Glow"}],"palettes":[{"name":"Warm","colors":)"
      R"({"glow":[255,128,0]}}]})");

  // The kinds the kit keeps as data, read through their own forms by whoever asked.
  auto nonce = response_of(7, p::ElevationNonce{"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(*nonce.data->as_string(), "0123456789abcdef0123456789abcdef");
  auto opened = response_of(
      8, p::OpenedJoinRequest{ipc::JoinRequestStatus{
             9, "bravo", "Bravo", "3f0c", SocketAddr::v4({10, 0, 0, 6}, 9241), "482913", 60}});
  auto opened_request = json_forms::read<JoinRequestStatus>(*opened.data);
  ASSERT_TRUE(opened_request && *opened_request);
  EXPECT_EQ((*opened_request)->id, 9u);
  EXPECT_TRUE(response_of(9, p::OpenedJoinRequest{}).data->is_null());
  auto members = response_of(10, p::Members{});
  EXPECT_TRUE(json_forms::read<SharedList<MemberStatus>>(*members.data));
  for (const ipc::NodeResponse& kind :
       {ipc::NodeResponse(p::Status{service_status()}), ipc::NodeResponse(p::NodeConfig{}),
        ipc::NodeResponse(p::MeshSettings{}), ipc::NodeResponse(p::JoinRequests{}),
        ipc::NodeResponse(p::DiscoveredNodes{}),
        ipc::NodeResponse(p::Join{ipc::join_status::Joined{"bravo"}})}) {
    EXPECT_TRUE(response_of(11, kind).data);
  }
}

TEST(GoldenFrames, FramesTheKitDoesNotTakeAsTheyCome) {
  // An answer whose data does not read fails only that request.
  auto undecodable = NodeFrame::decode(R"({"id":4,"response":{"type":"Topology","data":null}})");
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(std::get<node_frame::UndecodableResponse>(undecodable->value).id, 4u);

  struct Case {
    const char* name;
    const char* body;
    DecodeError::Kind kind;
  };
  const Case dropped[] = {
      {"not_json", "{", DecodeError::Kind::Decode},
      {"empty", "", DecodeError::Kind::Decode},
      {"neither", R"({"id":1})", DecodeError::Kind::Decode},
      {"id_not_u64", R"({"id":-1,"response":{"type":"Ok"}})", DecodeError::Kind::Format},
      {"status_without_data", R"({"event":{"type":"Status"}})", DecodeError::Kind::MissingKey},
      {"update_without_data", R"({"event":{"type":"AvailableUpdate"}})",
       DecodeError::Kind::MissingKey},
      {"members_null", R"({"event":{"type":"Members","data":null}})", DecodeError::Kind::Decode},
      {"type_number", R"({"event":{"type":5}})", DecodeError::Kind::WrongKind},
  };
  for (const auto& c : dropped) {
    auto frame = NodeFrame::decode(c.body);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().kind, c.kind) << c.name << ": " << frame.error().message;
  }

  // A network report of the wrong shape changes nothing: an event of unknown kind.
  auto odd = NodeFrame::decode(R"({"event":{"type":"NetworkAccess","data":{"managed":1}}})");
  ASSERT_TRUE(odd);
  const auto& other = std::get<node_event::Other>(std::get<node_frame::Event>(odd->value).value);
  EXPECT_EQ(other.type, "NetworkAccess");
  ASSERT_TRUE(other.data);
  EXPECT_TRUE(other.data->as_object());
  auto unknown = NodeFrame::decode(R"({"event":{"type":"Later","data":[1]}})");
  EXPECT_EQ(std::get<node_event::Other>(std::get<node_frame::Event>(unknown->value).value).type,
            "Later");
  auto update = NodeFrame::decode(R"({"event":{"type":"AvailableUpdate","data":null}})");
  EXPECT_FALSE(
      std::get<node_event::AvailableUpdate>(std::get<node_frame::Event>(update->value).value)
          .value);
}

// A frame nests at most 64 levels, and its decoding holds only a few times its size: a frame of
// many tiny values that would take more is refused whole, while a large real one decodes.
TEST(GoldenFrames, NestingAndWhatAFrameMayHold) {
  // The frame's object and the event's are the first two levels.
  auto nested = [](std::size_t levels) {
    return R"({"event":{"type":"Later","data":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  EXPECT_TRUE(NodeFrame::decode(nested(64)));
  auto deep = NodeFrame::decode(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, DecodeError::Kind::Decode);
  EXPECT_TRUE(deep.error().message.starts_with("recursion limit exceeded")) << deep.error().message;

  auto filled = [](std::string head, std::string element, std::size_t count) {
    std::string body = std::move(head);
    for (std::size_t i = 0; i < count; ++i) body += (i ? "," : "") + element;
    return body + "]}}";
  };
  const std::string too_much[] = {
      filled(R"({"event":{"type":"Members","data":[)", "{}", max_frame_body / 3 - 20),
      filled(R"({"event":{"type":"Later","data":[)", "0", max_frame_body / 2 - 20),
      filled(R"({"id":3,"response":{"type":"Ok","data":[)", "[]", max_frame_body / 3 - 20),
  };
  for (const std::string& body : too_much) {
    ASSERT_LE(body.size(), max_frame_body);
    auto refused = NodeFrame::decode(body);
    ASSERT_FALSE(refused) << body.substr(0, 40);
    EXPECT_TRUE(refused.error().message.starts_with("the value is too large to hold"))
        << refused.error().message;
  }

  const std::string member =
      R"({"node_id":"n","display_name":"n","fingerprint":"ab","addresses":[],"online":true,)"
      R"("accepts_input":true,"this_node":false,"model":null,"os":null})";
  auto group = NodeFrame::decode(filled(R"({"event":{"type":"Members","data":[)", member, 20'000));
  ASSERT_TRUE(group) << group.error().message;
  EXPECT_EQ(
      std::get<node_event::Members>(std::get<node_frame::Event>(group->value).value).value.size(),
      20'000u);
}

}  // namespace
}  // namespace quillmere::configurator_kit
