// The tile worker of StaticMap: the queue protocol, and downloads from a loopback tile server.
#include "pac_discovery.h"
#include "reconnectable_proxy_session.h"
#include "static_map.h"
#include "test_main.h"
#include "tile_math.h"

#include "log_capture.h"
#include "tile_server.h"
#include "tiny_tmpfs.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QProcess>

#include <memory>
#include <QTest>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

namespace {

// The literal server paths in the tests, such as /xyz/pale/4/0/5.png, have this zoom and row built
// in, so changing either constant means changing those strings too.
constexpr int Z = 4;
constexpr int ROW = 5;

// Starts from the default settings and overrides only what a test needs. Leaving out the proxies
// entry is itself a test case: the worker then ends with a ProxyConfigError instead of
// downloading.
SystemSettings settings_for(const QString& server, bool with_proxies = true) {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server);
  if (with_proxies)
    v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
  return SystemSettings(v);
}

// Tiles A, B, C, ... are columns 0, 1, 2, ... of row ROW at zoom Z; a pass "CD" asks for the
// box that covers exactly C and D.
std::pair<StaticMap::Span, StaticMap::Span> box_of(QChar first, QChar last) {
  // The inset of a tenth of a tile keeps each edge strictly inside its tile, so rounding cannot
  // pull in a neighbour. "CD" gives x0 = 2 and x1 = 3, hence longitudes at columns 2.1 and 3.9.
  // Latitude falls as the row number grows, so ROW + 0.9 is the southern edge and comes first in
  // its span.
  const int x0 = first.unicode() - 'A', x1 = last.unicode() - 'A';
  return {{x2lon(x0 + 0.1, Z), x2lon(x1 + 0.9, Z)}, {y2lat(ROW + 0.9, Z), y2lat(ROW + 0.1, Z)}};
}

// Takes the column from the last but one path part, which works for request paths and cache paths
// alike: /xyz/pale/4/2/5.png yields "2" and so "C". The path must have at least two parts, and
// columns beyond 25 would run past the letter Z.
QString letter_of_path(const QString& path) {
  const QStringList parts = path.split(QLatin1Char('/'));
  return QString(QChar('A' + parts[parts.size() - 2].toInt()));
}

// An entry without a tile is a separator between passes and prints as "|", so two passes of two
// tiles each read "A,B,|,C,D".
QString queue_text(const std::vector<TileQueue::Entry>& q) {
  QStringList out;
  for (const auto& e : q) out << (e ? letter_of_path(e->path) : QStringLiteral("|"));
  return out.join(QLatin1Char(','));
}

// Grey with a red diagonal, so it cannot be mistaken for a plain served tile. The boxes of box_of
// cut the same tenth of a tile off the left and the top, so a drawn pixel whose x and y differ
// within the tile misses the diagonal and must be plain grey.
QImage notile_image() {
  QImage img(256, 256, QImage::Format_ARGB32);
  img.fill(QColor(230, 230, 230, 255));
  for (int i = 0; i < 256; ++i) img.setPixel(i, i, qRgba(200, 0, 0, 255));
  return img;
}

// A file that cannot be opened gives an empty array, the same as an empty file. Comparisons
// therefore need a non-empty expected side to prove that the file exists.
QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Every test function gets a new cache folder and a new tile server from init. Queue tests build
// the map without its worker and call work_once themselves, which makes the order of steps exact.
// The other tests let the worker thread run and wait for its visible results: a file in the cache,
// a log line or a request count.
class TstStaticMap : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void queue_protocol_data();
  void queue_protocol();
  void missing_tiles_nearest_to_the_centre_first();

  void worker_answers_data();
  void worker_answers();
  void real_osm_tiles_are_stored_and_composed();
  void photo_tile_404_stores_the_png_marker();
  void stall_ends_by_the_read_timeout();
  void drip_ends_by_the_transfer_limit();
  void stop_is_immediate_data();
  void stop_is_immediate();
  void full_disk_keeps_tiles_in_memory_data();
  void full_disk_keeps_tiles_in_memory();
  void unreadable_notile_logs_once_and_goes_on();
  void without_proxies_the_worker_ends_and_the_map_still_draws();

 private:
  std::unique_ptr<QTemporaryDir> _cache;
  std::unique_ptr<TileServer> _server;
  // The short wait_step lets the worker notice a new queue or a changed on-line flag quickly,
  // which keeps the tests short. The folder comes from _cache, so this can only be called after
  // init has run.
  StaticMapOptions _options(bool start_worker, double request_timeout = 2.0) const {
    StaticMapOptions o;
    o.cache_dir = _cache->path();
    o.start_worker = start_worker;
    o.wait_step = 0.05;
    o.request_timeout = request_timeout;
    return o;
  }
};

