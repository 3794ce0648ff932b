#pragma once

#include <QString>

#include <gdal.h>

#include <array>
#include <optional>
#include <vector>

// Small GeoTIFFs of every product kind, written with GDAL: north-up EPSG:4326 grids with chosen
// values and optional nodata, so each test builds exactly the file that shows its fault.
namespace geotiff_fixtures {

struct Grid {
  int rows = 4;
  int cols = 5;
  double lon0 = 139.0;  // outer top-left corner (in the CRS's units: metres for a projected one)
  double lat0 = 36.0;
  double dlon = 0.001;     // negative: columns run west
  double dlat = -0.001;    // positive: rows run north (south-up)
  double lon_per_row = 0;  // rotation terms (GDAL's GT[2] and GT[4])
  double lat_per_col = 0;
  int epsg = 4326;            // 0: no CRS written
  bool georeferenced = true;  // false: neither geotransform nor CRS written

  std::array<double, 6> gdal_geotransform() const { return {lon0, dlon, lon_per_row, lat0, lat_per_col, dlat}; }

  Grid shifted(double dlon_deg, double dlat_deg) const {
    Grid g = *this;
    g.lon0 += dlon_deg;
    g.lat0 += dlat_deg;
    return g;
  }
  Grid resized(int r, int c) const {
    Grid g = *this;
    g.rows = r;
    g.cols = c;
    return g;
  }
  size_t size() const { return size_t(rows) * size_t(cols); }
};

// The same size and corner area in other orientations and CRSs (pixels of 0.001°, or of 30 m).
Grid south_up(const Grid& g);                 // rows run north from the outline's south edge
Grid rotated(const Grid& g, double radians);  // the pixel axes turned by `radians`
Grid utm_54n(const Grid& g);                  // WGS 84 / UTM zone 54N, 30 m pixels, near 139° E 36° N
// North-up in a projected CRS: top-left corner (x0, y0), square pixels of `pixel` CRS units.
Grid projected(const Grid& g, int epsg, double x0, double y0, double pixel);

// A band filled with one value.
std::vector<double> filled(const Grid& g, double v);
// A band with value = row * cols + col (+ offset).
std::vector<double> ramp(const Grid& g, double offset = 0);

// Writes `bands` (row-major, grid size each) to `path`; false on failure.
bool write(const QString& path, const Grid& g, const std::vector<std::vector<double>>& bands,
           GDALDataType type = GDT_Float32, std::optional<double> nodata = std::nullopt);

// Typical names of each kind (valid by the naming rules).
QString dif_name(const QString& d1 = QStringLiteral("20230105"), const QString& d2 = QStringLiteral("20230212"));
QString unw_name(const QString& d1 = QStringLiteral("20230105"), const QString& d2 = QStringLiteral("20230212"));
QString ts_name(const QString& d1 = QStringLiteral("20230105"), const QString& d2 = QStringLiteral("20230212"));
// Velocity name for "ar", "dr", "qe" or "qu".
QString velocity_name(const QString& component, const QString& stem = QStringLiteral("area1"));

// An interferogram (amplitude band 1, wrapped phase band 2) in `dir`; returns its path.
QString write_dif(const QString& dir, const Grid& g, const std::vector<double>& amp, const std::vector<double>& phase,
                  const QString& name = dif_name(), std::optional<double> nodata = std::nullopt);
// A single-band product in `dir`; returns its path.
QString write_single(const QString& dir, const QString& name, const Grid& g, const std::vector<double>& values,
                     GDALDataType type = GDT_Float32, std::optional<double> nodata = std::nullopt);

// An interferogram stored as large products are (tiled in 128² blocks, DEFLATE, amplitude and phase
// of each pixel side by side), of amplitudes 50 … 150 and phases over a whole cycle, then damaged:
// random bytes over the middle fifth of the file's bytes (the blocks there no longer decode), or the
// file cut at half its size. On the grid and CRS of `g`. Returns its path, empty on failure.
enum class Damage { None, RandomBytes, Truncated };
QString write_damaged_dif(const QString& dir, const Grid& g, Damage damage, const QString& name = dif_name());

}  // namespace geotiff_fixtures
