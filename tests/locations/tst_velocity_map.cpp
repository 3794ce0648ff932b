// Velocity maps of a stack: every pixel's velocity, σ and annual amplitude equal a plain
// least-squares fit of that pixel's values made here in long double, and equal the chart's fit of
// the same pixel's series; gaps, no-data, a span, a rotated or projected grid, tiled files and a
// region of the raster; too few dates give no data; a stop ends the work between reads.
#include "geotiff_fixtures.h"
#include "series_model_fit.h"
#include "series_reader.h"
#include "test_main.h"
#include "velocity_map.h"
#include "work_pool.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace geotiff_fixtures;

// Writes synthetic GeoTIFF stacks to temporary folders and keeps the same values in memory, so
// that a reference result can be computed without reading the files back. make_stack builds both
// sides. A test then opens the folder with open_velocity_stack, runs compute_maps over a region,
// and walks the pixels comparing the maps with truth_at or with the chart's own fit through
// same_value. The files must be closed before the stack is opened, and the in-memory values must
// be rounded as the file rounds them. The metatype declared here lets VelocityModel travel through
// the QFETCH data tables.
Q_DECLARE_METATYPE(VelocityModel)

namespace {

// Both enums go through the test tables as int columns and are cast back in the test, so they need
// no metatype of their own.
enum class TileLayout { Striped, Tiled };
enum class GridOrientation { NorthUp, Rotated, Utm };

// A stack written here: its dates, its values (NaN for no data) and the file's own no-data value.
struct VmStack {
  // texts, x_ms and values are parallel: index k is the same date in each. In a stack with a
  // reference date, entry 0 has no file of its own.
  QString folder;
  Grid grid;
  QStringList texts;  // observation dates
  std::vector<double> x_ms;
  std::vector<std::vector<double>> values;  // per date, row-major; NaN: no value
};

// Midnight in local time. Dates and span limits both come from here, so a limit that names an
// observation date equals that date's x_ms exactly.
qint64 vm_day_ms(const QString& text) {
  return QDate::fromString(text, QStringLiteral("yyyyMMdd")).startOfDay().toMSecsSinceEpoch();
}

// Writes one date as a single-band GeoTIFF, replacing a file of the same name. NaN in `v` marks a
// gap: it is stored as `nodata` when one is given and as NaN otherwise. Returns false if the file
// cannot be created or the pixels cannot be written.
bool write_stack_file(const QString& path, const Grid& g, const std::vector<double>& v, GDALDataType type,
                      TileLayout layout, std::optional<double> nodata) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  CPLStringList opts;
  // Blocks of 16 are small enough for these little rasters to span several tiles: 41 × 37 pixels
  // give 3 × 3 tiles, with those on the right and bottom edges only partly filled.
  if (layout == TileLayout::Tiled) {
    opts.AddString("TILED=YES");
    opts.AddString("BLOCKXSIZE=16");
    opts.AddString("BLOCKYSIZE=16");
  }
  GDALDataset* ds = drv->Create(QFile::encodeName(path).constData(), g.cols, g.rows, 1, type, opts.List());
  if (!ds) return false;
  auto gt = g.gdal_geotransform();
  ds->SetGeoTransform(gt.data());
  OGRSpatialReference srs;
  srs.importFromEPSG(g.epsg);
  ds->SetSpatialRef(&srs);
  // The substitution works on a copy, because the caller's NaN values are what truth_at later
  // recognises as gaps.
  std::vector<double> out = v;
  if (nodata) {
    ds->GetRasterBand(1)->SetNoDataValue(*nodata);
    for (double& x : out)
      if (std::isnan(x)) x = *nodata;
  }
  // The buffer is double whatever the band type is; GDAL converts while writing, so one code path
  // serves Float32 and Float64 files.
  const bool ok = ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, g.cols, g.rows, out.data(), g.cols, g.rows,
                                                 GDT_Float64, 0, 0) == CE_None;
  // Closing flushes the blocks to disk and frees the dataset; the stack is opened from the same
  // path afterwards.
  GDALClose(ds);
  return ok;
}

