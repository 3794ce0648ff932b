// The installed program in a virtual X display: an interferogram named on the command line over
// tiles from a loopback tile server, checked on a screenshot and in the per-user folder.
#include "geotiff_fixtures.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "tifdata.h"
#include "tile_server.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace geotiff_fixtures;

namespace {

QString run_tool(const QString& program, const QStringList& args, int timeout_ms = 20000) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished();
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString wait_window(const QString& title_regex, int timeout_ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    const QString out = run_tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                             QStringLiteral("--name"), title_regex});
    if (!out.isEmpty()) return out.split(QLatin1Char('\n')).first();
    QTest::qWait(200);
  }
  return QString();
}

QRect window_geometry(const QString& id) {
  const QString out =
      run_tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id});
  QHash<QString, int> v;
  for (const QString& line : out.split(QLatin1Char('\n')))
    v.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1).toInt());
  return QRect(v.value(QStringLiteral("X")), v.value(QStringLiteral("Y")), v.value(QStringLiteral("WIDTH")),
               v.value(QStringLiteral("HEIGHT")));
}

QString read_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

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

}  // namespace

class TstViewerE2E : public QObject {
  Q_OBJECT

  QTemporaryDir _prefix;
  QString _exe;

 private slots:
  void initTestCase() {
    const QString out = run_tool(
        QStringLiteral(MIRELO_CMAKE_COMMAND),
        {QStringLiteral("--install"), QStringLiteral(MIRELO_BUILD_DIR), QStringLiteral("--prefix"), _prefix.path()},
        120000);
    _exe = _prefix.filePath(QStringLiteral("bin/mirelo"));
    QVERIFY2(QFile::exists(_exe), qPrintable(out));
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
      ScopedDialogs d;
      d->push_button(QMessageBox::Yes);
      TifData t;
      QVERIFY(t.load_drop(dif).phs_path);
      RenderOptions o;
      o.palette_name = QStringLiteral("default");
      o.min_value = -12;
      o.max_value = 12;
      t.prepare_data(o);
      const QImage m = t.render_image(RenderKind::Multiplied).convertToFormat(QImage::Format_RGB32);
      const QImage p = t.render_image(RenderKind::Phase).convertToFormat(QImage::Format_RGB32);
      for (int y = 60; y < 140; ++y)
        for (int x = 110; x < 190; ++x) {
          raster_colours.insert(m.pixel(x, y) | 0xff000000u);
          pure_colours.insert(p.pixel(x, y) | 0xff000000u);
        }
    }
    raster_colours.subtract(pure_colours);  // darkened: none of the pure palette colours
    QVERIFY(!raster_colours.isEmpty());

    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), lad.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("MIRELO_WPAD_URL"), QString());
    for (const char* k : {"MIRELO_RESOURCE_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "auto_proxy"})
      env.remove(QString::fromLatin1(k));
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(_exe, {dif});

    // The phase question of the interferogram, answered Yes.
    const QString question = wait_window(QStringLiteral("^Mirelo$"));
    QVERIFY2(!question.isEmpty(), "the phase question did not appear");
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), question});
    QTest::qWait(300);
    run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});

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
};

QTEST_MAIN(TstViewerE2E)
#include "tst_viewer_e2e.moc"
