// Put before every demo Portal program: the two constant blocks of the Portal program interface
// and the crossing's frame. Written for the HLSL compiler that Wine carries too (no helper
// functions, no ternary operator, no trigonometry): the shared steps are macros.

cbuffer u_hop : register(b0) { float4 hop[8]; };
cbuffer u_style : register(b1) { float4 style[1024]; };

#define hop_tailIntensity hop[0].x
#define hop_flashIntensity hop[1].x
#define u_seed hop[2].w
#define u_time hop[4].y
#define u_edge hop[4].w
#define u_center hop[5].x
#define u_halfSpan hop[5].y
#define u_depth hop[5].z
#define hop_width hop[6].x
#define hop_height hop[6].y
#define u_flashDepth hop[6].w
#define u_flashHalfSpan hop[7].x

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
#define PREMULTIPLIED(c, a) float4((c) * saturate(a), saturate(a))

// q: along the edge from the crossing's centre (in half spans) and across it from the edge inwards
// (in depths); r its length; strength the layer's intensity; t the time in seconds.
#define PORTAL_FRAME                                                       \
  float2 p = position.xy;                                                  \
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
  float2 q = float2((along - u_center) / half_span, across / depth);      \
  float r = length(q);                                                     \
  float t = u_time + u_seed;                                               \
  float fade = saturate(1.0 - r);                                          \
  fade = fade * fade * (3.0 - 2.0 * fade);
