// Layers in any CRS and any grid orientation land at their true place: every check compares with
// GDAL's own geotransform and GDAL's own coordinate transformation of the file, never with the warp.

#include "dialog_layer_prompts.h"
#include "gdal_truth.h"
#include "geotiff_fixtures.h"
#include "render_kernels.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>
#include <numbers>

using namespace geotiff_fixtures;

Q_DECLARE_METATYPE(geotiff_fixtures::Grid)

namespace {

// A layer's value at the pixel that contains (lon, lat); NaN outside or without data.
double layer_value(const TifData& t, double lon, double lat) {
  const auto rc = t.idx(lon, lat);
  if (!rc) return std::nan("");
  return t.get_data_array(true, true).value(int(rc->first), int(rc->second));
}

// The raster's extent on the map equals the box of the file's outline transformed by GDAL, within
// one pixel of the grid, and three points inside it hold the values GDAL reads there.
void check_against_gdal(const TifData& t, const GdalTruth& g) {
  QVERIFY(t.aff);
  const GeoTransform a = *t.aff;
  QVERIFY(a.b == 0 && a.d == 0 && a.a > 0 && a.e < 0);
  const auto [rows, cols] = t.shape();
  double w = 1e9, e = -1e9, s = 1e9, n = -1e9;
  const int steps = 200;
  for (int i = 0; i <= steps; ++i) {
    const double f = double(i) / steps;
    for (const auto& [x, y] :
         {std::pair{f * g.cols, 0.0}, {f * g.cols, double(g.rows)}, {0.0, f * g.rows}, {double(g.cols), f * g.rows}}) {
      const auto [lon, lat] = g.lonlat(x, y);
      w = std::min(w, lon), e = std::max(e, lon), s = std::min(s, lat), n = std::max(n, lat);
    }
  }
  const auto tl = pixel_to_lonlat(0, 0, a), br = pixel_to_lonlat(cols, rows, a);
  QVERIFY(tl && br);
  const double px = a.a, py = -a.e;
  QVERIFY2(std::fabs(tl->first - w) <= px && std::fabs(br->first - e) <= px,
           qPrintable(QStringLiteral("lon %1..%2 vs GDAL %3..%4").arg(tl->first).arg(br->first).arg(w).arg(e)));
  QVERIFY2(std::fabs(tl->second - n) <= py && std::fabs(br->second - s) <= py,
           qPrintable(QStringLiteral("lat %1..%2 vs GDAL %3..%4").arg(br->second).arg(tl->second).arg(s).arg(n)));
  // Each corner pixel of the file lies in the grid, at the place GDAL gives.
  for (const auto& [x, y] :
       {std::pair{0.5, 0.5}, {g.cols - 0.5, 0.5}, {0.5, g.rows - 0.5}, {g.cols - 0.5, g.rows - 0.5}}) {
    const auto [lon, lat] = g.lonlat(x, y);
    const auto rc = t.idx(lon, lat);
    QVERIFY2(rc && rc->first >= 0 && rc->first < rows && rc->second >= 0 && rc->second < cols,
             qPrintable(QStringLiteral("file pixel (%1, %2) at %3, %4 falls on grid pixel (%5, %6) of %7 × %8")
                            .arg(x)
                            .arg(y)
                            .arg(lon, 0, 'f', 7)
                            .arg(lat, 0, 'f', 7)
                            .arg(rc ? rc->second : -1)
                            .arg(rc ? rc->first : -1)
                            .arg(cols)
                            .arg(rows)));
    const auto centre = t.txy(double(rc->first), double(rc->second));
    QVERIFY(std::fabs(centre->first - lon) <= px && std::fabs(centre->second - lat) <= py);
  }
  // Values: grid pixels whose centre falls well inside a file pixel with data (the warp places a
  // pixel to within 1/8 of a pixel, so centres near a file pixel's edge are no fair probe).
  int probes = 0;
  const int stride = std::max(1, rows * cols / 5000);
  for (int i = rows * cols / 3; i < rows * cols && probes < 3; i += stride) {
    const int r = i / cols, c = i % cols;
    const auto [lon, lat] = *t.txy(r, c);
    const auto [x, y] = g.pixel(lon, lat);
    const double fx = x - std::floor(x), fy = y - std::floor(y);
    if (x < 0 || y < 0 || x >= g.cols || y >= g.rows || fx < 0.25 || fx > 0.75 || fy < 0.25 || fy > 0.75) continue;
    const double expected = g.value(int(x), int(y));
    if (!std::isfinite(expected) || expected == 0) continue;
    const RasterBand& band = t.phs ? *t.phs : (t.oth ? *t.oth : *t.amp);
    QCOMPARE(band.value(r, c), expected);
    ++probes;
  }
  QCOMPARE(probes, 3);
}

}  // namespace

