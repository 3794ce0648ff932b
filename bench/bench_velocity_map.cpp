// LIBS: mirelo_locations
// Velocity ± σ maps of a stack of 100 time-series files of N × N float32 (N = 5000 unless
// MIRELO_BENCH_VELOCITY_N says otherwise; uncompressed, tiled 256², 1 % of the samples of each
// date without data), page cache warm: the visible 2000² of the middle, the whole raster, the
// whole raster with the seasonal terms, and how long a stop takes to end a whole-raster run.
// The work pool has two threads at once; pin the process to two cores (taskset -c 0,1).
// The stack (N² × 400 bytes) is written once per run into a temporary folder (MIRELO_BENCH_TMP, or
// the system's) and removed at the end.
// Goals: the visible 2000² within 1 s, the whole 5000² within 10 s, a stop within 100 ms.
#include "velocity_map.h"
#include "work_pool.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <gdal_priv.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int DATES = 100;

int size_n() {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("MIRELO_BENCH_VELOCITY_N", &ok);
  return ok && n > 0 ? n : 5000;
}

struct Env {
  QTemporaryDir dir{qEnvironmentVariable("MIRELO_BENCH_TMP", QDir::tempPath()) + QStringLiteral("/velocity-XXXXXX")};
  std::optional<VelocityStack> stack;
  int n = size_n();

  Env() {
    GDALAllRegister();
    WorkPool::set_shared_concurrency(2);
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::vector<float> row(size_t(n) * 256);
    for (int k = 0; k < DATES; ++k) {
      const QString name = QStringLiteral("20200101_%1.ts.cm.data.geo.tif")
                               .arg(QDate(2020, 1, 7).addDays(k * 12).toString(QStringLiteral("yyyyMMdd")));
      const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
      GDALDataset* ds = drv->Create(QFile::encodeName(dir.filePath(name)).constData(), n, n, 1, GDT_Float32,
                                    const_cast<char**>(options));
      double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
      ds->SetGeoTransform(gt);
      const double t = k * 12 / 365.25;
      for (int r0 = 0; r0 < n; r0 += 256) {
        const int h = std::min(256, n - r0);
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < n; ++c) {
            const size_t i = size_t(r0 + r) * size_t(n) + size_t(c);
            float v = float((c - r0 - r) * 1e-3 * t + std::sin(6.283 * t + c * 1e-3));
            if ((i * 2654435761u + size_t(k) * 40503u) % 100 == 0) v = std::nanf("");
            row[size_t(r) * size_t(n) + size_t(c)] = v;
          }
        if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, r0, n, h, row.data(), n, h, GDT_Float32, 0, 0) != CE_None)
          std::abort();
      }
      GDALClose(ds);
    }
    QString why;
    stack = open_velocity_stack(dir.path(), &why);
    if (!stack) std::abort();
  }

  VelocityResult run(VelocityModel model, const QRect& region, const std::atomic<bool>* stop = nullptr) {
    return compute_velocity_maps(stack->dates, {}, model, region, stop);
  }
};

std::unique_ptr<Env> g_env;

Env& env() {
  if (!g_env) {
    g_env = std::make_unique<Env>();
    // Warm: every file read once through the page cache.
    if (!g_env->run(VelocityModel::Linear, QRect(0, 0, g_env->n, g_env->n)).ok()) std::abort();
  }
  return *g_env;
}

void BM_VelocityVisible2000(benchmark::State& state) {
  Env& e = env();
  const int side = std::min(2000, e.n);
  const QRect view((e.n - side) / 2, (e.n - side) / 2, side, side);
  for (auto _ : state) {
    const VelocityResult r = e.run(VelocityModel::Linear, view);
    if (!r.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r.maps.velocity.data());
  }
}
BENCHMARK(BM_VelocityVisible2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_VelocityWhole(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    const VelocityResult r = e.run(VelocityModel::Linear, QRect(0, 0, e.n, e.n));
    if (!r.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r.maps.velocity.data());
  }
}
BENCHMARK(BM_VelocityWhole)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_VelocityWholeSeasonal(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    const VelocityResult r = e.run(VelocityModel::Seasonal, QRect(0, 0, e.n, e.n));
    if (!r.ok()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(r.maps.annual_amplitude.data());
  }
}
BENCHMARK(BM_VelocityWholeSeasonal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// From the stop to the return of a whole-raster run stopped 0.3 s in.
void BM_VelocityStop(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopped = std::chrono::steady_clock::now();
      stop = true;
    });
    const VelocityResult r = e.run(VelocityModel::Linear, QRect(0, 0, e.n, e.n), &stop);
    const auto ended = std::chrono::steady_clock::now();
    t.join();
    if (r.status != VelocityResult::Status::Cancelled) state.SkipWithError("not stopped");
    state.SetIterationTime(std::chrono::duration<double>(ended - stopped).count());
  }
}
BENCHMARK(BM_VelocityStop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env.reset();
  return 0;
}