// Dates about 12 days apart with a few longer gaps; values with a trend that varies over the
// raster, an annual wave, noise, holes (NaN) at `gap_share` of the samples, and a corner pixel with
// a value on the first date only.
VmStack make_stack(const QString& folder, const Grid& g, int dates, double gap_share, GDALDataType type,
                   TileLayout layout, std::optional<double> nodata, bool reference_stack, unsigned seed,
                   double offset = 0, double noise_sd = 0.4) {
  VmStack s;
  s.folder = folder;
  s.grid = g;
  // A seed fixes the whole stack. Noise and gap are drawn for each cell in the same order, even
  // where the cell ends up NaN, so changing the gap share leaves the noise of the other cells as
  // it was.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, noise_sd);
  std::uniform_real_distribution<double> u(0, 1);
  QDate d(2019, 3, 5);
  for (int k = 0; k < dates; ++k) {
    // Each seventh step is 36 days instead of 12, so a cycle of seven takes 108 days. With 70
    // dates the series runs from 2019-03-17 to 2022-02-17, after the reference date 20190101 used
    // below.
    d = d.addDays(k % 7 == 6 ? 36 : 12);
    s.texts << d.toString(QStringLiteral("yyyyMMdd"));
    s.x_ms.push_back(double(vm_day_ms(s.texts.back())));
  }
  // Times are in years of 365.25 days, as in truth_at, so the trend is per year and the wave has a
  // period of exactly one unit.
  const double t_first = s.x_ms.front() / (365.25 * 86400000.0);
  for (int k = 0; k < dates; ++k) {
    const double t = s.x_ms[size_t(k)] / (365.25 * 86400000.0);
    std::vector<double> v(g.size());
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const size_t i = size_t(r) * size_t(g.cols) + size_t(c);
        // The trend changes sign inside the raster: row 0 goes from -3.0 at column 0 to 0.96 at
        // column 36. A mix-up of rows and columns would show, as the two slopes differ.
        const double vel = -3.0 + 0.11 * c - 0.07 * r;
        double x = offset + vel * (t - t_first) + 1.5 * std::sin(2 * std::numbers::pi * t + 0.02 * c) + noise(rng);
        if (u(rng) < gap_share) x = std::nan("");
        if (r == 0 && c == 0 && k > 0) x = std::nan("");  // one date: no fit
        // A Float32 file holds the rounded number, so the reference must fit that one too. Float
        // rounding is near 1e-7 of the value, far above the 1e-9 that same_value accepts.
        v[i] = type == GDT_Float32 ? double(float(x)) : x;
      }
    s.values.push_back(v);
    // Without a reference stack, a file names its own date twice. With one, the files all name
    // 20190101 first, and no file is written for that date itself.
    const QString first = reference_stack ? QStringLiteral("20190101") : s.texts[k];
    const QString name = first + QLatin1Char('_') + s.texts[k] + QStringLiteral(".ts.cm.data.geo.tif");
    // A QVERIFY cannot be used in a function that returns a value, so a failed write ends the run
    // here.
    if (!write_stack_file(folder + QLatin1Char('/') + name, g, v, type, layout, nodata))
      qFatal("cannot write %s", qPrintable(name));
  }
  if (reference_stack) {
    // The reference date is a date of the series: 0 wherever the pixel has a value.
    s.texts.prepend(QStringLiteral("20190101"));
    // All three lists get their new entry at the front, which keeps them parallel and in date
    // order.
    s.x_ms.insert(s.x_ms.begin(), double(vm_day_ms(QStringLiteral("20190101"))));
    std::vector<double> zero(g.size(), 0.0);
    for (size_t i = 0; i < g.size(); ++i) {
      bool any = false;
      for (const auto& v : s.values) any = any || !std::isnan(v[i]);
      // A pixel with no value on any date stays without data on the reference date too. The corner
      // pixel, if its single value was not dropped as a gap, now has two points: enough for a
      // line, but not for its σ.
      if (!any) zero[i] = std::nan("");
    }
    s.values.insert(s.values.begin(), zero);
  }
  return s;
}

// The numbers count only when `fit` is true; otherwise they remain 0, not NaN, so callers must
// test `fit` first. The amplitude fields also stay 0 for a linear model.
struct VmTruth {
  bool fit = false;
  double velocity = 0, velocity_sigma = 0, amplitude = 0, amplitude_sigma = 0;
};

