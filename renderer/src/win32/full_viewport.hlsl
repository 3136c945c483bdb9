// The full-viewport vertex shader of the overlay engine: three vertices without a vertex buffer
// or input layout, (-1,-1), (3,-1) and (-1,3), make one triangle that covers the viewport.
// Compiled into full_viewport_vs.inc by scripts/make-builtin-portals.
float4 main(uint id : SV_VertexID) : SV_Position {
  float2 p = float2(float((id & 1) << 2) - 1.0, float((id & 2) << 1) - 1.0);
  return float4(p, 0.0, 1.0);
}
