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
#include "layer_prompts.h"
#include "layer_tiles.h"
#include "overview_cache.h"
#include "path_utils.h"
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
BENCHMARK(BM_PanOneScreen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZoomOutToWhole)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ZoomOutToWholeWithOverviews)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

BENCHMARK_MAIN();
