// Event horizon: a dark disc ringed by a turning band of light.
// The GLSL twin of blackhole.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float size = max(style[0].x, 0.1) * 0.45;
  float ring = saturate(1.0 - abs(r - size) * 10.0 / max(style[3].x, 0.1));
  float bands = WAVE(r * 6.0 - style[1].x * t + q.x * style[2].x);
  float core = STEP(r, size * 0.8);
  vec3 colour = style[4].rgb * (1.0 - ring) + (style[5].rgb * bands + style[6].rgb * (1.0 - bands)) * ring;
  float alpha = strength * fade * max(ring, core);
  colour = colour * (1.0 - core);
  return PREMULTIPLIED(colour, alpha);
}
