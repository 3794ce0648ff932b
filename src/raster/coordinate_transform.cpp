/*
 * Converts positions between scene, pixel and geographic space. Scene functions divide or multiply
 * by a normalised scale, while geographic ones first reduce any transform form to six
 * coefficients, then apply or invert them. The flag returned with the coefficients travels to the
 * inversion, where it selects the test for a singular transform. Failure is passed on as nullopt
 * at each step.
 */
#include "coordinate_transform.h"

#include <algorithm>
#include <cmath>

namespace coordinate_transform {

namespace {

bool all_finite(const GeoTransform& g) {
  return std::isfinite(g.a) && std::isfinite(g.b) && std::isfinite(g.c) && std::isfinite(g.d) && std::isfinite(g.e) &&
         std::isfinite(g.f);
}

}  // namespace

std::optional<std::pair<GeoTransform, bool>> coefficients(const AnyGeoTransform& aff) {
  if (const auto* g = std::get_if<GeoTransform>(&aff)) return std::make_pair(*g, true);
  if (const auto* v = std::get_if<std::vector<double>>(&aff)) {
    if (v->size() != 6) return std::nullopt;
    const auto& s = *v;
    return std::make_pair(GeoTransform{s[0], s[1], s[2], s[3], s[4], s[5]}, false);
  }
  if (const auto* m = std::get_if<std::vector<std::vector<double>>>(&aff)) {
    // Only the first two rows are read, so a third row is accepted whatever it holds.
    if (m->size() != 2 && m->size() != 3) return std::nullopt;
    const auto& r0 = (*m)[0];
    const auto& r1 = (*m)[1];
    if (r0.size() != 3 || r1.size() != 3) return std::nullopt;
    return std::make_pair(GeoTransform{r0[0], r0[1], r0[2], r1[0], r1[1], r1[2]}, false);
  }
  // The steps from the origin become the coefficients: (0, 0) → (10, 50) and (1, 0) → (12, 50)
  // give a = 2 and d = 0. A function that is not affine is thus represented by its behaviour at
  // the origin alone.
  if (const auto* fn = std::get_if<GeoTransformFn>(&aff)) {
    if (!*fn) return std::nullopt;
    try {
      const LonLat o = (*fn)(0.0, 0.0);
      const LonLat px = (*fn)(1.0, 0.0);
      const LonLat py = (*fn)(0.0, 1.0);
      GeoTransform g{px.first - o.first,   py.first - o.first,   o.first,
                     px.second - o.second, py.second - o.second, o.second};
      if (!all_finite(g)) return std::nullopt;
      return std::make_pair(g, false);
    } catch (...) {
      // An exception from the caller's function ends here as nullopt, which keeps the rule that
      // nothing is raised.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace coordinate_transform

double normalize_scene_scale(double scale) {
  return (std::isnan(scale) || !(scale > 0)) ? 1.0 : scale;
}

// A variant that does not convert to a number, such as an empty one, also gives 1.0, so callers
// never divide by zero.
double normalize_scene_scale(const QVariant& scale) {
  bool ok = false;
  const double z = scale.toDouble(&ok);
  if (!ok) return 1.0;
  return normalize_scene_scale(z);
}

PixelXY scene_to_pixel(double scene_x, double scene_y, const QVariant& scale) {
  const double z = normalize_scene_scale(scale);
  return {scene_x / z, scene_y / z};
}

std::pair<int, int> scene_to_pixel_int_round(double scene_x, double scene_y, const QVariant& scale) {
  const auto [x, y] = scene_to_pixel(scene_x, scene_y, scale);
  // nearbyint follows the current rounding mode, which is round-half-to-even by default.
  return {int(std::nearbyint(x)), int(std::nearbyint(y))};
}

std::pair<double, double> pixel_to_scene(double pixel_x, double pixel_y, const QVariant& scale) {
  const double z = normalize_scene_scale(scale);
  return {pixel_x * z, pixel_y * z};
}

std::optional<LonLat> pixel_to_lonlat(double x, double y, const GeoTransform& g) {
  const double lon = g.a * x + g.b * y + g.c;
  const double lat = g.d * x + g.e * y + g.f;
  if (std::isnan(lon) || std::isnan(lat)) return std::nullopt;
  return LonLat{lon, lat};
}

std::optional<LonLat> pixel_to_lonlat(double x, double y, const std::optional<AnyGeoTransform>& aff) {
  if (!aff) return std::nullopt;
  const auto co = coordinate_transform::coefficients(*aff);
  if (!co) return std::nullopt;
  return pixel_to_lonlat(x, y, co->first);
}

namespace {

// Solves the two equations by determinant. With a = e = 1e-7 and b = d = 0, det is 1e-14: the
// exact form inverts it, the other form rejects it as singular.
std::optional<PixelXY> invert(double lon, double lat, const GeoTransform& g, bool exact_form) {
  const double det = g.a * g.e - g.b * g.d;
  if (exact_form ? det == 0.0 : std::fabs(det) < 1e-12) return std::nullopt;
  // NaN passes both comparisons above, so it needs its own test.
  if (std::isnan(det)) return std::nullopt;
  const double dx = lon - g.c;
  const double dy = lat - g.f;
  const double x = (g.e * dx - g.b * dy) / det;
  const double y = (-g.d * dx + g.a * dy) / det;
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return PixelXY{x, y};
}

}  // namespace

std::optional<PixelXY> lonlat_to_pixel(double lon, double lat, const GeoTransform& aff) {
  return invert(lon, lat, aff, true);
}

std::optional<PixelXY> lonlat_to_pixel(double lon, double lat, const std::optional<AnyGeoTransform>& aff) {
  if (!aff) return std::nullopt;
  const auto co = coordinate_transform::coefficients(*aff);
  if (!co) return std::nullopt;
  return invert(lon, lat, co->first, co->second);
}

std::optional<std::pair<int64_t, int64_t>> lonlat_to_pixel_index(double lon, double lat, const GeoTransform& g) {
  const auto p = lonlat_to_pixel(lon, lat, g);
  if (!p || !std::isfinite(p->first) || !std::isfinite(p->second)) return std::nullopt;
  // Not zero here, because the inversion above has already refused a zero determinant.
  const double det = std::fabs(g.a * g.e - g.b * g.d);
  // How far (in pixels) a shift of LOCATION_ROUNDING_DEG in lon and in lat can move each coordinate.
  const double tol_x = std::min(0.01, (std::fabs(g.e) + std::fabs(g.b)) * LOCATION_ROUNDING_DEG / det);
  const double tol_y = std::min(0.01, (std::fabs(g.d) + std::fabs(g.a)) * LOCATION_ROUNDING_DEG / det);
  // With a = 1e-4, e = -1e-4 and no rotation, the tolerance is about 0.0005 pixel: 11.9997 snaps
  // to 12, while 11.99 floors to 11. Floor also keeps -0.3 in column -1, where a plain cast would
  // give 0.
  const auto cell = [](double v, double tol) {
    const double line = std::nearbyint(v);
    return std::fabs(v - line) <= tol ? line : std::floor(v);
  };
  const double x = cell(p->first, tol_x), y = cell(p->second, tol_y);
  // Checked before the cast, since converting a double outside the int64_t range is undefined
  // behaviour.
  if (std::fabs(x) > 9e18 || std::fabs(y) > 9e18) return std::nullopt;
  return std::make_pair(int64_t(x), int64_t(y));
}

// At scale 2, scene (8, 6) gives pixel (4, 3), and the transform is applied at (4.5, 3.5). Half a
// pixel from every edge, the result stays clear of the grid lines where rounding could change the
// index.
std::optional<LonLat> scene_to_pixel_centre_lonlat(double scene_x, double scene_y, const QVariant& scale,
                                                   const GeoTransform& aff) {
  const auto [tx, ty] = scene_to_pixel_int_round(scene_x, scene_y, scale);
  return pixel_to_lonlat(tx + 0.5, ty + 0.5, aff);
}
