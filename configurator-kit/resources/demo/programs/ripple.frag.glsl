// Ripple rings: rings that spread from the crossing point like rings on water.
// The GLSL twin of ripple.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float rings = max(style[0].x, 1.0);
  float reach = max(style[3].x, 0.1);
  float wave = FRAC(r * rings / reach - t * style[2].x);
  float ring = saturate(1.0 - abs(wave - 0.5) * 2.0 / max(style[1].x, 0.01) * 8.0);
  float odd = STEP(0.5, FRAC(floor(r * rings / reach - t * style[2].x) * 0.5));
  float cloud = 0.25 * saturate(1.0 - r * 1.5);
  vec3 colour = style[4].rgb * cloud + (style[5].rgb * odd + style[6].rgb * (1.0 - odd)) * ring;
  float alpha = strength * fade * saturate(ring * saturate(1.0 - r / reach) + cloud);
  return PREMULTIPLIED(colour, alpha);
}
