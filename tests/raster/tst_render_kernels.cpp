/*
 * Pins the raster rendering kernels to exact results: palette indices from phases and values,
 * brightness, the multiplied colour and the statistics behind them. The small tables turn a few
 * numbers into a one-row band with band_of and run the kernel on it in single and in double
 * precision. The larger tests fill bands from fixed random seeds and compare a kernel with its
 * direct formula, a one-thread run or a read of the whole band. The thread test changes the pool
 * shared by the process and puts the default back.
 */
#include "geotiff_fixtures.h"
#include "render_kernels.h"
#include "test_main.h"
#include "work_pool.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>

#include <bit>
#include <memory>
#include <mutex>

#include <numbers>

#include <cmath>
#include <limits>
#include <tuple>

using namespace render_kernels;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// Makes a band of one row with v.size() columns, so an index into a result is also an index into
// v. With single set, the samples are narrowed to float first; the nodata value stays a double in
// both cases.
RasterBand band_of(const QList<double>& v, bool single, std::optional<double> nodata = std::nullopt) {
  if (single) {
    std::vector<float> f;
    for (double x : v) f.push_back(float(x));
    return RasterBand::from_floats(1, int(v.size()), std::move(f), nodata);
  }
  return RasterBand::from_doubles(1, int(v.size()), std::vector<double>(v.begin(), v.end()), nodata);
}

QList<int> as_list(const std::vector<uint8_t>& v) {
  return QList<int>(v.begin(), v.end());
}

}  // namespace

// Qt Test calls a slot ending in _data first and then runs the slot of the same name once for each
// row it added, so column names and types must match the QFETCH calls.
class TestRenderKernels : public QObject {
  Q_OBJECT
 private slots:
  void phase_to_index_data();
  void phase_to_index();
  void value_bins_data();
  void value_bins();
  void brightness_rule_data();
  void brightness_rule();
  void brightness_fast_path_is_exact();
  void multiplied_rule_data();
  void multiplied_rule();
  void multiplied_division_first();
  void threads_do_not_change_results_data();
  void threads_do_not_change_results();
  void streamed_statistics_equal_whole_data();
  void streamed_statistics_equal_whole();
};

void TestRenderKernels::phase_to_index_data() {
  QTest::addColumn<double>("phase");
  QTest::addColumn<int>("index");
  QTest::newRow("0") << 0.0 << 0;
  QTest::newRow("pi/4") << std::numbers::pi / 4 << 2;
  QTest::newRow("pi") << std::numbers::pi << 8;
  QTest::newRow("-pi") << -std::numbers::pi << 8;
  QTest::newRow("-0.1") << -0.1 << 0;
  // Almost 16 steps round up to 16, which has to wrap to 0 and not leave the sixteen colours.
  QTest::newRow("just below 2pi") << std::nextafter(2 * std::numbers::pi, 0.0) << 0;
  QTest::newRow("-pi/2") << -std::numbers::pi / 2 << 12;
  QTest::newRow("3pi/2 wraps to -pi/2") << 3 * std::numbers::pi / 2 << 12;
  QTest::newRow("-5pi/2 wraps") << -5 * std::numbers::pi / 2 << 12;
  QTest::newRow("9pi/2 wraps") << 9 * std::numbers::pi / 2 << 4;
  QTest::newRow("-0.2 (centre-ish 15)") << -0.2 << 15;
  QTest::newRow("NaN") << NaN << int(J_NODATA);
  QTest::newRow("+Inf") << std::numeric_limits<double>::infinity() << int(J_NODATA);
  QTest::newRow("nodata value") << -9999.0 << int(J_NODATA);
}

void TestRenderKernels::phase_to_index() {
  QFETCH(double, phase);
  QFETCH(int, index);
  for (bool single : {true, false}) {
    // Padded with ordinary samples so that the row loop, not only the scalar rule, is exercised.
    const RasterBand b = band_of({0.5, phase, 0.5}, single, -9999.0);
    std::vector<uint8_t> J(b.size());
    phase_index(b, J.data());
    QCOMPARE(int(J[1]), index);
    QCOMPARE(int(J[0]), 1);
  }
}

