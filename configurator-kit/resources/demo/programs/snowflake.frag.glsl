// Snowflake: a turning six-branched star at the crossing, sparkling at its tips.
// The GLSL twin of snowflake.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float size = max(style[0].x, 0.1) * 0.5;
  float spin = t * style[2].x;
  vec2 d = vec2(q.x, q.y - 0.5);
  float branch = WAVE((d.x * 0.5 + d.y * 0.866) * max(style[1].x, 1.0) + spin) *
                 WAVE((d.x * 0.5 - d.y * 0.866) * max(style[1].x, 1.0) - spin);
  float body = saturate(1.0 - length(d) / size) * STEP(0.6, branch);
  float sparkle = STEP(1.0 - 0.2 * style[3].x, HASH(floor(p.x * 0.5) + floor(p.y * 0.5) * 3.0 + floor(t * 10.0)));
  float alpha = strength * fade * saturate(body + sparkle * body);
  return PREMULTIPLIED(style[4].rgb, alpha);
}
