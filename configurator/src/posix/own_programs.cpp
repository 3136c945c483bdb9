// The Configurator's own preview programs for the Linux build's device (GLSL), and its device.

#include "preview_gpu.hpp"

namespace quillmere::configurator {

// OpenGL ES 3 on Mesa through EGL, surfaceless where there is no window system.
std::expected<std::unique_ptr<renderer::Device>, renderer::EngineFailure> create_preview_device() {
  return renderer::create_gles_device();
}

// The aurora program in GLSL ES 3.0, after the renderer's prelude (the constant block b0 is
// `hop[8]`; the first five vectors are the curtain's). Float arithmetic as the CPU reference does
// it.
const std::string& aurora_program_source() {
  static const std::string text = R"(
float frac1(float x) { return x - floor(x); }
float sat(float x) { return clamp(x, 0.0, 1.0); }
float smooth1(float x) { return x * x * (3.0 - 2.0 * x); }
float hash(vec2 q) {
  q = vec2(frac1(q.x * 123.34), frac1(q.y * 456.21));
  float d = q.x * (q.x + 45.32) + q.y * (q.y + 45.32);
  q = q + vec2(d);
  return frac1(q.x * q.y);
}
float noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = p - i;
  vec2 s = vec2(smooth1(f.x), smooth1(f.y));
  float a = mix(hash(i), hash(i + vec2(1.0, 0.0)), s.x);
  float b = mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), s.x);
  return mix(a, b, s.y);
}
float fbm(vec2 p) {
  float sum = 0.0;
  float weight = 0.5;
  for (int n = 0; n < 4; ++n) {
    sum += weight * noise(p);
    weight *= 0.5;
    p = p * 2.03 + vec2(17.1, 9.2);
  }
  return sum;
}
void main() {
  vec4 frame = hop[0];
  vec4 flags = hop[1];
  vec3 g = hop[2].xyz;
  vec3 b = hop[3].xyz;
  vec3 c = hop[4].xyz;
  float W = frame.x, H = frame.y, T = frame.z, S = frame.w;
  float k = flags.x;
  vec2 pos = vec2(gl_FragCoord.x, H - gl_FragCoord.y);
  float w = W / k, h = H / k, px = pos.x / k, py = pos.y / k;
  float vy = 2.0 * py / h - 1.0;
  float d = flags.y > 0.5 ? px : w - px;
  float u = (d - 4.0) / (1.3 * (w - 4.0));
  float s7 = frac1(7.13 * S);
  float F1 = fbm(vec2(4.5 * vy - 1.5 * T + 97.0 * s7, 1.5 * u - 2.0 * T + 97.0 * S));
  float A = 0.35 + 2.2 * F1 * F1;
  float F2 = fbm(vec2(97.0 * S + 0.9 * vy + 0.7 * T, 97.0 * s7 + 0.4 * T));
  float L = 1.125 * (0.45 + 0.9 * F2);
  float s = max(u, 0.0) / L;
  float I = A * exp(-2.2 * s) * (1.0 - smooth1(sat((s - 0.7) / 0.3)));
  if (u < 0.0) I *= exp(d - 4.0);
  float G = 0.3 * exp(-abs(d - 4.0) / 6.0) + exp(-((d - 5.7) / 2.0) * ((d - 5.7) / 2.0));
  float M = (1.0 - smooth1(sat((abs(vy) - 0.55) / 0.45))) *
            smooth1(sat((w - d) / (0.35 * (w - 4.0)))) * smooth1(sat(d / 4.0));
  float t2 = smooth1(sat((s - 0.15) / 0.75));
  float t3 = smooth1(sat(2.0 * (s - 0.25)));
  float t4 = smooth1(sat(s / 0.3));
  float share = G / (I + G + 0.001);
  vec3 white = vec3(1.0);
  vec3 colour;
  float alpha;
  if (flags.z > 0.5) {
    colour = mix(mix(mix(b, white, 0.25), c, t2), mix(g, white, 0.35), share);
    alpha = sat(1.25 * M * (0.8 * I + 0.6 * G));
  } else {
    colour = mix(mix(mix(g, b, t4), c, t3), g, 0.7 * share);
    alpha = sat(1.25 * M * (I + 0.5 * G));
  }
  fragColor = vec4(alpha * colour, alpha);
}
)";
  return text;
}

// The wall of one preview Screen: a diagonal gradient from the top colour at the top-left corner
// to the bottom colour at the bottom-right, a light strip along the top and a light rounded
// window. Constants in hop[0..3]: frame (w, h, strip height, corner radius), window (x, y, w, h),
// top, bottom.
const std::string& backdrop_program_source() {
  static const std::string text = R"(
void main() {
  vec4 frame = hop[0];
  vec4 win = hop[1];
  vec3 top = hop[2].xyz;
  vec3 bottom = hop[3].xyz;
  float w = frame.x, h = frame.y, s1 = frame.z, s2 = frame.w;
  vec2 p = vec2(gl_FragCoord.x, h - gl_FragCoord.y);
  float t = clamp((p.x * w + p.y * h) / (w * w + h * h), 0.0, 1.0);
  vec3 c = top + t * (bottom - top);
  float b = clamp(s1 - (p.y - 0.5), 0.0, 1.0);
  c = c + 0.1 * b * (vec3(1.0) - c);
  vec2 hs = win.zw * 0.5;
  vec2 q = abs(p - (win.xy + hs)) - (hs - vec2(s2));
  float d = min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - s2;
  float k = clamp(0.5 - d, 0.0, 1.0);
  c = c + 0.07 * k * (vec3(1.0) - c);
  fragColor = vec4(c, 1.0);
}
)";
  return text;
}

}  // namespace quillmere::configurator