void TestRenderKernels::value_bins_data() {
  QTest::addColumn<QList<double>>("values");
  QTest::addColumn<bool>("unw");
  // A QVariant serves as an optional limit: a default-constructed one is invalid, and the test
  // turns it into nullopt, which asks for the limit found in the data.
  QTest::addColumn<QVariant>("mn");
  QTest::addColumn<QVariant>("mx");
  QTest::addColumn<bool>("reversed");
  QTest::addColumn<QList<int>>("bins");
  const QVariant none;
  // Bins are floor(16 · (v - min) / (max - min)), clamped to 0…15: 15.99 gives 15, 16 gives 16 and
  // is clamped to 15, -3 goes to 0 and 40 to 15.
  QTest::newRow("range 0-16") << QList<double>{15.99, 16, -3, 40, 0, 8} << false << QVariant(0.0) << QVariant(16.0)
                              << false << QList<int>{15, 15, 0, 15, 0, 8};
  QTest::newRow("own range") << QList<double>{0, 7, 15, 14.9} << false << none << none << false
                             << QList<int>{0, 7, 15, 15};
  // The range has zero width here, so max - min cannot be divided by; the samples go to bin 0.
  QTest::newRow("all equal") << QList<double>{2.5, 2.5, 2.5} << false << none << none << false << QList<int>{0, 0, 0};
  QTest::newRow("reversed") << QList<double>{3, 0, 16} << false << QVariant(0.0) << QVariant(16.0) << true
                            << QList<int>{12, 15, 0};
  // Unwrapped phase is converted before binning, while the limits are already in centimetres: π
  // rad is 6 cm, and (6 + 12) · 16 / 24 = 12.
  QTest::newRow("unw in cm") << QList<double>{std::numbers::pi, -std::numbers::pi, 0} << true << QVariant(-12.0)
                             << QVariant(12.0) << false << QList<int>{12, 4, 8};
  QTest::newRow("nodata and NaN") << QList<double>{NaN, -9999, 1, 3} << false << none << none << false
                                  << QList<int>{int(J_NODATA), int(J_NODATA), 0, 15};
  QTest::newRow("only min given") << QList<double>{-5, 5, 10} << false << QVariant(0.0) << none << false
                                  << QList<int>{0, 8, 15};
}

void TestRenderKernels::value_bins() {
  QFETCH(QList<double>, values);
  QFETCH(bool, unw);
  QFETCH(QVariant, mn);
  QFETCH(QVariant, mx);
  QFETCH(bool, reversed);
  QFETCH(QList<int>, bins);
  for (bool single : {true, false}) {
    const RasterBand b = band_of(values, single, -9999.0);
    std::vector<uint8_t> J(b.size());
    value_index(b, unw, mn.isValid() ? std::optional<double>(mn.toDouble()) : std::nullopt,
                mx.isValid() ? std::optional<double>(mx.toDouble()) : std::nullopt, J.data());
    // Reversal maps bin k to 15 - k after binning: the sample 3 has bin 3 and ends as 12.
    if (reversed) reverse_index(J.data(), J.size());
    QCOMPARE(as_list(J), bins);
  }
}

void TestRenderKernels::brightness_rule_data() {
  QTest::addColumn<QList<double>>("values");
  QTest::addColumn<QList<int>>("brightness");
  // Brightness is 210 · (x / mean)^0.2, limited to 255. The mean is 1 here, so 3 gives 210 · 1.246
  // = 261.6 and saturates.
  QTest::newRow("mean, 0, 3x mean") << QList<double>{0, 3, 0, 1} << QList<int>{0, 255, 0, 210};
  QTest::newRow("all at mean") << QList<double>{2, 2, 2} << QList<int>{210, 210, 210};
  QTest::newRow("mean 0") << QList<double>{0, 0} << QList<int>{0, 0};
  QTest::newRow("no valid sample") << QList<double>{NaN, -9999} << QList<int>{0, 0};
  QTest::newRow("nodata left out of mean") << QList<double>{1, -9999, 1, NaN} << QList<int>{210, 0, 210, 0};
  // The mean is (2.6 + 2.7 - 1.3 + 0) / 4 = 1. The limit is reached near the ratio 2.64, so 2.6
  // gives 254.2 and 2.7 gives 256.1; the negative sample gives 0.
  QTest::newRow("saturation edge") << QList<double>{2.6, 2.7, -1.3, 0} << QList<int>{254, 255, 0, 0};
  QTest::newRow("negative sample") << QList<double>{-1, 3} << QList<int>{0, 255};
}

void TestRenderKernels::brightness_rule() {
  QFETCH(QList<double>, values);
  QFETCH(QList<int>, brightness);
  for (bool single : {true, false}) {
    const RasterBand b = band_of(values, single, -9999.0);
    std::vector<uint8_t> I(b.size());
    render_kernels::brightness(b, I.data());
    QCOMPARE(as_list(I), brightness);
  }
}

