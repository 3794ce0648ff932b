// LIBS: mirelo_viewer Qt6::Widgets
// Composition passes of a viewer window (headless, offscreen) over an 8000 × 8000 interferogram
// with every map tile in the disk cache: a pan at zoom 1, and zoom changes to 1/4, 1/256, 8, 1/2
// and 32. "cold" variants forget the pictures kept between passes first (scaled layer, composed
// map tiles), so they show the cost of a zoom level seen for the first time. Times are wall clock;
// the CPU column is the whole process's (all threads), since a pass works on several threads.
// "faults" is the number of minor page faults per pass (memory touched for the first time).
//
// The allocator is tuned as the program tunes it at start-up; MIRELO_BENCH_DEFAULT_MALLOC=1 leaves
// the C library's defaults, to compare.
#include "image_viewer.h"
#include "layer_prompts.h"
#include "memory_tuning.h"
#include "path_utils.h"
#include "viewer.h"

#include <benchmark/benchmark.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

namespace {

constexpr int N = 8000;

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

QString source_dir() {
  return QString::fromUtf8(MIRELO_SOURCE_DIR);
}

struct Env {
  std::unique_ptr<QTemporaryDir> dir;
  std::unique_ptr<Viewer> v;
  QStringList tiles;  // real map tiles copied into the cache round-robin
  int next_tile = 0;

  Env() {
    dir = std::make_unique<QTemporaryDir>();
    const QString resources = qEnvironmentVariable("MIRELO_RESOURCE_DIR", source_dir() + QStringLiteral("/resources"));
    path_utils::set_bases(resources, dir->path());
    const QDir real(source_dir() + QStringLiteral("/tests/data/realdata/tiles/osm/5"));
    for (const QString& x : real.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      for (const QString& y : QDir(real.filePath(x)).entryList(QDir::Files)) tiles << real.filePath(x + "/" + y);

    QJsonObject conf = DEFAULT_SYSTEM_SETTINGS();
    conf.insert(QStringLiteral("debug"), QStringLiteral("0"));
    // A fixed proxy: the tile worker makes its session without discovery and, never told that the
    // server is reachable, fetches nothing.
    conf.insert(QStringLiteral("proxies"),
                QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")},
                            {QStringLiteral("HTTP"),
                             QJsonObject{{QStringLiteral("http"), QStringLiteral("http://127.0.0.1:9")},
                                         {QStringLiteral("https"), QStringLiteral("http://127.0.0.1:9")}}}});
    v = std::make_unique<Viewer>(nullptr, 0, SystemSettings(conf));
    v->resize(800, 600 + 64 + 40);
    v->show();
    v->widgets().canvas->resize(800, 600);
    QApplication::processEvents();

    // An interferogram of 8000 × 8000 pixels of 0.0001°, near 139.5° E 36.2° N.
    std::vector<float> amp(size_t(N) * N), phs(size_t(N) * N);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        amp[size_t(r) * N + c] = float(50 + 40 * std::sin(r * 0.013) * std::cos(c * 0.011));
        phs[size_t(r) * N + c] =
            float(std::remainder((r * 0.002 + c * 0.003) + 0.5 * std::sin(c * 0.001), 2 * std::numbers::pi));
      }
    const QString name = dir->filePath(QStringLiteral("dif_20230105-20230212.data.geo.tif"));
    {
      GDALAllRegister();
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(name.toUtf8().constData(), N, N, 2,
                                                                                 GDT_Float32, nullptr);
      if (!ds) std::abort();
      double gt[6] = {139.1, 0.0001, 0, 36.6, 0, -0.0001};
      ds->SetGeoTransform(gt);
      OGRSpatialReference srs;
      srs.importFromEPSG(4326);
      srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      ds->SetSpatialRef(&srs);
      if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, amp.data(), N, N, GDT_Float32, 0, 0) != CE_None ||
          ds->GetRasterBand(2)->RasterIO(GF_Write, 0, 0, N, N, phs.data(), N, N, GDT_Float32, 0, 0) != CE_None)
        std::abort();
      GDALClose(ds);
    }
    // The file is dropped on the empty window, which takes the phase from it as well.
    struct TakePhase : LayerPrompts {
      bool ask(const QString&) override { return true; }
      void critical(const QString&, const QString&) override { std::abort(); }
      Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }
    };
    const auto before = installed_layer_prompts();
    set_layer_prompts(std::make_shared<TakePhase>());
    v->load_drop(name);
    set_layer_prompts(before);
    if (v->layers().phspath.isEmpty() || !v->layers().amp) std::abort();
    warm();
  }

  // Puts every map tile that the current view needs into the disk cache, then composes again.
  void warm() {
    for (int round = 0; round < 4 && v->last_pass().owes_pass; ++round) {
      for (const QString& p : v->last_pass().missing) {
        QDir().mkpath(QFileInfo(p).path());
        QFile::copy(tiles[next_tile++ % tiles.size()], p);
      }
      v->widgets().canvas->clear_all();
      v->drop_composition_caches();
      v->update_view();
    }
  }

  void zoom(double z) {
    v->set_zoom_level(z);
    warm();
  }
};

