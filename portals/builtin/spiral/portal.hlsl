// Spiral, the Direct3D 11 twin of portal.frag.glsl (ps_5_0): the same program over the same two
// constant blocks; SV_Position is already counted from the window's top-left corner. Written for
// the HLSL compiler that Wine carries too (no helper functions, no ternary operator).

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

float4 main(float4 position : SV_Position) : SV_Target {
  float2 p = position.xy;
  float arms = max(floor(style[0].x + 0.5), 1.0);
  float turns = style[1].x;
  float3 glow = style[2].rgb;

  float strength = saturate(max(hop_tailIntensity, hop_flashIntensity));
  float half_span = max(max(u_halfSpan, u_flashHalfSpan), 1.0);
  float depth = max(max(u_depth, u_flashDepth), 1.0);
  // Across the edge from the edge inwards, along it from the crossing's centre.
  float across = p.y;
  float along = p.x;
  if (u_edge < 0.5) {
    across = p.x;
    along = p.y;
  } else if (u_edge < 1.5) {
    across = hop_width - p.x;
    along = p.y;
  } else if (u_edge > 2.5) {
    across = hop_height - p.y;
  }
  float2 q = float2((along - u_center) / half_span, across / depth);
  float r = length(q);
  // atan2(q.y, q.x) to within 1e-5 (the compiler Wine carries has no atan2).
  float ax = abs(q.x);
  float ay = abs(q.y);
  float t = min(ax, ay) / max(max(ax, ay), 1e-6);
  float t2 = t * t;
  float a = ((-0.0464964749 * t2 + 0.15931422) * t2 - 0.327622764) * t2 * t + t;
  if (ay > ax) a = 1.5707963 - a;
  if (q.x < 0.0) a = 3.14159265 - a;
  if (q.y < 0.0) a = -a;
  float phase = a * arms + r * 9.0 - 6.2831853 * (turns * u_time + u_seed);
  // A cosine-like wave of period 2 pi made of a smoothed triangle (no cos in that compiler).
  float turn = phase / 6.2831853;
  float tri = abs(2.0 * (turn - floor(turn)) - 1.0);
  float band = tri * tri * (3.0 - 2.0 * tri);
  float k = saturate((r - 0.55) / 0.45);
  float fade = 1.0 - k * k * (3.0 - 2.0 * k);
  float alpha = strength * fade * (0.25 + 0.75 * band * band);
  return float4(glow * alpha, alpha);
}
