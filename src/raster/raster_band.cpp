#include "raster_band.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <limits>
#include <new>

RasterBand RasterBand::from_floats(int rows, int cols, std::vector<float> values, std::optional<double> nodata) {
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = Precision::Single;
  b._f.assign(values.begin(), values.end());
  b._f.resize(b.size(), 0.0f);
  b._set_nodata(nodata);
  return b;
}

RasterBand RasterBand::from_doubles(int rows, int cols, std::vector<double> values, std::optional<double> nodata) {
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = Precision::Double;
  b._d.assign(values.begin(), values.end());
  b._d.resize(b.size(), 0.0);
  b._set_nodata(nodata);
  return b;
}

void RasterBand::_set_nodata(std::optional<double> nodata) {
  _has_nodata = false;
  if (!nodata || std::isnan(*nodata)) return;  // NaN is no data anyway
  if (_precision == Precision::Single) {
    // A declared value that a single-precision sample cannot hold matches no sample.
    if (std::fabs(*nodata) > double(std::numeric_limits<float>::max()) && std::isfinite(*nodata)) return;
    if (double(float(*nodata)) != *nodata) return;
    _nodata_f = float(*nodata);
  }
  _nodata = *nodata;
  _has_nodata = true;
}

std::optional<RasterBand> RasterBand::read(GDALRasterBand* band, QString* error) {
  if (!band) {
    if (error) *error = QString::fromUtf8(CPLGetLastErrorMsg());
    return std::nullopt;
  }
  const int cols = band->GetXSize();
  const int rows = band->GetYSize();
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = band->GetRasterDataType() == GDT_Float32 ? Precision::Single : Precision::Double;
  CPLErrorReset();
  CPLErr err = CE_None;
  try {
    if (b._precision == Precision::Single) {
      b._f.resize(b.size());
      err = band->RasterIO(GF_Read, 0, 0, cols, rows, b._f.data(), cols, rows, GDT_Float32, 0, 0);
    } else {
      b._d.resize(b.size());
      err = band->RasterIO(GF_Read, 0, 0, cols, rows, b._d.data(), cols, rows, GDT_Float64, 0, 0);
    }
  } catch (const std::bad_alloc&) {
    if (error) *error = QStringLiteral("out of memory");
    return std::nullopt;
  }
  if (err != CE_None) {
    if (error) *error = QString::fromUtf8(CPLGetLastErrorMsg());
    return std::nullopt;
  }
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  b._set_nodata(has ? std::optional<double>(nd) : std::nullopt);
  return b;
}
