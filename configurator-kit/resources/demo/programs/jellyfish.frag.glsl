// Jellyfish: a pulsing bell with tentacles trailing to the edge, in a glowing sea with bubbles.
// The GLSL twin of jellyfish.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float size = max(style[0].x, 0.1) * 0.3;
  float pulse = WAVE(t * style[2].x);
  vec2 bell = vec2(q.x, (q.y - 0.55) * (1.2 - 0.2 * pulse));
  float dome = saturate(1.0 - abs(length(bell) - size) * 14.0) * STEP(0.0, -bell.y + size * 0.2);
  float tentacle = WAVE(q.x * max(style[1].x, 1.0) + 0.3 * WAVE(q.y * 3.0 - t));
  float strands = STEP(q.y, 0.55) * STEP(0.85, tentacle) * saturate(q.y * 2.0);
  float bubble = STEP(0.97, HASH(floor(q.x * 40.0) + floor(q.y * 20.0 - t * style[10].x)));
  float sea = 0.25 * style[6].x * saturate(1.0 - q.y);
  vec3 colour = style[23].rgb * dome + (style[21].rgb * tentacle + style[22].rgb * (1.0 - tentacle)) * strands;
  colour = colour + style[24].rgb * sea + style[25].rgb * bubble * style[8].x;
  float alpha = strength * fade * style[3].x * max(max(dome, strands), max(sea, bubble));
  return PREMULTIPLIED(colour, alpha);
}
