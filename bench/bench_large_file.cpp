// LIBS: mirelo_render
// The first picture of a large interferogram: loading it (with the phase from the same file) and the
// layer tiles of one 1920 × 1080 screen at zoom 1 around its centre, then a pan by one screen and a
// zoom out to the whole raster (1/128), first from the file alone, then with overviews cached for it
// (built before the timing; a windowed layer is then drawn from them, a whole one is not). Mode 0
// keeps the bands windowed on the file (the default for bands above the memory budget, forced here
// for any size); mode 1 reads them whole, as every file was read before. Run the modes in separate
// processes for their peak memory:
//   bench_large_file --benchmark_filter='FirstPicture/0|Pan|Zoom'   (windowed)
//   bench_large_file --benchmark_filter='FirstPicture/1|Pan|Zoom'   (whole)
// The zoom-outs report the process's CPU time (both cores) beside the wall time.
// The file is made once, like a wide-swath product: a 2000² pattern scaled up bilinearly to N²
// (MIRELO_BENCH_N, 20000 by default), two float32 bands, tiled, DEFLATE, no overviews, kept in
// MIRELO_BENCH_DATA (default /tmp/mirelo_bench_large). Counters: rss_peak_MB is the process's high
// water mark, rss_MB the resident memory after the step.
//
// ProvisionalFirstScreen is the window's way with a windowed file: the load draws with a provisional
// mean (from a sample of blocks, or from the smallest overview with arg 1, a copy of the file with
// internal overviews made once under MIRELO_BENCH_DATA/<N>/overviews), the time is that of the first
// screen; then the exact mean is made as the window makes it on the work pool. Counters: exact_in_s
// (wall, from the start of the load until the exact mean is in), first_cpu_s and exact_cpu_s (CPU
// of the whole process, every thread), mean_error_pct (provisional against exact mean).
//   bench_large_file --benchmark_filter='FirstPicture/0|ProvisionalFirstScreen'
// FirstPicture/0 is the same load with the exact mean first, as before. SampleOfTheFile times the
// sample alone.
#include "layer_prompts.h"
#include "layer_tiles.h"
#include "overview_cache.h"
#include "path_utils.h"
#include "render_kernels.h"
#include "tifdata.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cpl_conv.h>
#include <gdal_priv.h>
#include <gdal_utils.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <string>

#include <sys/resource.h>

namespace {

class YesPrompts : public LayerPrompts {
 public:
  bool ask(const QString&) override { return true; }
  void critical(const QString&, const QString& text) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
};

double status_mb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size())) / 1024.0;
  return 0;
}

int bench_n() {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("MIRELO_BENCH_N", &ok);
  return ok && n >= 2000 ? n : 20000;
}

