// Warp tunnel: rings of a tunnel that pull the eye inwards, with streaks along its arms.
// The GLSL twin of tunnel.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float rings = FRAC(1.0 / max(r, 0.05) * 0.3 * style[0].x - t * style[1].x);
  float wall = WAVE(rings);
  float arms = WAVE(q.x * (2.0 + style[3].x) + q.y * style[2].x);
  float rim = saturate(1.0 - abs(r - 0.9) * 12.0);
  vec3 colour = style[4].rgb * (1.0 - r) + style[5].rgb * wall * arms + style[6].rgb * rim;
  float alpha = strength * fade * saturate(0.5 * wall + 0.3 * arms + rim);
  return PREMULTIPLIED(colour, alpha);
}
