// A test Portal program: half-transparent grey everywhere, premultiplied, as the GLSL one of the
// preview tests. Compiled into grey_ps.inc by scripts/make-builtin-portals.
float4 main(float4 position : SV_Position) : SV_Target {
  return float4(0.25, 0.25, 0.25, 0.5);
}
