// Aurora curtain: rays rising from the edge, glow at the edge, base and crown colours up the rays.
// The GLSL twin of aurora.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float reach = max(style[0].x, 0.1);
  float flow = style[2].x;
  float rays = WAVE(q.x * (2.0 + style[1].x) + 0.3 * flow * t);
  float up = saturate(q.y / reach);
  float curtain = (1.0 - up) * (0.35 + 0.65 * rays);
  float edge = saturate(1.0 - q.y * 6.0);
  vec3 colour = style[12].rgb * up + style[13].rgb * (1.0 - up);
  colour = colour * (1.0 - edge) + style[11].rgb * edge;
  float alpha = strength * fade * style[3].x * max(curtain, edge);
  return PREMULTIPLIED(colour, alpha);
}