// The interferogram, made once and kept for later runs.
QString large_file() {
  static const QString path = [] {
    const int n = bench_n();
    const QString dir = qEnvironmentVariable("MIRELO_BENCH_DATA", QStringLiteral("/tmp/mirelo_bench_large")) +
                        QStringLiteral("/%1").arg(n);
    QDir().mkpath(dir);
    const QString p = dir + QStringLiteral("/dif_20230105-20230212.data.geo.tif");
    const QString done = p + QStringLiteral(".done");
    if (QFileInfo::exists(done)) return p;
    GDALAllRegister();
    constexpr int M = 2000;
    GDALDataset* mem = GetGDALDriverManager()->GetDriverByName("MEM")->Create("", M, M, 2, GDT_Float32, nullptr);
    std::vector<float> amp(size_t(M) * M), phs(size_t(M) * M);
    for (int r = 0; r < M; ++r)
      for (int c = 0; c < M; ++c) {
        amp[size_t(r) * M + c] = float(50 + 40 * std::sin(r * 0.013) * std::cos(c * 0.011) + (r * 31 + c * 17) % 13);
        phs[size_t(r) * M + c] =
            float(std::remainder((r * 0.02 + c * 0.03) + 0.5 * std::sin(c * 0.01), 2 * std::numbers::pi));
      }
    double gt[6] = {139.1, 0.0001 * 10, 0, 36.6, 0, -0.0001 * 10};
    mem->SetGeoTransform(gt);
    OGRSpatialReference srs;
    srs.importFromEPSG(4326);
    mem->SetSpatialRef(&srs);
    bool ok = mem->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, M, M, amp.data(), M, M, GDT_Float32, 0, 0) == CE_None &&
              mem->GetRasterBand(2)->RasterIO(GF_Write, 0, 0, M, M, phs.data(), M, M, GDT_Float32, 0, 0) == CE_None;
    const QByteArray size = QByteArray::number(n);
    const char* argv[] = {"-outsize",
                          size.constData(),
                          size.constData(),
                          "-r",
                          "bilinear",
                          "-co",
                          "TILED=YES",
                          "-co",
                          "COMPRESS=DEFLATE",
                          "-co",
                          "BIGTIFF=YES",
                          "-co",
                          "NUM_THREADS=ALL_CPUS",
                          nullptr};
    GDALTranslateOptions* o = GDALTranslateOptionsNew(const_cast<char**>(argv), nullptr);
    const QByteArray out = p.toUtf8();
    std::fprintf(stderr, "making %s (%d x %d) once...\n", out.constData(), n, n);
    GDALDatasetH t = ok ? GDALTranslate(out.constData(), GDALDataset::ToHandle(mem), o, nullptr) : nullptr;
    GDALTranslateOptionsFree(o);
    ok = t != nullptr;
    if (t) GDALClose(t);
    GDALClose(mem);
    if (ok) QFile(done).open(QIODevice::WriteOnly);
    return ok ? p : QString();
  }();
  return path;
}

// A copy of the interferogram with internal overviews (2 … 64, averaged), made once.
QString large_file_with_overviews() {
  static const QString path = [] {
    const QString src = large_file();
    if (src.isEmpty()) return QString();
    const QString dir = QFileInfo(src).absolutePath() + QStringLiteral("/overviews");
    QDir().mkpath(dir);
    const QString p = dir + QLatin1Char('/') + QFileInfo(src).fileName();
    const QString done = p + QStringLiteral(".done");
    if (QFileInfo::exists(done)) return p;
    QFile::remove(p);
    if (!QFile::copy(src, p)) return QString();
    std::fprintf(stderr, "adding overviews to %s once...\n", p.toUtf8().constData());
    GDALAllRegister();
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(p.toUtf8().constData(), GA_Update));
    if (!ds) return QString();
    CPLSetConfigOption("COMPRESS_OVERVIEW", "DEFLATE");
    int levels[] = {2, 4, 8, 16, 32, 64};
    const bool ok = ds->BuildOverviews("AVERAGE", 6, levels, 0, nullptr, nullptr, nullptr) == CE_None;
    GDALClose(ds);
    if (ok) QFile(done).open(QIODevice::WriteOnly);
    return ok ? p : QString();
  }();
  return path;
}

// CPU seconds of the whole process (every thread) so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Env {
  QTemporaryDir user;
  std::unique_ptr<TifData> t;
  Env() {
    path_utils::set_bases(
        qEnvironmentVariable("MIRELO_RESOURCE_DIR", QStringLiteral(MIRELO_SOURCE_DIR) + QStringLiteral("/resources")),
        user.path());
    init_colors();
    set_layer_prompts(std::make_shared<YesPrompts>());
  }
};

Env& env() {
  static Env e;
  return e;
}

constexpr int T = 256, W = 1920, H = 1080;

// The layer tiles of a W × H screen at zoom 1 whose top-left is (x0, y0).
int screen(const TifData& t, int x0, int y0) {
  int made = 0;
  for (int x = x0 / T * T; x < x0 + W; x += T)
    for (int y = y0 / T * T; y < y0 + H; y += T) {
      const QImage tile = composition::layer_tile_zoom_in(t, RenderKind::Multiplied, x, y, 1, T);
      made += !tile.isNull();
    }
  return made;
}

void counters(benchmark::State& st) {
  st.counters["rss_MB"] = status_mb("VmRSS:");
  st.counters["rss_peak_MB"] = status_mb("VmHWM:");
}