void TestRenderKernels::brightness_fast_path_is_exact() {
  // The single-precision band goes through a bucket table; every sample must equal the direct
  // formula 210·powf(x/m, 0.2) for the band's own mean.
  QRandomGenerator rng(12345);
  const int n = 1 << 20;
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double lg = rng.generateDouble() * 16.0 - 12.0;  // ratios 1e-12 … 1e4
    v[size_t(i)] = float(std::pow(10.0, lg)) * (i % 97 == 0 ? 0.0f : 1.0f);
  }
  const RasterBand b = RasterBand::from_floats(1024, n / 1024, v);
  std::vector<uint8_t> I(b.size());
  render_kernels::brightness(b, I.data());
  const float m = float(*mean(b));
  int mismatches = 0;
  for (int i = 0; i < n; ++i) mismatches += I[size_t(i)] != brightness_of(v[size_t(i)], m);
  QCOMPARE(mismatches, 0);
}

void TestRenderKernels::multiplied_rule_data() {
  QTest::addColumn<int>("c");
  QTest::addColumn<int>("I");
  QTest::addColumn<int>("expected");
  // 51 · 155 / 255 is exactly 31, but with a rounded quotient the product falls just short of 31,
  // and the cut to an integer gives 30.
  QTest::newRow("51 x 155") << 51 << 155 << 30;
  QTest::newRow("full") << 255 << 255 << 255;
  QTest::newRow("dark") << 200 << 0 << 0;
  QTest::newRow("half") << 100 << 128 << 50;
}

void TestRenderKernels::multiplied_rule() {
  QFETCH(int, c);
  QFETCH(int, I);
  QFETCH(int, expected);
  QCOMPARE(int(multiplied(uint8_t(c), uint8_t(I))), expected);
}

void TestRenderKernels::multiplied_division_first() {
  // Over the 65,536 pairs of bytes, the kernel differs from the integer form c · i / 255 in
  // exactly 12 cases. The count pins the order of operations: switching the kernel to the integer
  // form would make it 0.
  int differ = 0;
  for (int c = 0; c < 256; ++c)
    for (int i = 0; i < 256; ++i) differ += multiplied(uint8_t(c), uint8_t(i)) != (c * i) / 255;
  QCOMPARE(differ, 12);
}

void TestRenderKernels::threads_do_not_change_results_data() {
  QTest::addColumn<int>("concurrency");
  QTest::addColumn<bool>("single");
  for (int n : {1, 2, 3, 8})
    for (bool single : {true, false})
      QTest::newRow(qPrintable(QStringLiteral("%1 threads, %2").arg(n).arg(single ? "float" : "double")))
          << n << single;
}

void TestRenderKernels::threads_do_not_change_results() {
  QFETCH(int, concurrency);
  QFETCH(bool, single);
  // Large enough to be split across the pool's threads, with samples without data among them.
  const int rows = 700, cols = 600;
  std::vector<double> v(size_t(rows) * cols);
  QRandomGenerator rng(7);
  for (auto& x : v) x = rng.generateDouble() * 1000.0 - 20.0;
  for (size_t i = 0; i < v.size(); i += 97) v[i] = -9999;
  for (size_t i = 13; i < v.size(); i += 1013) v[i] = NaN;
  std::vector<float> vf(v.begin(), v.end());
  const RasterBand b =
      single ? RasterBand::from_floats(rows, cols, vf, -9999.0) : RasterBand::from_doubles(rows, cols, v, -9999.0);
  // The mean is defined with eight interleaved lanes per row, rows added in order.
  double s = 0;
  int64_t count = 0;
  for (int r = 0; r < rows; ++r) {
    // Floating-point addition is not associative, so this reference has to group its terms as the
    // kernel does: column c goes to lane c % 8, and the lanes are joined pairwise at the end of
    // the row.
    double l[8] = {};
    for (int c = 0; c < cols; ++c) {
      const double x = single ? double(vf[size_t(r) * cols + c]) : v[size_t(r) * cols + c];
      if (std::isnan(x) || x == -9999) continue;
      l[c % 8] += x;
      ++count;
    }
    s += ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  }
  // Every kernel on one thread first, then on the pool of the row's concurrency.
  const auto run_all = [&] {
    std::vector<uint8_t> I(b.size()), J(b.size()), K(b.size());
    brightness(b, I.data());
    phase_index(b, J.data());
    value_index(b, true, std::nullopt, std::nullopt, K.data());
    return std::make_tuple(*mean(b), *value_minmax(b, false), I, J, K);
  };
  WorkPool::set_shared_concurrency(1);
  const auto alone = run_all();
  WorkPool::set_shared_concurrency(concurrency);
  QCOMPARE(worker_count(), concurrency);
  const auto shared = run_all();
  // The pool setting outlives this test and a failing QVERIFY returns at once, so the default is
  // restored before the results are checked.
  WorkPool::set_shared_concurrency(WorkPool::default_concurrency());
  QVERIFY(std::get<0>(shared) == s / double(count));  // exactly, not fuzzily
  QVERIFY(std::get<0>(alone) == std::get<0>(shared));
  QVERIFY(std::get<1>(alone) == std::get<1>(shared));
  QVERIFY(std::get<2>(alone) == std::get<2>(shared));
  QVERIFY(std::get<3>(alone) == std::get<3>(shared));
  QVERIFY(std::get<4>(alone) == std::get<4>(shared));
}