// The least-squares fit of one pixel, straight from its definition: the design of the valid
// dates, the normal equations solved by Gauss-Jordan elimination in long double, the residuals.
VmTruth truth_at(const VmStack& s, size_t i, VelocityModel model, const VelocitySpan& span) {
  using L = long double;
  // Two terms are a constant and a slope; the seasonal model adds a sine and cosine pair for one
  // year and another for half a year.
  const int p = model == VelocityModel::Seasonal ? 6 : 2;
  std::vector<L> ts, ys;
  for (size_t k = 0; k < s.x_ms.size(); ++k) {
    if (!span.contains(s.x_ms[k]) || std::isnan(s.values[k][i])) continue;
    // Years as the unit make coefficient 1 a velocity per year and give the annual wave a phase of
    // 2π per unit of time.
    ts.push_back(L(s.x_ms[k]) / (L(365.25) * L(86400000)));
    ys.push_back(L(s.values[k][i]));
  }
  const int n = int(ts.size());
  VmTruth t;
  // Fewer points than terms leave `fit` false. Exactly as many go on: the coefficients are
  // determined, but no degree of freedom is left for σ.
  if (n < p) return t;
  // Years since 1970 are near 50 with a spread of only a few, so the constant and slope columns
  // would be almost parallel. Subtracting the mean improves the conditioning; it changes the
  // constant, but neither the slope nor its variance.
  L tm = 0;
  for (L x : ts) tm += x;
  tm /= n;
  auto row = [&](L x) {
    std::vector<L> a{1, x - tm};
    if (p == 6) {
      const L w = 2 * std::numbers::pi_v<L> * x;
      a.insert(a.end(), {std::sin(w), std::cos(w), std::sin(2 * w), std::cos(2 * w)});
    }
    return a;
  };
  // [AᵀA | I | Aᵀy] reduced to [I | (AᵀA)⁻¹ | coefficients].
  std::vector<std::vector<L>> m(size_t(p), std::vector<L>(size_t(2 * p + 1), 0));
  // Only sums over dates are kept, so the system stays p rows by 2p + 1 columns however long the
  // series is: 6 × 13 for the seasonal model.
  for (int k = 0; k < n; ++k) {
    const auto a = row(ts[size_t(k)]);
    for (int r = 0; r < p; ++r) {
      for (int c = 0; c < p; ++c) m[size_t(r)][size_t(c)] += a[size_t(r)] * a[size_t(c)];
      m[size_t(r)][size_t(2 * p)] += a[size_t(r)] * ys[size_t(k)];
    }
  }
  // The identity block turns into the inverse during the elimination, and that inverse gives the
  // covariances further down.
  for (int r = 0; r < p; ++r) m[size_t(r)][size_t(p + r)] = 1;
  for (int c = 0; c < p; ++c) {
    // Partial pivoting: the row with the largest entry in this column moves up. Whole rows are
    // swapped, identity block and right-hand side included, so the result needs no reordering
    // afterwards.
    int best = c;
    for (int r = c + 1; r < p; ++r)
      if (std::fabs(m[size_t(r)][size_t(c)]) > std::fabs(m[size_t(best)][size_t(c)])) best = r;
    std::swap(m[size_t(c)], m[size_t(best)]);
    const L piv = m[size_t(c)][size_t(c)];
    // A vanishing pivot means the dates cannot tell the terms apart; `fit` is still false at this
    // point.
    if (std::fabs(piv) < 1e-30L) return t;
    for (L& x : m[size_t(c)]) x /= piv;
    for (int r = 0; r < p; ++r) {
      if (r == c) continue;
      // The factor is copied before the loop, because the step j = c sets that very entry to zero
      // while later columns still need it.
      const L f = m[size_t(r)][size_t(c)];
      for (int j = 0; j < 2 * p + 1; ++j) m[size_t(r)][size_t(j)] -= f * m[size_t(c)][size_t(j)];
    }
  }
  std::vector<L> coef(static_cast<size_t>(p));
  for (int r = 0; r < p; ++r) coef[size_t(r)] = m[size_t(r)][size_t(2 * p)];
  // The residuals are squared and summed one by one against the fitted curve. Taking the
  // difference of large sums of squares instead would lose digits when the values carry a big
  // offset.
  L ssr = 0;
  for (int k = 0; k < n; ++k) {
    const auto a = row(ts[size_t(k)]);
    L f = 0;
    for (int j = 0; j < p; ++j) f += a[size_t(j)] * coef[size_t(j)];
    ssr += (ys[size_t(k)] - f) * (ys[size_t(k)] - f);
  }
  // The residual variance has n - p degrees of freedom. At n = p it is NaN, which passes through
  // the square roots into each σ and stands for "no σ".
  const L s2 = n > p ? ssr / (n - p) : L(NAN);
  // The inverse sits p columns to the right of the reduced identity, hence the column p + c.
  auto cov = [&](int r, int c) { return s2 * m[size_t(r)][size_t(p + c)]; };
  t.fit = true;
  t.velocity = double(coef[1]);
  t.velocity_sigma = double(std::sqrt(cov(1, 1)));
  if (p == 6) {
    // Only the yearly pair counts for the amplitude; the half-year coefficients 4 and 5 do not.
    // Its σ is first-order error propagation through hypot: with a = 3 and b = 4 the amplitude is
    // 5 and σ = √(9·Caa + 16·Cbb + 24·Cab) / 5.
    const L a = coef[2], b = coef[3], amp = std::hypot(a, b);
    t.amplitude = double(amp);
    t.amplitude_sigma = double(std::sqrt(a * a * cov(2, 2) + b * b * cov(3, 3) + 2 * a * b * cov(2, 3)) / amp);
  }
  return t;
}

