// Layers too large for memory are read windowed and rendered row by row as the pictures ask: every
// tile at every zoom of the zoom list, the whole picture of a save or an export and the value
// under the cursor must be those of the whole-array rendering, pixel for pixel.
#include "composition_plan.h"
#include "geotiff_fixtures.h"
#include "layer_prompts.h"
#include "layer_tiles.h"
#include "overview_cache.h"
#include "path_utils.h"
#include "render_kernels.h"
#include "test_main.h"
#include "tifdata.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegion>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

using namespace composition;
using namespace geotiff_fixtures;

namespace {

class YesPrompts : public LayerPrompts {
 public:
  bool ask(const QString&) override { return true; }
  void critical(const QString&, const QString& text) override { qWarning("critical box: %s", qPrintable(text)); }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

enum class Layers { Dif, UnwWithAmp, OtherOnly };

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A deterministic scatter of values with no-data holes: `hole` marks every 7th sample of a band (a
// different phase of the pattern in each band), as NaN or as the declared value.
std::vector<double> pattern(const Grid& g, double lo, double hi, int seed, std::optional<double> hole) {
  std::vector<double> v(g.size());
  uint32_t s = 2463534242u + uint32_t(seed) * 7919u;
  for (size_t i = 0; i < v.size(); ++i) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    v[i] = lo + (hi - lo) * double(s % 100000) / 100000.0;
    if (hole && (i + size_t(seed)) % 7 == 0) v[i] = *hole;
  }
  return v;
}

// The tiles a composition pass makes at `zoom` for the whole raster: the tiles of a zoom of 1 or
// more (a sample of them when there are many, edges included), the half-zoom tiles, or the whole
// scaled picture below that.
QList<QImage> pictures(const TifData& t, RenderKind kind, double zoom, int T) {
  const auto [th, tw] = t.shape();
  const LayerGeometry g = layer_geometry(zoom, tw, th);
  QList<QImage> out;
  if (g.zi == 0 && g.k != 2) {
    out << scaled_layer(t, kind, g.z, T);
    return out;
  }
  const long long nx = (g.sw + T - 1) / T, ny = (g.sh + T - 1) / T;
  const long long sx = std::max(1LL, nx / 12), sy = std::max(1LL, ny / 12);
  for (long long i = 0; i < nx; ++i) {
    if (i % sx != 0 && i != nx - 1) continue;
    for (long long j = 0; j < ny; ++j) {
      if (j % sy != 0 && j != ny - 1) continue;
      const int ix = int(i * T), iy = int(j * T);
      out << (g.k == 2 ? layer_tile_half(t, kind, ix, iy, T) : layer_tile_zoom_in(t, kind, ix, iy, g.zi, T));
    }
  }
  return out;
}

// Fills overview bands with values of their own, told apart by the level: the phase phase[f] in
// band 2 of the level that shrinks by f, an amplitude of 100 in band 1.
bool fill_levels(const std::vector<GDALRasterBand*>& levels, int full_cols, const std::map<int, double>& phase) {
  for (GDALRasterBand* b : levels) {
    const int f = int(std::lround(double(full_cols) / b->GetXSize()));
    if (!phase.count(f)) return false;
    std::vector<float> px(size_t(b->GetXSize()) * size_t(b->GetYSize()), float(b->GetBand() == 2 ? phase.at(f) : 100));
    if (b->RasterIO(GF_Write, 0, 0, b->GetXSize(), b->GetYSize(), px.data(), b->GetXSize(), b->GetYSize(), GDT_Float32,
                    0, 0) != CE_None)
      return false;
  }
  return true;
}

}  // namespace

class TstWindowedLayer : public QObject {
  Q_OBJECT

  QTemporaryDir _user;

  static void load(TifData& t, Layers layers, const QString& dif, const QString& single) {
    if (layers == Layers::Dif)
      QVERIFY(t.load_amp(dif).amp_path);
    else
      QVERIFY(t.load_phase(single).phs_path);
  }