class TestTifDataCrs : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void oriented_grids_data();
  void oriented_grids();
  void every_source_pixel_shown_data();
  void every_source_pixel_shown();
  void north_up_wgs84_taken_as_is_data();
  void north_up_wgs84_taken_as_is();
  void real_utm_product();
  void region_check_on_warped_grid();
  void no_georeference_data();
  void no_georeference();

 private:
  QTemporaryDir _dir;
  QString sub(const QString& name) {
    QDir(_dir.path()).mkpath(name);
    return _dir.filePath(name);
  }
};

void TestTifDataCrs::initTestCase() {
  QVERIFY(_dir.isValid());
  DialogLayerPrompts::install();
}

void TestTifDataCrs::oriented_grids_data() {
  QTest::addColumn<Grid>("grid");
  QTest::addColumn<int>("type");
  QTest::addColumn<int>("outside_corner");  // the grid's top-left pixel lies outside the file: 1, inside: 0, either: -1
  Grid g = Grid().resized(12, 15);
  const Grid south = south_up(g);
  Grid west = g;
  west.lon0 = 139.0 + 15 * 0.001;
  west.dlon = -0.001;
  const Grid turned = rotated(g, std::numbers::pi / 6);
  const Grid mercator = projected(g, 3857, 15473000, 4300000, 100);
  const Grid utm = utm_54n(g);
  Grid bare_rotated = turned;
  bare_rotated.epsg = 0;
  QTest::newRow("south-up") << south << int(GDT_Float32) << 0;
  QTest::newRow("west-pointing") << west << int(GDT_Float32) << 0;
  QTest::newRow("rotated 30 degrees") << turned << int(GDT_Float32) << 1;
  QTest::newRow("rotated, no CRS (taken as WGS 84)") << bare_rotated << int(GDT_Float32) << 1;
  QTest::newRow("EPSG:3857") << mercator << int(GDT_Float32) << 0;
  QTest::newRow("UTM 54N int16") << utm << int(GDT_Int16) << -1;
}

