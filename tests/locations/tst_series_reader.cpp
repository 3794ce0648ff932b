#include "coordinate_transform.h"
#include "gdal_truth.h"
#include "geotiff_fixtures.h"
#include "test_main.h"
#include "tifdata.h"
#include "location_model.h"
#include "log_capture.h"
#include "series_analysis.h"
#include "series_reader.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>

#include <cmath>

using namespace geotiff_fixtures;

class TestSeriesReader : public QObject {
  Q_OBJECT
 private slots:
  void values_and_gaps();
  void bad_files_left_out();
  void cache_bound_and_many();
  void real_time_series();
  void placed_like_the_layer_data();
  void placed_like_the_layer();
  void file_pixel_as_gdal_names_it_data();
  void file_pixel_as_gdal_names_it();
  void pixel_of_a_place_data();
  void pixel_of_a_place();
  void reference_date_data();
  void reference_date();
};

Q_DECLARE_METATYPE(geotiff_fixtures::Grid)

// Three dates on a 4×5 grid: 2nd date has nodata −9999 at pixel (row 1, col 2), 3rd date NaN there.
void TestSeriesReader::values_and_gaps() {
  QTemporaryDir dir;
  const Grid g;
  for (int k = 0; k < 3; ++k) {
    std::vector<double> v = ramp(g, 100.0 * k);
    if (k == 1) v[1 * 5 + 2] = -9999;
    if (k == 2) v[1 * 5 + 2] = std::nan("");
    if (k == 0) v[0] = -std::numeric_limits<double>::infinity();
    write_single(dir.path(), ts_name("20230101", QStringLiteral("2023010%1").arg(k + 2)), g, v, GDT_Float32,
                 k == 1 ? std::optional<double>(-9999) : std::nullopt);
  }
  LocationModel m;
  m.set_data_dir(dir.path());
  SeriesReader r(m.get_real_dates());
  // Every file names 20230101, which none holds: it comes first, as the zero of the series.
  QCOMPARE(r.dates().size(), 4);
  QCOMPARE(r.dates()[0].text, QStringLiteral("20230101"));
  QVERIFY(r.dates()[0].reference && !r.dates()[1].reference);
  QCOMPARE(r.dates()[1].text, QStringLiteral("20230102"));
  QCOMPARE(r.dates()[3].x_ms, QDate(2023, 1, 4).startOfDay().toMSecsSinceEpoch());

  struct Case {
    const char* what;
    double lat, lon;
    std::vector<std::optional<double>> expected;
  };
  // Pixel (row, col) contains lat 36 − 0.001·(row + f), lon 139 + 0.001·(col + f).
  const Case cases[] = {
      {"valid pixel (2, 3)", 35.99750, 139.00350, {0.0, 13.0, 113.0, 213.0}},
      {"nodata then NaN", 35.99850, 139.00250, {0.0, 7.0, std::nullopt, std::nullopt}},
      {"-Inf first date", 35.99950, 139.00050, {0.0, std::nullopt, 100.0, 200.0}},
      {"outside: no value, never 0", 35.9, 139.0025, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"west edge inclusive", 35.99950, 139.0, {0.0, std::nullopt, 100.0, 200.0}},
      {"just past the east edge", 35.99950, 139.0051, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) QVERIFY2(r.read(c.lat, c.lon) == c.expected, c.what);
}

void TestSeriesReader::bad_files_left_out() {
  QTemporaryDir dir;
  const Grid g;
  write_single(dir.path(), ts_name("20230101", "20230102"), g, filled(g, 1));
  write_single(dir.path(), ts_name("20230101", "20230103"), g, filled(g, 2));
  QFile broken(dir.filePath(ts_name("20230101", "20230104")));
  broken.open(QIODevice::WriteOnly);
  broken.write("not a tiff");
  broken.close();
  write_single(dir.path(), ts_name("20230101", "20231399"), g, filled(g, 9));  // no such date
  LocationModel m;
  m.set_data_dir(dir.path());
  LogCapture log;
  SeriesReader r(m.get_real_dates());
  // The reference date 20230101 (no file) first, then the three dated files.
  QCOMPARE(r.dates().size(), 4);
  const auto a = r.read(35.9995, 139.0005);
  const auto b = r.read(35.9985, 139.0015);
  QCOMPARE(a, (SeriesReader::Values{0.0, 1.0, 2.0, std::nullopt}));
  QCOMPARE(b, a);
  QVERIFY(r.usable(0) && r.usable(1) && r.usable(2) && !r.usable(3));
  QCOMPARE(int(log.records().filter(QStringLiteral("20230104.ts.cm.data.geo.tif")).size()), 1);  // once, not per series
  QCOMPARE(int(log.records().filter(QStringLiteral("20231399.ts.cm.data.geo.tif")).size()), 1);
}

void TestSeriesReader::cache_bound_and_many() {
  QTemporaryDir dir;
  const Grid g;
  for (int k = 1; k <= 6; ++k)
    write_single(dir.path(), ts_name("20230101", QStringLiteral("202302%1").arg(k, 2, 10, QLatin1Char('0'))), g,
                 ramp(g, 1000.0 * k));
  LocationModel m;
  m.set_data_dir(dir.path());
  SeriesReader r(m.get_real_dates(), 4);
  const std::vector<std::pair<double, double>> where = {{35.9995, 139.0005}, {35.9965, 139.0045}, {0, 0}};
  int calls = 0;
  const auto many = r.read_many(where, [&](int done, int total) {
    ++calls;
    return done <= total;
  });
  // Six files and the reference date 20230101 that none holds.
  QCOMPARE(calls, 7);
  QVERIFY(r.open_count() <= 4);
  QCOMPARE(many.size(), size_t(3));
  for (size_t k = 0; k < where.size(); ++k) QCOMPARE(many[k], r.read(where[k].first, where[k].second));
  QCOMPARE(many[1][6], std::optional<double>(6000 + 3 * 5 + 4));
  // Cancelling returns nothing rather than part of the series.
  QVERIFY(r.read_many(where, [](int done, int) { return done < 2; }).empty());
}

// The converted PyRate time series, renamed into the naming rule: the reader's values equal GDAL's,
// the stack's reference date (2006-06-19, which no file holds) is the zero of every series with a
// value, and the trend over that series is PyRate's own velocity of the pixel.
void TestSeriesReader::real_time_series() {
  const QString src = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/pyrate-small-ts-CONVERTED");
  const QStringList files = QDir(src).entryList({QStringLiteral("tscuml_*.tif")}, QDir::Files, QDir::Name);
  if (files.size() != 12) QSKIP("real time series not present");
  QTemporaryDir dir;
  for (const QString& f : files)  // tscuml_20060619_20060828.tif → 20060619_20060828.ts.cm.data.geo.tif
    QVERIFY(QFile::copy(src + '/' + f, dir.filePath(f.mid(7, 17) + QStringLiteral(".ts.cm.data.geo.tif"))));
  LocationModel m;
  m.set_data_dir(dir.path());
  SeriesReader r(m.get_real_dates());
  QCOMPARE(r.dates().size(), 13);
  QCOMPARE(r.dates()[0].text, QStringLiteral("20060619"));
  QVERIFY(r.dates()[0].reference);
  GDALAllRegister();
  // Pixel centres: (row 2, col 5) valid on every date; (27, 22) NaN on the last date only; (42, 25)
  // NaN throughout.
  const std::pair<int, int> pixels[] = {{2, 5}, {27, 22}, {42, 25}};
  std::vector<std::pair<double, double>> where;
  for (auto [row, col] : pixels)
    where.push_back({-34.17 - 0.000833333 * (row + 0.5), 150.91 + 0.000833333 * (col + 0.5)});
  const auto series = r.read_many(where);
  QCOMPARE(series[0][0], std::optional<double>(0.0));
  QCOMPARE(series[1][0], std::optional<double>(0.0));
  QCOMPARE(series[2][0], std::nullopt);
  int gaps[3] = {0, 0, 0};
  for (int i = 1; i < 13; ++i) {
    auto* ds = GDALDataset::FromHandle(GDALOpen(r.dates()[i].path.toUtf8().constData(), GA_ReadOnly));
    QVERIFY(ds);
    for (int k = 0; k < 3; ++k) {
      float v = 0;
      QCOMPARE(ds->GetRasterBand(1)->RasterIO(GF_Read, pixels[k].second, pixels[k].first, 1, 1, &v, 1, 1, GDT_Float32,
                                              0, 0, nullptr),
               CE_None);
      if (std::isnan(v)) {
        QCOMPARE(series[k][i], std::nullopt);
        ++gaps[k];
      } else {
        QCOMPARE(series[k][i], std::optional<double>(v));
      }
    }
    GDALClose(GDALDataset::ToHandle(ds));
  }
  QCOMPARE(gaps[0], 0);
  QCOMPARE(gaps[1], 1);
  QCOMPARE(gaps[2], 12);
  QCOMPARE(series[1][12], std::nullopt);
  // PyRate's velocity (mm/yr, float32) of the pixel valid throughout is the fit with the zero.
  auto* rate =
      GDALDataset::FromHandle(GDALOpen((src + QStringLiteral("/linear_rate.tif")).toUtf8().constData(), GA_ReadOnly));
  QVERIFY(rate);
  float pyrate = 0;
  QCOMPARE(rate->GetRasterBand(1)->RasterIO(GF_Read, pixels[0].second, pixels[0].first, 1, 1, &pyrate, 1, 1,
                                            GDT_Float32, 0, 0, nullptr),
           CE_None);
  GDALClose(GDALDataset::ToHandle(rate));
  std::vector<double> x;
  for (const SeriesReader::Date& d : r.dates()) x.push_back(double(d.x_ms));
  const auto fit = fit_trend(x, series[0]);
  QVERIFY(fit);
  QCOMPARE(fit->points, 13);
  QVERIFY2(std::fabs(fit->velocity - double(pyrate)) < 1e-4 * std::max(1.0, std::fabs(double(pyrate))),
           qPrintable(QStringLiteral("%1 vs PyRate %2").arg(fit->velocity, 0, 'g', 10).arg(pyrate, 0, 'g', 10)));
}

// A place reads the sample of the file's pixel that contains it, as gdallocationinfo answers,
// also just inside a pixel's edge of a file that is shown through a warp.
void TestSeriesReader::file_pixel_as_gdal_names_it_data() {
  QTest::addColumn<Grid>("grid");
  const Grid g = Grid().resized(30, 40);
  QTest::newRow("UTM 54N") << utm_54n(g);
  Grid west = g;
  west.lon0 += g.cols * g.dlon;
  west.dlon = -g.dlon;
  QTest::newRow("x step negative") << west;
}

void TestSeriesReader::file_pixel_as_gdal_names_it() {
  QFETCH(Grid, grid);
  QTemporaryDir dir;
  const QString path = write_single(dir.path(), ts_name(QStringLiteral("20230101"), QStringLiteral("20230102")), grid,
                                    ramp(grid), GDT_Float32);
  SeriesReader reader({{QStringLiteral("20230102"), path}});
  const GdalTruth truth(path);
  QVERIFY(truth.ds);
  for (int row = 0; row < grid.rows; ++row)
    for (int col = 0; col < grid.cols; ++col)
      for (const auto& [fx, fy] : {std::pair{0.5, 0.5}, {0.5, 0.02}, {0.5, 0.98}, {0.02, 0.5}, {0.98, 0.5}}) {
        const auto [lon, lat] = truth.lonlat(col + fx, row + fy);
        const auto [px, py] = truth.pixel(lon, lat);
        const int gx = int(std::floor(px)), gy = int(std::floor(py));
        const SeriesReader::Values got = reader.read(lat, lon);
        QCOMPARE(got.size(), size_t(2));  // the reference date and the file
        QVERIFY(got[1].has_value());
        const QString at = QStringLiteral("pixel %1,%2 at +%3,+%4").arg(col).arg(row).arg(fx).arg(fy);
        QVERIFY2(*got[1] == truth.value(gx, gy), qPrintable(at + QStringLiteral(": %1").arg(*got[1])));
        QVERIFY2(latlontif_to_val(lat, lon, path) == truth.value(gx, gy), qPrintable(at));
      }
}

MIRELO_TEST_GUILESS_MAIN(TestSeriesReader)
#include "tst_series_reader.moc"

// Files in another CRS or grid orientation are read where GDAL places their pixels, as the layer
// is shown: three probe pixels per file, on every date.
void TestSeriesReader::placed_like_the_layer_data() {
  QTest::addColumn<Grid>("grid");
  const Grid g = Grid().resized(12, 15);
  QTest::newRow("north-up WGS 84") << g;
  QTest::newRow("south-up") << south_up(g);
  QTest::newRow("rotated") << rotated(g, 0.5);
  QTest::newRow("UTM 54N") << utm_54n(g);
}

void TestSeriesReader::placed_like_the_layer() {
  QFETCH(Grid, grid);
  QTemporaryDir dir;
  QMap<QString, QString> dates;
  for (int k = 0; k < 2; ++k) {
    // Constant over 3 × 3 blocks: a pixel placed to within one pixel still reads its block.
    std::vector<double> v(grid.size());
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.cols; ++c) v[size_t(r * grid.cols + c)] = 100 * k + 1 + (r / 3) * 5 + (c / 3);
    const QString d2 = QStringLiteral("2023010%1").arg(k + 2);
    dates.insert(d2, write_single(dir.path(), ts_name(QStringLiteral("20230101"), d2), grid, v, GDT_Float32));
  }
  SeriesReader reader(dates);
  const GdalTruth truth(dates.first());
  QVERIFY(truth.ds);
  for (const auto& [col, row] : {std::pair{1, 1}, {13, 4}, {7, 10}}) {
    const auto [lon, lat] = truth.lonlat(col + 0.5, row + 0.5);
    const SeriesReader::Values got = reader.read(lat, lon);
    // The reference date 20230101 (0, no file) and the two files.
    QCOMPARE(got.size(), size_t(3));
    QCOMPARE(got[0], std::optional<double>(0.0));
    for (int k = 0; k < 2; ++k) {
      QVERIFY(got[size_t(k + 1)].has_value());
      QCOMPARE(*got[size_t(k + 1)], 100.0 * k + 1 + (row / 3) * 5 + (col / 3));
    }
    // The status bar's reading of the same place agrees.
    QCOMPARE(latlontif_to_val(lat, lon, dates.first()).value_or(-1), *got[1]);
  }
  // Far outside the file: no value on any date, the reference date included.
  const SeriesReader::Values outside = reader.read(10.0, 10.0);
  QVERIFY(!outside[0] && !outside[1] && !outside[2]);
}