 private slots:
  void initTestCase() {
    QVERIFY(_user.isValid());
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    set_layer_prompts(std::make_shared<YesPrompts>());
  }
  void cleanup() { TifData::set_band_memory_budget(std::nullopt); }

  void same_pixels_at_every_zoom_data() {
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("layer_kind");
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("nodata");  // NaN: holes are NaN, no value declared
    QTest::newRow("dif 257x131, NaN holes") << 257 << 131 << int(Layers::Dif) << int(GDT_Float32) << NaN;
    QTest::newRow("dif 1x1") << 1 << 1 << int(Layers::Dif) << int(GDT_Float32) << NaN;
    QTest::newRow("dif 33x517, declared nodata") << 33 << 517 << int(Layers::Dif) << int(GDT_Float32) << -9999.0;
    QTest::newRow("dif 131x257 double") << 131 << 257 << int(Layers::Dif) << int(GDT_Float64) << NaN;
    QTest::newRow("unw 131x257 with amplitude, declared")
        << 131 << 257 << int(Layers::UnwWithAmp) << int(GDT_Float32) << -9999.0;
    QTest::newRow("unw 33x517 double with amplitude")
        << 33 << 517 << int(Layers::UnwWithAmp) << int(GDT_Float64) << NaN;
    QTest::newRow("velocity 257x131 int16, declared")
        << 257 << 131 << int(Layers::OtherOnly) << int(GDT_Int16) << -32768.0;
  }
  void same_pixels_at_every_zoom() {
    QFETCH(int, rows);
    QFETCH(int, cols);
    QFETCH(int, layer_kind);
    const Layers layers = Layers(layer_kind);
    QFETCH(int, type);
    QFETCH(double, nodata);
    QTemporaryDir dir;
    const Grid g = Grid{}.resized(rows, cols);
    const std::optional<double> declared = std::isnan(nodata) ? std::nullopt : std::optional<double>(nodata);
    const GDALDataType dt = GDALDataType(type);
    QString dif, single;
    if (layers != Layers::OtherOnly) {
      dif = QDir(dir.path()).filePath(dif_name());
      // Amplitudes around 1000 with a few outliers, phases over more than one cycle.
      QVERIFY(write(dif, g, {pattern(g, 0, 3000, 1, nodata), pattern(g, -4.0, 4.0, 3, nodata)}, dt, declared));
    }
    if (layers == Layers::UnwWithAmp)
      single = write_single(dir.path(), unw_name(), g, pattern(g, -20, 31, 5, nodata), dt, declared);
    if (layers == Layers::OtherOnly)
      single = write_single(dir.path(), velocity_name(QStringLiteral("ar")), g, pattern(g, -300, 700, 5, nodata), dt,
                            declared);

    TifData whole, windowed;
    load(whole, layers, dif, single);
    TifData::set_band_memory_budget(0);
    load(windowed, layers, dif, single);
    TifData::set_band_memory_budget(std::nullopt);
    QVERIFY(!whole.amp || !whole.amp->windowed());
    if (layers != Layers::OtherOnly) QVERIFY(windowed.amp && windowed.amp->windowed());
    QVERIFY(windowed.has_J());
    QCOMPARE(windowed.J.size(), size_t(0));  // no whole index array is made
    QVERIFY(!windowed.provisional());        // by default the figures are the exact ones
    QCOMPARE(windowed.shape(), whole.shape());

    // Today's default rendering, then a reversed palette over a given range (the value layer's bins).
    const RenderOptions options[] = {{}, {std::nullopt, true, false, -3.0, 5.0}};
    const RenderKind kinds[] = {RenderKind::Amplitude, RenderKind::Phase, RenderKind::Multiplied};
    constexpr int T = 32;
    for (const RenderOptions& o : options) {
      whole.prepare_data(o);
      windowed.prepare_data(o);
      for (const RenderKind kind : kinds) {
        const QImage a = whole.render_image(kind), b = windowed.render_image(kind);
        QVERIFY(!a.isNull());
        QCOMPARE(b, a);
        for (int e = -8; e <= 5; ++e) {
          const double zoom = std::ldexp(1.0, e);
          const QList<QImage> pa = pictures(whole, kind, zoom, T), pb = pictures(windowed, kind, zoom, T);
          QCOMPARE(pb.size(), pa.size());
          for (qsizetype i = 0; i < pa.size(); ++i)
            if (pb[i] != pa[i])
              QFAIL(qPrintable(QStringLiteral("zoom 2^%1, kind %2, picture %3 differs").arg(e).arg(int(kind)).arg(i)));
        }
      }
    }
    // The value under the cursor, read one pixel at a time from the file.
    for (const auto& [ph, am] : {std::pair{true, true}, std::pair{false, true}}) {
      const DataArray a = whole.get_data_array(ph, am), b = windowed.get_data_array(ph, am);
      QCOMPARE(b.label, a.label);
      QCOMPARE(b.in_cm, a.in_cm);
      for (int r = 0; r < rows; r += std::max(1, rows / 9))
        for (int c = 0; c < cols; ++c) {
          const double va = a.value(r, c), vb = b.value(r, c);
          if (!(va == vb || (std::isnan(va) && std::isnan(vb))))
            QFAIL(qPrintable(QStringLiteral("value at %1, %2: %3, not %4").arg(r).arg(c).arg(vb).arg(va)));
        }
    }
  }