void TestTifDataCrs::oriented_grids() {
  QFETCH(Grid, grid);
  QFETCH(int, type);
  QFETCH(int, outside_corner);
  // Values constant over 3 × 3 blocks: a pixel placed to within one pixel still reads its block.
  std::vector<double> v(grid.size());
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.cols; ++c) v[size_t(r * grid.cols + c)] = 1 + (r / 3) * 5 + (c / 3);
  const QString dir = sub(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
  const QString p = write_single(dir, velocity_name(QStringLiteral("ar")), grid, v, GDALDataType(type));
  QVERIFY(!p.isEmpty());
  const auto opened = TifData::open(p);
  QVERIFY(opened);
  QCOMPARE(opened->placement, Placement::Warped);

  TifData t;
  ScopedDialogs d;
  QCOMPARE(t.load_phase(p).phs_path, std::optional<QString>(p));
  QCOMPARE(d->asked().size(), 0);
  QVERIFY(t.oth);
  const GdalTruth g(p);
  QVERIFY(g.ds);
  // Three probe pixels: the middle of a block, each at the place GDAL's geotransform gives.
  for (const auto& [col, row] : {std::pair{1, 1}, {13, 4}, {7, 10}}) {
    const auto [lon, lat] = g.lonlat(col + 0.5, row + 0.5);
    const double expected = v[size_t(row * grid.cols + col)];
    QCOMPARE(layer_value(t, lon, lat), expected);
    QCOMPARE(latlontif_to_val(lat, lon, p).value_or(-1), expected);
  }
  // The grid's extent is the file's outline; where the file does not reach there is no data.
  const auto [rows, cols] = t.shape();
  QVERIFY(rows > 0 && cols > 0);
  const DataArray da = t.get_data_array(true, true);
  if (outside_corner >= 0) {
    QCOMPARE(std::isnan(da.value(0, 0)), outside_corner == 1);
    QCOMPARE(qAlpha(t.pRGB().pixel(0, 0)), outside_corner == 1 ? 0 : 255);
  }
  const auto [lonmin_expected, latmax_expected] = *t.txy(0, 0);
  QCOMPARE(t.lonmin, lonmin_expected);
  QCOMPARE(t.latmax, latmax_expected);
  QCOMPARE(t.crs, opened->crs);
  OGRSpatialReference srs;
  QCOMPARE(srs.importFromWkt(t.crs.toUtf8().constData()), OGRERR_NONE);
  QCOMPARE(srs.GetAuthorityCode(nullptr), "4326");
  if (grid.epsg == 3857) check_against_gdal(t, g);
}

// Every pixel of a turned, flipped or projected file keeps a place in the warped grid: the value
// shown and read at each source pixel's true centre (as GDAL places it) is that pixel's own.
void TestTifDataCrs::every_source_pixel_shown_data() {
  QTest::addColumn<Grid>("grid");
  const Grid small = Grid().resized(3, 4);
  const Grid g = Grid().resized(12, 15);
  QTest::newRow("rotated 3x4, 30 degrees") << rotated(small, std::numbers::pi / 6);
  QTest::newRow("rotated 3x4, 1 degree") << rotated(small, std::numbers::pi / 180);
  QTest::newRow("rotated 45 degrees") << rotated(g, std::numbers::pi / 4);
  QTest::newRow("south-up") << south_up(g);
  QTest::newRow("UTM 54N") << utm_54n(g);
}

void TestTifDataCrs::every_source_pixel_shown() {
  QFETCH(Grid, grid);
  std::vector<double> v(grid.size());
  for (size_t k = 0; k < v.size(); ++k) v[k] = double(k + 1);
  const QString dir = sub(QStringLiteral("every_%1").arg(qHash(QByteArray(QTest::currentDataTag()))));
  const QString p = write_single(dir, velocity_name(QStringLiteral("ar")), grid, v, GDT_Float32);
  TifData t;
  ScopedDialogs d;
  QCOMPARE(t.load_phase(p).phs_path, std::optional<QString>(p));
  const GdalTruth g(p);
  QVERIFY(g.ds);
  for (int row = 0; row < grid.rows; ++row)
    for (int col = 0; col < grid.cols; ++col) {
      const auto [lon, lat] = g.lonlat(col + 0.5, row + 0.5);
      const double expected = v[size_t(row * grid.cols + col)];
      QCOMPARE(layer_value(t, lon, lat), expected);
      QCOMPARE(latlontif_to_val(lat, lon, p).value_or(-1), expected);
    }
  // A sane size: a handful of grid pixels per source pixel, not a blow-up.
  const auto [rows, cols] = t.shape();
  QVERIFY2(double(rows) * cols <= 8.0 * double(grid.size()) + 64,
           qPrintable(QStringLiteral("%1 × %2 for %3 pixels").arg(rows).arg(cols).arg(grid.size())));
}

void TestTifDataCrs::north_up_wgs84_taken_as_is_data() {
  QTest::addColumn<int>("epsg");
  QTest::newRow("EPSG:4326") << 4326;
  QTest::newRow("no CRS") << 0;
}

