#pragma once

#include <QVariant>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

// Conversions between the three coordinate spaces of a viewer window:
//  pixel      – layer pixels, (0, 0) the outer top-left corner of the top-left pixel, x right, y down;
//  scene      – pixel × zoom factor, no offset;
//  geographic – (lon, lat) in degrees through the six-coefficient geotransform
//               lon = a·x + b·y + c, lat = d·x + e·y + f.
// No function raises: scene functions fall back to scale 1.0, geographic ones return nullopt.

struct GeoTransform {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;

  // From GDAL's order (GT[0] … GT[5]) and back.
  static GeoTransform from_gdal(const double gt[6]) { return {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]}; }
  std::array<double, 6> to_gdal() const { return {c, a, b, f, d, e}; }
  bool operator==(const GeoTransform&) const = default;
};

using LonLat = std::pair<double, double>;
using PixelXY = std::pair<double, double>;

// A transform that can only be applied: (x, y) → (lon, lat).
using GeoTransformFn = std::function<LonLat(double, double)>;

// Every form a geotransform may come in. The first is the usual one; the others are obtained
// through coefficients: six numbers in the order a, b, c, d, e, f; a 3×3 or 2×3 matrix whose first
// two rows are (a, b, c) and (d, e, f); a function, sampled at (0, 0), (1, 0) and (0, 1).
using AnyGeoTransform =
    std::variant<GeoTransform, std::vector<double>, std::vector<std::vector<double>>, GeoTransformFn>;

namespace coordinate_transform {

// Coefficients of any form; the flag tells whether they were read directly (the usual form).
std::optional<std::pair<GeoTransform, bool>> coefficients(const AnyGeoTransform& aff);

}  // namespace coordinate_transform

// A scale that is not a number or not > 0 gives 1.0.
double normalize_scene_scale(const QVariant& scale);
double normalize_scene_scale(double scale);

PixelXY scene_to_pixel(double scene_x, double scene_y, const QVariant& scale);
// Rounded to the nearest integer, halves to even (2.5 → 2, 3.5 → 4, −0.5 → 0).
std::pair<int, int> scene_to_pixel_int_round(double scene_x, double scene_y, const QVariant& scale);
std::pair<double, double> pixel_to_scene(double pixel_x, double pixel_y, const QVariant& scale);

std::optional<LonLat> pixel_to_lonlat(double pixel_x, double pixel_y, const std::optional<AnyGeoTransform>& aff);
std::optional<PixelXY> lonlat_to_pixel(double lon, double lat, const std::optional<AnyGeoTransform>& aff);

// Convenience overloads for the usual form.
std::optional<LonLat> pixel_to_lonlat(double pixel_x, double pixel_y, const GeoTransform& aff);
std::optional<PixelXY> lonlat_to_pixel(double lon, double lat, const GeoTransform& aff);

// Degrees by which a stored coordinate may stand off the point it names: half a unit of the 7th
// decimal of a location id, plus the error of binary floating point on a longitude.
inline constexpr double LOCATION_ROUNDING_DEG = 5e-8 + 1e-11;

// The (column, row) of the pixel that contains (lon, lat). A point on a pixel's left or top edge
// belongs to that pixel: the inverse is taken onto the nearest grid line when it lies within
// LOCATION_ROUNDING_DEG of it (at most 1/100 pixel), so that a corner typed in decimals, or read
// back from a 7-decimal location id, does not fall to the neighbour through rounding.
// nullopt when the transform cannot be inverted or the pixel is beyond ±9e18.
std::optional<std::pair<int64_t, int64_t>> lonlat_to_pixel_index(double lon, double lat, const GeoTransform& aff);

// The place that a release at a scene position registers: the centre of the pixel that the
// read-out names there (scene_to_pixel_int_round), so that the location and its series are that
// pixel's at every zoom, however the coordinates are later rounded.
std::optional<LonLat> scene_to_pixel_centre_lonlat(double scene_x, double scene_y, const QVariant& scale,
                                                   const GeoTransform& aff);