void TestRenderKernels::streamed_statistics_equal_whole_data() {
  QTest::addColumn<int>("rows");
  QTest::addColumn<int>("cols");
  QTest::addColumn<int>("type");
  // Several strips of whole file rows (the last one short), in either precision.
  QTest::newRow("float, 2 strips") << 1200 << 2500 << int(GDT_Float32);
  QTest::newRow("int16 as double, 3 strips") << 1000 << 2500 << int(GDT_Int16);
  QTest::newRow("float 1x1") << 1 << 1 << int(GDT_Float32);
}

// The mean behind the brightness and the automatic range, from a band read in strips, are the
// whole band's to the last bit (the summation order decides the last bits of a mean over values
// of many magnitudes; the row order decides between -0 and +0 as the minimum).
void TestRenderKernels::streamed_statistics_equal_whole() {
  QFETCH(int, rows);
  QFETCH(int, cols);
  QFETCH(int, type);
  const bool single = type == GDT_Float32;
  QTemporaryDir dir;
  const geotiff_fixtures::Grid g = geotiff_fixtures::Grid{}.resized(rows, cols);
  std::vector<double> v(g.size());
  QRandomGenerator rng(11);
  // The floats run from e^-6 to e^14, about 0.0025 to 1.2 million, so the order of summation shows
  // in the last bits. The integers run from -30000 to 29999 and cannot collide with the nodata
  // value -32768.
  for (auto& x : v) x = single ? std::exp(rng.generateDouble() * 20.0 - 6.0) : double(int(rng.bounded(60000)) - 30000);
  for (size_t i = 5; i < v.size(); i += 89) v[i] = single ? NaN : -32768;
  // Done after the loop that removes samples, so that both zeros are valid. The second lies in the
  // last row and hence in the last strip; a band of one sample has no place for it.
  if (v.size() > 1) {
    v[0] = 0.0;
    v[v.size() - 2] = -0.0;  // a later -0 does not replace an earlier +0 as the minimum
  }
  const QString path = QDir(dir.path()).filePath(QStringLiteral("band.tif"));
  QVERIFY(geotiff_fixtures::write(path, g, {v}, GDALDataType(type), single ? std::nullopt : std::optional(-32768.0)));
  // The custom deleter closes the dataset through GDAL when the last owner is gone. The windowed
  // band is handed the same shared pointer, as it reads its strips after it was opened.
  std::shared_ptr<GDALDataset> ds(GDALDataset::Open(path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY),
                                  [](GDALDataset* d) { GDALClose(GDALDataset::ToHandle(d)); });
  QVERIFY(ds);
  const auto whole = RasterBand::read(ds->GetRasterBand(1));
  const auto windowed = RasterBand::open_windowed(ds, 1, std::make_shared<std::mutex>());
  QVERIFY(whole && windowed && windowed->windowed());
  if (rows > 1) QVERIFY(windowed->strip_rows() < rows);
  // Comparing bit patterns tells -0 from +0 and avoids the fuzzy comparison that QCOMPARE applies
  // to doubles. An empty optional becomes 1, the pattern of the smallest subnormal, which these
  // samples do not produce.
  const auto bits = [](std::optional<double> x) { return x ? std::bit_cast<uint64_t>(*x) : uint64_t(1); };
  const auto m = mean(*whole);
  QVERIFY(m);
  QCOMPARE(bits(mean(*windowed)), bits(m));
  QCOMPARE(bits(mean(*windowed)), bits(m));  // kept from the first pass
  for (const bool unw : {false, true}) {
    const auto a = value_minmax(*whole, unw), b = value_minmax(*windowed, unw);
    QVERIFY(a && b);
    QCOMPARE(bits(b->first), bits(a->first));
    QCOMPARE(bits(b->second), bits(a->second));
  }
}

MIRELO_TEST_MAIN(TestRenderKernels)
#include "tst_render_kernels.moc"
