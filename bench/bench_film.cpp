// LIBS: mirelo_batch_export mirelo_viewer Qt6::Widgets
// A stack of 200 dates of 2000 × 2000 float32 as a film: headless (`mirelo export --animate`) to
// an MP4 of 1080 pixels on four threads and to a GIF of 800 pixels on two, and from a window to
// the GIF of 800 pixels while its event loop is watched. Wall clock, one run each; the film's
// size in bytes and, for the window, the longest gap between two turns of the event loop are
// counters. The stack is made once under MIRELO_BENCH_DATA (default /tmp/mirelo_bench_film) and
// kept: deflate-compressed smooth fields, about 1 MB a file.
// Goals: MP4 ≤ 30 s on 4 cores; GIF ≤ 25 MB; event-loop gaps ≤ 100 ms during the window's export.
#include "batch_export.h"
#include "date_stepper.h"
#include "export_options.h"
#include "film_export.h"
#include "film_writer.h"
#include "path_utils.h"
#include "settings_file.h"
#include "tifdata.h"
#include "viewer.h"
#include "work_pool.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int N = 2000;
constexpr int DATES = 200;

QString data_dir() {
  return qEnvironmentVariable("MIRELO_BENCH_DATA", QStringLiteral("/tmp/mirelo_bench_film"));
}

QString stack_dir() {
  return data_dir() + QStringLiteral("/stack");
}

// A subsidence bowl that deepens date by date over a gentle ramp, with a ripple.
void make_stack() {
  QDir().mkpath(stack_dir());
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  std::vector<float> band(size_t(N) * N);
  for (int k = 0; k < DATES; ++k) {
    const QString name = QStringLiteral("20200101_%1.ts.cm.data.geo.tif")
                             .arg(QDate(2020, 1, 7).addDays(k * 12).toString(QStringLiteral("yyyyMMdd")));
    const QString path = QDir(stack_dir()).filePath(name);
    if (QFileInfo::exists(path)) continue;
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        const double dx = (c - 1000) / 400.0, dy = (r - 900) / 300.0;
        band[size_t(r) * N + c] =
            float(-0.04 * k * std::exp(-(dx * dx + dy * dy)) + 0.0005 * c + 0.3 * std::sin(0.02 * r + 0.05 * k));
      }
    const QString tmp = path + QStringLiteral(".part");
    const char* options[] = {"COMPRESS=DEFLATE", "ZLEVEL=1", "PREDICTOR=3", "TILED=YES", nullptr};
    GDALDataset* ds = drv->Create(tmp.toUtf8().constData(), N, N, 1, GDT_Float32, const_cast<char**>(options));
    double gt[6] = {139.0, 0.0001, 0, 36.0, 0, -0.0001};
    ds->SetGeoTransform(gt);
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, N, N, band.data(), N, N, GDT_Float32, 0, 0, nullptr) != CE_None)
      std::abort();
    GDALClose(ds);
    QFile::rename(tmp, path);
  }
}

SystemSettings quiet_settings() {
  QJsonObject conf = DEFAULT_SYSTEM_SETTINGS();
  conf.insert(QStringLiteral("debug"), QStringLiteral("0"));
  // A fixed proxy that nobody answers: no map tile is fetched.
  conf.insert(QStringLiteral("proxies"),
              QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")},
                          {QStringLiteral("HTTP"),
                           QJsonObject{{QStringLiteral("http"), QStringLiteral("http://127.0.0.1:9")},
                                       {QStringLiteral("https"), QStringLiteral("http://127.0.0.1:9")}}}});
  return SystemSettings(conf);
}

void headless(benchmark::State& state, film::Format format, int size, int threads) {
  if (!film::available(format)) {
    state.SkipWithError("this build cannot write the format");
    return;
  }
  WorkPool::set_shared_concurrency(threads);
  const QString out = data_dir() + QStringLiteral("/out");
  for (auto _ : state) {
    ExportOptions o;
    o.animate = format;
    o.files = {stack_dir()};
    o.out_dir = out;
    o.overwrite = true;
    o.fps = 10;
    o.size = size;
    QString text, err;
    QTextStream os(&text), es(&err);
    if (batch_export::run(o, load_settings(), quiet_settings(), os, es, false) != 0) {
      es.flush();
      state.SkipWithError(err.toUtf8().constData());
      return;
    }
  }
  const QStringList films = QDir(out).entryList({QStringLiteral("*.") + film::extension(format)}, QDir::Files);
  if (!films.isEmpty()) state.counters["bytes"] = double(QFileInfo(QDir(out).filePath(films.first())).size());
}

void BM_HeadlessMp4_1080_4threads(benchmark::State& state) {
  headless(state, film::Format::Mp4, 1080, 4);
}
BENCHMARK(BM_HeadlessMp4_1080_4threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HeadlessGif_800_2threads(benchmark::State& state) {
  headless(state, film::Format::Gif, 800, 2);
}
BENCHMARK(BM_HeadlessGif_800_2threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The window's film: the longest wait of a 10 ms timer is the longest the window could not answer.
void BM_WindowGif_800_2threads(benchmark::State& state) {
  if (!film::available(film::Format::Gif)) {
    state.SkipWithError("no GIF in this build");
    return;
  }
  WorkPool::set_shared_concurrency(2);
  auto v = std::make_unique<Viewer>(nullptr, 0, quiet_settings());
  v->resize(800, 700);
  v->show();
  QApplication::processEvents();
  const QStringList files = QDir(stack_dir()).entryList({QStringLiteral("*.tif")}, QDir::Files, QDir::Name);
  v->dropped_file(QDir(stack_dir()).filePath(files.first()));
  QApplication::processEvents();
  auto* job = v->findChild<FilmExport*>();
  const DateStepper* stepper = v->widgets().date_stepper;
  if (!job || !stepper || stepper->count() != DATES) {
    state.SkipWithError("the window does not show the stack");
    return;
  }
  double longest = 0;
  qint64 bytes = 0;
  for (auto _ : state) {
    FilmExport::Request r;
    r.from = v->document()->date_at(0);
    r.to = v->document()->date_at(v->document()->date_count() - 1);
    r.format = film::Format::Gif;
    r.fps = 10;
    r.size = 800;
    r.path = data_dir() + QStringLiteral("/out/window.gif");
    QEventLoop loop;
    QObject::connect(job, &FilmExport::finished, &loop, &QEventLoop::quit);
    QElapsedTimer gap;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, double(gap.restart())); });
    // Started from inside the loop, as a click starts it: what start() does on the GUI thread (the
    // copy of the layers, the map under them) counts as a gap too.
    bool started = true;
    QTimer::singleShot(0, job, [&] {
      if (!job->start(r)) {
        started = false;
        loop.quit();
      }
    });
    gap.start();
    tick.start();
    loop.exec();
    tick.stop();
    if (!started) {
      state.SkipWithError("the film did not start");
      return;
    }
    bytes = QFileInfo(r.path).size();
  }
  state.counters["longest_gap_ms"] = longest;
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_WindowGif_800_2threads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir user;
  path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR", QStringLiteral(MIRELO_SOURCE_DIR "/resources")),
                        user.path());
  GDALAllRegister();
  if (!init_colors()) return 1;
  make_stack();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
