// Particle stream: a cloud of particles flowing out from the crossing with trails behind them.
// The GLSL twin of particles.hlsl, with the same arithmetic.
vec4 portal_colour(vec4 position) {
  PORTAL_FRAME
  float cell = max(6.0 * style[1].x, 1.0);
  vec2 grid = floor(p / cell);
  float seed = HASH(grid.x * 31.0 + grid.y * 7.0);
  float live = STEP(1.0 - 0.3 * style[0].x, seed);
  float run = FRAC(q.y - t * style[3].x * (0.5 + seed));
  float trail = saturate(1.0 - run / max(style[2].x, 0.05));
  float cloud = 0.3 * saturate(1.0 - q.y * 2.0);
  vec3 colour = style[4].rgb * cloud + (style[5].rgb * seed + style[6].rgb * (1.0 - seed)) * trail * live;
  return PREMULTIPLIED(colour, strength * fade * saturate(cloud + trail * live));
}
