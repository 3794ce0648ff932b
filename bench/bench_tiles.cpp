// LIBS: mirelo_basemap mirelo_testsupport
//
// Background map: the stop latency of the tile worker; sequential tile downloads from the loopback test server (one GET
// through the session; a whole worker pass into an empty cache), and orvelmap composing a 2048 x 2048 map picture from
// cached tiles. The tile bytes are a real OpenStreetMap tile of the test data.

#include "pac_discovery.h"
#include "pac_script.h"
#include "reconnectable_proxy_session.h"
#include "static_map.h"
#include "tile_math.h"
#include "tile_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

QByteArray real_tile() {
  QString dir = qEnvironmentVariable("MIRELO_REALDATA_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(MIRELO_SOURCE_DIR "/tests/data/realdata");
  QFile f(dir + QStringLiteral("/tiles/osm/5/5/12.png"));
  if (f.open(QIODevice::ReadOnly)) return f.readAll();
  return TileServer::make_png(Qt::darkCyan);
}

SystemSettings settings_for(const QString& server) {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server);
  v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
  return SystemSettings(v);
}

void quiet_setup() {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) qunsetenv(v);
  set_pac_discovery([] { return std::optional<PacFile>(); });
}

void BM_SessionGetTile(benchmark::State& state) {
  quiet_setup();
  TileServer server;
  server.start();
  const QByteArray tile = real_tile();
  server.set_default(TileServer::png_reply(tile));
  ReconnectableProxySession session(settings_for(server.root()));
  RequestOptions o;
  long long n = 0;
  for (auto _ : state) {
    const HttpResponse r = session.get(server.root() + QStringLiteral("/xyz/pale/10/%1/400.png").arg(n++ % 1024), o);
    benchmark::DoNotOptimize(r.body.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * tile.size());
}
BENCHMARK(BM_SessionGetTile)->Unit(benchmark::kMicrosecond);

// 64 tiles requested in one pass, fetched, decoded and written by the worker into an empty cache.
void BM_WorkerFetch64Tiles(benchmark::State& state) {
  quiet_setup();
  TileServer server;
  server.start();
  server.set_default(TileServer::png_reply(real_tile()));
  QByteArray notile = TileServer::make_png(Qt::lightGray);
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir cache;
    QFile nf(cache.filePath(QStringLiteral("notile.png")));
    nf.open(QIODevice::WriteOnly);
    nf.write(notile);
    nf.close();
    StaticMapOptions opt;
    opt.cache_dir = cache.path();
    opt.wait_step = 0.01;
    StaticMap map(false, settings_for(server.root()), opt);
    map.set_online(true);
    const int z = 12;
    const StaticMap::Span rlon{x2lon(100.5, z), x2lon(107.5, z)}, rlat{y2lat(207.5, z), y2lat(200.5, z)};
    state.ResumeTiming();
    const auto tiles = map.get_missing_tiles(z, rlon, rlat, true);
    while (!map.get_missing_tiles(z, rlon, rlat, false).empty()) QThread::usleep(200);
    state.PauseTiming();
    if (tiles.size() != 64) state.SkipWithError("unexpected tile count");
    map.stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_WorkerFetch64Tiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// orvelmap for a box of exactly 8 x 8 tiles that starts half-way into a tile: 9 x 9 tiles are
// decoded and drawn, and the 2048 x 2048 middle is cut out.
void BM_Orvelmap2048(benchmark::State& state) {
  QTemporaryDir cache;
  StaticMapOptions opt;
  opt.cache_dir = cache.path();
  opt.start_worker = false;
  StaticMap map(false, settings_for(QStringLiteral("http://127.0.0.1:9")), opt);
  const QByteArray tile = real_tile();
  const int z = 12;
  for (int x = 100; x <= 108; ++x)
    for (int y = 200; y <= 208; ++y) {
      const QString p = map.cache_path(z, x, y);
      QDir().mkpath(QFileInfo(p).absolutePath());
      QFile f(p);
      f.open(QIODevice::WriteOnly);
      f.write(tile);
    }
  const StaticMap::Span rlon{x2lon(100.5, z), x2lon(108.5, z)}, rlat{y2lat(208.5, z), y2lat(200.5, z)};
  for (auto _ : state) {
    auto [img, missing] = map.orvelmap(z, rlon, rlat);
    if (img.width() != 2048 || img.height() != 2048 || !missing.isEmpty()) state.SkipWithError("wrong picture");
    benchmark::DoNotOptimize(img.constBits());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Orvelmap2048)->Unit(benchmark::kMillisecond);

// How long a closing window waits for its tile worker: stop() in each situation the worker can
// be in, with the program's own waits and time-outs. Arg: 0 idle, 1 off-line with tiles queued,
// 2 on-line with an empty queue, 3 inside a download that stalls, 4 inside one that drips.
void BM_WorkerStop(benchmark::State& state) {
  quiet_setup();
  const int situation = int(state.range(0));
  TileServer server;
  server.start();
  TileServer::Reply slow = TileServer::png_reply(real_tile());
  slow.behaviour = situation == 4 ? TileServer::Behaviour::Drip : TileServer::Behaviour::StallAfterHeaders;
  server.set_default(slow);
  QTemporaryDir cache;
  StaticMapOptions opt;
  opt.cache_dir = cache.path();
  const int z = 12;
  const StaticMap::Span rlon{x2lon(100.5, z), x2lon(103.5, z)}, rlat{y2lat(203.5, z), y2lat(200.5, z)};
  for (auto _ : state) {
    state.PauseTiming();
    server.reset_counts();
    auto map = std::make_unique<StaticMap>(false, settings_for(server.root()), opt);
    if (situation >= 2) map->set_online(true);
    if (situation == 1 || situation >= 3) map->get_missing_tiles(z, rlon, rlat, true);
    while (situation >= 3 && server.total_requests() == 0) QThread::usleep(200);
    QThread::usleep(20000);  // into its wait or its transfer
    state.ResumeTiming();
    map->stop();
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorkerStop)
    ->ArgName("situation")
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

// One routing decision of a PAC session: a fresh sandboxed engine, the helpers, the script.
void BM_PacDecision(benchmark::State& state) {
  PacScript script(QString(),
                   QStringLiteral("function FindProxyForURL(url, host) {\n"
                                  "  if (isPlainHostName(host) || dnsDomainIs(host, '.local')) return 'DIRECT';\n"
                                  "  if (shExpMatch(url, '*/xyz/*')) return 'PROXY 10.0.0.1:8080; DIRECT';\n"
                                  "  return 'DIRECT';\n}\n"));
  for (auto _ : state) {
    const QString answer = script.find_proxy(QStringLiteral("https://tiles.example.com/xyz/pale/1/1/1.png"),
                                             QStringLiteral("tiles.example.com"));
    benchmark::DoNotOptimize(answer.constData());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the PAC engine needs one, as in the program
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
