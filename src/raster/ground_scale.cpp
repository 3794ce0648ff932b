/*
 * Measures the ground length of a one-column step on a grid. A projected CRS needs only the
 * geotransform and the linear unit, so the position has no effect; a geographic one takes the
 * ellipsoid's radii at the position's latitude.
 */
#include "ground_scale.h"

#include <ogr_spatialref.h>

#include <cmath>

namespace ground_scale {

std::optional<double> metres_per_pixel(const GeoTransform& gt, const QString& crs_wkt, double x, double y) {
  const QByteArray wkt = crs_wkt.toUtf8();
  if (wkt.isEmpty()) return std::nullopt;
  OGRSpatialReference srs;
  if (srs.importFromWkt(wkt.constData()) != OGRERR_NONE) return std::nullopt;
  if (srs.IsProjected()) {
    const double unit = srs.GetLinearUnits();
    // One column to the right moves the position by (a, d), so a rotated grid is measured along
    // its slanted row.
    const double len = std::hypot(gt.a, gt.d) * unit;
    return len > 0 && std::isfinite(len) ? std::optional(len) : std::nullopt;
  }
  if (!srs.IsGeographic()) return std::nullopt;
  OGRErr err = OGRERR_NONE;
  const double a = srs.GetSemiMajor(&err);
  if (err != OGRERR_NONE) return std::nullopt;
  const double inv_f = srs.GetInvFlattening(&err);
  if (err != OGRERR_NONE) return std::nullopt;
  // An inverse flattening of 0 denotes a sphere: f and e2 become 0 and both radii equal a.
  const double f = inv_f > 0 ? 1 / inv_f : 0, e2 = f * (2 - f);
  // The geotransform gives degrees (of the CRS's angular unit) of longitude and latitude.
  const double to_rad = srs.GetAngularUnits();
  const double lat = (gt.d * x + gt.e * y + gt.f) * to_rad;
  const double s = std::sin(lat), w = std::sqrt(1 - e2 * s * s);
  const double n = a / w;                       // prime vertical radius: east along the parallel
  const double m = a * (1 - e2) / (w * w * w);  // meridian radius: north
  // On a sphere at latitude 60° the cosine is 0.5, so a step east covers half its length at the
  // equator.
  const double east = gt.a * to_rad * n * std::cos(lat), north = gt.d * to_rad * m;
  const double len = std::hypot(east, north);
  return len > 0 && std::isfinite(len) ? std::optional(len) : std::nullopt;
}

}  // namespace ground_scale
