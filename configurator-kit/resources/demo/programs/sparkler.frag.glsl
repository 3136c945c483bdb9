// Sparkler: a spark that draws loops near the edge and throws off embers.
// The GLSL twin of sparkler.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float loops = max(style[2].x, 1.0);
  float turn = FRAC(t * 0.5 * loops);
  vec2 head = vec2(WAVE(turn) * 1.2 - 0.6, 0.3 + 0.3 * WAVE(turn + 0.25));
  float spark = saturate(1.0 - length(q - head) * 10.0);
  float embers = STEP(1.0 - 0.1 * style[0].x, HASH(floor(p.x * 0.5) * 7.0 + floor(p.y * 0.5) + floor(t * 30.0)));
  float near = saturate(1.0 - length(q - head) * 3.0 / max(style[1].x, 0.1));
  vec3 colour = style[4].rgb * (1.0 - style[3].x * 0.5) + vec3(1.0, 1.0, 1.0) * style[3].x * 0.5;
  return PREMULTIPLIED(colour, strength * fade * saturate(spark + embers * near));
}
