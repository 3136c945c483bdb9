// Comet: a bright head that flies along the edge with a tail of ions and dust behind it.
// The GLSL twin of comet.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float head = FRAC(t / max(style[4].x, 0.2)) * 2.0 - 1.0;
  float behind = head - q.x;
  float tail = saturate(1.0 - behind / max(style[0].x, 0.1)) * STEP(0.0, behind);
  float lift = abs(q.y - 0.3 - style[1].x * behind * behind);
  float coma = saturate(1.0 - length(vec2(q.x - head, q.y - 0.3)) * 8.0);
  float body = max(coma, tail * saturate(1.0 - lift * 6.0));
  vec3 colour = style[5].rgb * (1.0 - tail) + style[6].rgb * tail;
  return PREMULTIPLIED(colour, strength * fade * body);
}
