#include "quillmere/domain/mesh_settings.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::domain {

double clamp_rate(double rate) {
  if (!std::isfinite(rate)) return HopSpeedRange::fallback;
  return std::clamp(rate, HopSpeedRange::min, HopSpeedRange::max);
}

}  // namespace quillmere::domain