// Equal within 1e-9 of the larger magnitude, or both without a value.
bool same_value(double got, double want) {
  // Comparisons with NaN are false, so this case comes first: a missing value matches only another
  // missing value.
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  // The tolerance is relative: at a velocity of -3 it allows 3e-9. The floor of 1e-12 keeps it
  // above zero when both numbers are 0 or nearly so.
  return std::fabs(got - want) <= 1e-9 * std::max({std::fabs(got), std::fabs(want), 1e-12});
}

// Shortens the calls for tests that need neither a stop flag nor progress; the defaults leave both
// out.
VelocityResult compute_maps(const VelocityStack& stack, const VelocitySpan& span, VelocityModel model,
                            const QRect& region, const std::atomic<bool>* stop = nullptr,
                            const VelocityProgress& progress = {}) {
  return compute_velocity_maps(stack.dates, span, model, region, stop, progress);
}

}  // namespace

// Each test asks for its own numbered folder under one temporary directory, because a stack is
// made of the files in a folder and leftovers of another test would join it. The directory is
// removed with the object.
class TstVelocityMap : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  int _n = 0;

  QString fresh() {
    const QString d = _dir.filePath(QString::number(++_n));
    QDir().mkpath(d);
    return d;
  }

 private slots:
  // Qt Test runs this before the other slots. The drivers must be registered before
  // write_stack_file looks up GTiff, and a fixed pool size makes the work multi-threaded whatever
  // the machine; stop_ends_between_reads derives its bound from that size.
  void initTestCase() {
    QVERIFY(_dir.isValid());
    GDALAllRegister();
    WorkPool::set_shared_concurrency(3);
  }

  void equals_least_squares_data() {
    QTest::addColumn<int>("orientation");
    QTest::addColumn<VelocityModel>("model");
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("doubles");
    QTest::addColumn<bool>("declared_nodata");
    QTest::addColumn<bool>("reference_stack");
    QTest::addColumn<QString>("from");  // empty: open
    QTest::addColumn<QString>("to");
    QTest::addColumn<QRect>("region");   // null: the whole raster
    QTest::addColumn<double>("offset");  // added to every value, with little noise when not 0
    const auto L = VelocityModel::Linear;
    const auto S = VelocityModel::Seasonal;
    const int up = int(GridOrientation::NorthUp), rot = int(GridOrientation::Rotated), utm = int(GridOrientation::Utm);
    const int st = int(TileLayout::Striped), ti = int(TileLayout::Tiled);
    QTest::newRow("north-up, linear, gaps as NaN") << up << L << st << false << false << false << ""
                                                   << "" << QRect() << 0.0;
    QTest::newRow("north-up, linear, declared no-data, tiled") << up << L << ti << false << true << false << ""
                                                               << "" << QRect() << 0.0;
    QTest::newRow("north-up, seasonal, span") << up << S << st << false << false << false << "20190601"
                                              << "20220301" << QRect() << 0.0;
    // The region covers columns 5 to 33 and rows 3 to 33, so it begins and ends inside 16-pixel
    // tiles and takes only part of the blocks at its edges.
    QTest::newRow("rotated, seasonal, tiled, region") << rot << S << ti << false << true << false << ""
                                                      << "" << QRect(5, 3, 29, 31) << 0.0;
    QTest::newRow("rotated, linear, doubles, span") << rot << L << st << true << false << false << "20200101"
                                                    << "" << QRect() << 0.0;
    QTest::newRow("UTM, linear, tiled, span to") << utm << L << ti << false << false << false << ""
                                                 << "20210815" << QRect() << 0.0;
    QTest::newRow("UTM, seasonal, doubles, declared no-data") << utm << S << st << true << true << false << ""
                                                              << "" << QRect() << 0.0;
    QTest::newRow("reference date, linear") << up << L << st << false << false << true << ""
                                            << "" << QRect() << 0.0;
    // The lower limit is the reference date itself, so the handling of a date lying exactly on a
    // limit is put to the test.
    QTest::newRow("reference date, seasonal, span from it") << up << S << ti << false << true << true << "20190101"
                                                            << "20210101" << QRect(0, 0, 20, 41) << 0.0;
    // Residuals a millionth of the values: their sum of squares is no difference of two large sums.
    QTest::newRow("large offset, little noise") << up << L << st << false << false << false << ""
                                                << "" << QRect() << 500.0;
    QTest::newRow("large offset, little noise, seasonal") << utm << S << ti << true << false << false << ""
                                                          << "" << QRect() << -800.0;
  }

  void equals_least_squares() {
    QFETCH(int, orientation);
    QFETCH(VelocityModel, model);
    QFETCH(int, layout);
    QFETCH(bool, doubles);
    QFETCH(bool, declared_nodata);
    QFETCH(bool, reference_stack);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QRect, region);
    QFETCH(double, offset);
    // Neither side is a multiple of 16, and the two differ, which exposes swapped dimensions as
    // well as errors in partly filled edge tiles.
    const Grid base{.rows = 41, .cols = 37, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    const Grid g = orientation == int(GridOrientation::Rotated) ? rotated(base, 0.3)
                   : orientation == int(GridOrientation::Utm)   ? utm_54n(base)
                                                                : base;
    // With an offset the noise drops to 0.002. Float32 still resolves it: near 500 neighbouring
    // floats are about 0.00003 apart.
    const VmStack s = make_stack(fresh(), g, 70, 0.15, doubles ? GDT_Float64 : GDT_Float32, TileLayout(layout),
                                 declared_nodata ? std::optional<double>(-9999) : std::nullopt, reference_stack, 7,
                                 offset, offset != 0 ? 0.002 : 0.4);
    QString why;
    const auto stack = open_velocity_stack(s.folder, &why);
    QVERIFY2(stack, qPrintable(why));
    // The count includes the reference date, although no file exists for it.
    QCOMPARE(int(stack->dates.size()), int(s.x_ms.size()));
    QCOMPARE(stack->dates.front().reference, reference_stack);
    VelocitySpan span;
    // An empty text leaves that end of the span at its default, which is open.
    if (!from.isEmpty()) span.from_ms = double(vm_day_ms(from));
    if (!to.isEmpty()) span.to_ms = double(vm_day_ms(to));
    const QRect want_region = region.isNull() ? QRect(0, 0, g.cols, g.rows) : region;
    const VelocityResult r = compute_maps(*stack, span, model, want_region);
    QVERIFY2(r.ok(), qPrintable(r.error));
    QCOMPARE(r.maps.region, want_region);
    const bool seasonal = model == VelocityModel::Seasonal;
    int fitted = 0;
    // QRect's bottom() and right() are the last row and column inside the rectangle, hence the <=
    // in both loops.
    for (int row = want_region.top(); row <= want_region.bottom(); ++row)
      for (int col = want_region.left(); col <= want_region.right(); ++col) {
        // `i` counts pixels of the whole raster and `at` those of the region. For the region (5,
        // 3, 29 × 31), row 4 and column 7 give i = 4·37 + 7 = 155 and at = 1·29 + 2 = 31.
        const size_t i = size_t(row) * size_t(g.cols) + size_t(col);
        const size_t at = size_t(row - want_region.y()) * size_t(want_region.width()) + size_t(col - want_region.x());
        const VmTruth t = truth_at(s, i, model, span);
        const QByteArray where = QByteArray::number(row) + "," + QByteArray::number(col);
        if (!t.fit) {
          QVERIFY2(std::isnan(r.maps.velocity[at]) && std::isnan(r.maps.velocity_sigma[at]), where);
          continue;
        }
        ++fitted;
        QVERIFY2(same_value(r.maps.velocity[at], t.velocity), where + ": " +
                                                                  QByteArray::number(r.maps.velocity[at], 'g', 17) +
                                                                  " vs " + QByteArray::number(t.velocity, 'g', 17));
        QVERIFY2(same_value(r.maps.velocity_sigma[at], t.velocity_sigma),
                 where + ": σ " + QByteArray::number(r.maps.velocity_sigma[at], 'g', 17) + " vs " +
                     QByteArray::number(t.velocity_sigma, 'g', 17));
        if (seasonal) {
          QVERIFY2(same_value(r.maps.annual_amplitude[at], t.amplitude), where);
          QVERIFY2(same_value(r.maps.annual_amplitude_sigma[at], t.amplitude_sigma), where);
        }
      }
    // Pixels without a fit are skipped above, so this guards against a run in which almost nothing
    // was compared.
    QVERIFY(fitted > 100);
    // A linear run leaves the amplitude map empty rather than filling it with NaN.
    if (!seasonal) QCOMPARE(r.maps.annual_amplitude.size(), size_t(0));
  }

  // The map at a pixel is the chart's fit of that pixel's series over the same span.
  void equals_chart_fit_data() {
    QTest::addColumn<VelocityModel>("model");
    QTest::addColumn<bool>("reference_stack");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::newRow("linear") << VelocityModel::Linear << false << ""
                            << "";
    QTest::newRow("linear, reference date, span") << VelocityModel::Linear << true << "20200301"
                                                  << "";
    QTest::newRow("seasonal, reference date") << VelocityModel::Seasonal << true << ""
                                              << "";
    // Three months: the seasonal terms nearly repeat the trend, beyond what normal equations resolve.
    QTest::newRow("seasonal, short span") << VelocityModel::Seasonal << false << "20200301"
                                          << "20200610";
  }
  void equals_chart_fit() {
    QFETCH(VelocityModel, model);
    QFETCH(bool, reference_stack);
    QFETCH(QString, from);
    QFETCH(QString, to);
    const Grid g{.rows = 12, .cols = 9, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    const VmStack s = make_stack(fresh(), g, 50, 0.2, GDT_Float32, TileLayout::Striped, -9999.0, reference_stack, 11);
    const auto stack = open_velocity_stack(s.folder);
    QVERIFY(stack);
    VelocitySpan span;
    if (!from.isEmpty()) span.from_ms = double(vm_day_ms(from));
    if (!to.isEmpty()) span.to_ms = double(vm_day_ms(to));
    const VelocityResult r = compute_maps(*stack, span, model, QRect(0, 0, g.cols, g.rows));
    QVERIFY(r.ok());
    // The reference date has no file, so only dates with a path are handed to the reader.
    QMap<QString, QString> real;
    for (const VelocityDate& d : stack->dates)
      if (!d.reference) real.insert(d.text, d.path);
    SeriesReader reader(real);
    std::vector<double> x;
    for (const auto& d : reader.dates()) x.push_back(double(d.x_ms));
    SeriesModelSpec spec;
    spec.kind = model == VelocityModel::Seasonal ? SeriesModelKind::Seasonal : SeriesModelKind::Linear;
    int compared = 0;
    for (int row = 0; row < g.rows; ++row)
      for (int col = 0; col < g.cols; ++col) {
        // The half pixel aims at the centre, away from the edges where rounding could pick a
        // neighbour: pixel (0, 0) is read at 35.9995, 139.0005. The formula holds for this
        // north-up grid only.
        const double lon = g.lon0 + (col + 0.5) * g.dlon, lat = g.lat0 + (row + 0.5) * g.dlat;
        SeriesValues values = reader.read(lat, lon);
        // Dates outside the span are emptied rather than removed, because `values` and `x` must
        // keep the same length and order for the fit.
        for (size_t k = 0; k < values.size(); ++k)
          if (!span.contains(x[k])) values[k].reset();
        const ModelFit fit = fit_series_model(x, values, spec);
        const size_t at = size_t(row) * size_t(g.cols) + size_t(col);
        const QByteArray where = QByteArray::number(row) + "," + QByteArray::number(col);
        if (!fit.ok()) {
          QVERIFY2(std::isnan(r.maps.velocity[at]), where);
          continue;
        }
        ++compared;
        // Equal point counts show that both sides used as many dates, which a close velocity alone
        // would not prove.
        QCOMPARE(int(r.maps.points[at]), fit.points);
        QVERIFY2(same_value(r.maps.velocity[at], fit.velocity()),
                 where + " " + QByteArray::number(r.maps.velocity[at], 'g', 17) + " " +
                     QByteArray::number(fit.velocity(), 'g', 17) + " n=" + QByteArray::number(fit.points));
        QVERIFY2(same_value(r.maps.velocity_sigma[at], fit.velocity_sigma()), where);
        if (fit.seasonal()) {
          QVERIFY2(same_value(r.maps.annual_amplitude[at], fit.annual_amplitude()), where);
          QVERIFY2(same_value(r.maps.annual_amplitude_sigma[at], fit.annual_amplitude_sigma()), where);
        }
      }
    // The short span sets this low bound. It holds six dates, and the seasonal model needs all
    // six; with a fifth of the samples missing, about 0.8⁶ = 26 % of the 108 pixels qualify, some
    // 28.
    QVERIFY2(compared > 10, qPrintable(QString::number(compared)));
  }

  // Fewer dates with a value than the model's terms: no fit; exactly as many: no σ.
  void too_few_dates_data() {
    QTest::addColumn<VelocityModel>("model");
    QTest::addColumn<int>("valid");
    QTest::addColumn<bool>("velocity");
    QTest::addColumn<bool>("sigma");
    QTest::newRow("linear, 1") << VelocityModel::Linear << 1 << false << false;
    QTest::newRow("linear, 2") << VelocityModel::Linear << 2 << true << false;
    QTest::newRow("linear, 3") << VelocityModel::Linear << 3 << true << true;
    QTest::newRow("seasonal, 5") << VelocityModel::Seasonal << 5 << false << false;
    QTest::newRow("seasonal, 6") << VelocityModel::Seasonal << 6 << true << false;
    QTest::newRow("seasonal, 7") << VelocityModel::Seasonal << 7 << true << true;
  }
  void too_few_dates() {
    QFETCH(VelocityModel, model);
    QFETCH(int, valid);
    QFETCH(bool, velocity);
    QFETCH(bool, sigma);
    // Pixel 0 has a value on `valid` dates spread over the stack; pixel 1 on every date but those.
    const Grid g{.rows = 1, .cols = 2};
    // This call supplies the folder, dates and file names; the loop below replaces the pixel
    // values.
    VmStack s = make_stack(fresh(), g, 30, 0.0, GDT_Float32, TileLayout::Striped, std::nullopt, false, 5);
    for (size_t k = 0; k < s.values.size(); ++k) {
      // Takes dates 0, 4, 8 and so on until `valid` are chosen: for 3 these are 0, 4 and 8. The
      // largest case, 7, ends at 24 and so fits within the 30 dates.
      const bool on = k % 4 == 0 && int(k) < 4 * valid;
      const double x = double(k);
      s.values[k][0] = on ? double(float(0.5 * x + std::sin(x))) : std::nan("");
      s.values[k][1] = on ? std::nan("") : double(float(-0.2 * x + std::cos(x)));
      // The name must match the one make_stack formed, so that the file is overwritten and no date
      // is added to the stack.
      const QString name = s.texts[int(k)] + QLatin1Char('_') + s.texts[int(k)] + QStringLiteral(".ts.cm.data.geo.tif");
      QVERIFY(write_stack_file(s.folder + QLatin1Char('/') + name, g, s.values[k], GDT_Float32, TileLayout::Striped,
                               std::nullopt));
    }
    const auto stack = open_velocity_stack(s.folder);
    QVERIFY(stack);
    const VelocityResult r = compute_maps(*stack, {}, model, QRect(0, 0, 2, 1));
    QVERIFY(r.ok());
    QCOMPARE(int(r.maps.points[0]), valid);
    QCOMPARE(int(r.maps.points[1]), 30 - valid);
    QCOMPARE(std::isfinite(r.maps.velocity[0]), velocity);
    QCOMPARE(std::isfinite(r.maps.velocity_sigma[0]), sigma);
    for (size_t i = 0; i < 2; ++i) {
      const VmTruth t = truth_at(s, i, model, {});
      // Without a fit the reference holds 0, so NaN is put in its place as the value the map must
      // show.
      QVERIFY(same_value(r.maps.velocity[i], t.fit ? t.velocity : std::nan("")));
      QVERIFY(same_value(r.maps.velocity_sigma[i], t.fit ? t.velocity_sigma : std::nan("")));
    }
  }

  // A stop set while the work runs ends it between reads: a few reads after it at most, no maps.
  void stop_ends_between_reads() {
    const Grid g{.rows = 64, .cols = 64, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    const VmStack s = make_stack(fresh(), g, 40, 0.0, GDT_Float32, TileLayout::Tiled, std::nullopt, false, 3);
    const auto stack = open_velocity_stack(s.folder);
    QVERIFY(stack);
    std::atomic<bool> stop{false};
    // The progress callback may run on the pool's threads, so what it records is atomic. The -1
    // remains if the count of 10 is never reported.
    std::atomic<int64_t> at_stop{-1}, last{0}, total{0};
    const VelocityResult r =
        compute_maps(*stack, {}, VelocityModel::Linear, QRect(0, 0, 64, 64), &stop, [&](int64_t done, int64_t all) {
          last = done;
          total = all;
          if (done == 10) {
            at_stop = done;
            stop = true;
          }
        });
    QCOMPARE(r.status, VelocityResult::Status::Cancelled);
    QVERIFY(r.maps.velocity.empty());
    QCOMPARE(at_stop.load(), int64_t(10));
    // Tiles of 16-pixel block columns, 40 reads each: 160 in all; each thread finishes one read.
    QCOMPARE(total.load(), int64_t(160));
    // The reads under way when the flag is set may still finish, one per thread, so with three
    // threads the count may reach 13 but not run on towards 160.
    QVERIFY2(last.load() <= 10 + WorkPool::shared().concurrency(), qPrintable(QString::number(last.load())));
    // Without the stop the same work runs to the end.
    const VelocityResult whole = compute_maps(*stack, {}, VelocityModel::Linear, QRect(0, 0, 64, 64));
    QVERIFY(whole.ok());
  }

  // A block that cannot be read fails the maps and names its file.
  void unreadable_block_fails() {
    const QString folder = fresh();
    const Grid g{.rows = 300, .cols = 300, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.0001, .dlat = -0.0001};
    QString as_ts;
    // Only the middle date is damaged, so the error has to single out one file among readable
    // ones.
    for (const char* d : {"20200113", "20200125", "20200206"}) {
      const bool bad = QByteArray(d) == "20200125";
      // The fixture writes under an interferogram name, so the file is renamed to the time-series
      // pattern before the folder is opened as a stack.
      const QString written = write_damaged_dif(folder, g, bad ? Damage::RandomBytes : Damage::None,
                                                dif_name(QStringLiteral("20200101"), QString::fromLatin1(d)));
      QVERIFY(!written.isEmpty());
      const QString name = folder + QStringLiteral("/20200101_%1.ts.cm.data.geo.tif").arg(QLatin1String(d));
      QVERIFY(QFile::rename(written, name));
      if (bad) as_ts = name;
    }
    const auto stack = open_velocity_stack(folder);
    // Opening must succeed in spite of the damage: it lies in the pixel data and comes to light
    // only when the blocks are read.
    QVERIFY(stack);
    const VelocityResult r = compute_maps(*stack, {}, VelocityModel::Linear, QRect(0, 0, g.cols, g.rows));
    QCOMPARE(r.status, VelocityResult::Status::Failed);
    QVERIFY2(r.error.contains(as_ts), qPrintable(r.error));
  }

  void stack_errors_data() {
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("error_has");
    // This case has no branch in the test body, so the folder stays as fresh() made it.
    QTest::newRow("empty folder") << "empty"
                                  << "no time-series files";
    QTest::newRow("grids differ") << "grids"
                                  << "differs from the other dates'";
    QTest::newRow("not a GeoTIFF") << "garbage"
                                   << "cannot be read as a GeoTIFF";
  }
  void stack_errors() {
    QFETCH(QString, case_name);
    QFETCH(QString, error_has);
    const QString folder = fresh();
    const Grid g{.rows = 5, .cols = 6};
    if (case_name == QLatin1String("grids")) {
      QVERIFY(write_stack_file(folder + QStringLiteral("/20200101_20200113.ts.cm.data.geo.tif"), g, filled(g, 1),
                               GDT_Float32, TileLayout::Striped, std::nullopt));
      // Size and values equal those of the first file; only the position moves, by 0.001, so the
      // placement alone must cause the refusal.
      QVERIFY(write_stack_file(folder + QStringLiteral("/20200101_20200125.ts.cm.data.geo.tif"), g.shifted(0.001, 0),
                               filled(g, 1), GDT_Float32, TileLayout::Striped, std::nullopt));
    } else if (case_name == QLatin1String("garbage")) {
      // The name follows the time-series pattern, so the file counts as a date and fails on its
      // content. QFile closes at the end of this block, which puts the bytes on disk before the
      // stack is opened.
      QFile f(folder + QStringLiteral("/20200101_20200113.ts.cm.data.geo.tif"));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("not a tiff");
    }
    QString why;
    QVERIFY(!open_velocity_stack(folder, &why));
    QVERIFY2(why.contains(error_has), qPrintable(why));
  }
};

// The test class is declared in this source file rather than a header, so its generated
// meta-object code has to be included after it.
MIRELO_TEST_MAIN(TstVelocityMap)
#include "tst_velocity_map.moc"
