// The installed program in a virtual X display: an interferogram named on the command line over
// tiles from a loopback tile server, checked on a screenshot and in the per-user folder.
#include "geotiff_fixtures.h"
#include "path_utils.h"
#include "dialog_layer_prompts.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"
#include "tile_server.h"
#include "x11_driver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <functional>

using namespace geotiff_fixtures;
using namespace x11;

namespace {

int count_files(const QString& dir) {
  int n = 0;
  QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

const QColor TILE_COLOUR(40, 160, 60);

QImage window_shot(const QString& id, const QString& path) {
  QFile::remove(path);
  run_tool(QStringLiteral("import"), {QStringLiteral("-window"), id, path});
  return QImage(path).convertToFormat(QImage::Format_RGB32);
}

// Where `icon` (drawn at 64 × 64) sits in the top band of a window picture: its opaque pixels
// must match within a small tolerance; (-1, -1) when nowhere.
QPoint find_icon(const QImage& shot, const QImage& icon) {
  const QImage t = icon.convertToFormat(QImage::Format_ARGB32);
  QList<QPoint> opaque;
  for (int y = 0; y < t.height(); y += 2)
    for (int x = 0; x < t.width(); x += 2)
      if (qAlpha(t.pixel(x, y)) > 230) opaque << QPoint(x, y);
  if (opaque.isEmpty()) return QPoint(-1, -1);
  const auto close = [](QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) < 40 && std::abs(qGreen(a) - qGreen(b)) < 40 &&
           std::abs(qBlue(a) - qBlue(b)) < 40;
  };
  for (int oy = 0; oy + t.height() <= std::min(shot.height(), 140); ++oy)
    for (int ox = 0; ox + t.width() <= shot.width(); ++ox) {
      int bad = 0;
      const int allowed = int(opaque.size()) / 20;
      for (const QPoint& p : opaque) {
        if (!close(shot.pixel(ox + p.x(), oy + p.y()), t.pixel(p)) && ++bad > allowed) break;
      }
      if (bad <= allowed) return QPoint(ox, oy);
    }
  return QPoint(-1, -1);
}

// The bounding box of the pixels of exactly `colour` below the toolbar band.
QRect colour_box(const QImage& shot, QRgb colour) {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  for (int y = 100; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x)
      if ((shot.pixel(x, y) | 0xff000000u) == (colour | 0xff000000u)) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
}

bool near(const QRect& a, const QRect& b, int tol = 1) {
  return a.isValid() && b.isValid() && std::abs(a.left() - b.left()) <= tol && std::abs(a.top() - b.top()) <= tol &&
         std::abs(a.right() - b.right()) <= tol && std::abs(a.bottom() - b.bottom()) <= tol;
}

QString rect_text(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A per-user base with system.json pointing at the loopback server and the notice turned off.
bool prepare_base(const QString& base, const QString& server_root) {
  if (!QDir().mkpath(base + QStringLiteral("/settings"))) return false;
  QJsonObject conf{{QStringLiteral("tile_server"), server_root},
                   {QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("none")}}},
                   {QStringLiteral("debug"), QStringLiteral("0")},
                   // The screenshots are measured at 1:1: the small files must not open fitted.
                   {QStringLiteral("fit_on_open"), QStringLiteral("0")},
                   {QStringLiteral("orvel_timer"), QStringLiteral("1000")},
                   {QStringLiteral("network_timer"), QStringLiteral("2000")}};
  QFile sys(base + QStringLiteral("/settings/system.json"));
  if (!sys.open(QIODevice::WriteOnly)) return false;
  sys.write(QJsonDocument(conf).toJson());
  sys.close();
  QFile marker(base + QStringLiteral("/settings/splash.json"));
  if (!marker.open(QIODevice::WriteOnly)) return false;
  marker.write("\n");
  return true;
}

