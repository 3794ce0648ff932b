// LIBS: mirelo_viewer Qt6::Widgets
// A date step of a viewer window (headless, offscreen) over a stack of 100 time-series files of
// 2000 × 2000 float32, once the date has been read ahead: the swap of the layer's values, the
// colour scale's rendering and the composition pass of the view, as the arrow keys do it, forward
// and back. Wall clock; the step before each measured one is untimed, and the read-ahead is waited
// for. A step without read-ahead is measured beside them. The stack is written once per run into a
// temporary folder (deflate-compressed, a few MB per file rather than 16).
// Goal: a step after read-ahead within 150 ms.
#include "date_stepper.h"
#include "path_utils.h"
#include "viewer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gdal_priv.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int N = 2000;
constexpr int DATES = 100;

struct Env {
  QTemporaryDir dir;
  std::unique_ptr<Viewer> v;

  Env() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR", QStringLiteral(MIRELO_SOURCE_DIR "/resources")),
                          dir.path());
    GDALAllRegister();
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    std::vector<float> band(size_t(N) * N);
    QString first;
    for (int k = 0; k < DATES; ++k) {
      for (int r = 0; r < N; ++r) {
        const double wave = std::sin(r * 0.01 + k);
        for (int c = 0; c < N; ++c) band[size_t(r) * N + c] = float(wave + c * 0.001);
      }
      const QString name = QStringLiteral("20200101_%1.ts.cm.data.geo.tif")
                               .arg(QDate(2020, 1, 7).addDays(k * 12).toString(QStringLiteral("yyyyMMdd")));
      const QString path = dir.filePath(name);
      if (first.isEmpty()) first = path;
      const char* options[] = {"COMPRESS=DEFLATE", "ZLEVEL=1", "PREDICTOR=3", "TILED=YES", nullptr};
      GDALDataset* ds = drv->Create(path.toUtf8().constData(), N, N, 1, GDT_Float32, const_cast<char**>(options));
      double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
      ds->SetGeoTransform(gt);
      if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, band.data(), N, N, GDT_Float32, 0, 0, nullptr) !=
          CE_None)
        std::abort();
      GDALClose(ds);
    }
    QJsonObject conf = DEFAULT_SYSTEM_SETTINGS();
    conf.insert(QStringLiteral("debug"), QStringLiteral("0"));
    // A fixed proxy that nobody answers: no map tile is fetched.
    conf.insert(QStringLiteral("proxies"),
                QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")},
                            {QStringLiteral("HTTP"),
                             QJsonObject{{QStringLiteral("http"), QStringLiteral("http://127.0.0.1:9")},
                                         {QStringLiteral("https"), QStringLiteral("http://127.0.0.1:9")}}}});
    v = std::make_unique<Viewer>(nullptr, 0, SystemSettings(conf));
    v->resize(800, 700);
    v->show();
    QApplication::processEvents();
    v->dropped_file(first);
    QApplication::processEvents();
    if (!v->shows_time_series() || v->widgets().date_stepper->count() != DATES) std::abort();
  }
};

std::unique_ptr<Env> g_env;

void BM_DateStepAfterReadAhead(benchmark::State& state) {
  if (!g_env) g_env = std::make_unique<Env>();
  DateStepper* st = g_env->v->widgets().date_stepper;
  for (auto _ : state) {
    state.PauseTiming();
    if (st->index() >= st->count() - 1) st->set_index(0);
    QApplication::processEvents();
    g_env->v->document()->read_ahead().wait();
    state.ResumeTiming();
    st->step(1);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_DateStepAfterReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_DateStepBackAfterReadAhead(benchmark::State& state) {
  if (!g_env) g_env = std::make_unique<Env>();
  DateStepper* st = g_env->v->widgets().date_stepper;
  // An untimed step back first: what is read ahead follows the way the user goes.
  if (st->index() <= 0) st->set_index(st->count() - 1);
  st->step(-1);
  QApplication::processEvents();
  for (auto _ : state) {
    state.PauseTiming();
    if (st->index() <= 0) {
      st->set_index(st->count() - 1);
      st->step(-1);
    }
    QApplication::processEvents();
    g_env->v->document()->read_ahead().wait();
    state.ResumeTiming();
    st->step(-1);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_DateStepBackAfterReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// The same step with nothing read ahead: the file is read and decoded on the GUI thread.
void BM_DateStepWithoutReadAhead(benchmark::State& state) {
  if (!g_env) g_env = std::make_unique<Env>();
  DateStepper* st = g_env->v->widgets().date_stepper;
  for (auto _ : state) {
    state.PauseTiming();
    if (st->index() >= st->count() - 1) st->set_index(0);
    QApplication::processEvents();
    g_env->v->document()->read_ahead().clear();
    state.ResumeTiming();
    st->step(1);
    QApplication::processEvents();
  }
}
BENCHMARK(BM_DateStepWithoutReadAhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env.reset();  // before the application goes
  return 0;
}
