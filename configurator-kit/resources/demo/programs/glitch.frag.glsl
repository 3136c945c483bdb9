// Glitch: blocks of colour that tear sideways and scan lines over them.
// The GLSL twin of glitch.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float cell = max(style[0].x, 1.0);
  float row = floor(p.y / cell);
  float beat = floor(t * 12.0);
  float shift = (HASH(row + beat) - 0.5) * style[1].x * 2.0;
  float block = HASH(floor((p.x + shift * cell * 4.0) / cell) + row * 7.0 + beat);
  float scan = 1.0 - style[3].x * STEP(0.5, FRAC(p.y * 0.5));
  vec3 colour = style[4].rgb;
  if (block > 0.66) colour = style[5].rgb;
  if (block > 0.85) colour = style[6].rgb;
  float alpha = strength * fade * STEP(0.35, block) * scan;
  return PREMULTIPLIED(colour, alpha);
}