// Runs once before all tests. The settings ask for "auto" proxies, so proxy variables and a PAC
// file of the machine are both ruled out here; otherwise requests meant for the loopback server
// could be sent to a real proxy.
void TstStaticMap::initTestCase() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    qunsetenv(v);
  set_pac_discovery([] { return std::optional<PacFile>(); });
}

// The two error logs outlive a single map, so they are reset before each test. Without that, a
// test that expects exactly one "cannot write" line could find it already used up by an earlier
// test.
void TstStaticMap::init() {
  StaticMap::write_error_log().reset();
  config_error_log().reset();
  _cache = std::make_unique<QTemporaryDir>();
  QVERIFY(notile_image().save(_cache->filePath(QStringLiteral("notile.png")), "PNG"));
  _server = std::make_unique<TileServer>();
  QVERIFY(_server->start());
  _server->set_default(TileServer::png_reply(TileServer::make_png(Qt::darkGreen)));
}

// The maps are locals of the test functions, so their workers have ended before the server and the
// folder disappear here.
void TstStaticMap::cleanup() {
  _server.reset();
  _cache.reset();
}

// Each row gives the steps, the queue they must leave, the number of separators still to be
// skipped, and the letters fetched once the worker runs. With "pass AB" and "pass CD" the second
// pass finds tiles queued, adds a separator and raises the skip count to 1; the worker then
// discards A and B and fetches C and D.
void TstStaticMap::queue_protocol_data() {
  QTest::addColumn<QStringList>("steps");
  QTest::addColumn<QString>("queue");
  QTest::addColumn<int>("skip");
  QTest::addColumn<QString>("fetched");
  QTest::newRow("A B, then C D") << QStringList{"pass AB", "pass CD"} << "A,B,|,C,D" << 1 << "C,D";
  QTest::newRow("pass on an empty queue") << QStringList{"pass CD"} << "C,D" << 0 << "C,D";
  QTest::newRow("two passes in quick succession")
      << QStringList{"pass AB", "pass CD", "pass EF"} << "A,B,|,C,D,|,E,F" << 2 << "E,F";
  QTest::newRow("set_maptype with the same code") << QStringList{"pass AB", "maptype pale"} << "A,B" << 0 << "A,B";
  // A change of map type only closes the old queue: the separator stands at the end, so A and B
  // are dropped and nothing is fetched.
  QTest::newRow("set_maptype with another code") << QStringList{"pass AB", "maptype std"} << "A,B,|" << 1 << "";
  // With nothing queued there is nothing to cancel, so no separator is added. A skip count raised
  // here would cost the following pass its tiles.
  QTest::newRow("invalidate an empty queue") << QStringList{"invalidate", "pass AB"} << "A,B" << 0 << "A,B";
  QTest::newRow("off-line keeps the queue") << QStringList{"pass AB", "offline"} << "A,B" << 0 << "A,B";
}

void TstStaticMap::queue_protocol() {
  QFETCH(QStringList, steps);
  QFETCH(QString, queue);
  QFETCH(int, skip);
  QFETCH(QString, fetched);
  // No worker thread is started, so the queue can only change through the steps below and the
  // explicit work_once calls.
  StaticMap map(false, settings_for(_server->root()), _options(false));
  auto session = get_proxy_session(settings_for(_server->root()));
  for (const QString& step : steps) {
    if (step.startsWith(QLatin1String("pass "))) {
      // In "pass AB" the letters stand at index 5 and 6, right after the blank. Every pass names
      // two neighbouring columns, hence the two tiles expected below.
      const auto [rlon, rlat] = box_of(step.at(5), step.at(6));
      QCOMPARE(int(map.get_missing_tiles(Z, rlon, rlat, true).size()), 2);
    } else if (step.startsWith(QLatin1String("maptype "))) {
      map.set_maptype(step.mid(8));
    } else if (step == QLatin1String("invalidate")) {
      map.invalidate_queue();
    } else if (step == QLatin1String("offline")) {
      for (int i = 0; i < 3; ++i) map.work_once(*session);  // the on-line flag is clear
      QCOMPARE(_server->total_requests(), 0);
    }
  }
  QCOMPARE(queue_text(map.queue_snapshot()), queue);
  QCOMPARE(map.skip_nones(), skip);

  map.set_online(true);
  // The longest queue of the table has eight entries, so twelve calls are enough even at one entry
  // per call. The bound turns a queue that never drains into a failed comparison instead of an
  // endless loop.
  for (int i = 0; i < 12 && !(map.queue_snapshot().empty() && map.skip_nones() == 0); ++i) map.work_once(*session);
  QStringList got;
  for (const QString& p : _server->requests()) got << letter_of_path(p);
  QCOMPARE(got.join(QLatin1Char(',')), fetched);
  QCOMPARE(map.skip_nones(), 0);
  QVERIFY(map.queue_snapshot().empty());
}

