// LIBS: mirelo_viewer mirelo_testsupport Qt6::Widgets
// A zoom-out with a cold tile cache: a viewer window (headless, offscreen) on a 2000 × 2000
// interferogram, on-line against a tile server on the loopback interface, goes from zoom 1 to
// 1/4 with none of that level's map tiles on disk or in memory. The time is from the zoom change
// (the wheel) until every display tile of the band is complete: the tiles are fetched by the
// window's tile worker and drawn as they arrive. The server answers every tile with a real map
// tile of 256 × 256 pixels. The poll period stays at the shipped 5 s, so a figure near or above
// it would mean the tiles waited for the poll.
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "memory_tuning.h"
#include "pac_discovery.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "static_map.h"
#include "tile_server.h"
#include "viewer.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>

#include <memory>

using namespace geotiff_fixtures;

namespace {

constexpr int N = 2000;

QString source_dir() {
  return QString::fromUtf8(MIRELO_SOURCE_DIR);
}

struct Env {
  QTemporaryDir user, data;
  TileServer server;
  std::unique_ptr<Viewer> v;

  bool band_complete() const {
    const QRect band = v->last_pass().band;
    for (int x = band.left(); x < band.left() + band.width(); x += v->tile_size())
      for (int y = band.top(); y < band.top() + band.height(); y += v->tile_size())
        if (!v->widgets().canvas->has_completetile(x, y)) return false;
    return true;
  }

  // Runs the event loop until the band is complete; false after 30 s.
  bool wait_complete() {
    QElapsedTimer t;
    t.start();
    while (v->last_pass().owes_pass || !band_complete()) {
      if (t.elapsed() > 30000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }

  void clear_cache() {
    const QDir cache(cfg_temp_dir(QStringLiteral("cache")));
    for (const QString& d : cache.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      QDir(cache.filePath(d)).removeRecursively();
  }

  bool start() {
    const QString resources = qEnvironmentVariable("MIRELO_RESOURCE_DIR", source_dir() + QStringLiteral("/resources"));
    path_utils::set_bases(resources, user.path());
    QFile tile(source_dir() + QStringLiteral("/tests/data/realdata/tiles/osm/5/4/12.png"));
    if (!server.start() || !tile.open(QIODevice::ReadOnly)) return false;
    server.set_default(TileServer::png_reply(tile.readAll()));
    set_pac_discovery([] { return std::optional<PacFile>(); });
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      qunsetenv(var);
    QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
    o.insert(QStringLiteral("debug"), QStringLiteral("0"));
    o.insert(QStringLiteral("tile_server"), server.root());
    o.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("none")}});

    Grid g = Grid{}.resized(N, N);
    g.dlon = 0.0002;
    g.dlat = -0.0002;
    std::vector<double> amp(std::size_t(N) * N), phase(std::size_t(N) * N);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        amp[std::size_t(r) * N + c] = 40 + (r * 7 + c * 13) % 60;
        phase[std::size_t(r) * N + c] = ((r + 2 * c) % 628) / 100.0 - 3.14;
      }
    const QString path = write_dif(data.path(), g, amp, phase, dif_name());

    v = std::make_unique<Viewer>(nullptr, 0, SystemSettings(o));
    v->resize(1000, 700 + 64 + 40);
    v->show();
    v->widgets().canvas->resize(1000, 700);
    QApplication::processEvents();
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    v->dropped_file(path);
    v->map_engine()->set_online(true);
    return wait_complete();
  }
};

std::unique_ptr<Env> g_env;

void BM_ZoomOutColdCache(benchmark::State& state) {
  if (!g_env) {
    g_env = std::make_unique<Env>();
    if (!g_env->start()) return state.SkipWithError("set-up");
  }
  Env& e = *g_env;
  int requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.v->set_zoom_level(1);
    if (!e.wait_complete()) return state.SkipWithError("zoom 1 incomplete");
    e.clear_cache();
    e.v->drop_composition_caches();
    e.server.reset_counts();
    state.ResumeTiming();
    e.v->set_zoom_level(0.25);
    if (!e.wait_complete()) return state.SkipWithError("zoom 1/4 incomplete after 30 s");
    requests += e.server.total_requests();
  }
  state.counters["tiles_fetched"] = benchmark::Counter(double(requests), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ZoomOutColdCache)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  memory_tuning::keep_freed_blocks();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_env) g_env->v->map_engine()->stop();
  g_env.reset();
  return 0;
}