// The pixel of a place survives the rounding of ids and of binary floating point: every corner
// (a point on a pixel's left and top edges belongs to that pixel) and every centre, read back
// through the 7-decimal id, names the same pixel; a click registers the pixel that the read-out
// names at every zoom; a corner typed in decimals on a decimal grid lies on its pixel's edge.
void TestSeriesReader::pixel_of_a_place_data() {
  QTest::addColumn<Grid>("grid");
  QTest::addColumn<double>("zoom");
  QTest::addColumn<bool>("decimal");  // the grid's lines are finite decimals (4 places)
  Grid arcsec = Grid().resized(5, 7);
  arcsec.lon0 = 139.63299999999998;
  arcsec.lat0 = 35.77525;
  arcsec.dlon = 1.0 / 3600;
  arcsec.dlat = -1.0 / 3600;
  Grid three = Grid().resized(5, 7);
  three.lon0 = 139.5;
  three.dlon = 0.000833333333333333;
  three.dlat = -0.000833333333333333;
  Grid west = three;
  west.lon0 = 139.7;
  west.dlon = -three.dlon;
  Grid dec = Grid().resized(5, 7);
  dec.lon0 = 139.633;
  dec.lat0 = 35.7752;
  dec.dlon = 0.0002;
  dec.dlat = -0.0002;
  for (double z : {0.25, 1.0, 8.0}) {
    const QByteArray zt = QByteArray::number(z);
    QTest::newRow("1/3600 zoom " + zt) << arcsec << z << false;
    QTest::newRow("1/1200 zoom " + zt) << three << z << false;
    QTest::newRow("negative x step zoom " + zt) << west << z << false;
    QTest::newRow("0.0002 zoom " + zt) << dec << z << true;
  }
}