void BM_FirstPicture(benchmark::State& st) {
  const QString p = large_file();
  if (p.isEmpty()) return st.SkipWithError("cannot make the file");
  Env& e = env();
  // Whatever the file's size: windowed under a budget of nothing, whole under an endless one.
  TifData::set_band_memory_budget(st.range(0) == 1 ? std::numeric_limits<int64_t>::max() : 0);
  for (auto _ : st) {
    e.t = std::make_unique<TifData>();
    if (!e.t->load_amp(p).phs_path) return st.SkipWithError("load failed");
    const auto [rows, cols] = e.t->shape();
    benchmark::DoNotOptimize(screen(*e.t, cols / 2 - W / 2, rows / 2 - H / 2));
  }
  TifData::set_band_memory_budget(std::nullopt);
  st.counters["windowed"] = e.t->amp->windowed();
  counters(st);
}

void BM_ProvisionalFirstScreen(benchmark::State& st) {
  const QString p = st.range(0) == 1 ? large_file_with_overviews() : large_file();
  if (p.isEmpty()) return st.SkipWithError("cannot make the file");
  Env& e = env();
  TifData::set_band_memory_budget(0);
  double exact_in = 0, first_cpu = 0, exact_cpu = 0, error_pct = 0;
  bool provisional = false;
  for (auto _ : st) {
    const double c0 = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    e.t = std::make_unique<TifData>();
    e.t->set_figures(render_kernels::Figures::Provisional);
    if (!e.t->load_amp(p).phs_path) return st.SkipWithError("load failed");
    const auto [rows, cols] = e.t->shape();
    benchmark::DoNotOptimize(screen(*e.t, cols / 2 - W / 2, rows / 2 - H / 2));
    const double c1 = cpu_seconds();
    st.PauseTiming();
    provisional = e.t->provisional();
    const auto quick = render_kernels::mean(*e.t->amp, render_kernels::Figures::Provisional);
    // The window's background pass, one figure after the other on the pool.
    for (const auto& f : e.t->pending_figures())
      render_kernels::compute_figure(f.band, f.figure, [](double) { return true; });
    exact_in = double(wall.nsecsElapsed()) * 1e-9;
    first_cpu = c1 - c0;
    exact_cpu = cpu_seconds() - c1;
    const auto exact = render_kernels::mean(*e.t->amp);
    if (quick && exact && *exact != 0) error_pct = 100.0 * std::fabs(*quick - *exact) / std::fabs(*exact);
    st.ResumeTiming();
  }
  TifData::set_band_memory_budget(std::nullopt);
  st.counters["provisional"] = provisional;
  st.counters["exact_in_s"] = exact_in;
  st.counters["first_cpu_s"] = first_cpu;
  st.counters["exact_cpu_s"] = exact_cpu;
  st.counters["mean_error_pct"] = error_pct;
  counters(st);
}

// A sparse interferogram of the same size, made once: data (no-data value 0 elsewhere) only in the
// top-left fifth of each side, as a scene cut from a wide frame.
QString sparse_file() {
  static const QString path = [] {
    const int n = bench_n();
    const QString dir = qEnvironmentVariable("MIRELO_BENCH_DATA", QStringLiteral("/tmp/mirelo_bench_large")) +
                        QStringLiteral("/%1/sparse").arg(n);
    QDir().mkpath(dir);
    const QString p = dir + QStringLiteral("/dif_20230105-20230212.data.geo.tif");
    const QString done = p + QStringLiteral(".done");
    if (QFileInfo::exists(done)) return p;
    GDALAllRegister();
    std::fprintf(stderr, "making %s (%d x %d) once...\n", p.toUtf8().constData(), n, n);
    const char* options[] = {"TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=YES", "NUM_THREADS=4", nullptr};
    GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
        p.toUtf8().constData(), n, n, 2, GDT_Float32, const_cast<char**>(options));
    if (!ds) return QString();
    double gt[6] = {139.1, 0.0001, 0, 36.6, 0, -0.0001};
    ds->SetGeoTransform(gt);
    for (int b = 1; b <= 2; ++b) ds->GetRasterBand(b)->SetNoDataValue(0);
    constexpr int S = 256;
    std::vector<float> rows(size_t(n) * S * 2);
    bool ok = true;
    for (int y0 = 0; y0 < n && ok; y0 += S) {
      const int h = std::min(S, n - y0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < n; ++x) {
          const int r = y0 + y;
          const bool in = r < n / 5 && x < n / 5;
          rows[size_t(y) * n + x] =
              in ? float(60 + 40 * std::sin(r * 0.003) * std::sin(x * 0.002) + (r * 31 + x * 17) % 13) : 0.f;
          rows[size_t(n) * h + size_t(y) * n + x] =
              in ? float(std::remainder(r * 0.02 + x * 0.03, 2 * std::numbers::pi)) : 0.f;
        }
      ok = ds->RasterIO(GF_Write, 0, y0, n, h, rows.data(), n, h, GDT_Float32, 2, nullptr, 0, 0, 0) == CE_None;
    }
    GDALClose(ds);
    if (ok) QFile(done).open(QIODevice::WriteOnly);
    return ok ? p : QString();
  }();
  return path;
}

