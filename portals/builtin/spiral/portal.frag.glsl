// Spiral: a turning spiral of light that grows out of the edge where the pointer crosses, as
// bright as the tail or the flash is strong. Style rows: 0 arms, 1 turns per second, then the
// colour "glow". portal.hlsl is its Direct3D twin, written with the same arithmetic.

void main() {
  vec2 p = portal_position;
  float arms = max(floor(style[0].x + 0.5), 1.0);
  float turns = style[1].x;
  vec3 glow = style[2].rgb;

  float strength = clamp(max(hop_tailIntensity, hop_flashIntensity), 0.0, 1.0);
  float half_span = max(max(u_halfSpan, u_flashHalfSpan), 1.0);
  float depth = max(max(u_depth, u_flashDepth), 1.0);
  // Across the edge from the edge inwards, along it from the crossing's centre.
  float across = p.y;
  float along = p.x;
  if (u_edge < 0.5) {
    across = p.x;
    along = p.y;
  } else if (u_edge < 1.5) {
    across = hop_width - p.x;
    along = p.y;
  } else if (u_edge > 2.5) {
    across = hop_height - p.y;
  }
  vec2 q = vec2((along - u_center) / half_span, across / depth);
  float r = length(q);
  // atan(q.y, q.x) to within 1e-5, as the twin computes it.
  float ax = abs(q.x);
  float ay = abs(q.y);
  float t = min(ax, ay) / max(max(ax, ay), 1e-6);
  float t2 = t * t;
  float a = ((-0.0464964749 * t2 + 0.15931422) * t2 - 0.327622764) * t2 * t + t;
  if (ay > ax) a = 1.5707963 - a;
  if (q.x < 0.0) a = 3.14159265 - a;
  if (q.y < 0.0) a = -a;
  float phase = a * arms + r * 9.0 - 6.2831853 * (turns * u_time + u_seed);
  // A cosine-like wave of period 2 pi made of a smoothed triangle.
  float turn = phase / 6.2831853;
  float tri = abs(2.0 * (turn - floor(turn)) - 1.0);
  float band = tri * tri * (3.0 - 2.0 * tri);
  float k = clamp((r - 0.55) / 0.45, 0.0, 1.0);
  float fade = 1.0 - k * k * (3.0 - 2.0 * k);
  float alpha = strength * fade * (0.25 + 0.75 * band * band);
  fragColor = vec4(glow * alpha, alpha);
}