void TestSeriesReader::pixel_of_a_place() {
  QFETCH(Grid, grid);
  QFETCH(double, zoom);
  QFETCH(bool, decimal);
  const auto gt = grid.gdal_geotransform();
  const GeoTransform g = GeoTransform::from_gdal(gt.data());
  using Index = std::optional<std::pair<int64_t, int64_t>>;
  const auto through_id = [&](double lon, double lat) {
    const auto key = LocationId(lat, lon).key();
    return lonlat_to_pixel_index(key.second, key.first, g);
  };
  // One value per pixel, so that a neighbour's value shows.
  QTemporaryDir dir;
  std::vector<double> v(grid.size());
  for (size_t k = 0; k < v.size(); ++k) v[k] = double(k);
  QMap<QString, QString> dates;
  dates.insert(QStringLiteral("20230102"), write_single(dir.path(), ts_name("20230102", "20230102"), grid, v));
  SeriesReader reader(dates);
  for (int j = 0; j < grid.rows; ++j)
    for (int i = 0; i < grid.cols; ++i)
      for (double off : {0.0, 0.5}) {
        const auto ll = pixel_to_lonlat(i + off, j + off, g);
        QVERIFY(ll);
        QCOMPARE(through_id(ll->first, ll->second), Index(std::make_pair(int64_t(i), int64_t(j))));
        // A west-running grid is shown warped to north-up: its edges are the warp's, its centres its own.
        if (grid.dlon < 0 && off == 0.0) continue;
        const auto key = LocationId(ll->second, ll->first).key();
        QCOMPARE(reader.read(key.first, key.second)[0].value_or(-1), double(j * grid.cols + i));
      }
  // Clicks at every scene position over the raster.
  for (int sy = 0; sy < grid.rows * zoom; ++sy)
    for (int sx = 0; sx < grid.cols * zoom; ++sx) {
      const auto [tx, ty] = scene_to_pixel_int_round(sx, sy, zoom);
      const auto ll = scene_to_pixel_centre_lonlat(sx, sy, zoom, g);
      QVERIFY(ll);
      QCOMPARE(through_id(ll->first, ll->second), Index(std::make_pair(int64_t(tx), int64_t(ty))));
    }
  if (!decimal) return;
  // Typed corners: exact decimals on the grid lines.
  const qint64 lon0 = std::llround(grid.lon0 * 1e4), lat0 = std::llround(grid.lat0 * 1e4);
  const qint64 step_x = std::llround(grid.dlon * 1e4), step_y = std::llround(grid.dlat * 1e4);
  const auto text = [](qint64 units) {
    return QStringLiteral("%1.%2").arg(units / 10000).arg(units % 10000, 4, 10, QLatin1Char('0')).toDouble();
  };
  for (int j = 0; j < grid.rows; ++j)
    for (int i = 0; i < grid.cols; ++i) {
      const double lon = text(lon0 + step_x * i), lat = text(lat0 + step_y * j);
      QCOMPARE(lonlat_to_pixel_index(lon, lat, g), Index(std::make_pair(int64_t(i), int64_t(j))));
      QCOMPARE(reader.read(lat, lon)[0].value_or(-1), double(j * grid.cols + i));
    }
}

