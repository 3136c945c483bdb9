// Event horizon: a dark disc ringed by a turning band of light.
float4 main(float4 position : SV_Position) : SV_Target {
  PORTAL_FRAME
  float size = max(style[0].x, 0.1) * 0.45;
  float ring = saturate(1.0 - abs(r - size) * 10.0 / max(style[3].x, 0.1));
  float bands = WAVE(r * 6.0 - style[1].x * t + q.x * style[2].x);
  float core = STEP(r, size * 0.8);
  float3 colour = style[4].rgb * (1.0 - ring) + (style[5].rgb * bands + style[6].rgb * (1.0 - bands)) * ring;
  float alpha = strength * fade * max(ring, core);
  colour = colour * (1.0 - core);
  return PREMULTIPLIED(colour, alpha);
}