void TstStaticMap::missing_tiles_nearest_to_the_centre_first() {
  StaticMap map(false, settings_for(_server->root()), _options(false));
  const int z = 6;
  // Covers columns 10 to 12 and rows 20 to 22. The centre lies at 11.5 / 21.5, the middle of tile
  // 11/21, so the four edge neighbours are equally far away and only the tie order separates them.
  const StaticMap::Span rlon{x2lon(10.5, z), x2lon(12.5, z)}, rlat{y2lat(22.5, z), y2lat(20.5, z)};
  auto tiles = map.get_missing_tiles(z, rlon, rlat, false);
  QCOMPARE(int(tiles.size()), 9);
  QCOMPARE(tiles[0].path, map.cache_path(z, 11, 21));
  // Then the four edge neighbours in tile_locs order (column by column, north to south).
  QCOMPARE(tiles[1].path, map.cache_path(z, 10, 21));
  QCOMPARE(tiles[2].path, map.cache_path(z, 11, 20));
  QCOMPARE(tiles[3].path, map.cache_path(z, 11, 22));
  QCOMPARE(tiles[4].path, map.cache_path(z, 12, 21));
  // The corners are farther from the centre than the edge neighbours and follow them, again in
  // column order.
  QCOMPARE(tiles[5].path, map.cache_path(z, 10, 20));
  QVERIFY(map.queue_snapshot().empty());  // req_tiles false queues nothing
  // A cached tile is no longer missing.
  QDir().mkpath(QFileInfo(tiles[0].path).absolutePath());
  // Any readable image at the cache path will do. The folder has to be made first because saving
  // an image does not create directories.
  QVERIFY(QImage(notile_image()).save(tiles[0].path, "PNG"));
  tiles = map.get_missing_tiles(z, rlon, rlat, true);
  QCOMPARE(int(tiles.size()), 8);
  QCOMPARE(int(map.queue_snapshot().size()), 8);
}

// The body decides what is stored, except for a 404. A 503 that carries an image is logged and
// still stored, while a 503 with text stores nothing and leaves the tile listed, so that a later
// pass asks for it again. The reset row shows the order of the failure: one retry with a new
// session, then the network error.
void TstStaticMap::worker_answers_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("body_kind");  // png, text
  QTest::addColumn<QString>("stored");     // same, notile, none
  QTest::addColumn<QStringList>("log_lines");
  QTest::addColumn<bool>("listed_after");
  QTest::newRow("200 png") << 200 << "png"
                           << "same" << QStringList{} << false;
  QTest::newRow("404") << 404 << "text"
                       << "notile" << QStringList{} << false;
  QTest::newRow("503 text") << 503 << "text"
                            << "none"
                            << QStringList{"workerC: res status_code: 503", "cache received but invalid image: "}
                            << true;
  QTest::newRow("503 with an image") << 503 << "png"
                                     << "same" << QStringList{"workerC: res status_code: 503"} << false;
  QTest::newRow("reset") << 0 << "reset"
                         << "none"
                         << QStringList{"session error. recreate and retry once (ConnectionError)",
                                        "workerC: network error(ConnectionError)", "cache received but invalid image: "}
                         << true;
}