QProcessEnvironment program_env(const QString& localappdata) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("LOCALAPPDATA"), localappdata);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("MIRELO_WPAD_URL"), QString());
  for (const char* k : {"MIRELO_RESOURCE_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "auto_proxy"})
    env.remove(QString::fromLatin1(k));
  return env;
}

// Answers the interferogram's phase question (a box titled "Mirelo") with Return.
bool answer_phase_question() {
  const QString question = wait_window(QStringLiteral("^Mirelo$"));
  if (question.isEmpty()) return false;
  keys(question, {QStringLiteral("Return")});
  // The box goes before the next one comes.
  wait_window_gone(QStringLiteral("^Mirelo$"));
  return true;
}

// The multiplied and the pure-palette renderings of an interferogram with the window's defaults
// (phase taken from the same file): what the window must show inside the raster.
std::pair<QImage, QImage> expected_renderings(const QString& dif) {
  DialogLayerPrompts::install();
  ScopedDialogs d;
  d->push_button(QMessageBox::Yes);
  TifData t;
  if (!t.load_drop(dif).phs_path) return {};
  RenderOptions o;
  o.palette_name = QStringLiteral("default");
  o.min_value = -12;
  o.max_value = 12;
  t.prepare_data(o);
  return {t.render_image(RenderKind::Multiplied).convertToFormat(QImage::Format_RGB32),
          t.render_image(RenderKind::Phase).convertToFormat(QImage::Format_RGB32)};
}

void xdo(const QStringList& args) {
  run_tool(QStringLiteral("xdotool"), args);
}

}  // namespace

class TstViewerE2E : public QObject {
  Q_OBJECT

  QTemporaryDir _prefix;
  QString _exe;

 private slots:
  void initTestCase() {
    QString out;
    _exe =
        install_program(QStringLiteral(MIRELO_CMAKE_COMMAND), QStringLiteral(MIRELO_BUILD_DIR), _prefix.path(), &out);
    QVERIFY2(!_exe.isEmpty(), qPrintable(out));
  }

