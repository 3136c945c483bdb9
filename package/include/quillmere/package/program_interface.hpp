#pragma once
// The program interface a Portal package is built against (interface version 2): the names of the
// shared constants every Portal program reads from its `u_hop` block, slot by slot. The renderer
// fills the block in this order; the declaration rules keep a Portal's own keys clear of the
// shared names.

#include <array>
#include <cstdint>
#include <string_view>

namespace quillmere::package {

inline constexpr std::uint32_t supported_interface = 2;

enum class HopConstantKind : std::uint8_t { number = 0, stage = 1, flag = 2, empty = 255 };

struct HopConstant {
  std::string_view name;         // the shader name without its "hop_" or "u_" prefix
  std::string_view shader_name;  // empty for an unused slot
  HopConstantKind kind;
};

// Slot i is register i / 4, component i mod 4.
inline constexpr std::array<HopConstant, 32> hop_constants{{
    {"tailIntensity", "hop_tailIntensity", HopConstantKind::number},
    {"tailRise", "hop_tailRise", HopConstantKind::number},
    {"tailCancel", "hop_tailCancel", HopConstantKind::number},
    {"tailAge", "hop_tailAge", HopConstantKind::number},
    {"flashIntensity", "hop_flashIntensity", HopConstantKind::number},
    {"flashRise", "hop_flashRise", HopConstantKind::number},
    {"flashCancel", "hop_flashCancel", HopConstantKind::number},
    {"flashAge", "hop_flashAge", HopConstantKind::number},
    {"tailStage", "hop_tailStage", HopConstantKind::stage},
    {"flashStage", "hop_flashStage", HopConstantKind::stage},
    {"incoming", "u_incoming", HopConstantKind::flag},
    {"seed", "u_seed", HopConstantKind::number},
    {"offset", "hop_offset", HopConstantKind::number},
    {"distance", "hop_distance", HopConstantKind::number},
    {"speed", "hop_speed", HopConstantKind::number},
    {"angle", "hop_angle", HopConstantKind::number},
    {"eta", "hop_eta", HopConstantKind::number},
    {"time", "u_time", HopConstantKind::number},
    {"scale", "u_scale", HopConstantKind::number},
    {"edge", "u_edge", HopConstantKind::stage},
    {"center", "u_center", HopConstantKind::number},
    {"halfSpan", "u_halfSpan", HopConstantKind::number},
    {"depth", "u_depth", HopConstantKind::number},
    {"frameDepth", "u_frameDepth", HopConstantKind::number},
    {"width", "hop_width", HopConstantKind::number},
    {"height", "hop_height", HopConstantKind::number},
    {"flashLength", "u_flashLength", HopConstantKind::number},
    {"flashDepth", "u_flashDepth", HopConstantKind::number},
    {"flashHalfSpan", "u_flashHalfSpan", HopConstantKind::number},
    {"", "", HopConstantKind::empty},
    {"", "", HopConstantKind::empty},
    {"", "", HopConstantKind::empty},
}};

// Names a Portal's slider and slot keys may not take: every shared constant whose shader name
// starts with "u_" (without that prefix), and the names of the program's inputs themselves.
bool is_shared_uniform_name(std::string_view key);

}  // namespace quillmere::package
