// The preview's vertex program: three vertices without a vertex buffer or input layout, vertex 0
// at (-1, -1), vertex 1 at (-1, 3) and vertex 2 at (3, -1), make one triangle over the whole
// target, which the scissor rectangle then clips to the part being drawn. Compiled into
// vertex_vs.inc by scripts/make-builtin-portals.
float4 main(uint id : SV_VertexID) : SV_Position {
  float2 p = float2(float((id & 2) << 1) - 1.0, float((id & 1) << 2) - 1.0);
  return float4(p, 0.0, 1.0);
}