std::unique_ptr<Env> g_env;

Env& env() {
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

void BM_PanAtZoom1(benchmark::State& state) {
  Env& e = env();
  e.zoom(1);
  QScrollBar* h = e.v->widgets().canvas->horizontalScrollBar();
  QScrollBar* vbar = e.v->widgets().canvas->verticalScrollBar();
  const int x0 = h->value(), y0 = vbar->value();
  int step = 0;
  long faults = 0;
  // Pans of 400 × 300 pixels (half a viewport) back and forth over the raster, as a drag does.
  for (auto _ : state) {
    state.PauseTiming();
    ++step;
    const int k = step % 8 < 4 ? step % 8 : 8 - step % 8;
    const long f0 = minor_faults();
    state.ResumeTiming();
    h->setValue(x0 + 400 * k);
    vbar->setValue(y0 + 300 * k);
    e.v->dragged_image();
    faults += minor_faults() - f0;
  }
  state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PanAtZoom1)->Unit(benchmark::kMillisecond)->Iterations(16)->MeasureProcessCPUTime()->UseRealTime();

// Zoom change from 1 to z with the disk cache warm; cold: also without kept pictures. Each
// repetition is one zoom change; the median of the repetitions is the figure to read.
void zoom_change(benchmark::State& state, double z, bool cold) {
  Env& e = env();
  e.zoom(z);  // tiles of that level into the disk cache
  long faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.v->set_zoom_level(1);
    if (cold) e.v->drop_composition_caches();
    const long f0 = minor_faults();
    state.ResumeTiming();
    e.v->set_zoom_level(z);
    faults += minor_faults() - f0;
  }
  state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
  const Viewer::PassReport& last = e.v->last_pass();
  state.counters["band_tiles"] = double(last.band.width() / e.v->tile_size()) * (last.band.height() / e.v->tile_size());
  state.counters["missing"] = double(last.missing.size());
}

void BM_Zoom(benchmark::State& state) {
  const double z = state.range(0) > 0 ? double(state.range(0)) : 1.0 / double(-state.range(0));
  zoom_change(state, z, state.range(1) != 0);
}
BENCHMARK(BM_Zoom)
    ->ArgNames({"zoom(-k=1/k)", "cold"})
    ->Args({-4, 1})
    ->Args({-4, 0})
    ->Args({-256, 1})
    ->Args({8, 1})
    ->Args({8, 0})
    ->Args({-2, 1})
    ->Args({32, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIntValue("MIRELO_BENCH_DEFAULT_MALLOC") == 0) memory_tuning::keep_freed_blocks();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env.reset();  // before the application goes
  return 0;
}