void TstStaticMap::worker_answers() {
  QFETCH(int, status);
  QFETCH(QString, body_kind);
  QFETCH(QString, stored);
  QFETCH(QStringList, log_lines);
  QFETCH(bool, listed_after);
  // Differs from the green default that B receives, so the byte comparison also proves that A got
  // its own answer.
  const QByteArray png = TileServer::make_png(QColor(10, 20, 30));
  TileServer::Reply reply;
  if (body_kind == QLatin1String("reset"))
    reply.behaviour = TileServer::Behaviour::Reset;
  else
    reply = body_kind == QLatin1String("png") ? TileServer::Reply{status, "image/png", png}
                                              : TileServer::text_reply(status, "try again later\n");
  // This is tile A, column 0 of row 5. B keeps the default reply and serves as the sign that the
  // worker has moved on.
  _server->set_reply(QStringLiteral("/xyz/pale/4/0/5.png"), reply);

  // Declared before the map and therefore destroyed after it, so everything the worker logs up to
  // its end is captured.
  LogCapture log;
  StaticMap map(false, settings_for(_server->root()), _options(true));
  map.set_online(true);
  const auto [rlon, rlat] = box_of('A', 'B');
  QCOMPARE(int(map.get_missing_tiles(Z, rlon, rlat, true).size()), 2);
  const QString path = map.cache_path(Z, 0, ROW);
  // B (column 1) comes after A: once it is stored, A has had its turn.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 1, ROW)), 10000);
  // Waits for the worker to finish, so the files and the log no longer change during the checks,
  // and the stop message is already there.
  map.stop();
  if (stored == QLatin1String("same")) QCOMPARE(file_bytes(path), png);
  if (stored == QLatin1String("notile")) {
    QImage got(path);
    QVERIFY(!got.isNull());
    QVERIFY(file_bytes(path).startsWith("\x89PNG"));
    // Both sides are brought to one pixel format, because a PNG may load in a different format
    // from the one it was saved with.
    QCOMPARE(got.convertToFormat(QImage::Format_ARGB32), notile_image());
  }
  if (stored == QLatin1String("none")) {
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files).filter(QStringLiteral("0")).isEmpty());
  }
  for (const QString& line : log_lines) QVERIFY2(log.contains(line), qPrintable(line));
  if (log_lines.contains(QStringLiteral("cache received but invalid image: ")))
    QVERIFY(log.contains(QStringLiteral("cache received but invalid image: ") + path));
  // A 404 is an ordinary answer and must not be reported as a bad status.
  if (log_lines.isEmpty()) QVERIFY(!log.contains(QStringLiteral("status_code")));
  QVERIFY(log.contains(QStringLiteral("workerC: Stopping orvel tile thread")));
  // Passing false only lists the tiles and queues nothing. B is on the disk by now, so at most A
  // can remain.
  const auto missing = map.get_missing_tiles(Z, rlon, rlat, false);
  QCOMPARE(missing.size() == 1 && missing[0].path == path, listed_after);
}

void TstStaticMap::real_osm_tiles_are_stored_and_composed() {
  // The test needs a folder of real tiles, named by the environment variable. Without it the check
  // below fails; the test is not skipped.
  const QString dir = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/tiles/osm");
  QVERIFY2(QFileInfo::exists(dir + QStringLiteral("/5/4/12.png")), qPrintable(dir));
  _server->serve_tiles_from(dir);
  _server->set_default(TileServer::text_reply(404, "none\n"));
  StaticMap map(false, settings_for(_server->root()), _options(true));
  map.set_online(true);
  const int z = 5;  // columns 4..6, rows 12..13: California and Nevada
  const StaticMap::Span rlon{x2lon(4.5, z), x2lon(6.5, z)}, rlat{y2lat(13.5, z), y2lat(12.5, z)};
  QCOMPARE(int(map.get_missing_tiles(z, rlon, rlat, true).size()), 6);
  QTRY_VERIFY_WITH_TIMEOUT(map.get_missing_tiles(z, rlon, rlat, false).empty(), 10000);
  // The data set lacks 5/4/13: the server answers 404 there and the no-tile image stands in.
  for (int x = 4; x <= 6; ++x)
    for (int y = 12; y <= 13; ++y) {
      const QString real = dir + QStringLiteral("/5/%1/%2.png").arg(x).arg(y);
      if (QFileInfo::exists(real))
        QCOMPARE(file_bytes(map.cache_path(z, x, y)), file_bytes(real));
      else
        QCOMPARE(QImage(map.cache_path(z, x, y)).convertToFormat(QImage::Format_ARGB32), notile_image());
    }
  QDirIterator it(_cache->path(), QDir::Files, QDirIterator::Subdirectories);
  int files = 0;
  while (it.hasNext()) {
    QVERIFY2(!it.next().endsWith(QLatin1String(".part")), "a temporary file was left behind");
    ++files;
  }
  QCOMPARE(files, 7);  // six tiles and notile.png
  const auto [img, missing] = map.orvelmap(z, rlon, rlat);
  QVERIFY(missing.isEmpty());
  // The box is 6.5 - 4.5 = 2 tiles wide and 13.5 - 12.5 = 1 tile high, at 256 pixels per tile.
  QCOMPARE(img.size(), QSize(512, 256));
  // The picture's corners are the middles of the outer tiles (palette PNGs, drawn opaque).
  const QImage nw = QImage(dir + QStringLiteral("/5/4/12.png")).convertToFormat(QImage::Format_RGB32);
  const QImage se = QImage(dir + QStringLiteral("/5/6/13.png")).convertToFormat(QImage::Format_RGB32);
  // The box starts half a tile in, at pixel 128 of tile 4/12. The last column is 511 + 128 = 639 =
  // 2 * 256 + 127, and the last row is 255 + 128 = 383 = 256 + 127, so the opposite corner is
  // pixel 127/127 of tile 6/13.
  QCOMPARE(QColor(img.pixel(0, 0)), QColor(nw.pixel(128, 128)));
  QCOMPARE(QColor(img.pixel(511, 255)), QColor(se.pixel(127, 127)));
}

