// Composing the view: which rendering and blend mode, the tiles of a pass at every zoom, the map
// band, re-entry during a pass, the resampler, and the cache clean-up.
#include "file_tree.h"
#include "event_barrier.h"
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "log_capture.h"
#include "pac_discovery.h"
#include "path_utils.h"
#include "resample.h"
#include "scripted_dialogs.h"
#include "special_menu.h"
#include "static_map.h"
#include "switch.h"
#include "test_main.h"
#include "tifdata.h"
#include "tile_cache.h"
#include "tile_server.h"
#include "toggle.h"
#include "viewer.h"
#include "work_pool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QRegion>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <numbers>

#include <sys/stat.h>
#include <utime.h>

using namespace geotiff_fixtures;

namespace {

SystemSettings test_settings(int tilesize = 256) {
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("tilesize"), QString::number(tilesize));
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  return SystemSettings(o);
}

// Sets a file's access and modification times (seconds since the epoch).
bool set_times(const QString& path, qint64 atime, qint64 mtime) {
  struct utimbuf t;
  t.actime = time_t(atime);
  t.modtime = time_t(mtime);
  return utime(QFile::encodeName(path).constData(), &t) == 0;
}

bool sparse_file(const QString& path, qint64 size) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.resize(size);
}

}  // namespace

