#pragma once
// Frames of the largest sizes a Node may send the Configurator, built once per program: a Topology
// event of the whole 4,194,304 bytes a frame may hold, a PortalProgram answer whose program is
// 3 MiB (4 MiB of base64), a Members event of 10,000 members, and what a faulty Node could send in
// those 4 MiB: 1.4 million empty members, one 4 MB display name, a million numbers in an event the
// Configurator does not know.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/base/base64.hpp"

namespace quillmere::bench::frames {

inline constexpr std::size_t frame_bytes = 4'194'304;

// One Screen as the service writes it, numbered so that no two are alike.
inline std::string screen_json(std::size_t i) {
  const std::string n = std::to_string(i);
  return R"({"screen":{"id":"node-)" + n + R"(-screen","node_id":"node-)" + n + R"(","x":)" +
         std::to_string(i * 610) +
         R"(.5,"y":-120.25,"width":600.0,"height":337.5,)"
         R"("reported_size":{"width":597.6,"height":336.2},"manual_size":null,)"
         R"("size_source":"Reported","pixel_width":2560,"pixel_height":1440,"scale_factor":1.25,)"
         R"("system":{"bounds":{"x":0.0,"y":0.0,"width":2560.0,"height":1440.0},)"
         R"("members":[{"id":"\\\\?\\DISPLAY#GSM5B7F#)" +
         n +
         R"(","name":"LG ULTRAFINE"}],)"
         R"("primary":true}},"active":true})";
}

// A Topology event body of exactly frame_bytes bytes (white space fills the end).
inline const std::string& topology_frame() {
  static const std::string body = [] {
    const std::string head = R"({"event":{"type":"Topology","data":{"revision":4096,"screens":[)";
    const std::string tail = "]}}}";
    std::string out = head;
    for (std::size_t i = 0;; ++i) {
      std::string next = (i ? "," : "") + screen_json(i);
      if (out.size() + next.size() + tail.size() > frame_bytes) break;
      out += next;
    }
    out += tail;
    out.append(frame_bytes - out.size(), ' ');
    return out;
  }();
  return body;
}

inline const std::string& program_frame() {
  static const std::string body = [] {
    std::vector<std::uint8_t> code(3 * 1024 * 1024);
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return R"({"id":12,"response":{"type":"PortalProgram","data":{"backend":"d3d11","interface":2,)"
           R"("declaration":{"style":[{"key":"speed","label":"Speed","unit":"%","min":0.0,)"
           R"("max":200.0,"default":100.0}],"slots":[{"key":"glow","label":"Glow"}],"palettes":)"
           R"([{"name":"Warm","colors":{"glow":[255,128,0]}}]},"window":{"depth":120.0,)"
           R"("span":300.0,"approach_fade_in":80.0,"approach_fade_out":120.0,"fade_in":90.0,)"
           R"("hold":250.0,"fade_out":180.0,"cancel":140.0,"recede_fade_in":60.0,)"
           R"("recede_fade":160.0,"curves":{"approach_fade_in":"linear","approach_fade_out":)"
           R"("ease_out","fade_in":"ease_in","hold":"linear","fade_out":"smooth","cancel":)"
           R"("linear","recede_fade_in":"linear","recede_fade":"ease_out"},"flash_depth":1.0,)"
           R"("flash_span":1.0},"code":")" +
           quillmere::base::base64::encode(code) + R"("}}})";
  }();
  return body;
}

// A body of exactly frame_bytes bytes: `head`, then `element(i)` comma-separated as long as they
// fit, then `tail`, white space filling the end.
template <class F>
std::string filled_frame(const std::string& head, F&& element, const std::string& tail) {
  std::string out = head;
  for (std::size_t i = 0;; ++i) {
    std::string next = (i ? "," : "") + element(i);
    if (out.size() + next.size() + tail.size() > frame_bytes) break;
    out += next;
  }
  out += tail;
  out.append(frame_bytes - out.size(), ' ');
  return out;
}

inline const std::string& empty_members_frame() {
  static const std::string body =
      filled_frame(R"({"event":{"type":"Members","data":[)",
                   [](std::size_t) { return std::string("{}"); }, "]}}");
  return body;
}

inline const std::string& long_name_frame() {
  static const std::string body = [] {
    const std::string head =
        R"({"event":{"type":"Members","data":[{"node_id":"n1","display_name":")";
    const std::string tail =
        R"(","fingerprint":"ab","addresses":[],"online":true,"accepts_input":true,"this_node":false,"model":null,"os":null}]}})";
    return head + std::string(frame_bytes - head.size() - tail.size(), 'x') + tail;
  }();
  return body;
}

inline const std::string& numbers_frame() {
  static const std::string body = filled_frame(R"({"event":{"type":"SomethingNew","data":[)",
                                               [](std::size_t) { return std::string("0"); }, "]}}");
  return body;
}

inline std::string member_json(std::size_t i) {
  const std::string n = std::to_string(i);
  return R"({"node_id":"desk-)" + n + R"(","display_name":"Desk )" + n +
         R"(","fingerprint":"3f0c9a7e21d4b8c0a1e2f3d4c5b6a79881726354aabbccddeeff001122334455",)"
         R"("addresses":["192.168.1.)" +
         std::to_string(i % 250) +
         R"(:9240"],"online":true,"accepts_input":true,"this_node":false,)"
         R"("model":"OptiPlex 7090","os":"Windows 11 Pro 23H2"})";
}

inline const std::string& many_members_frame() {
  static const std::string body = [] {
    std::string out = R"({"event":{"type":"Members","data":[)";
    for (std::size_t i = 0; i < 10'000; ++i) out += (i ? "," : "") + member_json(i);
    return out + "]}}";
  }();
  return body;
}

}  // namespace quillmere::bench::frames
