/*
 * Turns a longitude and latitude into a pixel of the raster file itself and reads samples there.
 * The factory opens the dataset and yields either a map without a transformer, where positions go
 * through the inverse of the shown geotransform, or one that owns a GDAL transformer and keeps its
 * dataset open. Sampling works only on the second kind and takes the column and row found by the
 * position lookup.
 */
#include "file_pixel_map.h"

#include "tifdata.h"

#include <QDir>
#include <QFileInfo>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <string>

struct FilePixelMap::Transformer {
  GDALDatasetH ds = nullptr;
  void* arg = nullptr;
  ~Transformer() {
    // The transformer was created on this dataset, so it goes before the dataset is closed. Either
    // pointer may still be null after an early return.
    if (arg) GDALDestroyGenImgProjTransformer(arg);
    if (ds) GDALClose(ds);
  }
};

FilePixelMap::FilePixelMap(GeoTransform shown, std::unique_ptr<Transformer> transformer)
    : _shown(shown), _transformer(std::move(transformer)) {}
// The moves and the destructor are defaulted here because unique_ptr can delete a Transformer only
// where that type is complete.
FilePixelMap::FilePixelMap(FilePixelMap&&) noexcept = default;
FilePixelMap& FilePixelMap::operator=(FilePixelMap&&) noexcept = default;
FilePixelMap::~FilePixelMap() = default;

std::optional<FilePixelMap> FilePixelMap::for_file(const QString& path, const GeoTransform& shown) {
  const QFileInfo fi(path);
  if (path.isEmpty() || !fi.isFile()) return std::nullopt;
  const QByteArray p = QDir::toNativeSeparators(fi.absoluteFilePath()).toUtf8();
  const char* const drivers[] = {"GTiff", nullptr};
  auto t = std::make_unique<Transformer>();
  t->ds = GDALOpenEx(p.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, nullptr, nullptr);
  if (!t->ds) return std::nullopt;
  GDALDataset* ds = GDALDataset::FromHandle(t->ds);
  double gt[6] = {0, 1, 0, 0, 0, 1};
  const bool has_gt = ds->GetGeoTransform(gt) == CE_None;
  // GCPs count only when the file has no geotransform, and this choice also decides which CRS is
  // read below.
  const bool has_gcps = !has_gt && ds->GetGCPCount() > 0;
  // The file's own grid is shown as it is (a north-up WGS 84 file), or the file has no
  // georeference and its stand-in grid counts its own pixels.
  if ((has_gt && GeoTransform::from_gdal(gt) == shown) || (!has_gt && !has_gcps)) return FilePixelMap(shown, nullptr);

  // The same source georeference as the warp: the file's CRS, or WGS 84 for a grid without one.
  const std::string dst = wgs84_wkt();
  const OGRSpatialReference* srs = has_gcps ? ds->GetGCPSpatialRef() : ds->GetSpatialRef();
  char** options = CSLSetNameValue(nullptr, "DST_SRS", dst.c_str());
  if (!srs) options = CSLSetNameValue(options, "SRC_SRS", dst.c_str());
  t->arg = GDALCreateGenImgProjTransformer2(t->ds, nullptr, options);
  CSLDestroy(options);
  if (!t->arg) return std::nullopt;
  return FilePixelMap(shown, std::move(t));
}

std::optional<std::pair<int64_t, int64_t>> FilePixelMap::file_pixel(double lon, double lat) const {
  double x = 0, y = 0;
  if (!_transformer) {
    const auto px = lonlat_to_pixel(lon, lat, _shown);
    if (!px) return std::nullopt;
    x = px->first;
    y = px->second;
  } else {
    x = lon;
    y = lat;
    double z = 0;
    int ok = 0;
    // From georeferenced WGS 84 coordinates back to the file's pixel and line.
    if (!GDALGenImgProjTransform(_transformer->arg, TRUE, 1, &x, &y, &z, &ok) || !ok) return std::nullopt;
  }
  // Bounding the values first keeps the casts to int64_t defined; NaN and infinity end here too.
  if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 9e15 || std::fabs(y) > 9e15) return std::nullopt;
  // Floor, not truncation: x = -0.25 lies in column -1, while a bare cast would give 0.
  return std::make_pair(int64_t(std::floor(x)), int64_t(std::floor(y)));
}

std::optional<double> FilePixelMap::file_sample(int band_no, int64_t col, int64_t row) const {
  if (!_transformer) return std::nullopt;
  GDALDataset* ds = GDALDataset::FromHandle(_transformer->ds);
  // The 64-bit column and row are checked against the raster size before they are narrowed to int
  // for RasterIO.
  if (band_no < 1 || band_no > ds->GetRasterCount() || col < 0 || row < 0 || col >= ds->GetRasterXSize() ||
      row >= ds->GetRasterYSize())
    return std::nullopt;
  double v = 0;
  if (ds->GetRasterBand(band_no)->RasterIO(GF_Read, int(col), int(row), 1, 1, &v, 1, 1, GDT_Float64, 0, 0) != CE_None)
    return std::nullopt;
  return v;
}