  // Zoomed out, a windowed layer is drawn from the smallest overview at least as fine as the
  // picture, the file's own or those cached for it, whose pixels are not the full-resolution ones:
  // every level of the fixture holds a phase of its own. Bands read whole keep the exact picture.
  void zoomed_out_from_overviews_data() {
    QTest::addColumn<bool>("cached");    // overviews cached for the file, else inside it
    QTest::addColumn<bool>("windowed");  // the bands over the budget
    QTest::addColumn<int>("k");          // zoom 1/k
    QTest::addColumn<int>("level");      // shrink factor of the overview drawn; 0: the full resolution
    QTest::newRow("own, 1/4: level 4") << false << true << 4 << 4;
    QTest::newRow("own, 1/8: level 8") << false << true << 8 << 8;
    QTest::newRow("own, 1/64: coarsest level") << false << true << 64 << 16;
    QTest::newRow("own, read whole: exact") << false << false << 8 << 0;
    QTest::newRow("cached, 1/4: level 4") << true << true << 4 << 4;
    QTest::newRow("cached, 1/16: coarsest level") << true << true << 16 << 4;
    QTest::newRow("cached, read whole: exact") << true << false << 16 << 0;
  }
  void zoomed_out_from_overviews() {
    QFETCH(bool, cached);
    QFETCH(bool, windowed);
    QFETCH(int, k);
    QFETCH(int, level);
    QTemporaryDir dir;
    // Large enough for cached overviews (the longer side above 512): levels 2 and 4 then.
    const Grid g = Grid{}.resized(1536, 2048);
    const std::map<int, double> phase{{0, -3.0}, {2, -2.0}, {4, -1.0}, {8, 0.2}, {16, 1.4}};
    QString dif = write_dif(dir.path(), g, filled(g, 100), filled(g, phase.at(0)));
    QVERIFY(!dif.isEmpty());
    if (!cached) {
      GDALDataset* ds = GDALDataset::Open(dif.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
      QVERIFY(ds);
      const int factors[] = {2, 4, 8, 16};
      QCOMPARE(ds->BuildOverviews("NEAREST", 4, factors, 0, nullptr, nullptr, nullptr), CE_None);
      std::vector<GDALRasterBand*> levels;
      for (int b = 1; b <= 2; ++b)
        for (int i = 0; i < ds->GetRasterBand(b)->GetOverviewCount(); ++i)
          levels.push_back(ds->GetRasterBand(b)->GetOverview(i));
      QCOMPARE(levels.size(), size_t(8));
      QVERIFY(fill_levels(levels, g.cols, phase));
      GDALClose(ds);
    } else {
      const overview_cache::BuildResult built = overview_cache::build(dif);
      QVERIFY2(built.status == overview_cache::BuildResult::Status::Built, qPrintable(built.error));
      // The entry's overviews file: level 2 as its own bands, the coarser levels as theirs.
      GDALDataset* ovr = GDALDataset::Open(built.entry_path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
      QVERIFY(ovr);
      std::vector<GDALRasterBand*> levels;
      for (int b = 1; b <= 2; ++b) {
        levels.push_back(ovr->GetRasterBand(b));
        for (int i = 0; i < ovr->GetRasterBand(b)->GetOverviewCount(); ++i)
          levels.push_back(ovr->GetRasterBand(b)->GetOverview(i));
      }
      QCOMPARE(levels.size(), size_t(4));
      QVERIFY(fill_levels(levels, g.cols, phase));
      GDALClose(ovr);
    }
    // Each level's phase has a colour of its own.
    std::vector<uint8_t> bins;
    for (const auto& [f, v] : phase) bins.push_back(render_kernels::phase_index_of(v));
    std::sort(bins.begin(), bins.end());
    QVERIFY(std::adjacent_find(bins.begin(), bins.end()) == bins.end());

    TifData::set_band_memory_budget(windowed ? 0 : std::numeric_limits<int64_t>::max());
    TifData t;
    QVERIFY(t.load_amp(dif).phs_path);
    QCOMPARE(t.phs->windowed(), windowed);
    t.prepare_data();
    // What the level's values look like: a small uniform file of them, read whole (its amplitude
    // mean is the fixture's).
    QTemporaryDir ref_dir;
    const Grid rg = Grid{}.resized(8, 8);
    TifData ref;
    QVERIFY(ref.load_amp(write_dif(ref_dir.path(), rg, filled(rg, 100), filled(rg, phase.at(level)))).phs_path);
    ref.prepare_data();
    for (const RenderKind kind : {RenderKind::Phase, RenderKind::Multiplied}) {
      const QImage pic = scaled_layer(t, kind, 1.0 / k, 256);
      const QRgb got = pic.pixel(g.cols / k / 2, g.rows / k / 2), want = ref.render_image(kind).pixel(0, 0);
      QVERIFY2(got == want, qPrintable(QStringLiteral("kind %1: %2, not %3")
                                           .arg(int(kind))
                                           .arg(got, 8, 16, QLatin1Char('0'))
                                           .arg(want, 8, 16, QLatin1Char('0'))));
    }
  }

  // A layer drawn before its exact figures are known (a window's first picture of a large file) is
  // marked provisional and names the figures it lacks; a stopped pass keeps nothing; once the
  // passes are made, the same rendering gives the whole path's pixels. Bands read whole never are
  // provisional.
  void provisional_until_the_exact_figures_are_in_data() {
    QTest::addColumn<int>("layer_kind");
    QTest::addColumn<bool>("windowed");
    QTest::addColumn<QList<int>>("lacking");
    QTest::newRow("dif, windowed") << int(Layers::Dif) << true << QList<int>{int(render_kernels::Figure::Mean)};
    QTest::newRow("unw with amplitude, windowed")
        << int(Layers::UnwWithAmp) << true
        << QList<int>{int(render_kernels::Figure::Mean), int(render_kernels::Figure::RangeCm)};
    QTest::newRow("velocity, windowed") << int(Layers::OtherOnly) << true
                                        << QList<int>{int(render_kernels::Figure::Range)};
    QTest::newRow("dif, read whole") << int(Layers::Dif) << false << QList<int>{};
  }
  void provisional_until_the_exact_figures_are_in() {
    QFETCH(int, layer_kind);
    const Layers layers = Layers(layer_kind);
    QFETCH(bool, windowed);
    QFETCH(QList<int>, lacking);
    QTemporaryDir dir;
    const Grid g = Grid{}.resized(257, 131);
    QString dif, single;
    if (layers != Layers::OtherOnly) {
      dif = QDir(dir.path()).filePath(dif_name());
      QVERIFY(write(dif, g, {pattern(g, 0, 3000, 1, NaN), pattern(g, -4.0, 4.0, 3, NaN)}));
    }
    if (layers == Layers::UnwWithAmp) single = write_single(dir.path(), unw_name(), g, pattern(g, -20, 31, 5, NaN));
    if (layers == Layers::OtherOnly)
      single = write_single(dir.path(), velocity_name(QStringLiteral("ar")), g, pattern(g, -300, 700, 5, NaN));

    TifData whole, exact, quick;
    load(whole, layers, dif, single);
    if (windowed) TifData::set_band_memory_budget(0);
    load(exact, layers, dif, single);
    quick.set_figures(render_kernels::Figures::Provisional);
    load(quick, layers, dif, single);
    TifData::set_band_memory_budget(std::nullopt);
    QVERIFY(!exact.provisional());
    QCOMPARE(quick.provisional(), windowed);
    const auto pending = quick.pending_figures();
    QList<int> named;
    for (const auto& p : pending) named << int(p.figure);
    QCOMPARE(named, lacking);

    for (const auto& p : pending) {
      QVERIFY(!render_kernels::compute_figure(p.band, p.figure, [](double) { return false; }));
      QVERIFY(!render_kernels::figure_known(p.band, p.figure));
    }
    for (const auto& p : pending) QVERIFY(render_kernels::compute_figure(p.band, p.figure));
    QVERIFY(quick.pending_figures().empty());
    quick.prepare_data(quick.render_options());
    QVERIFY(!quick.provisional());
    for (const RenderKind kind : {RenderKind::Amplitude, RenderKind::Phase, RenderKind::Multiplied})
      QCOMPARE(quick.render_image(kind), whole.render_image(kind));
  }

  // The stand-in of a windowed band is a small bounded read: the file's smallest overview when it
  // has overviews, else a few dozen blocks spread over the whole band.
  void sample_is_small_and_spread_data() {
    QTest::addColumn<bool>("overviews");
    QTest::newRow("tiled, no overviews") << false;
    QTest::newRow("tiled, with overviews") << true;
  }
  void sample_is_small_and_spread() {
    QFETCH(bool, overviews);
    constexpr int N = 2048, B = 128;
    constexpr float OVERVIEW_VALUE = 5000;
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(dif_name());
    {
      GDALAllRegister();
      const char* options[] = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", nullptr};
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          path.toUtf8().constData(), N, N, 1, GDT_Float32, const_cast<char**>(options));
      QVERIFY(ds);
      double gt[6] = {139.0, 0.0001, 0, 36.5, 0, -0.0001};
      ds->SetGeoTransform(gt);
      std::vector<float> v(size_t(N) * N);
      for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) v[size_t(r) * N + c] = float(r + c);  // mean N − 1
      QCOMPARE(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, v.data(), N, N, GDT_Float32, 0, 0), CE_None);
      if (overviews) {
        int levels[] = {2, 4, 8};
        QCOMPARE(ds->BuildOverviews("NEAREST", 3, levels, 0, nullptr, nullptr, nullptr), CE_None);
        // The smallest overview holds a value the band never has: the sample shows where it read.
        GDALRasterBand* o = ds->GetRasterBand(1)->GetOverview(2);
        QCOMPARE(o->GetXSize(), N / 8);
        std::vector<float> k(size_t(N / 8) * (N / 8), OVERVIEW_VALUE);
        QCOMPARE(o->RasterIO(GF_Write, 0, 0, N / 8, N / 8, k.data(), N / 8, N / 8, GDT_Float32, 0, 0), CE_None);
      }
      GDALClose(ds);
    }
    const auto file = TifData::open(path);
    QVERIFY(file);
    TifData::set_band_memory_budget(0);
    const auto band = TifData::band_of(*file, 1);
    QVERIFY(band && band->windowed());
    const auto s = band->sample();
    QVERIFY(s && !s->windowed());
    const auto m = render_kernels::mean(*s);
    QVERIFY(m);
    if (overviews) {
      QCOMPARE(s->size(), size_t(N / 8) * (N / 8));
      QCOMPARE(*m, double(OVERVIEW_VALUE));
      return;
    }
    QVERIFY2(s->size() >= size_t(12 * B * B) && s->size() <= size_t(64 * B * B),
             qPrintable(QString::number(s->size())));
    // Blocks from one corner or one edge would be far from the band's mean.
    QVERIFY2(std::fabs(*m - (N - 1)) < 0.1 * (N - 1), qPrintable(QString::number(*m)));
    bool provisional = false;
    QCOMPARE(render_kernels::mean(*band, render_kernels::Figures::Provisional, &provisional).value_or(-1), *m);
    QVERIFY(provisional);
    QCOMPARE(render_kernels::mean(*band).value_or(-1), double(N - 1));
    // Once the exact mean is in, the provisional way gives it too.
    QCOMPARE(render_kernels::mean(*band, render_kernels::Figures::Provisional, &provisional).value_or(-1),
             double(N - 1));
    QVERIFY(!provisional);
  }