// A stack whose files all name one reference date that no file holds starts from (reference, 0):
// the trend equals a least-squares fit (closed form, as numpy's polyfit) with that point; a stack
// that holds its reference date, or names several, is charted as its files are.
void TestSeriesReader::reference_date_data() {
  QTest::addColumn<QStringList>("names");  // first date _ second date, value = position in the list + 1.5
  QTest::addColumn<bool>("with_zero");
  QTest::newRow("reference missing") << QStringList{"20060619_20061002", "20060619_20070115", "20060619_20080630"}
                                     << true;
  QTest::newRow("reference held") << QStringList{"20060619_20060619", "20060619_20061002", "20060619_20070115",
                                                 "20060619_20080630"}
                                  << false;
  QTest::newRow("several references") << QStringList{"20060619_20061002", "20060701_20070115", "20060619_20080630"}
                                      << false;
}

void TestSeriesReader::reference_date() {
  QFETCH(QStringList, names);
  QFETCH(bool, with_zero);
  QTemporaryDir dir;
  const Grid g;
  for (qsizetype k = 0; k < names.size(); ++k)
    write_single(dir.path(), names[k] + QStringLiteral(".ts.cm.data.geo.tif"), g, filled(g, 1.5 + double(k)));
  LocationModel m;
  m.set_data_dir(dir.path());
  SeriesReader r(m.get_real_dates());
  // The points expected: (date, value) of every file, and (reference, 0) first.
  std::vector<std::pair<QDate, double>> pts;
  if (with_zero) pts.push_back({QDate(2006, 6, 19), 0.0});
  for (qsizetype k = 0; k < names.size(); ++k)
    pts.push_back({QDate::fromString(names[k].mid(9, 8), QStringLiteral("yyyyMMdd")), 1.5 + double(k)});
  QCOMPARE(r.dates().size(), qsizetype(pts.size()));
  QCOMPARE(r.dates()[0].reference, with_zero);
  const SeriesReader::Values v = r.read(35.9995, 139.0025);
  std::vector<double> x;
  for (size_t i = 0; i < pts.size(); ++i) {
    QCOMPARE(r.dates()[qsizetype(i)].x_ms, pts[i].first.startOfDay().toMSecsSinceEpoch());
    QCOMPARE(v[i].value_or(-1), pts[i].second);
    x.push_back(double(r.dates()[qsizetype(i)].x_ms));
  }
  // Closed-form least squares over years of 365.25 days.
  double mt = 0, mv = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    mt += x[i] / (365.25 * 86400000.0);
    mv += pts[i].second;
  }
  mt /= double(pts.size());
  mv /= double(pts.size());
  double sxx = 0, sxy = 0, ssr = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    const double t = x[i] / (365.25 * 86400000.0) - mt;
    sxx += t * t;
    sxy += t * (pts[i].second - mv);
  }
  const double slope = sxy / sxx;
  for (size_t i = 0; i < pts.size(); ++i) {
    const double res = pts[i].second - (mv + slope * (x[i] / (365.25 * 86400000.0) - mt));
    ssr += res * res;
  }
  const auto fit = fit_trend(x, v);
  QVERIFY(fit);
  QCOMPARE(fit->points, int(pts.size()));
  QVERIFY(std::fabs(fit->velocity - slope) < 1e-9);
  QVERIFY(std::fabs(fit->std_error - std::sqrt(ssr / double(pts.size() - 2) / sxx)) < 1e-9);
  // A location outside every file has no value, the reference date included.
  for (const auto& o : r.read(10.0, 10.0)) QVERIFY(!o);
}
