// Hyperspace: streaks of light that rush away from the edge into a glowing tunnel.
// The GLSL twin of hyperspace.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float lane = floor(q.x * 24.0 * style[0].x);
  float offset = HASH(lane);
  float run = FRAC(q.y / max(style[1].x, 0.1) - t * style[2].x - offset);
  float streak = STEP(0.75, run) * (run - 0.75) * 4.0;
  float glow = saturate(1.0 - q.y) * 0.4 * style[3].x;
  vec3 colour = style[4].rgb * streak + style[5].rgb * streak * offset + style[6].rgb * glow;
  return PREMULTIPLIED(colour, strength * fade * max(streak, glow));
}
