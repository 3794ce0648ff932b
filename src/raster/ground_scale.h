#pragma once

#include "coordinate_transform.h"

#include <QString>

#include <optional>

// Ground lengths on a raster's grid, for scale bars.
namespace ground_scale {

// The metres that one picture pixel spans along its row at picture position (x, y) of the grid
// `gt` in the CRS `crs_wkt`: on the CRS's ellipsoid for a geographic one (the local east and north
// radii of curvature), in its linear unit for a projected one. Absent without a CRS.
std::optional<double> metres_per_pixel(const GeoTransform& gt, const QString& crs_wkt, double x, double y);

}  // namespace ground_scale