class TstViewerComposition : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;

  // A window showing an interferogram of the given size (phase from the same file).
  std::unique_ptr<Viewer> loaded(const Grid& g, int tilesize = 256, std::optional<double> nodata = std::nullopt,
                                 std::vector<double> amp = {}, std::optional<SystemSettings> settings = {},
                                 std::vector<double> phase = {}) {
    static int n = 0;
    const QString sub = _dir.filePath(QString::number(++n));
    QDir().mkpath(sub);
    if (amp.empty()) amp = filled(g, 50.0);
    if (phase.empty()) phase = ramp(g, 0.0);
    const QString p = write_dif(sub, g, amp, phase, dif_name(), nodata);
    auto v = std::make_unique<Viewer>(nullptr, 0, settings ? *settings : test_settings(tilesize));
    // The settings refuse a size out of range; the composition must cope with one all the same.
    Viewer::Tuning t;
    t.tile_size = tilesize;
    v->tune(t);
    v->resize(800, 600);
    v->show();
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    v->dropped_file(p);
    return v;
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }

  void tif_orvel_table_data() {
    QTest::addColumn<bool>("ps");
    QTest::addColumn<bool>("pm");
    QTest::addColumn<bool>("as");
    QTest::addColumn<bool>("am");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("blend");
    const int M = int(RenderKind::Multiplied), P = int(RenderKind::Phase), A = int(RenderKind::Amplitude),
              W = int(RenderKind::White);
    QTest::newRow("both shown, both multiplied") << true << true << true << true << M << "multiply";
    QTest::newRow("both shown, amplitude not multiplied") << true << true << true << false << M << "underlay";
    QTest::newRow("phase multiplied alone") << true << true << false << true << P << "multiply";
    QTest::newRow("phase not multiplied") << true << false << true << true << P << "underlay";
    QTest::newRow("amplitude multiplied") << false << true << true << true << A << "multiply";
    QTest::newRow("amplitude not multiplied") << false << false << true << false << A << "underlay";
    QTest::newRow("nothing shown") << false << true << false << true << W << "multiply";
  }
  void tif_orvel_table() {
    QFETCH(bool, ps);
    QFETCH(bool, pm);
    QFETCH(bool, as);
    QFETCH(bool, am);
    QFETCH(int, kind);
    QFETCH(QString, blend);
    auto v = loaded(Grid{}.resized(8, 10));
    for (bool map_on : {true, false}) {
      v->widgets().layer_panel->s1->setChecked(ps);
      v->widgets().layer_panel->t1->setChecked(pm);
      v->widgets().layer_panel->s2->setChecked(as);
      v->widgets().layer_panel->t2->setChecked(am);
      v->widgets().layer_panel->s3->setChecked(map_on);
      const auto [image, mode] = v->get_tif_orvel();
      QCOMPARE(mode, map_on ? blend : QStringLiteral("none"));
      QCOMPARE(image, v->layers().render_image(RenderKind(kind)));
    }
  }

  void nothing_rendered_gives_nothing() {
    Viewer v(nullptr, 0, test_settings());
    const auto [image, mode] = v.get_tif_orvel();
    QVERIFY(image.isNull());
    QVERIFY(mode.isEmpty());
    v.zoom_to(QStringLiteral("2"));  // a zoom keeps the view's centre pixel for the pass
    v.update_view();
    QVERIFY(v.widgets().canvas->pixmaps().isEmpty());
  }

  void raster_1000x800_at_quarter_zoom() {
    auto v = loaded(Grid{}.resized(800, 1000));
    v->set_zoom_level(0.25);
    QCOMPARE(v->last_pass().scaled_size, QSize(251, 201));
    // Every layer tile lies inside the scaled picture, starting at the scene origin.
    for (const QPoint& p : v->widgets().canvas->tiles().keys()) {
      QVERIFY(p.x() >= 0 && p.x() < 251 && p.y() >= 0 && p.y() < 201);
      QCOMPARE(p.x() % 256, 0);
    }
    QVERIFY(v->widgets().canvas->tiles().contains(QPoint(0, 0)));
  }

  void band_left_of_origin_layer_from_zero_map_from_band_edge() {
    auto v = loaded(Grid{}.resized(300, 300));
    QSignalSpy spy(v.get(), &Viewer::calcorvel);
    v->center_tif();
    const QRect band = v->last_pass().band;
    QVERIFY(band.x() < 0 && band.y() < 0);
    QCOMPARE(band.x() % 256, 0);
    int min_map_x = INT_MAX, min_map_y = INT_MAX;
    for (const auto& args : spy) {
      min_map_x = std::min(min_map_x, args.at(1).toInt());
      min_map_y = std::min(min_map_y, args.at(2).toInt());
    }
    QCOMPARE(min_map_x, band.x());
    QCOMPARE(min_map_y, band.y());
    QCOMPARE(spy.size(), (band.width() / 256) * (band.height() / 256));
    for (const QPoint& p : v->widgets().canvas->tiles().keys()) QVERIFY(p.x() >= 0 && p.y() >= 0);
    // Outside the raster the positions hold the map alone.
    QVERIFY(v->widgets().canvas->orveltiles().contains(QPoint(band.x(), band.y())));
    QVERIFY(!v->widgets().canvas->tiles().contains(QPoint(band.x(), band.y())));
  }

  // The load composes only about where the view ends up: on a raster of many tiles nothing is
  // left on the canvas from the window's scroll position before the centring. (The first pass
  // runs before the window's final layout, so its band may reach a tile further.)
  void load_composes_at_the_centre() {
    auto v = loaded(Grid{}.resized(4000, 3000));
    const QRect band = v->last_pass().band;
    const QRect near = band.adjusted(-256, -256, 256, 256);
    QVERIFY2(!near.contains(0, 0), qPrintable(QStringLiteral("band %1,%2").arg(band.x()).arg(band.y())));
    QVERIFY(!v->widgets().canvas->pixmaps().isEmpty());
    for (const QPoint& p : v->widgets().canvas->pixmaps().keys())
      QVERIFY2(near.contains(p), qPrintable(QStringLiteral("tile at %1,%2").arg(p.x()).arg(p.y())));
  }

  // Panning keeps what was composed before, as long as the positions out of view stay within
  // their budget; beyond it the farthest go first, and the view's band keeps all its tiles.
  void far_tiles_beyond_the_budget_go_data() {
    QTest::addColumn<qint64>("budget");
    QTest::newRow("default budget: everything stays") << qint64(-1);
    QTest::newRow("no budget: only the band") << qint64(0);
    QTest::newRow("1 MiB: the nearest stay") << qint64(1 << 20);
  }
  void far_tiles_beyond_the_budget_go() {
    QFETCH(qint64, budget);
    auto v = loaded(Grid{}.resized(2400, 1800));
    if (budget >= 0) {
      Viewer::Tuning t;
      t.far_tiles_budget = budget;
      v->tune(t);
    }
    const QList<QPoint> before = v->widgets().canvas->pixmaps().keys();
    QVERIFY(!before.isEmpty());
    v->center_on_point(200, 150);
    const QRect band = v->last_pass().band;
    for (int x = band.left(); x <= band.right(); x += 256)
      for (int y = band.top(); y <= band.bottom(); y += 256) QVERIFY(v->widgets().canvas->has_tile(x, y));
    const QPointF mid = QRectF(band).center();
    const auto dist = [&](QPoint p) { return QLineF(QPointF(p) + QPointF(128, 128), mid).length(); };
    qint64 far_bytes = 0;
    double farthest_kept = 0, nearest_dropped = 1e18;
    for (const QPoint& p : before) {
      if (band.contains(p)) continue;
      if (v->widgets().canvas->has_tile(p.x(), p.y())) {
        far_bytes += v->widgets().canvas->tile_bytes(p.x(), p.y());
        farthest_kept = std::max(farthest_kept, dist(p));
      } else {
        nearest_dropped = std::min(nearest_dropped, dist(p));
      }
    }
    if (budget < 0) {
      QCOMPARE(nearest_dropped, 1e18);  // nothing dropped
      QVERIFY(far_bytes > 0);
    } else {
      QVERIFY(far_bytes <= budget);
      QVERIFY(farthest_kept <= nearest_dropped);
      QVERIFY(nearest_dropped < 1e18);
    }
    if (budget == 1 << 20) QVERIFY(far_bytes > 0);
  }

  // With nothing of the map cached every map picture is the background alone: the positions share
  // one tile of that colour. A position whose picture shows a tile gets its own.
  void blank_map_pictures_share_one_tile() {
    auto v = loaded(Grid{}.resized(300, 300));  // off-line, empty cache
    v->widgets().tile_poll->stop();
    const auto maps = v->widgets().canvas->orveltiles();
    QVERIFY(maps.size() > 1);
    const uchar* shared = maps.cbegin()->constBits();
    for (const QImage& m : maps) {
      QCOMPARE(m.constBits(), shared);
      QCOMPARE(m.size(), QSize(256, 256));
      QCOMPARE(m.pixel(0, 0), 0xffffffffu);
      QCOMPARE(m.pixel(255, 255), 0xffffffffu);
    }
    // Outside the raster the canvas shows the white map.
    const QRect band = v->last_pass().band;
    QCOMPARE(v->widgets().canvas->pixmaps().value(band.topLeft())->pixmap().toImage().pixel(10, 10), 0xffffffffu);

    const QString path = v->last_pass().missing.first();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(TileServer::make_png(QColor(0, 0, 200)));
    f.close();
    v->update_view(false);
    int own = 0;
    for (const QImage& m : v->widgets().canvas->orveltiles()) own += m.constBits() != shared;
    QVERIFY(own > 0);
    QVERIFY(QFile::remove(path));
  }

  // The tile poll composes an incomplete map picture again only once one of its missing tiles
  // can be drawn; until then the kept map tiles and the shown pictures stay as they are.
  void poll_recomposes_the_map_when_a_tile_arrives() {
    auto v = loaded(Grid{}.resized(300, 300));  // off-line: the map stays missing
    v->widgets().tile_poll->stop();
    QVERIFY(v->last_pass().owes_pass);
    const auto keys = [&] {
      QHash<QPoint, std::pair<qint64, qint64>> k;
      for (auto it = v->widgets().canvas->orveltiles().cbegin(); it != v->widgets().canvas->orveltiles().cend(); ++it)
        k.insert(it.key(),
                 {it.value().cacheKey(), v->widgets().canvas->pixmaps().value(it.key())->pixmap().cacheKey()});
      return k;
    };
    const auto before = keys();
    QVERIFY(!before.isEmpty());
    v->update_view(false);
    QCOMPARE(keys(), before);
    for (const QPoint& p : before.keys()) QVERIFY(!v->widgets().canvas->has_completetile(p.x(), p.y()));

    const QColor green(0, 128, 0);
    const QString path = v->last_pass().missing.first();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(TileServer::make_png(green));
    f.close();
    v->update_view(false);
    const auto after = keys();
    int shows_green = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
      const QImage map = v->widgets().canvas->orveltiles().value(it.key());
      bool green_here = false;
      for (int y = 0; y < map.height() && !green_here; y += 8)
        for (int x = 0; x < map.width() && !green_here; x += 8) green_here = QColor(map.pixel(x, y)) == green;
      if (!green_here) continue;
      ++shows_green;
      QVERIFY(it.value().first != before.value(it.key()).first);
    }
    QVERIFY(shows_green > 0);
    QVERIFY(QFile::remove(path));
  }

  void map_switch_off_queues_nothing() {
    auto v = loaded(Grid{}.resized(300, 300));
    QSignalSpy spy(v.get(), &Viewer::calcorvel);
    v->map_engine()->invalidate_queue();
    v->widgets().layer_panel->s3->setChecked(false);  // re-renders and composes
    QCOMPARE(spy.size(), 0);
    QVERIFY(v->widgets().canvas->orveltiles().isEmpty());
    QVERIFY(!v->last_pass().owes_pass);
    const auto q = v->map_engine()->queue_snapshot();
    // Whatever earlier passes queued is cut off by a sentinel; nothing was queued after it.
    QVERIFY(q.empty() || !q.back().has_value());
    // Outside the raster nothing is shown.
    QVERIFY(!v->widgets().canvas->has_tile(v->last_pass().band.x(), v->last_pass().band.y()));
  }

  void resize_during_pass_gives_one_more_pass() {
    auto v = loaded(Grid{}.resized(300, 300));
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    bool resized = false;
    connect(v.get(), &Viewer::calcorvel, v.get(), [&] {
      if (std::exchange(resized, true)) return;
      v->resized_image();  // resizes while the first pass runs
    });
    v->update_view();
    QCOMPARE(passes.size(), 2);
    QVERIFY(!v->widgets().canvas->block_scroll_notify);
    // Nothing is left asked for: the next pass is one pass.
    passes.clear();
    v->update_view();
    QCOMPARE(passes.size(), 1);
  }

  void no_data_is_transparent_in_layer_tiles() {
    const Grid g = Grid{}.resized(20, 20);
    std::vector<double> amp = filled(g, 50.0);
    for (int c = 0; c < 20; ++c) amp[size_t(5) * 20 + c] = -9999;  // row 5 has no data
    auto v = loaded(g, 256, -9999.0, amp);
    for (bool multiply : {true, false}) {
      v->widgets().layer_panel->t2->setChecked(multiply);  // amplitude multiplied or not: both blend modes
      QCOMPARE(v->get_tif_orvel().second, multiply ? QStringLiteral("multiply") : QStringLiteral("underlay"));
      const QImage mask = v->widgets().canvas->unused().value(QPoint(0, 0));
      QVERIFY(!mask.isNull());
      QCOMPARE(mask.pixelColor(3, 5).red(), 255);  // the map shows here
      QCOMPARE(mask.pixelColor(3, 2).red(), 0);
    }
  }

  // Zoomed in, each raster pixel is a z × z square of its own colour with exact edges, and
  // nothing of the layer lies beyond the raster: a 20 × 20 board whose neighbours all differ.
  void zoomed_in_pixels_are_squares_data() {
    QTest::addColumn<int>("zoom");
    QTest::newRow("2") << 2;
    QTest::newRow("4") << 4;
    QTest::newRow("16, tiles of 16 x 16 pixels") << 16;
  }
  void zoomed_in_pixels_are_squares() {
    QFETCH(int, zoom);
    const Grid g = Grid{}.resized(20, 20);
    std::vector<double> phase(g.size());
    for (int r = 0; r < 20; ++r)
      for (int c = 0; c < 20; ++c)
        phase[size_t(r) * 20 + c] = ((r * 3 + c * 5) % 16) * std::numbers::pi / 8;  // palette index
    std::vector<double> amp = filled(g, 50.0);
    amp[size_t(7) * 20 + 11] = 200;  // one brighter pixel among its equals
    auto v = loaded(g, 256, std::nullopt, amp, {}, phase);
    v->set_zoom_level(zoom);
    const QImage layer = v->get_tif_orvel().first.convertToFormat(QImage::Format_RGBA8888);
    const auto& tiles = v->widgets().canvas->tiles();
    QVERIFY(!tiles.isEmpty());
    const int side = 20 * zoom;
    int inside = 0;
    for (auto it = tiles.constBegin(); it != tiles.constEnd(); ++it) {
      const QImage& tile = it.value();
      const QImage mask = v->widgets().canvas->unused().value(it.key());
      QVERIFY(!mask.isNull());
      for (int y = 0; y < tile.height(); ++y)
        for (int x = 0; x < tile.width(); ++x) {
          const int sx = it.key().x() + x, sy = it.key().y() + y;
          const bool in = sx >= 0 && sy >= 0 && sx < side && sy < side;
          const QString where = QStringLiteral("scene %1,%2").arg(sx).arg(sy);
          QVERIFY2((qRed(mask.pixel(x, y)) == 255) == !in, qPrintable(where));
          if (!in) continue;
          ++inside;
          const QRgb want = layer.pixel(sx / zoom, sy / zoom) | 0xff000000u;
          QVERIFY2(
              tile.pixel(x, y) == want,
              qPrintable(QStringLiteral("%1: %2, not %3").arg(where).arg(tile.pixel(x, y), 8, 16).arg(want, 8, 16)));
        }
    }
    QCOMPARE(inside, side * side);  // every pixel of the raster was on a tile
  }

  // A large file with blocks that do not decode: the window names it once in the status bar, logs
  // it once however many passes meet it, and outlines the parts it cannot read, which it draws as
  // no data.
  void damaged_file_is_named_and_outlined_data() {
    QTest::addColumn<int>("damage");
    QTest::newRow("random bytes over the middle") << int(Damage::RandomBytes);
    QTest::newRow("cut at half its size") << int(Damage::Truncated);
  }
  void damaged_file_is_named_and_outlined() {
    QFETCH(int, damage);
    QTemporaryDir dir;
    const QString path = write_damaged_dif(dir.path(), Grid{}.resized(640, 512), Damage(damage));
    QVERIFY(!path.isEmpty());
    LogCapture log;
    auto v = std::make_unique<Viewer>(nullptr, 0, test_settings());
    v->resize(800, 600);
    v->show();
    {
      ScopedDialogs d;
      d->push_button(QMessageBox::Yes);
      TifData::set_band_memory_budget(0);
      v->dropped_file(path);
      TifData::set_band_memory_budget(std::nullopt);
    }
    auto* mark = v->findChild<QLabel*>(QStringLiteral("unreadable_parts"));
    QVERIFY(mark);
    QTRY_VERIFY(mark->isVisible());
    QCOMPARE(mark->text(), QStringLiteral("ファイルの一部が読めません: ") + QFileInfo(path).fileName());
    for (int i = 0; i < 3; ++i) v->update_view();
    const auto outlines = [&] {
      QList<QGraphicsItem*> out;
      for (QGraphicsItem* it : v->widgets().canvas->scene()->items())
        if (it->data(0).toString() == QLatin1String("unreadable")) out << it;
      return out;
    };
    QCOMPARE(outlines().size(), 1);
    QRegion parts;
    for (const auto& p : v->layers().unreadable_parts())
      for (const QRect& r : p.blocks) parts += r;
    QVERIFY(!parts.isEmpty());
    QCOMPARE(outlines()[0]->boundingRect().toAlignedRect().adjusted(1, 1, -1, -1), parts.boundingRect());
    const auto lines = log.messages().filter(QStringLiteral("cannot be read"));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines[0].contains(path));
    v->set_die_silent(true);
    v->delete_();
  }

  // The layer tiles on the canvas are the tiles of the whole scaled picture (zoom below 1: the
  // padded layer, block-averaged for k ≥ 4, scaled once) or the raster's pixels under each scene
  // pixel (zoom 1 or more), whatever order, threads or windows the composition uses to make them.
  void layer_tiles_match_whole_picture_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("1/2") << 0.5;
    QTest::newRow("1/4, block average first") << 0.25;
    QTest::newRow("2") << 2.0;
  }
  void layer_tiles_match_whole_picture() {
    QFETCH(double, zoom);
    const Grid g = Grid{}.resized(1100, 1210);
    std::vector<double> amp = filled(g, 50.0);
    for (int r = 0; r < 1100; ++r)
      for (int c = 0; c < 1210; ++c) {
        amp[size_t(r) * 1210 + c] = 20 + (r * 7 + c * 13) % 90;
        if ((r / 37 + c / 53) % 5 == 0) amp[size_t(r) * 1210 + c] = -9999;  // no-data patches
      }
    auto v = loaded(g, 256, -9999.0, amp);
    v->set_zoom_level(zoom);
    const QImage layer =
        v->get_tif_orvel().first.convertToFormat(QImage::Format_ARGB32_Premultiplied);  // no data: transparent
    const int T = 256;
    const auto expected_tile = [&](QPoint at) {
      if (zoom < 1) {
        const int k = int(std::lround(1 / zoom));
        QImage padded(layer.width() + k - layer.width() % k, layer.height() + k - layer.height() % k,
                      QImage::Format_ARGB32_Premultiplied);
        padded.fill(Qt::transparent);
        for (int y = 0; y < layer.height(); ++y)
          std::memcpy(padded.scanLine(y), layer.constScanLine(y), size_t(layer.width()) * 4);
        const QImage src = k >= 4 ? resample::box_reduce(padded, k / 2) : padded;
        const QImage whole = resample::bicubic_resize(src, int(std::nearbyint(padded.width() * zoom)),
                                                      int(std::nearbyint(padded.height() * zoom)));
        return whole.copy(at.x(), at.y(), T, T).convertToFormat(QImage::Format_ARGB32);
      }
      // Zoomed in: each scene pixel shows the raster pixel under it, transparent beyond the layer.
      const int zi = int(zoom);
      QImage tile(T, T, QImage::Format_ARGB32);
      tile.fill(Qt::transparent);
      for (int y = 0; y < T; ++y)
        for (int x = 0; x < T; ++x) {
          const int c = (at.x() + x) / zi, r = (at.y() + y) / zi;
          if (c < layer.width() && r < layer.height()) tile.setPixel(x, y, layer.pixel(c, r));
        }
      return tile;
    };
    int compared = 0;
    const auto tiles = v->widgets().canvas->tiles();
    for (auto it = tiles.constBegin(); it != tiles.constEnd(); ++it) {
      const QImage want = expected_tile(it.key());
      const QImage& got = it.value();  // the canvas's blending operand: outside the layer white
      QCOMPARE(got.size(), want.size());
      int worst = 0;
      for (int y = 0; y < T; ++y)
        for (int x = 0; x < T; ++x) {
          const QRgb w = want.pixel(x, y), h = got.pixel(x, y);
          const QRgb ww = qAlpha(w) == 0 ? 0xffffffffu : (w | 0xff000000u);
          worst = std::max(
              {worst, std::abs(qRed(ww) - qRed(h)), std::abs(qGreen(ww) - qGreen(h)), std::abs(qBlue(ww) - qBlue(h))});
        }
      QVERIFY2(worst <= 1, qPrintable(QStringLiteral("tile %1,%2: %3").arg(it.key().x()).arg(it.key().y()).arg(worst)));
      ++compared;
    }
    QVERIFY(compared >= 2);
  }

  // The pool's concurrency changes where the work of a pass runs, never what the canvas shows:
  // layer tiles, map tiles and what is blended, at zoom levels below, at and above 1.
  void threads_do_not_change_the_view_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("1/4") << 0.25;
    QTest::newRow("1/2, tile by tile") << 0.5;
    QTest::newRow("1") << 1.0;
    QTest::newRow("4") << 4.0;
  }
  void threads_do_not_change_the_view() {
    QFETCH(double, zoom);
    const Grid g = Grid{}.resized(700, 900);
    std::vector<double> amp = filled(g, 50.0);
    for (int r = 0; r < 700; ++r)
      for (int c = 0; c < 900; ++c)
        amp[size_t(r) * 900 + c] = (r / 29 + c / 31) % 6 == 0 ? -9999 : 20 + (r + 3 * c) % 70;
    struct View {
      QHash<QPoint, QImage> tiles, maps;
      QHash<QPoint, QImage> shown;
    };
    const auto compose = [&](int concurrency) {
      WorkPool::set_shared_concurrency(concurrency);
      auto v = loaded(g, 256, -9999.0, amp);
      v->set_zoom_level(zoom);
      View out{v->widgets().canvas->tiles(), v->widgets().canvas->orveltiles(), {}};
      for (auto it = v->widgets().canvas->pixmaps().constBegin(); it != v->widgets().canvas->pixmaps().constEnd(); ++it)
        out.shown.insert(it.key(), it.value()->pixmap().toImage());
      return out;
    };
    const View alone = compose(1);
    for (int concurrency : {2, 5}) {
      const View shared = compose(concurrency);
      QVERIFY(!alone.tiles.isEmpty() && !alone.maps.isEmpty());
      QCOMPARE(shared.tiles, alone.tiles);
      QCOMPARE(shared.maps, alone.maps);
      QCOMPARE(shared.shown, alone.shown);
    }
    WorkPool::set_shared_concurrency(WorkPool::default_concurrency());
  }

  // A display tile far beyond what memory holds (a hand-edited system.json) abandons the pass with
  // one error line, at every zoom; the window stays usable.
  void huge_tile_size_abandons_the_pass_data() {
    QTest::addColumn<double>("zoom");
    QTest::newRow("zoom 1") << 1.0;
    QTest::newRow("zoom 1/2") << 0.5;
    QTest::newRow("zoom 2") << 2.0;
  }
  void huge_tile_size_abandons_the_pass() {
    QFETCH(double, zoom);
    LogCapture log;
    auto v = loaded(Grid{}.resized(40, 50), 100000);
    v->set_zoom_level(zoom);
    QVERIFY(log.contains(QStringLiteral("No memory for the display tile of 100000 x 100000 pixels")));
    QVERIFY(v->widgets().canvas->pixmaps().isEmpty());
    QVERIFY(!v->widgets().canvas->block_scroll_notify);
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    v->resized_image();  // the next pass runs (and is abandoned) as well
    QCOMPARE(passes.size(), 1);
  }

  void resampler_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::newRow("1/256 shrink") << 512 << 2;
    QTest::newRow("1/4 shrink") << 64 << 16;
    QTest::newRow("1/2 shrink") << 64 << 32;
    QTest::newRow("8x growth") << 16 << 128;
  }
  void resampler() {
    QFETCH(int, from);
    QFETCH(int, to);
    // A one-pixel checkerboard averages to mid grey when shrunk (no aliasing to black or white).
    QImage board(from, from, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < from; ++y)
      for (int x = 0; x < from; ++x) board.setPixel(x, y, (x + y) % 2 ? 0xffffffffu : 0xff000000u);
    QImage flat(from, from, QImage::Format_ARGB32_Premultiplied);
    flat.fill(QColor(10, 200, 90));
    const QImage f = resample::smooth_scale(flat, to, to);
    QCOMPARE(f.size(), QSize(to, to));
    for (int y = 0; y < to; ++y)
      for (int x = 0; x < to; ++x) QCOMPARE(f.pixel(x, y), QColor(10, 200, 90).rgba());  // flat stays flat
    if (to < from) {
      const QImage b = resample::smooth_scale(board, to, to);
      for (int y = 0; y < to; ++y)
        for (int x = 0; x < to; ++x)
          QVERIFY2(std::abs(qGray(b.pixel(x, y)) - 127) <= 3, qPrintable(QString::number(qGray(b.pixel(x, y)))));
    }
  }

  // The poll period here is ten minutes: only the worker's reports can bring the tiles in.
  void stored_tiles_reach_the_canvas_before_the_poll() {
    TileServer server;
    QVERIFY(server.start());
    const QColor green(0, 128, 0);
    server.set_default(TileServer::png_reply(TileServer::make_png(green)));
    set_pac_discovery([] { return std::optional<PacFile>(); });
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      qunsetenv(var);
    QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
    o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
    o.insert(QStringLiteral("debug"), QStringLiteral("0"));
    o.insert(QStringLiteral("orvel_timer"), QStringLiteral("600000"));
    o.insert(QStringLiteral("tile_server"), server.root());
    o.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("none")}});
    auto v = loaded(Grid{}.resized(300, 300), 256, std::nullopt, {}, SystemSettings(o));
    // Off-line: the first pass found the map missing and queued it.
    QVERIFY(v->last_pass().owes_pass);
    const QRect band = v->last_pass().band;
    const auto band_complete = [&] {
      for (int x = band.left(); x < band.left() + band.width(); x += 256)
        for (int y = band.top(); y < band.top() + band.height(); y += 256)
          if (!v->widgets().canvas->has_completetile(x, y)) return false;
      return true;
    };
    QVERIFY(!band_complete());
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    const int before = 0;
    QElapsedTimer clock;
    clock.start();
    v->map_engine()->set_online(true);
    QTRY_VERIFY_WITH_TIMEOUT(!v->last_pass().owes_pass && band_complete(), 30000);
    const qint64 took = clock.elapsed();
    QVERIFY(server.total_requests() > 0);
    QVERIFY(int(passes.size()) > before);
    // Arrivals are drawn together: never more than one pass per gap.
    QVERIFY2(int(passes.size()) - before <= took / Viewer::ARRIVAL_GAP_MS + 1,
             qPrintable(QStringLiteral("%1 passes in %2 ms").arg(int(passes.size()) - before).arg(took)));
    // Outside the raster the canvas shows the served map itself.
    const QImage corner = v->widgets().canvas->orveltiles().value(band.topLeft());
    QVERIFY(!corner.isNull());
    QCOMPARE(QColor(corner.pixel(128, 128)), green);
    v->map_engine()->stop();
    for (const QString& d : QDir(cfg_temp_dir(QStringLiteral("cache"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      QVERIFY(QDir(cfg_temp_dir(QStringLiteral("cache")) + QLatin1Char('/') + d).removeRecursively());
  }

  // Reports of tiles that the last pass was not missing start nothing; a burst of reports makes
  // one pass, and passes started by reports keep their distance.
  void tile_reports_are_coalesced() {
    auto v = loaded(Grid{}.resized(300, 300));  // off-line: the map stays missing
    QVERIFY(v->last_pass().owes_pass);
    // Only reports may start passes here: in a slow tree the poll would otherwise add its own.
    v->widgets().tile_poll->stop();
    const QString path = v->last_pass().missing.first();
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    int before = 0;
    // The window schedules an arrival pass only with its arrival timer, never further ahead than
    // the gap: once a timer of the gap started afterwards has fired (and what it set in motion is
    // delivered), a pass that was coming has come.
    const auto idle = [&v] {
      return event_barrier::timers_fired(Viewer::ARRIVAL_GAP_MS) && event_barrier::posted_delivered(v.get());
    };
    v->tile_stored(QStringLiteral("/not/of/this/request.png"));
    QVERIFY(idle());
    QCOMPARE(int(passes.size()), before);

    for (int i = 0; i < 5; ++i) v->tile_stored(path);
    QTRY_VERIFY(int(passes.size()) > before);
    QVERIFY(idle());
    QCOMPARE(int(passes.size()), before + 1);

    std::vector<qint64> starts;
    QElapsedTimer clock;
    clock.start();
    int seen = int(passes.size());
    connect(v.get(), &Viewer::calcorvel, v.get(), [&] {
      if (int(passes.size()) != seen) starts.push_back(clock.elapsed());
      seen = int(passes.size());
    });
    before = int(passes.size());
    // Reports keep coming until three passes have started; a slow (sanitizer) tree only takes
    // longer, the spacing rule is the same.
    while (starts.size() < 3 && clock.elapsed() < 60000) {
      v->tile_stored(path);
      QTest::qWait(5);
    }
    QVERIFY(starts.size() >= 3);
    QVERIFY(int(passes.size()) - before <= clock.elapsed() / Viewer::ARRIVAL_GAP_MS + 1);
    for (std::size_t i = 1; i < starts.size(); ++i) QVERIFY(starts[i] - starts[i - 1] >= Viewer::ARRIVAL_GAP_MS);
  }

  void cache_cleanup_at_1_2_gigabytes() {
    QTemporaryDir cache;
    QTemporaryDir outside;
    const QString notile = cache.filePath(QStringLiteral("notile.png"));
    QVERIFY(sparse_file(notile, 300000000));  // directly in the folder: never collected
    const qint64 t0 = 1700000000;
    QStringList files;
    for (int i = 0; i < 12; ++i) {
      const QString p = cache.filePath(QStringLiteral("pale/%1/%2/%3.png").arg(10 + i % 3).arg(i).arg(i));
      QVERIFY(sparse_file(p, 100000000));
      files << p;
      // Last use grows with i; file 0 was modified long ago but read recently.
      QVERIFY(set_times(p, i == 0 ? t0 + 1000 : t0 + i, t0 + i));
    }
    // A link to a big file outside the cache: neither followed nor deleted.
    const QString target = outside.filePath(QStringLiteral("big.bin"));
    QVERIFY(sparse_file(target, 900000000));
    SYMLINK_OR_SKIP(target, cache.filePath(QStringLiteral("pale/10/link.png")));
    SYMLINK_OR_SKIP(outside.path(), cache.filePath(QStringLiteral("linked_dir")));

    QCOMPARE(tile_cache::cleanup(cache.path()), 2);  // 1.2e9 → 1.0e9: the two least recently used go
    QVERIFY(QFile::exists(files[0]));                // its access time counts
    QVERIFY(!QFile::exists(files[1]));
    QVERIFY(!QFile::exists(files[2]));
    for (int i = 3; i < 12; ++i) QVERIFY(QFile::exists(files[i]));
    QVERIFY(QFile::exists(notile));
    QVERIFY(QFile::exists(target));
    QCOMPARE(tile_cache::cleanup(cache.path()), 0);
    QCOMPARE(tile_cache::cleanup(cache.filePath(QStringLiteral("nothing-here"))), -1);
  }
};

MIRELO_TEST_MAIN(TstViewerComposition)
#include "tst_viewer_composition.moc"
