// What the user reads and copies at the cursor: every value with its unit, the file's own pixel
// (also for a file shown through a warp), and the point in full on the clipboard.
#include "gdal_truth.h"
#include "geotiff_fixtures.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "status_text.h"
#include "switch.h"
#include "test_main.h"
#include "tifdata.h"

#include <QAction>
#include <QClipboard>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

Q_DECLARE_METATYPE(geotiff_fixtures::Grid)

using namespace geotiff_fixtures;
using namespace nav_test;

namespace {

// Awkward steps: one arc-second, north-up.
const Grid ARCSEC =
    Grid{.rows = 30, .cols = 40, .lon0 = 139.6330, .lat0 = 35.7760, .dlon = 1.0 / 3600, .dlat = -1.0 / 3600};

}  // namespace

class TstReadOut : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  int _sub = 0;

  QString fresh() {
    const QString d = _dir.path() + QStringLiteral("/d%1").arg(++_sub);
    QDir().mkpath(d);
    return d;
  }

  std::unique_ptr<Viewer> window(const QString& path, bool dif) {
    auto v = std::make_unique<Viewer>(nullptr, 0, offline_settings());
    v->resize(800, 600);
    v->show();
    ScopedDialogs d;
    if (dif) d->push_button(QMessageBox::Yes);  // the phase from the same file
    v->dropped_file(path);
    return v;
  }

  // The status bar at raster pixel (col, row) of the window's grid, zoom 1.
  static QString read_at(Viewer& v, int col, int row) {
    v.update_statusbar(col, row);
    return v.widgets().statusbar->currentMessage();
  }

  // The unit shown beside the read-out.
  static QString unit_beside(Viewer& v) {
    const auto* label = v.findChild<QLabel*>(QStringLiteral("read_out_unit"));
    return label ? label->text() : QStringLiteral("(no unit label)");
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }

  // The value's unit is shown beside the read-out, whose own text stays as it is: the unit of the
  // kind's settings row, the colour bar's; radians for the wrapped phase of an interferogram; none
  // for the amplitude.
  void unit_per_kind_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("phase_on");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("unit");
    QTest::newRow("interferogram phase") << "dif" << true << "値(PHS) 1.500000"
                                         << "rad";
    QTest::newRow("interferogram amplitude") << "dif" << false << "値(AMP) 80.000000"
                                             << "";
    QTest::newRow("unw, in centimetres") << "unw" << true << "値(PHS) 2.864789"
                                         << "cm";
    QTest::newRow("time series") << "ts" << true << "値(PHS) 1.500000"
                                 << "cm";
    QTest::newRow("velocity ar") << "ar" << true << "値(PHS) 1.500000"
                                 << "cm/year";
    QTest::newRow("velocity qu") << "qu" << true << "値(PHS) 1.500000"
                                 << "cm/year";
  }
  void unit_per_kind() {
    QFETCH(QString, kind);
    QFETCH(bool, phase_on);
    QFETCH(QString, tail);
    QFETCH(QString, unit);
    const Grid g = ARCSEC;
    const auto values = filled(g, 1.5);
    const QString dir = fresh();
    QString path;
    if (kind == QLatin1String("dif"))
      path = write_dif(dir, g, filled(g, 80.0), values);
    else if (kind == QLatin1String("unw"))
      path = write_single(dir, unw_name(), g, values);
    else if (kind == QLatin1String("ts"))
      path = write_single(dir, ts_name(), g, values);
    else
      path = write_single(dir, velocity_name(kind), g, values);
    QVERIFY(!path.isEmpty());
    auto v = window(path, kind == QLatin1String("dif"));
    QVERIFY(v->layers().has_render());
    v->widgets().layer_panel->s1->setChecked(phase_on);
    const QString text = read_at(*v, 3, 2);
    QVERIFY2(text.endsWith(QStringLiteral("X,Y:(3,2) ") + tail), qPrintable(text));
    QCOMPARE(unit_beside(*v), unit);
    // Outside the raster there is no value, and no unit.
    QVERIFY2(read_at(*v, -2, 2).endsWith(QStringLiteral("値:---")), qPrintable(read_at(*v, -2, 2)));
    QCOMPARE(unit_beside(*v), QString());
  }

  // A file shown through a warp reads out its own pixel: the value shown is the file's value at
  // the pixel the read-out names, at every pixel of the window's grid with a value.
  void warped_file_names_its_own_pixel_data() {
    QTest::addColumn<Grid>("grid");
    const Grid base = Grid{.rows = 12, .cols = 15, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    QTest::newRow("UTM 54N") << utm_54n(base);
    QTest::newRow("rotated 30 degrees") << rotated(base, std::acos(-1.0) / 6);
    QTest::newRow("south-up") << south_up(base);
  }
  void warped_file_names_its_own_pixel() {
    QFETCH(Grid, grid);
    // Every pixel its own value: row × columns + column.
    const QString path = write_single(fresh(), ts_name(), grid, ramp(grid));
    QVERIFY(!path.isEmpty());
    auto v = window(path, false);
    QVERIFY(v->layers().has_render());
    const auto [rows, cols] = v->layers().shape();
    static const QRegularExpression re(QStringLiteral("X,Y:\\((-?\\d+),(-?\\d+)\\) 値\\(PHS\\) (\\S+)$"));
    int checked = 0, moved = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const QString text = read_at(*v, c, r);
        const auto m = re.match(text);
        if (!m.hasMatch() || m.captured(3) == QStringLiteral("なし")) continue;  // no data: outside the file
        QCOMPARE(unit_beside(*v), QStringLiteral("cm"));
        const int fx = m.captured(1).toInt(), fy = m.captured(2).toInt();
        QVERIFY2(fx >= 0 && fx < grid.cols && fy >= 0 && fy < grid.rows, qPrintable(text));
        QCOMPARE(m.captured(3).toDouble(), double(fy * grid.cols + fx));
        ++checked;
        if (fx != c || fy != r) ++moved;
      }
    QVERIFY(checked >= grid.rows * grid.cols / 2);
    QVERIFY(moved > 0);  // the warped grid is another grid
  }

  // What the read-out names at each pixel of the window's grid is what gdallocationinfo answers for
  // that place: the file's pixel that contains it and that pixel's value, also on a grid that is
  // shown through a warp (projected, or with columns running west).
  void read_out_agrees_with_gdal_data() {
    QTest::addColumn<Grid>("grid");
    const Grid base = Grid{.rows = 60, .cols = 70, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    QTest::newRow("UTM 54N") << utm_54n(base);
    QTest::newRow("UTM 54N, 45 m pixels") << projected(base, 32654, 390010.5, 3985007.25, 45);
    Grid west = base.resized(4, 5);
    west.lon0 = 139.005;
    west.dlon = -0.001;
    QTest::newRow("x step negative") << west;
    QTest::newRow("x step negative, south-up") << south_up(west);
    Grid west_bare = west;
    west_bare.epsg = 0;
    QTest::newRow("x step negative, no CRS") << west_bare;
    Grid west_arcsec = ARCSEC;
    west_arcsec.lon0 += ARCSEC.cols * ARCSEC.dlon;
    west_arcsec.dlon = -ARCSEC.dlon;
    QTest::newRow("x step negative, arc-seconds") << west_arcsec;
  }
  void read_out_agrees_with_gdal() {
    QFETCH(Grid, grid);
    std::vector<double> values = ramp(grid);
    for (double& x : values) x = x / 8 - 3;
    const QString path = write_single(fresh(), ts_name(), grid, values);
    QVERIFY(!path.isEmpty());
    const GdalTruth truth(path);
    auto v = window(path, false);
    QVERIFY(v->layers().has_render());
    const auto [rows, cols] = v->layers().shape();
    static const QRegularExpression re(QStringLiteral("X,Y:\\((-?\\d+),(-?\\d+)\\) 値(\\(PHS\\) (\\S+)|:---)$"));
    int inside = 0;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const QString text = read_at(*v, c, r);
        const auto m = re.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        const auto where = v->layers().txy(r, c);
        QVERIFY(where);
        const auto [px, py] = truth.pixel(where->first, where->second);
        const long long gx = std::floor(px), gy = std::floor(py);
        const QString at = QStringLiteral("%1 at window pixel %2,%3").arg(text).arg(c).arg(r);
        QVERIFY2(m.captured(1).toLongLong() == gx && m.captured(2).toLongLong() == gy, qPrintable(at));
        const bool in_file = gx >= 0 && gx < grid.cols && gy >= 0 && gy < grid.rows;
        if (!in_file) {
          QVERIFY2(m.captured(4).isEmpty() || m.captured(4) == QStringLiteral("なし"), qPrintable(at));
          continue;
        }
        QVERIFY2(m.captured(4) == status_text::value(truth.value(int(gx), int(gy))), qPrintable(at));
        ++inside;
      }
    QVERIFY(inside >= grid.rows * grid.cols);
  }

  // Ctrl+C and the context menu put the point on the clipboard: the printed position names the
  // pixel, then the pixel, the value in full and its unit.
  void copy_the_point_data() {
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<bool>("by_menu");
    QTest::newRow("first pixel, Ctrl+C") << QPoint(0, 0) << false;
    QTest::newRow("inner pixel, Ctrl+C") << QPoint(17, 11) << false;
    QTest::newRow("last pixel, menu") << QPoint(39, 29) << true;
    QTest::newRow("inner pixel, menu") << QPoint(5, 23) << true;
  }
  void copy_the_point() {
    QFETCH(QPoint, pixel);
    QFETCH(bool, by_menu);
    const Grid g = ARCSEC;
    std::vector<double> values = ramp(g);
    for (double& x : values) x = x / 7 - 3;  // decimals that a short print would lose
    const QString path = write_single(fresh(), ts_name(), g, values);
    auto v = window(path, false);
    QVERIFY(QTest::qWaitForWindowActive(v.get()));
    QGuiApplication::clipboard()->clear();
    const double zoom = v->zoom();
    const QPoint scene(int((pixel.x() + 0.25) * zoom), int((pixel.y() + 0.25) * zoom));
    if (by_menu) {
      // The menu names the point under the mouse where it opens.
      // A viewport point whose scene position lies in the scene pixel `scene` (one viewport pixel
      // per scene unit at zoom 1; a fractional scroll offset can round it into the one before).
      QPoint vp = v->widgets().canvas->mapFromScene(QPointF(scene));
      const QPointF back = v->widgets().canvas->mapToScene(vp);
      vp += QPoint(std::floor(back.x()) < scene.x() ? 1 : 0, std::floor(back.y()) < scene.y() ? 1 : 0);
      std::unique_ptr<QMenu> menu(v->position_context_menu(vp));
      QCOMPARE(menu->actions().size(), 3);  // the copy, a separator, the overviews' entry
      QCOMPARE(menu->actions().first()->text(), QStringLiteral("位置と値をコピー"));
      menu->actions().first()->trigger();
    } else {
      v->update_statusbar(scene.x(), scene.y());
      QTest::keyClick(v->widgets().canvas->viewport(), Qt::Key_C, Qt::ControlModifier);
    }
    const QStringList f = QGuiApplication::clipboard()->text().split(QLatin1Char('\t'));
    QCOMPARE(f.size(), 8);
    // The position read back lies inside the pixel, well away from its edges.
    const double lat = f[0].toDouble(), lon = f[1].toDouble();
    QVERIFY2(f[0].section(QLatin1Char('.'), 1).size() >= 7, qPrintable(f[0]));
    const double col = (lon - g.lon0) / g.dlon, row = (lat - g.lat0) / g.dlat;
    QVERIFY2(std::fabs(col - (pixel.x() + 0.5)) < 0.05 && std::fabs(row - (pixel.y() + 0.5)) < 0.05,
             qPrintable(QStringLiteral("%1,%2 for pixel %3,%4").arg(col).arg(row).arg(pixel.x()).arg(pixel.y())));
    QCOMPARE(f[2], QString::number(pixel.x()));
    QCOMPARE(f[3], QString::number(pixel.y()));
    // The value in full: it reads back to the band's own float.
    const float stored = float(values[size_t(pixel.y()) * g.cols + pixel.x()]);
    QCOMPARE(f[4].toFloat(), stored);
    QCOMPARE(f[5], QStringLiteral("cm"));
    // Which file and date the point was read from.
    QCOMPARE(f[6], ts_name());
    QCOMPARE(f[7], QStringLiteral("2023-02-12"));
  }

  // Ctrl+C copies the point of the window under the mouse, also when another window has the
  // keyboard (a synced window's read-out only follows the cursor of the one under it).
  void copy_the_window_under_the_mouse() {
    const Grid g = ARCSEC;
    const QString a_path =
        write_single(fresh(), ts_name(QStringLiteral("20230105"), QStringLiteral("20230301")), g, ramp(g));
    const QString b_path = write_single(fresh(), ts_name(), g, ramp(g, 1000));
    auto a = window(a_path, false);
    auto b = window(b_path, false);
    a->move(0, 0);
    b->move(a->frameGeometry().right() + 50, 0);
    a->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(a.get()));
    a->update_statusbar(3, 4);
    // The mouse moves over window B's canvas, near its pixel (7, 5).
    QWidget* vp = b->widgets().canvas->viewport();
    const QPoint at = b->widgets().canvas->mapFromScene(QPointF(7.5, 5.5));
    QCursor::setPos(vp->mapToGlobal(at));
    mouse(vp, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(a->widgets().canvas->viewport(), Qt::Key_C, Qt::ControlModifier);
    const QStringList f = QGuiApplication::clipboard()->text().split(QLatin1Char('\t'));
    QCOMPARE(f.size(), 8);
    const QPointF scene = b->widgets().canvas->mapToScene(at);
    const auto [tx, ty] = scene_to_pixel_int_round(std::floor(scene.x()), std::floor(scene.y()), QVariant(1.0));
    QVERIFY(tx != 3 || ty != 4);
    QCOMPARE(f.mid(2, 3),
             (QStringList{QString::number(tx), QString::number(ty), QString::number(1000 + ty * g.cols + tx)}));
    QCOMPARE(f[6], ts_name());
    // With the mouse off every window, the window with the keyboard copies its own point.
    QCursor::setPos(QPoint(-100, -100));
    QTest::keyClick(a->widgets().canvas->viewport(), Qt::Key_C, Qt::ControlModifier);
    const QStringList own = QGuiApplication::clipboard()->text().split(QLatin1Char('\t'));
    QCOMPARE(own.mid(2, 3), (QStringList{"3", "4", QString::number(4 * g.cols + 3)}));
    QCOMPARE(own[6], QFileInfo(a_path).fileName());
    QCOMPARE(own[7], QStringLiteral("2023-03-01"));
  }

  // A zoom from the keyboard moves the map under the mouse: the read-out names what is there now.
  void keyboard_zoom_reads_under_the_mouse_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<double>("zoom");
    QTest::newRow("+") << int(Qt::Key_Plus) << 2.0;
    QTest::newRow("-") << int(Qt::Key_Minus) << 0.5;
  }
  void keyboard_zoom_reads_under_the_mouse() {
    QFETCH(int, key);
    QFETCH(double, zoom);
    const Grid g = ARCSEC;
    auto v = window(write_single(fresh(), ts_name(), g, ramp(g)), false);
    QVERIFY(QTest::qWaitForWindowActive(v.get()));
    QCOMPARE(v->zoom(), 1.0);
    QWidget* vp = v->widgets().canvas->viewport();
    // Off the view's centre, which a zoom keeps in place.
    const QPoint at = v->widgets().canvas->mapFromScene(QPointF(9.5, 6.5));
    QCursor::setPos(vp->mapToGlobal(at));
    mouse(vp, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    const auto named = [&] {
      const QPointF scene = v->widgets().canvas->mapToScene(at);
      const auto [tx, ty] = scene_to_pixel_int_round(std::floor(scene.x()), std::floor(scene.y()), QVariant(v->zoom()));
      return QStringLiteral("X,Y:(%1,%2) ").arg(tx).arg(ty);
    };
    const QString before = named();
    QVERIFY2(v->widgets().statusbar->currentMessage().contains(before),
             qPrintable(v->widgets().statusbar->currentMessage()));
    QTest::keyClick(v.get(), Qt::Key(key));
    settle();
    QCOMPARE(v->zoom(), zoom);
    QVERIFY(named() != before);  // the mouse is over another pixel now
    const QString text = v->widgets().statusbar->currentMessage();
    QVERIFY2(text.contains(named()), qPrintable(text + QStringLiteral(", expected ") + named()));
  }
};

MIRELO_TEST_MAIN(TstReadOut)
#include "tst_read_out.moc"