void TestTifDataCrs::north_up_wgs84_taken_as_is() {
  QFETCH(int, epsg);
  Grid g = Grid().resized(6, 7);
  g.epsg = epsg;
  const QString p = write_single(sub(QStringLiteral("asis_%1").arg(epsg)), velocity_name(QStringLiteral("ar")), g,
                                 ramp(g), GDT_Float32, -1.0);
  const auto f = TifData::open(p);
  QVERIFY(f);
  QCOMPARE(f->placement, Placement::AsIs);
  // The file itself, not a virtual copy of it.
  QCOMPARE(QString::fromUtf8(f->ds->GetDriver()->GetDescription()), QStringLiteral("GTiff"));
  double gt[6];
  f->ds->GetGeoTransform(gt);
  QCOMPARE(f->aff, GeoTransform::from_gdal(gt));
  QCOMPARE(f->rows, g.rows);
  QCOMPARE(f->cols, g.cols);
  if (epsg == 0)
    QVERIFY(f->crs.isEmpty());
  else
    QVERIFY(!f->crs.isEmpty());
  TifData t;
  QVERIFY(t.load_phase(p).phs_path);
  QCOMPARE(t.oth->value(5, 6), 41.0);
  QVERIFY(t.oth->has_nodata());
}

void TestTifDataCrs::real_utm_product() {
  const QString src =
      QDir(qEnvironmentVariable("MIRELO_REALDATA_DIR")).filePath(QStringLiteral("hyp3-mintpy/test_unw_phase.tif"));
  if (!QFile::exists(src)) QSKIP("real data not present");
  const QString p =
      QDir(sub(QStringLiteral("hyp3"))).filePath(unw_name(QStringLiteral("20200101"), QStringLiteral("20200113")));
  QVERIFY(QFile::copy(src, p));
  TifData t;
  ScopedDialogs d;
  QVERIFY(t.load_phase(p).phs_path);
  QVERIFY(t.oth);
  const GdalTruth g(p);
  QVERIFY(g.ds && g.to_lonlat);
  check_against_gdal(t, g);
  // Latitudes and longitudes where the product lies (Aleutians), not metres.
  QVERIFY(t.latmax < 54 && t.latmin > 53 && t.lonmin > -169 && t.lonmax < -165);
  // The file's nodata (0) is no data on the grid, and so is everything outside its outline.
  QVERIFY(t.oth->has_nodata());
  QCOMPARE(t.oth->nodata(), 0.0);
  QVERIFY(std::isnan(t.get_data_array(true, true).value(0, 0)));
  // Unwrapped phase in the status bar: centimetres of the value GDAL reads at a pixel with data.
  int checked = 0;
  for (int x = 0; x < g.cols && checked < 3; x += 7) {
    const int y = g.rows / 2;
    const double raw = g.value(x, y);
    if (raw == 0 || !std::isfinite(raw)) continue;
    const auto [lon, lat] = g.lonlat(x + 0.5, y + 0.5);
    const auto rc = t.idx(lon, lat);
    QVERIFY(rc);
    const auto [fx, fy] = g.pixel(t.txy(double(rc->first), double(rc->second))->first,
                                  t.txy(double(rc->first), double(rc->second))->second);
    // Only where the grid pixel's centre falls in this same file pixel.
    if (int(std::floor(fx)) != x || int(std::floor(fy)) != y) continue;
    QCOMPARE(layer_value(t, lon, lat), double(render_kernels::scaled_value(float(raw), true)));
    ++checked;
  }
  QCOMPARE(checked, 3);
}

