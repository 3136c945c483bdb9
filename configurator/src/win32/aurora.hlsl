// The wordmark's aurora, the Direct3D 11 twin (ps_5_0) of the GLSL program of
// posix/own_programs.cpp: the same arithmetic over the same constant block b0 (`hop`; the first
// five vectors are the curtain's); SV_Position is already counted from the top-left corner.
// Written for the HLSL compiler that Wine carries too: no helper functions, loops, ternary operator
// or exp, and no macro whose argument holds another macro's call, so the noise is spelt out in
// macros over fixed variables. lerp and saturate compute what mix and clamp to [0, 1] do.
// Compiled into aurora_ps.inc by scripts/make-builtin-portals.

cbuffer u_hop : register(b0) { float4 hop[8]; };

#define FRAC1(x) ((x) - floor(x))
#define SMOOTH1(x) ((x) * (x) * (3.0 - 2.0 * (x)))
// The compiler has pow but no exp.
#define EXP(x) pow(2.71828182845905, (x))

// The noise works on fixed variables of main: HASH turns hq into hv, NOISE np into nv, FBM fp into
// fs (the compiler's preprocessor does not pass a macro's argument on to another macro).
#define HASH                                                         \
  {                                                                  \
    hq = float2(FRAC1(hq.x * 123.34), FRAC1(hq.y * 456.21));         \
    float hd = hq.x * (hq.x + 45.32) + hq.y * (hq.y + 45.32);        \
    hq = hq + float2(hd, hd);                                        \
    hv = FRAC1(hq.x * hq.y);                                         \
  }

#define NOISE                                                        \
  {                                                                  \
    float2 ni = floor(np);                                           \
    float2 nf = np - ni;                                             \
    float2 ns = float2(SMOOTH1(nf.x), SMOOTH1(nf.y));                \
    hq = ni;                                                         \
    HASH                                                             \
    float h00 = hv;                                                  \
    hq = ni + float2(1.0, 0.0);                                      \
    HASH                                                             \
    float h10 = hv;                                                  \
    hq = ni + float2(0.0, 1.0);                                      \
    HASH                                                             \
    float h01 = hv;                                                  \
    hq = ni + float2(1.0, 1.0);                                      \
    HASH                                                             \
    float h11 = hv;                                                  \
    float na = lerp(h00, h10, ns.x);                                 \
    float nb = lerp(h01, h11, ns.x);                                 \
    nv = lerp(na, nb, ns.y);                                         \
  }

#define OCTAVE                                                       \
  {                                                                  \
    np = fp;                                                         \
    NOISE                                                            \
    fs += fw * nv;                                                   \
    fw *= 0.5;                                                       \
    fp = fp * 2.03 + float2(17.1, 9.2);                              \
  }

#define FBM                                                          \
  {                                                                  \
    fs = 0.0;                                                        \
    fw = 0.5;                                                        \
    OCTAVE                                                           \
    OCTAVE                                                           \
    OCTAVE                                                           \
    OCTAVE                                                           \
  }

float4 main(float4 position : SV_Position) : SV_Target {
  float4 frame = hop[0];
  float4 flags = hop[1];
  float3 g = hop[2].xyz;
  float3 b = hop[3].xyz;
  float3 c = hop[4].xyz;
  float W = frame.x;
  float H = frame.y;
  float T = frame.z;
  float S = frame.w;
  float k = flags.x;
  float2 pos = position.xy;
  float w = W / k;
  float h = H / k;
  float px = pos.x / k;
  float py = pos.y / k;
  float vy = 2.0 * py / h - 1.0;
  float d = w - px;
  if (flags.y > 0.5) d = px;
  float u = (d - 4.0) / (1.3 * (w - 4.0));
  float s7 = FRAC1(7.13 * S);
  float2 hq;
  float hv;
  float2 np;
  float nv;
  float2 fp;
  float fs;
  float fw;
  fp = float2(4.5 * vy - 1.5 * T + 97.0 * s7, 1.5 * u - 2.0 * T + 97.0 * S);
  FBM
  float F1 = fs;
  float A = 0.35 + 2.2 * F1 * F1;
  fp = float2(97.0 * S + 0.9 * vy + 0.7 * T, 97.0 * s7 + 0.4 * T);
  FBM
  float F2 = fs;
  float L = 1.125 * (0.45 + 0.9 * F2);
  float s = max(u, 0.0) / L;
  float I = A * EXP(-2.2 * s) * (1.0 - SMOOTH1(saturate((s - 0.7) / 0.3)));
  if (u < 0.0) I *= EXP(d - 4.0);
  float G = 0.3 * EXP(-abs(d - 4.0) / 6.0) + EXP(-((d - 5.7) / 2.0) * ((d - 5.7) / 2.0));
  float M = (1.0 - SMOOTH1(saturate((abs(vy) - 0.55) / 0.45))) *
            SMOOTH1(saturate((w - d) / (0.35 * (w - 4.0)))) * SMOOTH1(saturate(d / 4.0));
  float t2 = SMOOTH1(saturate((s - 0.15) / 0.75));
  float t3 = SMOOTH1(saturate(2.0 * (s - 0.25)));
  float t4 = SMOOTH1(saturate(s / 0.3));
  float share = G / (I + G + 0.001);
  float3 white = float3(1.0, 1.0, 1.0);
  float3 colour = lerp(lerp(lerp(g, b, t4), c, t3), g, 0.7 * share);
  float alpha = saturate(1.25 * M * (I + 0.5 * G));
  if (flags.z > 0.5) {
    colour = lerp(lerp(lerp(b, white, 0.25), c, t2), lerp(g, white, 0.35), share);
    alpha = saturate(1.25 * M * (0.8 * I + 0.6 * G));
  }
  return float4(alpha * colour, alpha);
}
