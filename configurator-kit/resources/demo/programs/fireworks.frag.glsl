// Fireworks: bursts of sparks that open from the edge, fall and fade to smoke.
// The GLSL twin of fireworks.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float phase = FRAC(t * 0.7);
  vec2 centre = vec2(0.0, 0.5 - 0.2 * style[2].x * phase * phase);
  vec2 d = q - centre;
  float spoke = WAVE(d.x * 9.0 * style[1].x + d.y * 7.0);
  float shell = saturate(1.0 - abs(length(d) - phase * style[0].x * 0.6) * 12.0);
  float sparkle = STEP(1.0 - style[3].x * 0.5, WAVE(t * 13.0 + q.x * 31.0));
  vec3 colour = style[4].rgb * spoke + style[5].rgb * (1.0 - spoke);
  colour = colour * (1.0 - phase) + style[6].rgb * phase;
  return PREMULTIPLIED(colour, strength * fade * shell * (0.6 + 0.4 * sparkle));
}
