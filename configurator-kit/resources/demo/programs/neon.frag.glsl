// Neon sign: two tubes along the edge whose light chases along them and flickers.
// The GLSL twin of neon.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float tube = max(style[0].x, 0.01);
  float first = saturate(1.0 - abs(q.y - 0.2) * 20.0 / tube);
  float second = saturate(1.0 - abs(q.y - 0.45) * 20.0 / tube);
  float glow = saturate(1.0 - min(abs(q.y - 0.2), abs(q.y - 0.45)) * 5.0) * style[1].x * 0.5;
  float chase = 0.5 + 0.5 * WAVE(q.x * 3.0 - t * style[2].x);
  float flicker = 1.0 - style[3].x * STEP(0.9, HASH(floor(t * 20.0)));
  vec3 colour = style[4].rgb * (first + glow * 0.5) + style[5].rgb * (second + glow * 0.5);
  float alpha = strength * fade * flicker * chase * saturate(first + second + glow);
  return PREMULTIPLIED(colour, alpha);
}
