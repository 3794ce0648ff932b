/*
 * Opens a raster with GDAL and converts between pixel positions, lon/lat and band values, as a
 * reference for checking other readers. The constructor loads the geotransform, the size and both
 * coordinate transformations; the const methods then work from that state. GDAL's drivers must be
 * registered before construction, as nothing here does it.
 */
#pragma once

#include <QString>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <cmath>
#include <memory>
#include <utility>

namespace geotiff_fixtures {

// The source file as GDAL sees it: its geotransform and the transformation of its CRS to lon/lat.
struct GdalTruth {
  std::array<double, 6> gt{};
  int rows = 0, cols = 0;
  std::unique_ptr<OGRCoordinateTransformation> to_lonlat, from_lonlat;
  std::unique_ptr<GDALDataset> ds;

  // If the file does not open, `ds` stays null and the size 0; check `ds` before calling value().
  explicit GdalTruth(const QString& path) {
    ds.reset(GDALDataset::Open(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds) return;
    ds->GetGeoTransform(gt.data());
    rows = ds->GetRasterYSize();
    cols = ds->GetRasterXSize();
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    // EPSG:4326 puts latitude first by its own definition; this order makes Transform take and
    // give longitude first, as lonlat() and pixel() expect.
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
      OGRSpatialReference own(*srs);
      own.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      to_lonlat.reset(OGRCreateCoordinateTransformation(&own, &wgs84));
      from_lonlat.reset(OGRCreateCoordinateTransformation(&wgs84, &own));
    }
  }
  // Pixel position (x, y) of the file → lon/lat.
  std::pair<double, double> lonlat(double x, double y) const {
    double e = gt[0] + gt[1] * x + gt[2] * y, n = gt[3] + gt[4] * x + gt[5] * y;
    // Without a CRS there is no transformation, and the file's own coordinates are returned as
    // they are.
    if (to_lonlat) to_lonlat->Transform(1, &e, &n);
    return {e, n};
  }
  // lon/lat → pixel position (x, y) of the file.
  std::pair<double, double> pixel(double lon, double lat) const {
    double e = lon, n = lat;
    if (from_lonlat) from_lonlat->Transform(1, &e, &n);
    // Inverts the 2×2 part of the geotransform, so it must not be singular. With no rotation, x
    // reduces to dx / gt[1] and y to dy / gt[5].
    const double det = gt[1] * gt[5] - gt[2] * gt[4];
    const double dx = e - gt[0], dy = n - gt[3];
    return {(gt[5] * dx - gt[2] * dy) / det, (-gt[4] * dx + gt[1] * dy) / det};
  }
  double value(int x, int y) const {
    double v = 0;
    if (ds->GetRasterBand(1)->RasterIO(GF_Read, x, y, 1, 1, &v, 1, 1, GDT_Float64, 0, 0) != CE_None)
      return std::nan("");
    return v;
  }
};

}  // namespace geotiff_fixtures