void TstStaticMap::photo_tile_404_stores_the_png_marker() {
  _server->set_default(TileServer::text_reply(404, "none\n"));
  StaticMap map(false, settings_for(_server->root()), _options(true));
  map.set_maptype(QStringLiteral("seamlessphoto"));
  map.set_online(true);
  const auto [rlon, rlat] = box_of('C', 'C');
  const auto first = map.get_missing_tiles(Z, rlon, rlat, true);
  QCOMPARE(int(first.size()), 1);
  QVERIFY(first[0].url.endsWith(QLatin1String("/xyz/seamlessphoto/4/2/5.jpg")));
  // Photo tiles are .jpg, but the no-tile image is a PNG. It is stored beside the photo's place
  // under the .png name, so the photo's own path stays free and the tile keeps counting as
  // missing.
  QString marker = first[0].path;
  marker.replace(QLatin1String(".jpg"), QLatin1String(".png"));
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 10000);
  QVERIFY(!QFileInfo::exists(first[0].path));
  QCOMPARE(QImage(marker).convertToFormat(QImage::Format_ARGB32), notile_image());
  // draw shows the marker, the request pass still lists the photo and asks again.
  const auto [img, missing] = map.orvelmap(Z, rlon, rlat);
  QVERIFY(missing.isEmpty());
  QCOMPARE(QColor(img.pixel(3, 20)), QColor(230, 230, 230));
  QCOMPARE(int(map.get_missing_tiles(Z, rlon, rlat, true).size()), 1);
  QTRY_COMPARE_WITH_TIMEOUT(_server->request_count(QStringLiteral("/xyz/seamlessphoto/4/2/5.jpg")), 2, 10000);
}

void TstStaticMap::stall_ends_by_the_read_timeout() {
  TileServer::Reply stall;
  stall.behaviour = TileServer::Behaviour::StallAfterHeaders;
  _server->set_reply(QStringLiteral("/xyz/pale/4/0/5.png"), stall);
  LogCapture log;
  // The short read time-out of half a second reappears in the expected log text, so the two must
  // be changed together.
  StaticMap map(false, settings_for(_server->root()), _options(true, 0.5));
  map.set_online(true);
  const auto [rlon, rlat] = box_of('A', 'B');
  map.get_missing_tiles(Z, rlon, rlat, true);
  // The stalled tile is given up and the worker goes on with the next one.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 1, ROW)), 10000);
  QVERIFY(!QFileInfo::exists(map.cache_path(Z, 0, ROW)));
  QVERIFY(log.contains(QStringLiteral("workerC: network error(ReadTimeout): Read timed out. (read timeout=0.5)")));
  QCOMPARE(_server->request_count(QStringLiteral("/xyz/pale/4/0/5.png")), 1);  // a read time-out is not retried
}

