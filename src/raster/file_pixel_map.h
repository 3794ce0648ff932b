#pragma once

#include "coordinate_transform.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

// The file's own pixel of a geographic position. A file that is not a north-up WGS 84 grid is
// shown through a warp to one, so the window's pixel numbers are those of the warped grid, which
// the user cannot find in the file (with gdallocationinfo, say). This maps a position back through
// the same source georeference the warp used: the file's geotransform (or its GCPs) and its CRS.
class FilePixelMap {
 public:
  // The map of the file at `path` for a window whose grid has the geotransform `shown`. When the
  // file's own grid is that grid the map is the identity; nullopt when the file cannot be opened.
  static std::optional<FilePixelMap> for_file(const QString& path, const GeoTransform& shown);

  FilePixelMap(FilePixelMap&&) noexcept;
  FilePixelMap& operator=(FilePixelMap&&) noexcept;
  ~FilePixelMap();

  // Whether the window's grid differs from the file's own.
  bool warped() const { return _transformer != nullptr; }
  // (column, row) of the file's pixel that contains (lon, lat); also outside the file (the
  // georeference extends beyond it). nullopt when the position cannot be transformed.
  std::optional<std::pair<int64_t, int64_t>> file_pixel(double lon, double lat) const;
  // The sample of band `band_no` (1-based) of the file at its pixel (col, row), as the file holds
  // it (no-data samples included), for a warped map: the warped grid's own samples were placed
  // through an approximate transform and may be a neighbour's near a pixel's edge, so the value
  // of the pixel `file_pixel` names is read from the file itself. nullopt for the identity map,
  // outside the file, or when the file cannot be read.
  std::optional<double> file_sample(int band_no, int64_t col, int64_t row) const;

 private:
  struct Transformer;
  FilePixelMap(GeoTransform shown, std::unique_ptr<Transformer> transformer);

  GeoTransform _shown;
  std::unique_ptr<Transformer> _transformer;
};
