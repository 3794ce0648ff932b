/*
 * Writes GeoTIFF files through GDAL from a grid and its cell values. The grid helpers return
 * changed copies that alter only the georeferencing, never the number of cells. `write` does the
 * work for `write_dif` and `write_single`, which return the path, or an empty string on failure.
 * `write_damaged_dif` writes its own tiled, compressed file and then spoils its bytes on disk.
 */
#include "geotiff_fixtures.h"

#include <cmath>

#include <QDir>

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <QFile>

#include <mutex>
#include <random>

namespace geotiff_fixtures {

std::vector<double> filled(const Grid& g, double v) {
  return std::vector<double>(g.size(), v);
}

// Values follow the cell index row by row: with 10 columns and offset 0.5, row 2, column 3 of the
// written file holds 23.5, so a misplaced cell shows.
std::vector<double> ramp(const Grid& g, double offset) {
  std::vector<double> v(g.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = double(i) + offset;
  return v;
}

bool write(const QString& path, const Grid& g, const std::vector<std::vector<double>>& bands, GDALDataType type,
           std::optional<double> nodata) {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!drv || bands.empty()) return false;
  const QByteArray p = path.toUtf8();
  GDALDataset* ds = drv->Create(p.constData(), g.cols, g.rows, int(bands.size()), type, nullptr);
  if (!ds) return false;
  // A grid that is not georeferenced gets neither transform nor reference system; EPSG 0 gets the
  // transform alone.
  if (g.georeferenced) {
    std::array<double, 6> gt = g.gdal_geotransform();
    ds->SetGeoTransform(gt.data());
    if (g.epsg != 0) {
      OGRSpatialReference srs;
      srs.importFromEPSG(g.epsg);
      ds->SetSpatialRef(&srs);
    }
  }
  bool ok = true;
  for (size_t b = 0; b < bands.size(); ++b) {
    std::vector<double> v = bands[b];
    // RasterIO reads a full grid from the buffer, so a short band is padded with zeros, and a long
    // one is cut.
    v.resize(g.size(), 0.0);
    GDALRasterBand* band = ds->GetRasterBand(int(b) + 1);
    if (nodata) band->SetNoDataValue(*nodata);
    // GDT_Float64 describes the buffer, and GDAL converts to the file's own type. After one
    // failure the later bands are not written, but the dataset is still closed.
    ok = ok && band->RasterIO(GF_Write, 0, 0, g.cols, g.rows, v.data(), g.cols, g.rows, GDT_Float64, 0, 0) == CE_None;
  }
  // Closing flushes what GDAL still holds, so the file is complete only after this.
  GDALClose(ds);
  return ok;
}

QString dif_name(const QString& d1, const QString& d2) {
  return QStringLiteral("dif_%1-%2.data.geo.tif").arg(d1, d2);
}
QString unw_name(const QString& d1, const QString& d2) {
  return QStringLiteral("unw_%1-%2.data.geo.tif").arg(d1, d2);
}
QString ts_name(const QString& d1, const QString& d2) {
  return QStringLiteral("%1_%2.ts.cm.data.geo.tif").arg(d1, d2);
}
// The arguments come in the opposite order to the name: component "a" and stem "b" give
// b_a.data.tif.
QString velocity_name(const QString& component, const QString& stem) {
  return QStringLiteral("%1_%2.data.tif").arg(stem, component);
}

// The origin moves to the opposite edge and the step changes sign. With lat0 36, dlat -0.1 and 10
// rows, the result starts at 35 and steps by 0.1, covering the same span.
Grid south_up(const Grid& g) {
  Grid s = g;
  s.lat0 = g.lat0 + g.rows * g.dlat;
  s.dlat = -g.dlat;
  return s;
}

// Pixels become square with the size of `dlon`, and the old `dlat` is ignored. The origin stays
// put, and an angle of 0 gives a plain north-up grid.
Grid rotated(const Grid& g, double radians) {
  Grid r = g;
  const double px = std::fabs(g.dlon);
  r.dlon = px * std::cos(radians);
  r.lon_per_row = px * std::sin(radians);
  r.lat_per_col = px * std::sin(radians);
  r.dlat = -px * std::cos(radians);
  return r;
}

// The lon and lat fields now hold projected coordinates in the units of `epsg`, and the negative
// step keeps row 0 at the north.
Grid projected(const Grid& g, int epsg, double x0, double y0, double pixel) {
  Grid p = g;
  p.epsg = epsg;
  p.lon0 = x0;
  p.lat0 = y0;
  p.dlon = pixel;
  p.dlat = -pixel;
  return p;
}

// EPSG 32654 is WGS 84 / UTM zone 54N, so the origin and the 30 pixel size are in metres.
Grid utm_54n(const Grid& g) {
  return projected(g, 32654, 390000, 3985000, 30);
}

QString write_dif(const QString& dir, const Grid& g, const std::vector<double>& amp, const std::vector<double>& phase,
                  const QString& name, std::optional<double> nodata) {
  const QString p = QDir(dir).filePath(name);
  return write(p, g, {amp, phase}, GDT_Float32, nodata) ? p : QString();
}

QString write_single(const QString& dir, const QString& name, const Grid& g, const std::vector<double>& values,
                     GDALDataType type, std::optional<double> nodata) {
  const QString p = QDir(dir).filePath(name);
  return write(p, g, {values}, type, nodata) ? p : QString();
}

QString write_damaged_dif(const QString& dir, const Grid& g, Damage damage, const QString& name) {
  GDALAllRegister();
  const QString path = QDir(dir).filePath(name);
  const char* const options[] = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", nullptr};
  GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      path.toUtf8().constData(), g.cols, g.rows, 2, GDT_Float32, const_cast<char**>(options));
  if (!ds) return {};
  std::array<double, 6> gt = g.gdal_geotransform();
  ds->SetGeoTransform(gt.data());
  if (g.epsg != 0) {
    OGRSpatialReference srs;
    srs.importFromEPSG(g.epsg);
    ds->SetSpatialRef(&srs);
  }
  std::vector<float> amp(g.size()), phase(g.size());
  // A fixed, nonzero seed gives the same file content on each run; this generator would stay at
  // zero if started there.
  uint32_t s = 2463534242u;
  for (size_t i = 0; i < g.size(); ++i) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    amp[i] = 50.0f + float(s % 1000) / 10.0f;
    // Amplitudes run from 50.0 to 149.9 and phases from -3.1 to about 3.094, just inside plus or
    // minus pi.
    phase[i] = -3.1f + 6.2f * float((s >> 10) % 1000) / 1000.0f;
  }
  bool ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, g.cols, g.rows, amp.data(), g.cols, g.rows, GDT_Float32, 0,
                                           0) == CE_None &&
            ds->GetRasterBand(2)->RasterIO(GF_Write, 0, 0, g.cols, g.rows, phase.data(), g.cols, g.rows, GDT_Float32, 0,
                                           0) == CE_None;
  // The file must be closed before it is reopened below, or its size and bytes would not be final.
  GDALClose(ds);
  if (!ok) return {};
  QFile f(path);
  if (!f.open(QIODevice::ReadWrite)) return {};
  const qint64 size = f.size();
  // Of 1000 bytes, noise replaces 400 to 599 and leaves the length and both ends alone, while
  // truncation keeps the first 500.
  if (damage == Damage::RandomBytes) {
    std::mt19937 random(7);
    QByteArray noise(int(size / 5), Qt::Uninitialized);
    for (char& c : noise) c = char(random() & 0xff);
    if (!f.seek(size * 2 / 5) || f.write(noise) != noise.size()) return {};
  } else if (damage == Damage::Truncated) {
    if (!f.resize(size / 2)) return {};
  }
  return path;
}

}  // namespace geotiff_fixtures