void TstStaticMap::drip_ends_by_the_transfer_limit() {
  TileServer::Reply drip;
  drip.behaviour = TileServer::Behaviour::Drip;
  _server->set_reply(QStringLiteral("/xyz/pale/4/0/5.png"), drip);
  LogCapture log;
  StaticMapOptions o = _options(true, 2.0);
  // Between the two limits that matter: a byte every 0.5 s stays well below the 2 s of silence
  // allowed, so only this total of 1 s can end the transfer. It is printed as "1" in the expected
  // message.
  o.transfer_limit = 1.0;
  StaticMap map(false, settings_for(_server->root()), o);
  map.set_online(true);
  const auto [rlon, rlat] = box_of('A', 'B');
  map.get_missing_tiles(Z, rlon, rlat, true);
  // A byte every half second never trips the silence limit; the overall limit ends it.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 1, ROW)), 10000);
  QVERIFY(!QFileInfo::exists(map.cache_path(Z, 0, ROW)));
  QVERIFY2(log.contains(QStringLiteral("workerC: network error(ReadTimeout): Transfer not done in time. (total "
                                       "timeout=1)")),
           qPrintable(log.messages().join(QLatin1Char('\n'))));
  QCOMPARE(_server->request_count(QStringLiteral("/xyz/pale/4/0/5.png")), 1);
}

namespace {
enum class Situation { Idle, Offline, OnlineEmptyQueue, Stalling, Dripping };
}
// Lets the enum serve as a test data column. The macro has to stand outside the unnamed namespace,
// after the full definition of the type.
Q_DECLARE_METATYPE(Situation)

void TstStaticMap::stop_is_immediate_data() {
  QTest::addColumn<Situation>("situation");
  QTest::newRow("idle") << Situation::Idle;
  QTest::newRow("off-line, tiles queued") << Situation::Offline;
  QTest::newRow("on-line, empty queue") << Situation::OnlineEmptyQueue;
  QTest::newRow("mid-download, server stalls") << Situation::Stalling;
  QTest::newRow("mid-download, server drips") << Situation::Dripping;
}

void TstStaticMap::stop_is_immediate() {
  QFETCH(Situation, situation);
  const bool downloading = situation == Situation::Stalling || situation == Situation::Dripping;
  TileServer::Reply slow;
  slow.behaviour =
      situation == Situation::Dripping ? TileServer::Behaviour::Drip : TileServer::Behaviour::StallAfterHeaders;
  // The slow reply is the default, so whichever tile the worker takes first gets stuck.
  if (downloading) _server->set_default(slow);
  LogCapture log;
  // Every wait and time-out a minute long: a stop that sat one out would take a minute, far
  // beyond the loose bound below, however loaded the machine.
  StaticMapOptions o;
  o.cache_dir = _cache->path();
  o.wait_step = 60.0;
  o.request_timeout = 60.0;
  o.transfer_limit = 120.0;
  // Held by pointer so that the destruction can be triggered and timed at a chosen moment.
  auto map = std::make_unique<StaticMap>(false, settings_for(_server->root()), o);
  if (situation != Situation::Idle && situation != Situation::Offline) map->set_online(true);
  if (situation != Situation::Idle && situation != Situation::OnlineEmptyQueue) {
    // Queues six tiles while only one can be in transfer. The remaining five make it visible,
    // through the request count, if the worker went on after the stop.
    const auto [rlon, rlat] = box_of('A', 'F');
    map->get_missing_tiles(Z, rlon, rlat, true);
  }
  // The worker is in its transfer, or in its wait for the on-line flag or the queue.
  if (downloading)
    QTRY_VERIFY_WITH_TIMEOUT(_server->total_requests() >= 1, 10000);
  else
    QTRY_VERIFY_WITH_TIMEOUT(map->worker_waiting(), 10000);
  QElapsedTimer t;
  t.start();
  map.reset();  // what a closing window does: set killme, wait for the worker
  const qint64 ms = t.elapsed();
  qInfo("stop took %lld ms", ms);
  // A loose guard; the figure itself comes from the benchmark.
  QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
  QVERIFY(log.contains(QStringLiteral("workerC: Stopping orvel tile thread")));
  QCOMPARE(_server->total_requests(), downloading ? 1 : 0);  // nothing fetched after the stop
  // An aborted download is no failure of the tile: no error, no file.
  QCOMPARE(log.errors(), 0);
  QVERIFY(!QFileInfo::exists(_cache->filePath(QStringLiteral("pale"))) ||
          QDir(_cache->filePath(QStringLiteral("pale/4/0"))).isEmpty());
}

