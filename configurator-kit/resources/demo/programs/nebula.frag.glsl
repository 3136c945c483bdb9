// Nebula: layers of gas and dust drifting around a bright heart, with stars in front.
// The GLSL twin of nebula.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float drift = t * 0.2 * style[3].x;
  float gas = WAVE(q.x * 2.3 + q.y * 1.7 + drift) * WAVE(q.y * 3.1 - q.x * 0.9 - drift * 0.7);
  float dust = WAVE(q.x * 5.0 * style[2].x - q.y * 4.0 + drift * 1.3);
  float heart = saturate(1.0 - r * 3.0 / max(style[5].x, 0.1)) * style[0].x;
  float edge = saturate(1.0 - q.y * 8.0 / max(style[1].x, 1.0));
  float star = STEP(0.99, HASH(floor(p.x * 0.3) * 17.0 + floor(p.y * 0.3))) * style[4].x;
  vec3 colour = style[13].rgb * gas + style[14].rgb * dust * 0.5 + style[15].rgb * heart;
  colour = colour + style[16].rgb * (star + edge * 0.5);
  float alpha = strength * fade * saturate(gas * 0.8 + heart + star + edge * 0.5);
  return PREMULTIPLIED(colour, alpha);
}
