// The wall of one preview Screen, the Direct3D 11 twin (ps_5_0) of the GLSL program of
// posix/own_programs.cpp: the same arithmetic over the same constant block b0 (`hop`: frame,
// window, top, bottom); SV_Position is already counted from the top-left corner. Written for the
// HLSL compiler that Wine carries too, as aurora.hlsl is. saturate computes what clamp to [0, 1]
// does. Compiled into backdrop_ps.inc by scripts/make-builtin-portals.

cbuffer u_hop : register(b0) { float4 hop[8]; };

float4 main(float4 position : SV_Position) : SV_Target {
  float4 frame = hop[0];
  float4 win = hop[1];
  float3 top = hop[2].xyz;
  float3 bottom = hop[3].xyz;
  float w = frame.x;
  float h = frame.y;
  float s1 = frame.z;
  float s2 = frame.w;
  float2 p = position.xy;
  float3 one = float3(1.0, 1.0, 1.0);
  float t = saturate((p.x * w + p.y * h) / (w * w + h * h));
  float3 c = top + t * (bottom - top);
  float b = saturate(s1 - (p.y - 0.5));
  c = c + 0.1 * b * (one - c);
  float2 hs = win.zw * 0.5;
  float2 q = abs(p - (win.xy + hs)) - (hs - float2(s2, s2));
  float d = min(max(q.x, q.y), 0.0) + length(max(q, float2(0.0, 0.0))) - s2;
  float k = saturate(0.5 - d);
  c = c + 0.07 * k * (one - c);
  return float4(c, 1.0);
}