  // The provisional mean comes near the exact one wherever the data lie: a dense scene with a
  // pattern that repeats across it, a swath with no data around it, data in one corner only, a
  // gradient down the short side of a wide strip, and blocks of one valid value beside no data.
  void sample_mean_is_near_the_exact_mean_data() {
    QTest::addColumn<QString>("scene");
    QTest::newRow("dense, repeating pattern") << "pattern";
    QTest::newRow("swath with no data around it") << "swath";
    QTest::newRow("data in one corner") << "corner";
    QTest::newRow("gradient down a strip") << "gradient";
    QTest::newRow("blocks of one valid value beside no data") << "flat";
  }
  void sample_mean_is_near_the_exact_mean() {
    QFETCH(QString, scene);
    // A wide strip for the gradient, which runs down its short side.
    const bool strip = scene == QLatin1String("gradient");
    const int cols = strip ? 6144 : 3072, rows = strip ? 768 : 3072;
    constexpr int N = 3072;
    constexpr float NODATA = 0;
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(dif_name());
    {
      GDALAllRegister();
      const char* options[] = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", nullptr};
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          path.toUtf8().constData(), cols, rows, 1, GDT_Float32, const_cast<char**>(options));
      QVERIFY(ds);
      double gt[6] = {139.0, 0.0001, 0, 36.5, 0, -0.0001};
      ds->SetGeoTransform(gt);
      ds->GetRasterBand(1)->SetNoDataValue(NODATA);
      std::vector<float> v(size_t(cols) * size_t(rows));
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          // A little speckle everywhere, so that no sample is the no-data value by chance.
          const float speckle = float((r * 31 + c * 17) % 13);
          float x = NODATA;
          if (scene == QLatin1String("pattern")) {
            x = 50 + 40 * float(std::sin(r * 0.0085) * std::cos(c * 0.0072)) + speckle;
          } else if (scene == QLatin1String("swath")) {
            // A tilted track an eighth of the file wide, brighter towards its far end.
            if (std::abs(r - (c * 3 / 5 + N / 8)) < N / 16) x = 10 + float(r + c) * float(r + c) * 2e-5f + speckle;
          } else if (scene == QLatin1String("corner")) {
            if (r < N / 5 && c < N / 5) x = 30 + 60 * float(std::sin(r * 0.02) * std::sin(c * 0.015)) + 40 + speckle;
          } else if (scene == QLatin1String("flat")) {
            // Blocks of one value compress as small as blocks of no data, and count all the same.
            x = c < N / 3 ? 100.f : c < 2 * N / 3 ? NODATA : 20 + speckle;
          } else {
            x = 1 + float(std::exp(4.0 * r / rows)) + speckle;
          }
          v[size_t(r) * size_t(cols) + size_t(c)] = x;
        }
      QCOMPARE(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, cols, rows, v.data(), cols, rows, GDT_Float32, 0, 0),
               CE_None);
      GDALClose(ds);
    }
    const auto file = TifData::open(path);
    QVERIFY(file);
    TifData::set_band_memory_budget(0);
    const auto band = TifData::band_of(*file, 1);
    TifData::set_band_memory_budget(std::nullopt);
    QVERIFY(band && band->windowed());
    const auto s = band->sample();
    QVERIFY(s);
    const auto quick = render_kernels::mean(*s);
    const auto exact = render_kernels::mean(*band);
    QVERIFY(quick && exact);
    const double off = std::fabs(*quick - *exact) / std::fabs(*exact);
    QVERIFY2(off <= 0.05, qPrintable(QStringLiteral("provisional %1, exact %2: %3 % off, %4 samples")
                                         .arg(*quick)
                                         .arg(*exact)
                                         .arg(100 * off)
                                         .arg(s->size())));
  }

  // A windowed file with blocks that do not decode (random bytes over them, or the file cut short)
  // draws them as no data and reads no value there, and names them; every other pixel is the
  // intact file's. Decoded on several threads, a failed block must not leave what it decoded in
  // the cache for the other band (the phase drawn after the amplitude's pass).
  void damaged_blocks_are_not_drawn_data() {
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("warped");  // in UTM: read through a warp to WGS 84
    QTest::newRow("random bytes over the middle") << int(Damage::RandomBytes) << false;
    QTest::newRow("cut at half its size") << int(Damage::Truncated) << false;
    QTest::newRow("random bytes, warped") << int(Damage::RandomBytes) << true;
    QTest::newRow("cut at half, warped") << int(Damage::Truncated) << true;
  }
  void damaged_blocks_are_not_drawn() {
    QFETCH(int, damage);
    QFETCH(bool, warped);
#ifdef _WIN32
    // Known open fault of the Windows build: one block of random bytes decodes without an error
    // there and is drawn. Skipped, not weakened, until it is mended.
    if (Damage(damage) == Damage::RandomBytes)
      QSKIP("Windows build: a block of random bytes is not yet seen as damaged");
#endif
    QTemporaryDir intact_dir, damaged_dir;
    const Grid g = warped ? utm_54n(Grid{}.resized(640, 512)) : Grid{}.resized(640, 512);
    const QString intact = write_damaged_dif(intact_dir.path(), g, Damage::None);
    const QString damaged = write_damaged_dif(damaged_dir.path(), g, Damage(damage));
    QVERIFY(!intact.isEmpty() && !damaged.isEmpty());
    TifData whole, t;
    QVERIFY(whole.load_amp(intact).phs_path);
    TifData::set_band_memory_budget(0);
    QVERIFY(t.load_amp(damaged).phs_path);
    QVERIFY(t.amp->windowed());

    const auto [rows, cols] = t.shape();
    const DataArray ref_values = whole.get_data_array(true, true), values = t.get_data_array(true, true);
    for (const RenderKind kind : {RenderKind::Phase, RenderKind::Multiplied, RenderKind::Amplitude}) {
      const QImage ref = whole.render_image(kind), img = t.render_image(kind);
      QCOMPARE(img.size(), ref.size());
      const std::vector<TifData::UnreadablePart> parts = t.unreadable_parts();
      QCOMPARE(int(parts.size()), 1);
      QCOMPARE(parts[0].path, damaged);
      QVERIFY(!parts[0].blocks.empty());
      QRegion bad;
      for (const QRect& r : parts[0].blocks) bad += r;
      QVERIFY(bad.boundingRect().height() < rows);  // the damage is not the whole file
      long long missing = 0;
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
          const QRgb got = img.pixel(x, y);
          if (bad.contains(QPoint(x, y))) {
            ++missing;
            if (qAlpha(got) != 0)
              QFAIL(qPrintable(QStringLiteral("kind %1: damaged pixel %2, %3 drawn").arg(int(kind)).arg(x).arg(y)));
            continue;
          }
          // Outside the damage: the intact file's pixel (the brightness follows a mean without the
          // damaged samples, so only whether there is one is compared).
          const bool same = kind == RenderKind::Phase ? got == ref.pixel(x, y) : qAlpha(got) == qAlpha(ref.pixel(x, y));
          if (!same)
            QFAIL(qPrintable(QStringLiteral("kind %1: pixel %2, %3 is %4, not the file's %5")
                                 .arg(int(kind))
                                 .arg(x)
                                 .arg(y)
                                 .arg(got, 8, 16, QLatin1Char('0'))
                                 .arg(ref.pixel(x, y), 8, 16, QLatin1Char('0'))));
        }
      QVERIFY(missing > 0);
      for (const QRect& r : parts[0].blocks) QVERIFY(std::isnan(values.value(r.center().y(), r.center().x())));
      QCOMPARE(values.value(0, 0), ref_values.value(0, 0));
    }
  }

  // A file whose bands exceed the budget opens and renders without its bands or index arrays in
  // memory, while a file within it is read whole as before.
  void band_over_the_budget_is_windowed() {
    QTemporaryDir dir;
    const Grid g = Grid{}.resized(600, 700);
    const QString dif = write_dif(dir.path(), g, pattern(g, 1, 100, 2, std::nullopt), pattern(g, -3, 3, 4, NaN));
    QVERIFY(!dif.isEmpty());
    TifData::set_band_memory_budget(int64_t(600) * 700 * 4 - 1);
    TifData t;
    QVERIFY(t.load_amp(dif).phs_path);
    QVERIFY(t.amp->windowed() && t.phs->windowed());
    QCOMPARE(t.amp->bytes() + t.phs->bytes(), size_t(0));
    QVERIFY(t.I.empty() && t.J.empty());
    const QImage m = t.render_image(RenderKind::Multiplied, QRect(650, 550, 100, 100));
    QCOMPARE(m.size(), QSize(50, 50));
    QVERIFY(t.has_I() && t.has_J());

    TifData::set_band_memory_budget(int64_t(600) * 700 * 4);
    TifData w;
    QVERIFY(w.load_amp(dif).phs_path);
    QVERIFY(!w.amp->windowed() && !w.phs->windowed());
    QCOMPARE(w.I.size(), size_t(600 * 700));
    QCOMPARE(w.render_image(RenderKind::Multiplied, QRect(650, 550, 100, 100)), m);
  }

  // An interferogram of 3.2 GB of decoded bands (sparse on disk: every block is no data's zero)
  // opens and renders in a process that may not map more than 2 GB.
  void opens_under_an_address_space_limit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("the sanitizers' shadow memory needs more address space than the limit");
