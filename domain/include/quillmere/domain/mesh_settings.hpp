#pragma once
// The Group's Hop settings as one record, and the range of the Hop speed. Everything that stores,
// sends or uses these settings takes them from here: the registers that hold them are listed
// beside the registers, the pipe's record is this one.

#include "quillmere/base/record.hpp"

namespace quillmere::domain {

// The Hop speed is the minimum speed towards an edge (desktop pixels per second) that lets the
// pointer leave a Screen. Beyond the range the largest or smallest speed counts; a value that is
// not a number or infinite counts as the default.
struct HopSpeedRange {
  static constexpr double min = 0.0;
  static constexpr double max = 3000.0;
  static constexpr double fallback = 500.0;
};

// A Hop speed as the system stores and uses it.
double clamp_rate(double rate);

struct ClipboardPolicy {
  bool relay = true;
  bool relay_concealed = false;
  bool operator==(const ClipboardPolicy&) const = default;
};
constexpr auto describe(base::record::Tag<ClipboardPolicy>) {
  return base::record::fields<ClipboardPolicy>(
      "ClipboardPolicy", base::record::required("relay", &ClipboardPolicy::relay),
      base::record::required("relay_concealed", &ClipboardPolicy::relay_concealed));
}

// The Group's Hop settings, kept in six registers.
struct MeshSettings {
  double hop_speed = HopSpeedRange::fallback;
  bool system_transitions = true;
  bool corner_drift = true;
  bool corner_tilt = false;
  bool physical_portal_size = false;
  ClipboardPolicy clipboard;
  bool operator==(const MeshSettings&) const = default;

  // The settings as they are stored: the speed limited to its range.
  MeshSettings normalised() const {
    MeshSettings out = *this;
    out.hop_speed = clamp_rate(hop_speed);
    return out;
  }
};
constexpr auto describe(base::record::Tag<MeshSettings>) {
  return base::record::fields<MeshSettings>(
      "MeshSettings", base::record::required("hop_speed", &MeshSettings::hop_speed),
      base::record::required("system_transitions", &MeshSettings::system_transitions),
      base::record::required("corner_drift", &MeshSettings::corner_drift),
      base::record::required("corner_tilt", &MeshSettings::corner_tilt),
      base::record::required("physical_portal_size", &MeshSettings::physical_portal_size),
      base::record::required("clipboard", &MeshSettings::clipboard));
}

}  // namespace quillmere::domain
