// Put before every demo Portal program's GLSL twin (after the renderer's own lines, which name the
// shared constants): the steps the programs share, written as in prelude.hlsl, so that each twin
// is its Direct3D program with the same arithmetic.

float saturate(float x) { return clamp(x, 0.0, 1.0); }
vec2 saturate(vec2 x) { return clamp(x, 0.0, 1.0); }
vec3 saturate(vec3 x) { return clamp(x, 0.0, 1.0); }

// The fraction of x, and 1 where x reaches the edge e, else 0.
#define FRAC(x) ((x) - floor(x))
#define STEP(e, x) saturate(floor((x) - (e)) + 1.0)
// A wave of period 1 between 0 and 1, smoothed at its ends.
#define WAVE(x) (abs(2.0 * ((x) - floor(x)) - 1.0) * abs(2.0 * ((x) - floor(x)) - 1.0) * \
                 (3.0 - 2.0 * abs(2.0 * ((x) - floor(x)) - 1.0)))
// A repeatable value from 0 to 1 for a cell.
#define HASH(v) ((v) * 0.1031 - floor((v) * 0.1031)) * 0.5 + \
                (((v) * 0.1031 - floor((v) * 0.1031)) * 47.3 - \
                 floor(((v) * 0.1031 - floor((v) * 0.1031)) * 47.3)) * 0.5
#define PREMULTIPLIED(c, a) vec4((c) * saturate(a), saturate(a))

// q: along the edge from the crossing's centre (in half spans) and across it from the edge inwards
// (in depths); r its length; strength the layer's intensity; t the time in seconds.
#define PORTAL_FRAME                                                       \
  vec2 p = position.xy;                                                    \
  float strength = saturate(max(hop_tailIntensity, hop_flashIntensity));  \
  float half_span = max(max(u_halfSpan, u_flashHalfSpan), 1.0);           \
  float depth = max(max(u_depth, u_flashDepth), 1.0);                     \
  float across = p.y;                                                      \
  float along = p.x;                                                       \
  if (u_edge < 0.5) {                                                      \
    across = p.x;                                                          \
    along = p.y;                                                           \
  } else if (u_edge < 1.5) {                                               \
    across = hop_width - p.x;                                              \
    along = p.y;                                                           \
  } else if (u_edge > 2.5) {                                               \
    across = hop_height - p.y;                                             \
  }                                                                        \
  vec2 q = vec2((along - u_center) / half_span, across / depth);           \
  float r = length(q);                                                     \
  float t = u_time + u_seed;                                               \
  float fade = saturate(1.0 - r);                                          \
  fade = fade * fade * (3.0 - 2.0 * fade);

// Each twin defines portal_colour; the pixel's position is in window pixels from the top left.
vec4 portal_colour(vec4 position);
void main() { fragColor = portal_colour(vec4(portal_position, 0.0, 1.0)); }