void TestTifDataCrs::region_check_on_warped_grid() {
  Grid g = Grid().resized(9, 11);
  g.epsg = 32654;
  g.lon0 = 390000;
  g.lat0 = 3985000;
  g.dlon = 30;
  g.dlat = -30;
  const QString dir = sub(QStringLiteral("region"));
  const QString dif = write_dif(dir, g, filled(g, 2.0), filled(g, 0.5));
  const QString unw = write_single(dir, unw_name(), g, ramp(g));
  // A UTM interferogram of the same grid is found as amplitude for the UTM unwrapped phase.
  {
    TifData t;
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    const LoadResult r = t.load_phase(unw);
    QCOMPARE(r.amp_path, std::optional<QString>(dif));
    QCOMPARE(d->count(QStringLiteral("message")), 1);
    QCOMPARE(t.amp->rows(), t.oth->rows());
  }
  // Shifted by one pixel, the same data is another region.
  const QString other = sub(QStringLiteral("region_shifted"));
  const QString shifted = write_dif(other, g.shifted(30, 0), filled(g, 2.0), filled(g, 0.5));
  TifData t;
  ScopedDialogs d;
  d->push_button(QMessageBox::No);
  QVERIFY(t.load_phase(unw).phs_path);
  QVERIFY(!t.amp);
  QVERIFY(!t.load_amp(shifted).amp_path);
  QCOMPARE(d->asked().size(), 2);
  QCOMPARE(d->asked().last().text, QStringLiteral("画像の領域が位相レイヤの領域と一致しません"));
}

void TestTifDataCrs::no_georeference_data() {
  QTest::addColumn<bool>("with_crs");  // a CRS alone places nothing
  QTest::addColumn<bool>("agree");
  QTest::addColumn<bool>("headless");  // no window layer to ask: taken as declined, nothing shown
  QTest::newRow("declined") << false << false << false;
  QTest::newRow("agreed") << false << true << false;
  QTest::newRow("CRS only, agreed") << true << true << false;
  QTest::newRow("no one to ask") << false << false << true;
}

void TestTifDataCrs::no_georeference() {
  QFETCH(bool, with_crs);
  QFETCH(bool, agree);
  QFETCH(bool, headless);
  Grid g = Grid().resized(5, 8);
  g.georeferenced = false;
  const QString dir = sub(QStringLiteral("nogeo_%1_%2_%3").arg(with_crs).arg(agree).arg(headless));
  const QString p = write_single(dir, velocity_name(QStringLiteral("qe")), g, ramp(g, 10));
  QVERIFY(!p.isEmpty());
  if (with_crs) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(p.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    OGRSpatialReference srs;
    srs.importFromEPSG(32654);
    ds->SetSpatialRef(&srs);
  }
  TifData t;
  ScopedDialogs d;
  if (headless)
    set_layer_prompts(nullptr);
  else
    d->push_button(agree ? QMessageBox::Yes : QMessageBox::No);
  const LoadResult r = t.load_phase(p);
  if (headless) {
    DialogLayerPrompts::install();
    QCOMPARE(d->asked().size(), 0);
    QVERIFY(!r.phs_path && !t.oth && !t.aff);
    return;
  }
  QCOMPARE(d->asked().size(), 1);
  const auto& asked = d->asked().first();
  QCOMPARE(asked.icon, QMessageBox::Warning);
  QCOMPARE(asked.title, QStringLiteral("警告"));
  QVERIFY(asked.text.contains(p));
  QCOMPARE(r.phs_path.has_value(), agree);
  QCOMPARE(t.oth.has_value(), agree);
  QCOMPARE(t.aff.has_value(), agree);
  QCOMPARE(t.has_render(), agree);
  if (!agree) return;
  // On its pixel grid: pixel (x, y) at (x, −y) × the grid step from 0°, 0°, no CRS claimed.
  QCOMPARE(*t.aff, (GeoTransform{PIXEL_GRID_STEP, 0, 0, 0, -PIXEL_GRID_STEP, 0}));
  QVERIFY(t.crs.isEmpty());
  QCOMPARE(t.idx(6.5 * PIXEL_GRID_STEP, -3.5 * PIXEL_GRID_STEP), (std::optional<std::pair<int64_t, int64_t>>({3, 6})));
  QCOMPARE(t.oth->value(3, 6), 10.0 + 3 * 8 + 6);
}

MIRELO_TEST_MAIN(TestTifDataCrs)
#include "tst_tifdata_crs.moc"