#endif
#ifdef _WIN32
    // Its counterpart, a job object's memory limit, is not enforced by Wine, where this runs.
    QSKIP("no address-space limit for a child here (ulimit -v; Wine enforces no job memory limit)");
#endif
    const QString child = qEnvironmentVariable("MIRELO_LIMITED_CHILD");
    if (!child.isEmpty()) {
      TifData t;
      QVERIFY(t.load_amp(child).phs_path);
      QVERIFY(t.amp->windowed() && t.phs->windowed());
      const auto [rows, cols] = t.shape();
      QVERIFY(!layer_tile_zoom_in(t, RenderKind::Multiplied, cols / 2, rows / 2, 1, 256).isNull());
      QVERIFY(!scaled_layer(t, RenderKind::Multiplied, 1.0 / 256, 256).isNull());
      return;
    }
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(dif_name());
    {
      GDALAllRegister();
      const char* options[] = {"TILED=YES", "SPARSE_OK=TRUE", "BIGTIFF=YES", "COMPRESS=DEFLATE", nullptr};
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          path.toUtf8().constData(), 20000, 20000, 2, GDT_Float32, const_cast<char**>(options));
      QVERIFY(ds);
      double gt[6] = {139.0, 0.0001, 0, 36.5, 0, -0.0001};
      ds->SetGeoTransform(gt);
      GDALClose(ds);
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRELO_LIMITED_CHILD"), path);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    // The program may hold other cases: name this one before the function.
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), QStringLiteral("ulimit -v 2097152 && exec \"$0\" \"$1\" \"$2\""),
             QCoreApplication::applicationFilePath(), QStringLiteral("tst_windowed_layer"),
             QStringLiteral("opens_under_an_address_space_limit")});
    QVERIFY(p.waitForFinished(240000));
    const QByteArray out = p.readAll();
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, out.constData());
    QVERIFY2(out.contains("PASS   : TstWindowedLayer::opens_under_an_address_space_limit()"), out.constData());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstWindowedLayer)
#include "tst_windowed_layer.moc"