namespace {

// The size limit needs no special rights, while the tmpfs needs root but gives a file system that
// is really full.
enum class DiskFault { FileSizeLimit, FullTmpfs };

// Tile files (and leftovers of writes) below the cache folder.
QStringList tile_files(const QString& cache) {
  QStringList out;
  QDirIterator it(cache, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    if (!p.endsWith(QLatin1String("/notile.png")) && !p.endsWith(QLatin1String("/filler")))
      out << QStringLiteral("%1 (%2 bytes)").arg(p).arg(QFileInfo(p).size());
  }
  return out;
}

// A full disk: either a file size limit for this process, which makes the flush of any larger
// file fail as ENOSPC would, or a tiny tmpfs filled up to the last byte.
class DiskFull {
 public:
  DiskFull(DiskFault fault, const QString& dir) : _fault(fault), _dir(dir) {}
  ~DiskFull() { release(); }
  // Must come before any file is put into the folder, since a mount hides what was there. True for
  // the size limit, which has nothing to mount; false makes the test skip.
  bool mount() {
    if (_fault != DiskFault::FullTmpfs) return true;
    _tmpfs = std::make_unique<TinyTmpfs>(_dir, 120);
    return _tmpfs->mounted();
  }
  void fill() {
    if (_fault == DiskFault::FileSizeLimit) {
#ifndef _WIN32
      std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing us
      // The old limit is read before it is lowered, and only the soft limit changes, so the
      // process may raise it again without special rights. A 256 x 256 PNG is larger than 64
      // bytes, so no tile fits. The limit holds for every file the process writes, not just the
      // cache.
      getrlimit(RLIMIT_FSIZE, &_saved);
      rlimit small = _saved;
      small.rlim_cur = 64;
      setrlimit(RLIMIT_FSIZE, &small);
      _limited = true;
#endif
      return;
    }
    _tmpfs->fill();
  }
  // May be called more than once. The destructor calls it too, so a check that returns early does
  // not leave the rest of the tests under the size limit.
  void release() {
#ifndef _WIN32
    if (_limited) setrlimit(RLIMIT_FSIZE, &_saved);
#endif
    _limited = false;
    if (_tmpfs) _tmpfs->empty();
  }

 private:
  DiskFault _fault;
  QString _dir;
  std::unique_ptr<TinyTmpfs> _tmpfs;
  bool _limited = false;
#ifndef _WIN32
  rlimit _saved{};
#endif
};

}  // namespace
Q_DECLARE_METATYPE(DiskFault)

void TstStaticMap::full_disk_keeps_tiles_in_memory_data() {
  QTest::addColumn<DiskFault>("fault");
  QTest::newRow("write refused (file size limit)") << DiskFault::FileSizeLimit;
  QTest::newRow("tiny tmpfs filled up") << DiskFault::FullTmpfs;
}

