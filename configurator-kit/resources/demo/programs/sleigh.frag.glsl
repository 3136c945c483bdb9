// Moon sleigh: a full moon over the edge, the sleigh crossing it and a trail of star dust.
// The GLSL twin of sleigh.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float size = max(style[0].x, 0.1) * 0.35;
  float moon = saturate((size - length(q - vec2(0.0, 0.55))) * 30.0);
  float x = FRAC(t * 0.25) * 2.4 - 1.2;
  float path = 0.55 + 0.1 * (q.x - x);
  float sleigh = saturate(1.0 - abs(q.y - path) * 40.0 / max(style[4].x, 0.1)) * STEP(abs(q.x - x), 0.08);
  float trail = saturate(1.0 - abs(q.y - path) * 20.0) * STEP(q.x, x) * saturate(1.0 - (x - q.x) * 2.0);
  float dust = trail * STEP(0.6, HASH(floor(q.x * 90.0) + floor(t * 20.0))) * style[2].x;
  float star = STEP(0.985, HASH(floor(p.x * 0.25) * 13.0 + floor(p.y * 0.25))) * style[3].x;
  vec3 colour = style[13].rgb * moon + style[14].rgb * (1.0 - moon) * 0.4;
  colour = colour * (1.0 - sleigh * style[5].x) + style[15].rgb * sleigh;
  colour = colour + style[16].rgb * dust + style[17].rgb * star;
  float alpha = strength * fade * max(max(moon, 0.4), max(dust, star));
  return PREMULTIPLIED(colour, alpha);
}
