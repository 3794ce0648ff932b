// LIBS: mirelo_raster
// Overviews of a large interferogram that has none: building them into the per-user folder, and a
// decimated read of the whole file (both bands, 8000² to 1000²: a whole-file view at zoom 1/8) from
// the file alone against the same read through the cached overviews.
//
// The file is like the products: 8000 × 8000, two float32 bands (amplitude, wrapped phase), tiled,
// DEFLATE, no overviews. GDAL's block cache is bounded as the program bounds it, and every read
// opens the dataset anew, so no read is served by blocks an earlier one decoded.
//
// The *_large benchmarks build the overviews of bench_large_file's interferogram
// (MIRELO_BENCH_DATA/<MIRELO_BENCH_N>, 20000² by default; run bench_large_file once to make it),
// ours beside the peer's: GDALBuildOverviews as `gdaladdo -ro -r nearest` runs it (an external .ovr,
// arg 0 uncompressed on one thread as the command does by default, arg 1 DEFLATE with
// GDAL_NUM_THREADS at the cores given to the process). Pin them to compare: taskset -c 0,1 …
#include <benchmark/benchmark.h>
#include <gdal_priv.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cpl_conv.h>
#include <cpl_multiproc.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "overview_cache.h"
#include "path_utils.h"
#include "work_pool.h"