void TstStaticMap::full_disk_keeps_tiles_in_memory() {
  QFETCH(DiskFault, fault);
  const QString dir = _cache->filePath(QStringLiteral("disk"));
  QVERIFY(QDir().mkpath(dir));
#ifdef _WIN32
  if (fault == DiskFault::FileSizeLimit) QSKIP("Windows has no per-process file size limit (RLIMIT_FSIZE)");
  QSKIP("Windows cannot mount a tiny file system from a test (tmpfs)");
#endif
  // Declared before the map, so on every way out the worker has ended before the limit is lifted
  // and the tmpfs goes away.
  DiskFull disk(fault, dir);
  if (!disk.mount()) QSKIP("cannot mount a tmpfs here (needs root)");
  // The no-tile image has to be written between mounting and filling: earlier the mount would hide
  // it, later there would be no room.
  QVERIFY(notile_image().save(dir + QStringLiteral("/notile.png"), "PNG"));
  _server->set_default(TileServer::png_reply(TileServer::make_png(Qt::darkGreen)));
  _server->set_reply(QStringLiteral("/xyz/pale/4/2/5.png"), TileServer::text_reply(404, "none\n"));
  LogCapture log;
  StaticMapOptions o = _options(true);
  o.cache_dir = dir;
  o.store_pause = 0.3;
  StaticMap map(false, settings_for(_server->root()), o);
  map.set_online(true);
  // The disk is filled before the first tile is requested, so each of the four tiles meets the
  // fault.
  disk.fill();

  const auto [rlon, rlat] = box_of('A', 'D');
  QCOMPARE(int(map.get_missing_tiles(Z, rlon, rlat, true).size()), 4);
  QTRY_VERIFY_WITH_TIMEOUT(map.get_missing_tiles(Z, rlon, rlat, false).empty(), 10000);
  // Listed while the disk is still full, so the result shows only what the failed writes left
  // behind.
  const QStringList on_disk = tile_files(dir);
  disk.release();
  // Nothing was renamed into the cache (no empty or cut tile), no temporary file is left over,
  // and the map still draws every tile, the no-tile image included, from memory.
  QVERIFY2(on_disk.isEmpty(), qPrintable(on_disk.join(QLatin1Char('\n'))));
  // Tiles held in memory count as present, which is why the wait above could end with nothing on
  // the disk. C, answered with 404, is one of the four.
  QCOMPARE(map.memory_tile_count(), 4);
  const auto [img, missing] = map.orvelmap(Z, rlon, rlat);
  QVERIFY(missing.isEmpty());
  QCOMPARE(QColor(img.pixel(20, 20)), QColor(Qt::darkGreen));
  // Pixel 532 plus the 25.6 pixels cut off at the left lies at about 2.18 tiles, inside column 2,
  // which is C with its 404.
  QCOMPARE(QColor(img.pixel(2 * 256 + 20, 40)), QColor(230, 230, 230));
  // One line for four failed tiles (and no "does not decode" warnings).
  QCOMPARE(log.messages().filter(QStringLiteral("cannot write the cache file: ")).size(), 1);
  QCOMPARE(log.messages().filter(QStringLiteral("does not decode")).size(), 0);

  // Space is back: after the pause, new tiles go to the disk again.
  QTest::qWait(400);
  const auto [rlon2, rlat2] = box_of('E', 'F');
  map.get_missing_tiles(Z, rlon2, rlat2, true);
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 5, ROW)), 10000);
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 4, ROW)), 10000);
  QVERIFY(!QImage(map.cache_path(Z, 4, ROW)).isNull());
  QCOMPARE(log.messages().filter(QStringLiteral("cannot write the cache file: ")).size(), 1);
  map.stop();
}

void TstStaticMap::unreadable_notile_logs_once_and_goes_on() {
  // Removed before the map is built, so no copy of the image can have been read beforehand.
  QFile::remove(_cache->filePath(QStringLiteral("notile.png")));
  _server->set_default(TileServer::text_reply(404, "none\n"));
  _server->set_reply(QStringLiteral("/xyz/pale/4/2/5.png"), TileServer::png_reply(TileServer::make_png(Qt::red)));
  LogCapture log;
  StaticMap map(false, settings_for(_server->root()), _options(true));
  map.set_online(true);
  const auto [rlon, rlat] = box_of('A', 'C');
  map.get_missing_tiles(Z, rlon, rlat, true);
  // C is last in the queue, so its file shows that both 404 tiles before it have been handled. Two
  // failures with a single logged error prove that the message is not repeated.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(map.cache_path(Z, 2, ROW)), 10000);
  map.stop();
  QCOMPARE(log.errors(), 1);
  QCOMPARE(log.messages().filter(QStringLiteral("cannot read the no-tile image")).size(), 1);
  QVERIFY(!QFileInfo::exists(map.cache_path(Z, 0, ROW)));
}

void TstStaticMap::without_proxies_the_worker_ends_and_the_map_still_draws() {
  LogCapture log;
  // The worker is asked for but finds no proxy settings and ends by itself. The map object must
  // remain usable from the calling thread.
  StaticMap map(false, settings_for(_server->root(), false), _options(true));
  QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("workerC: Stopping orvel tile thread")), 5000);
  QVERIFY(log.contains(QStringLiteral("workerC: Unexpected exception(ProxyConfigError)")));
  map.set_online(true);
  const auto [rlon, rlat] = box_of('A', 'A');
  // The pass still lists and queues the tile although no worker will take it; being on-line makes
  // no difference, as the request count of 0 at the end confirms.
  QCOMPARE(int(map.get_missing_tiles(Z, rlon, rlat, true).size()), 1);
  const auto [img, missing] = map.orvelmap(Z, rlon, rlat);
  // Drawing does not depend on the worker: the picture is still made, and the absent tile is
  // reported.
  QCOMPARE(missing.size(), 1);
  QVERIFY(!img.isNull());
  map.stop();
  QCOMPARE(_server->total_requests(), 0);
}

MIRELO_TEST_GUILESS_MAIN(TstStaticMap)
#include "tst_static_map.moc"