// The sample behind the provisional figures alone, from a file opened anew each time (no block of
// it in GDAL's cache): its time, its size (samples) and the blocks it decoded (blocks).
// Arg 1: the sparse file. mean_error_pct: the sample's mean against the exact one (made once).
void BM_SampleOfTheFile(benchmark::State& st) {
  const QString p = st.range(0) == 1 ? sparse_file() : large_file();
  if (p.isEmpty()) return st.SkipWithError("cannot make the file");
  size_t samples = 0;
  int block = 0;
  double error_pct = -1;
  for (auto _ : st) {
    st.PauseTiming();
    const auto file = TifData::open(p);
    TifData::set_band_memory_budget(0);
    const auto band = file ? TifData::band_of(*file, 1) : std::nullopt;
    TifData::set_band_memory_budget(std::nullopt);
    if (!band || !band->windowed()) return st.SkipWithError("not windowed");
    file->ds->GetRasterBand(1)->GetBlockSize(&block, &block);
    st.ResumeTiming();
    const auto s = band->sample();
    if (!s) return st.SkipWithError("no sample");
    samples = s->size();
    st.PauseTiming();
    if (st.iterations() == 0 || error_pct < 0) {
      const auto quick = render_kernels::mean(*s);
      const auto exact = render_kernels::mean(*band);
      if (quick && exact) error_pct = 100.0 * std::fabs(*quick - *exact) / std::fabs(*exact);
    }
    st.ResumeTiming();
  }
  st.counters["mean_error_pct"] = error_pct;
  st.counters["samples"] = double(samples);
  st.counters["blocks"] = double(samples) / (double(block) * block);
}

void BM_PanOneScreen(benchmark::State& st) {
  Env& e = env();
  if (!e.t) return st.SkipWithError("no first picture");
  const auto [rows, cols] = e.t->shape();
  int step = 0;
  for (auto _ : st) benchmark::DoNotOptimize(screen(*e.t, cols / 2 - W / 2 + ++step * W, rows / 2 - H / 2));
  counters(st);
}

void BM_ZoomOutToWhole(benchmark::State& st) {
  Env& e = env();
  if (!e.t) return st.SkipWithError("no first picture");
  for (auto _ : st) benchmark::DoNotOptimize(composition::scaled_layer(*e.t, RenderKind::Multiplied, 1.0 / 128, T));
  counters(st);
}

void BM_ZoomOutToWholeWithOverviews(benchmark::State& st) {
  Env& e = env();
  if (!e.t) return st.SkipWithError("no first picture");
  const QString p = large_file();
  QElapsedTimer built;
  built.start();
  if (!overview_cache::cached_for(p) && !overview_cache::build(p).ok()) return st.SkipWithError("build failed");
  st.counters["build_s"] = double(built.elapsed()) / 1000.0;
  for (auto _ : st) benchmark::DoNotOptimize(composition::scaled_layer(*e.t, RenderKind::Multiplied, 1.0 / 128, T));
  st.counters["from_overviews"] = !e.t->overview_sizes(RenderKind::Multiplied).empty();
  counters(st);
}

}  // namespace

BENCHMARK(BM_FirstPicture)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProvisionalFirstScreen)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleOfTheFile)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PanOneScreen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZoomOutToWhole)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ZoomOutToWholeWithOverviews)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