namespace {

constexpr int N = 8000;
constexpr int OUT = 1000;

struct Fixture {
  QTemporaryDir user;
  QTemporaryDir data;
  QString path;
  Fixture() {
    GDALAllRegister();
    GDALSetCacheMax64(GIntBig(64) * 1024 * 1024);
    path_utils::set_bases(user.path(), user.path() + QStringLiteral("/base"));
    path = data.filePath(QStringLiteral("dif_20230105-20230212.data.geo.tif"));
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    char** opt = nullptr;
    opt = CSLSetNameValue(opt, "TILED", "YES");
    opt = CSLSetNameValue(opt, "COMPRESS", "DEFLATE");
    const QByteArray p = path.toUtf8();
    GDALDataset* ds = drv->Create(p.constData(), N, N, 2, GDT_Float32, opt);
    CSLDestroy(opt);
    const double gt[6] = {139.0, 1e-4, 0, 36.0, 0, -1e-4};
    ds->SetGeoTransform(const_cast<double*>(gt));
    // Amplitude with speckle-like noise and a wrapped phase of fringes: values that compress as
    // real products do, not as constants.
    std::vector<float> rows(size_t(N) * 2 * 256);
    uint32_t seed = 12345;
    for (int y0 = 0; y0 < N; y0 += 256) {
      const int h = std::min(256, N - y0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < N; ++x) {
          seed = seed * 1664525u + 1013904223u;
          const double r = double(x - N / 2) * double(x - N / 2) + double(y0 + y - N / 3) * double(y0 + y - N / 3);
          rows[size_t(y) * N + x] = float(50.0 + 100.0 * double(seed >> 8) / double(1 << 24));
          rows[size_t(N) * h + size_t(y) * N + x] = float(std::remainder(r * 1e-5, 2 * M_PI));
        }
      if (ds->RasterIO(GF_Write, 0, y0, N, h, rows.data(), N, h, GDT_Float32, 2, nullptr, 0, 0, 0) != CE_None)
        std::fprintf(stderr, "fixture write failed\n");
    }
    GDALClose(ds);
  }
  void drop_cache() const { QDir(overview_cache::folder()).removeRecursively(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_both_bands(benchmark::State& st, GDALDataset* ds) {
  std::vector<float> out(size_t(OUT) * OUT * 2);
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  if (ds->RasterIO(GF_Read, 0, 0, w, h, out.data(), OUT, OUT, GDT_Float32, 2, nullptr, 0, 0, 0) != CE_None)
    st.SkipWithError("read failed");
  benchmark::DoNotOptimize(out.data());
}

void BM_build_overviews(benchmark::State& st) {
  Fixture& f = fixture();
  for (auto _ : st) {
    st.PauseTiming();
    f.drop_cache();
    st.ResumeTiming();
    const auto r = overview_cache::build(f.path);
    if (r.status != overview_cache::BuildResult::Status::Built) st.SkipWithError(qPrintable(r.error));
  }
  qint64 bytes = 0;
  for (const QFileInfo& fi : QDir(overview_cache::folder()).entryInfoList(QDir::Files)) bytes += fi.size();
  st.counters["cache_MB"] = double(bytes) / 1e6;
  st.counters["file_MB"] = double(QFileInfo(f.path).size()) / 1e6;
}

// The whole file at 1/8 without overviews: every block of the file is decoded.
void BM_decimated_read_no_overviews(benchmark::State& st) {
  Fixture& f = fixture();
  f.drop_cache();
  for (auto _ : st) {
    auto ds = std::shared_ptr<GDALDataset>(GDALDataset::Open(f.path.toUtf8().constData(), GDAL_OF_RASTER),
                                           [](GDALDataset* d) { GDALClose(d); });
    if (!ds || ds->GetRasterBand(1)->GetOverviewCount() != 0) st.SkipWithError("expected the plain file");
    read_both_bands(st, ds.get());
  }
}

// The same read through the cached overviews: the 1/8 level is read as it is.
void BM_decimated_read_cached_overviews(benchmark::State& st) {
  Fixture& f = fixture();
  if (!overview_cache::cached_for(f.path) && !overview_cache::build(f.path).ok()) {
    st.SkipWithError("build failed");
    return;
  }
  for (auto _ : st) {
    // The entry holds the file halved, and the coarser levels as its own overviews.
    auto ds = overview_cache::open_cached(f.path);
    if (!ds || ds->GetRasterBand(1)->GetOverviewCount() == 0) st.SkipWithError("expected the overviews");
    read_both_bands(st, ds.get());
  }
}

QString large_file() {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("MIRELO_BENCH_N", &ok);
  const QString p = qEnvironmentVariable("MIRELO_BENCH_DATA", QStringLiteral("/tmp/mirelo_bench_large")) +
                    QStringLiteral("/%1/dif_20230105-20230212.data.geo.tif").arg(ok && n >= 2000 ? n : 20000);
  return QFileInfo::exists(p + QStringLiteral(".done")) ? p : QString();
}

void BM_build_overviews_large(benchmark::State& st) {
  Fixture& f = fixture();
  const QString p = large_file();
  if (p.isEmpty()) return st.SkipWithError("no large file: run bench_large_file once");
  // As many threads as the process may use, as the program's pool would have on such a machine.
  WorkPool::set_shared_concurrency(CPLGetNumCPUs());
  for (auto _ : st) {
    st.PauseTiming();
    f.drop_cache();
    st.ResumeTiming();
    const auto r = overview_cache::build(p);
    if (r.status != overview_cache::BuildResult::Status::Built) st.SkipWithError(qPrintable(r.error));
  }
  st.counters["entry_MB"] = double(QFileInfo(*overview_cache::cached_for(p)).size()) / 1e6;
  st.counters["threads"] = WorkPool::shared().concurrency();
  f.drop_cache();
}

void BM_gdaladdo_large(benchmark::State& st) {
  const QString p = large_file();
  if (p.isEmpty()) return st.SkipWithError("no large file: run bench_large_file once");
  QTemporaryDir dir;
  const QString link = dir.filePath(QStringLiteral("f.tif"));
  QFile::link(p, link);
  const QList<int> factors = overview_cache::overview_factors(20000, 20000);
  std::vector<int> levels(factors.cbegin(), factors.cend());
  const bool compressed = st.range(0) == 1;
  const QByteArray threads = QByteArray::number(CPLGetNumCPUs());
  if (compressed) {
    CPLSetConfigOption("COMPRESS_OVERVIEW", "DEFLATE");
    CPLSetConfigOption("GDAL_NUM_THREADS", threads.constData());
  }
  qint64 bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    QFile::remove(link + QStringLiteral(".ovr"));
    st.ResumeTiming();
    GDALDataset* ds = GDALDataset::Open(link.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (!ds ||
        ds->BuildOverviews("NEAREST", int(levels.size()), levels.data(), 0, nullptr, nullptr, nullptr) != CE_None)
      st.SkipWithError("gdaladdo's build failed");
    if (ds) GDALClose(ds);
    bytes = QFileInfo(link + QStringLiteral(".ovr")).size();
  }
  CPLSetConfigOption("COMPRESS_OVERVIEW", nullptr);
  CPLSetConfigOption("GDAL_NUM_THREADS", nullptr);
  st.counters["ovr_MB"] = double(bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_build_overviews_large)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gdaladdo_large)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_build_overviews)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decimated_read_no_overviews)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_decimated_read_cached_overviews)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
