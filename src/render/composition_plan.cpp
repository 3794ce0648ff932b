/*
 * Works out a composition pass as plain values, from switches, zoom and viewport to tile
 * positions. The layer switches give a rendering and a blend mode, the zoom gives the size of the
 * scaled picture, and the viewport corners give a band aligned to tiles. That band is then cut
 * into layer tiles, limited to the picture, and map tiles, which cover it whole. The functions
 * keep no state, and they share one scene grid whose tile corners are multiples of T.
 */
#include "composition_plan.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

namespace composition {

QString blend_mode_name(BlendMode mode) {
  switch (mode) {
    case BlendMode::Multiply:
      return QStringLiteral("multiply");
    case BlendMode::Underlay:
      return QStringLiteral("underlay");
    case BlendMode::None:
      break;
  }
  return QStringLiteral("none");
}

std::optional<BlendMode> blend_mode_from_name(const QString& name) {
  for (BlendMode m : {BlendMode::Multiply, BlendMode::Underlay, BlendMode::None})
    if (name == blend_mode_name(m)) return m;
  return std::nullopt;
}

Choice choose(const LayerState& s) {
  if (!s.rendered) return {};
  const bool ps = s.phase_on && s.phase_loaded, pm = s.phase_multiplied;
  const bool as = s.amp_on && s.amp_loaded, am = s.amp_multiplied;
  Choice r;
  // The order of the cases matters. Amplitude joins a shown phase only when the phase is
  // multiplied; otherwise the third case shows the phase alone, even with amplitude on. In the
  // combined picture the amplitude's own switch picks the blend with the map.
  if (ps && pm && as) {
    r.kind = RenderKind::Multiplied;
    r.blend = am ? BlendMode::Multiply : BlendMode::Underlay;
  } else if (ps && pm) {
    r.kind = RenderKind::Phase;
    r.blend = BlendMode::Multiply;
  } else if (ps) {
    r.kind = RenderKind::Phase;
    r.blend = BlendMode::Underlay;
  } else if (as) {
    r.kind = RenderKind::Amplitude;
    r.blend = am ? BlendMode::Multiply : BlendMode::Underlay;
  } else {
    // Multiplying by white leaves the map's colours unchanged, so the map shows alone.
    r.kind = RenderKind::White;
    r.blend = BlendMode::Multiply;
  }
  if (!s.map_on) r.blend = BlendMode::None;
  return r;
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates toward zero, so a negative inexact quotient is one too high: -1 / 256
  // gives 0 and becomes -1, while -256 / 256 stays -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Band band_of(QPointF top_left, QPointF bottom_right, long long T) {
  Band b;
  b.x0 = floor_div((long long)std::nearbyint(top_left.x()), T) * T;
  b.y0 = floor_div((long long)std::nearbyint(top_left.y()), T) * T;
  // Negating before and after turns the floor into a ceiling: with T = 256, 300 becomes -300, then
  // -2 tiles, then 512.
  b.x1 = -floor_div(-(long long)std::nearbyint(bottom_right.x()), T) * T;
  b.y1 = -floor_div(-(long long)std::nearbyint(bottom_right.y()), T) * T;
  return b;
}

LayerGeometry layer_geometry(double zoom, int tw, int th) {
  LayerGeometry g;
  if (zoom >= 1) {
    g.zi = int(std::nearbyint(zoom));
    g.z = g.zi;
    g.sw = (long long)g.zi * tw;
    g.sh = (long long)g.zi * th;
  } else {
    g.k = int(std::lround(1.0 / zoom));
    g.z = zoom;
    // The padding adds 1 to k pixels, a full k when the side already divides: at zoom 0.25, k is 4
    // and widths 1000 and 1001 both pad to 1004, giving 251.
    g.sw = (long long)std::nearbyint((tw + g.k - tw % g.k) * zoom);
    g.sh = (long long)std::nearbyint((th + g.k - th % g.k) * zoom);
  }
  return g;
}

std::vector<QPoint> layer_tile_positions(const Band& band, const LayerGeometry& g, long long T) {
  std::vector<QPoint> at;
  // Clamping to 0 keeps the grid, as x0 is a multiple of T. Only the corner must lie inside the
  // picture, so the last tile may reach past its edge.
  for (long long ix = std::max(0LL, band.x0); ix < std::min(g.sw, band.x1); ix += T)
    for (long long iy = std::max(0LL, band.y0); iy < std::min(g.sh, band.y1); iy += T)
      at.emplace_back(int(ix), int(iy));
  return at;
}

std::vector<QPoint> band_tile_positions(const Band& band, long long T) {
  std::vector<QPoint> at;
  for (long long ix = band.x0; ix < band.x1; ix += T)
    for (long long iy = band.y0; iy < band.y1; iy += T) at.emplace_back(int(ix), int(iy));
  return at;
}

int map_level(double dx) {
  // For dx = 0.001 the quotient is 1406.25, its log2 about 10.46, rounded up to 11, so the level
  // is 10. dx must be above zero.
  return int(std::ceil(std::log2(360.0 / (dx * 256.0)))) - 1;
}

std::optional<QPointF> pending_view_centre(const std::optional<WheelAnchor>& anchor,
                                           const std::optional<QPointF>& centre_pixel, double z, QSize viewport) {
  if (anchor) {
    const auto [sx, sy] = pixel_to_scene(anchor->px, anchor->py, QVariant(z));
    // In a viewport 800 wide with the mouse at 100, the centre lies 300 to the right of the
    // anchored point.
    return QPointF(sx + (viewport.width() / 2.0 - anchor->ax), sy + (viewport.height() / 2.0 - anchor->ay));
  }
  if (centre_pixel) {
    const auto [sx, sy] = pixel_to_scene(centre_pixel->x(), centre_pixel->y(), QVariant(z));
    return QPointF(sx, sy);
  }
  return std::nullopt;
}

MapPlan map_plan(const Band& band, double z, std::pair<double, double> resolution, const GeoTransform& aff,
                 long long T) {
  MapPlan p;
  p.dx = std::fabs(resolution.first) / z;
  p.dy = std::fabs(resolution.second) / z;
  p.level = map_level(p.dx);
  const auto g0 = pixel_to_lonlat(std::floor(band.x0 / z), std::floor(band.y0 / z), aff);
  const auto g1 = pixel_to_lonlat(std::floor(band.x1 / z), std::floor(band.y1 / z), aff);
  if (g0 && g1) p.area = MapPlan::Area{g0->first, g1->first, g1->second, g0->second};
  for (const QPoint& at : band_tile_positions(band, T))
    if (const auto g = pixel_to_lonlat(std::floor(at.x() / z), std::floor(at.y() / z), aff))
      p.at.push_back(MapTileAt{at, g->first, g->second});
  return p;
}

bool image_fits(qint64 width, qint64 height, int bytes_per_pixel) {
  if (width < 0 || height < 0 || bytes_per_pixel <= 0) return false;
  if (width == 0 || height == 0) return true;
  // Dividing the limit avoids a product that could overflow; the zero test above keeps height from
  // being a zero divisor. At 4 bytes, 23170 × 23170 fits and 23171 × 23171 does not.
  return width <= MAX_IMAGE_BYTES / bytes_per_pixel / height;
}

}  // namespace composition