  void interferogram_over_served_tiles() {
    TileServer server;
    QVERIFY(server.start());
    server.set_default(TileServer::png_reply(TileServer::make_png(TILE_COLOUR)));

    QTemporaryDir lad, data;
    const QString base = lad.filePath(QStringLiteral("mirelo"));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/settings")));
    QJsonObject conf{{QStringLiteral("tile_server"), server.root()},
                     {QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("none")}}},
                     {QStringLiteral("debug"), QStringLiteral("0")},
                     // The screenshot is measured at 1:1: the small file must not open fitted.
                     {QStringLiteral("fit_on_open"), QStringLiteral("0")},
                     {QStringLiteral("orvel_timer"), QStringLiteral("1000")},
                     {QStringLiteral("network_timer"), QStringLiteral("2000")}};
    QFile sys(base + QStringLiteral("/settings/system.json"));
    QVERIFY(sys.open(QIODevice::WriteOnly));
    sys.write(QJsonDocument(conf).toJson());
    sys.close();
    QFile marker(base + QStringLiteral("/settings/splash.json"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("\n");
    marker.close();

    // 300 × 200 pixels: a gentle phase ramp and an amplitude that darkens the palette colours.
    const Grid g = Grid{}.resized(200, 300);
    std::vector<double> amp(g.size()), phs(g.size());
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        amp[size_t(r) * g.cols + c] = 2.0 + 0.02 * r;
        phs[size_t(r) * g.cols + c] = std::remainder(0.02 * c, 2 * M_PI);
      }
    const QString dif = write_dif(data.path(), g, amp, phs);

    // What the window should show inside the raster: the multiplied rendering of the same file.
    path_utils::set_bases(_prefix.filePath(QStringLiteral("share/mirelo")), data.path());
    QVERIFY(init_colors());
    QSet<QRgb> raster_colours, pure_colours;
    {
      const auto [m, p] = expected_renderings(dif);
      QVERIFY(!m.isNull());
      for (int y = 60; y < 140; ++y)
        for (int x = 110; x < 190; ++x) {
          raster_colours.insert(m.pixel(x, y) | 0xff000000u);
          pure_colours.insert(p.pixel(x, y) | 0xff000000u);
        }
    }
    raster_colours.subtract(pure_colours);  // darkened: none of the pure palette colours
    QVERIFY(!raster_colours.isEmpty());

    QProcess app;
    app.setProcessEnvironment(program_env(lad.path()));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(_exe, {dif});

    // The phase question of the interferogram, answered Yes.
    QVERIFY2(answer_phase_question(), "the phase question did not appear");

    const QString win = wait_window(QStringLiteral("^dif_20230105-20230212\\.data\\.geo\\.tif - Mireloビューア$"));
    QVERIFY2(!win.isEmpty(), "no window with the interferogram's title");

    // The tiles arrive in the cache, and the poll composes them into the view.
    QTRY_VERIFY_WITH_TIMEOUT(count_files(base + QStringLiteral("/cache/std")) > 0, 30000);
    const QString shot = lad.filePath(QStringLiteral("shot.png"));
    bool map_seen = false, raster_seen = false;
    QString why;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000 && !(map_seen && raster_seen)) {
      QTest::qWait(1000);
      run_tool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
      const QImage img = QImage(shot).convertToFormat(QImage::Format_RGB32);
      if (img.isNull()) continue;
      const QRect w = window_geometry(win);
      const QPoint c = w.center();
      // Inside the raster (around the canvas middle): darkened palette colours, no map.
      int inside = 0, total = 0;
      for (int y = c.y() - 20; y <= c.y() + 20; y += 2)
        for (int x = c.x() - 40; x <= c.x() + 40; x += 4) {
          ++total;
          if (raster_colours.contains(img.pixel(x, y) | 0xff000000u)) ++inside;
        }
      raster_seen = inside * 2 > total;
      // Left of the raster (300 pixels wide in a window about 800 wide): the served tile colour.
      int outside = 0, n = 0;
      for (int y = c.y() - 50; y <= c.y() + 50; y += 10)
        for (int x = w.left() + 20; x < w.left() + 120; x += 10) {
          ++n;
          if (QColor(img.pixel(x, y)) == TILE_COLOUR) ++outside;
        }
      map_seen = outside == n;
      why = QStringLiteral("inside %1/%2, outside %3/%4, window %5,%6 %7x%8")
                .arg(inside)
                .arg(total)
                .arg(outside)
                .arg(n)
                .arg(w.x())
                .arg(w.y())
                .arg(w.width())
                .arg(w.height());
    }
    if (!qEnvironmentVariableIsEmpty("MIRELO_E2E_SHOT")) QFile::copy(shot, qEnvironmentVariable("MIRELO_E2E_SHOT"));
    QVERIFY2(raster_seen && map_seen, qPrintable(why));
    QVERIFY(server.total_requests() > 0);

    app.terminate();
    app.waitForFinished(10000);
    const QString log = read_text(base + QStringLiteral("/app.log"));
    QVERIFY2(!log.contains(QStringLiteral(" ERROR ")), qPrintable(log));
  }

  // Two windows from the command line; sync switched on with a click on the chain button, then a
  // wheel turn in one: both show the same place at the same zoom. The two files share one grid,
  // so the same place means the raster at the same spot of both windows.
  void two_windows_follow_each_other() {
    TileServer server;
    QVERIFY(server.start());
    server.set_default(TileServer::png_reply(TileServer::make_png(TILE_COLOUR)));
    QTemporaryDir lad, data;
    const QString base = lad.filePath(QStringLiteral("mirelo"));
    QVERIFY(prepare_base(base, server.root()));

    const Grid g = Grid{}.resized(80, 120);
    const QString first = write_dif(data.path(), g, filled(g, 2.5), filled(g, 1.0));
    const QString second = write_dif(data.path(), g, filled(g, 2.5), filled(g, 1.0),
                                     dif_name(QStringLiteral("20230301"), QStringLiteral("20230313")));
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    path_utils::set_bases(_prefix.filePath(QStringLiteral("share/mirelo")), data.path());
    QVERIFY(init_colors());
    QRgb raster = 0;
    {
      const QImage m = expected_renderings(first).first;
      QVERIFY(!m.isNull());
      raster = m.pixel(60, 40);
    }
    const QImage chain_off = QIcon(const_rc_path(QStringLiteral("icons/05b_chain_off.svg"))).pixmap(64, 64).toImage();
    const QImage chain_on = QIcon(const_rc_path(QStringLiteral("icons/05a_chain_on.svg"))).pixmap(64, 64).toImage();
    QVERIFY(!chain_off.isNull() && !chain_on.isNull());

    QProcess app;
    app.setProcessEnvironment(program_env(lad.path()));
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(_exe, {first, second});
    QVERIFY2(answer_phase_question(), "the first phase question did not appear");
    QVERIFY2(answer_phase_question(), "the second phase question did not appear");
    const QString w0 = wait_window(QStringLiteral("^dif_20230105-20230212\\.data\\.geo\\.tif - Mireloビューア$"));
    const QString w1 = wait_window(QStringLiteral("^dif_20230301-20230313\\.data\\.geo\\.tif - Mireloビューア$"));
    QVERIFY2(!w0.isEmpty() && !w1.isEmpty(), "two windows expected");

    // Side by side, so that neither hides the other.
    xdo({QStringLiteral("windowsize"), w0, QStringLiteral("640"), QStringLiteral("560")});
    xdo({QStringLiteral("windowsize"), w1, QStringLiteral("640"), QStringLiteral("560")});
    xdo({QStringLiteral("windowmove"), w0, QStringLiteral("0"), QStringLiteral("0")});
    xdo({QStringLiteral("windowmove"), w1, QStringLiteral("640"), QStringLiteral("0")});
    const QString shot0 = lad.filePath(QStringLiteral("w0.png")), shot1 = lad.filePath(QStringLiteral("w1.png"));
    QRect box0, box1;
    const auto boxes = [&] {
      box0 = colour_box(window_shot(w0, shot0), raster);
      box1 = colour_box(window_shot(w1, shot1), raster);
      if (!qEnvironmentVariableIsEmpty("MIRELO_E2E_SHOT")) {
        for (const QString& f : {shot0, shot1}) {
          const QString to = qEnvironmentVariable("MIRELO_E2E_SHOT") + QStringLiteral(".") + QFileInfo(f).fileName();
          QFile::remove(to);
          QFile::copy(f, to);
        }
      }
    };
    // Waits until `done` holds on fresh screenshots.
    const auto settle = [&](const std::function<bool()>& done) {
      QElapsedTimer t;
      t.start();
      do {
        QTest::qWait(500);
        boxes();
      } while (!done() && t.elapsed() < 20000);
      return done();
    };
    const auto sized = [](const QRect& r, int w, int h) {
      return r.isValid() && std::abs(r.width() - w) <= 3 && std::abs(r.height() - h) <= 3;
    };
    const auto why = [&] { return QStringLiteral("w0 %1, w1 %2").arg(rect_text(box0), rect_text(box1)).toLocal8Bit(); };
    QVERIFY2(settle([&] { return sized(box0, 120, 80) && sized(box1, 120, 80); }), why().constData());

    // Unsynced, a wheel turn over window 1 zooms it alone.
    QRect geo0 = window_geometry(w0), geo1 = window_geometry(w1);
    const QPoint over1 = geo1.topLeft() + QPoint(geo1.width() / 2 + 40, geo1.height() / 2 + 20);
    xdo({QStringLiteral("mousemove"), QString::number(over1.x()), QString::number(over1.y())});
    QTest::qWait(200);
    xdo({QStringLiteral("click"), QStringLiteral("4")});
    QVERIFY2(settle([&] { return sized(box0, 120, 80) && sized(box1, 240, 160); }), why().constData());

    // A click on window 0's chain button: both windows take window 0's zoom and centre.
    const QPoint chain = find_icon(QImage(shot0), chain_off);
    QVERIFY2(chain.x() >= 0, "no sync button with the 'off' chain in window 0");
    QCOMPARE(find_icon(QImage(shot1), chain_off), chain);
    QCOMPARE(find_icon(QImage(shot0), chain_on), QPoint(-1, -1));
    geo0 = window_geometry(w0);
    const QPoint press = geo0.topLeft() + chain + QPoint(32, 32);
    xdo({QStringLiteral("mousemove"), QString::number(press.x()), QString::number(press.y())});
    QTest::qWait(200);
    xdo({QStringLiteral("click"), QStringLiteral("1")});
    QVERIFY2(settle([&] { return sized(box0, 120, 80) && near(box0, box1); }), why().constData());
    const QRect synced = box0;
    QCOMPARE(find_icon(QImage(shot0), chain_on), chain);
    QCOMPARE(find_icon(QImage(shot1), chain_on), chain);

    // A wheel turn over window 0, right of and below the raster's middle (so that the grown
    // raster stays in view): window 1 follows, zoom and place.
    const QPoint over0 = geo0.topLeft() + synced.topLeft() + QPoint(100, 60);
    xdo({QStringLiteral("mousemove"), QString::number(over0.x()), QString::number(over0.y())});
    QTest::qWait(200);
    xdo({QStringLiteral("click"), QStringLiteral("4")});
    QVERIFY2(settle([&] { return sized(box0, 240, 160) && near(box0, box1); }), why().constData());
    // The point under the mouse stayed there, so the raster grew away from it.
    const QPoint m = over0 - geo0.topLeft();
    QVERIFY2(std::abs((box0.left() - m.x()) - 2 * (synced.left() - m.x())) <= 3 &&
                 std::abs((box0.top() - m.y()) - 2 * (synced.top() - m.y())) <= 3,
             why().constData());

    app.terminate();
    app.waitForFinished(10000);
    const QString log = read_text(base + QStringLiteral("/app.log"));
    QVERIFY2(!log.contains(QStringLiteral(" ERROR ")), qPrintable(log));
  }
};

MIRELO_TEST_MAIN(TstViewerE2E)
#include "tst_viewer_e2e.moc"
