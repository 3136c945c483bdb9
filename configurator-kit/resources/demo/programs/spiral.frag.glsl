// Spiral cloud: strands of cloud that twist around the crossing and bloom at its centre.
// The GLSL twin of spiral.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float strands = max(floor(style[4].x + 0.5), 1.0);
  vec2 d = q / max(style[2].x, 0.1);
  float turn = (d.x * strands + length(d) * 6.0 * style[5].x - t * style[6].x) * 0.5;
  float band = WAVE(turn);
  float cloud = saturate(band * 1.4 - 0.2) * saturate(1.0 - length(d));
  float bloom = saturate(1.0 - r * 4.0) * style[8].x;
  float odd = STEP(0.5, FRAC(floor(turn) * 0.5));
  vec3 colour = style[15].rgb * style[7].x * 0.5 + style[16].rgb * odd + style[17].rgb * (1.0 - odd);
  float alpha = strength * fade * style[0].x * saturate(cloud + bloom);
  return PREMULTIPLIED(colour, alpha);
}
