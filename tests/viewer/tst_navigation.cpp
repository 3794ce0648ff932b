// Navigation of one window: zoom names, the zoom list, wheel and key zoom, recentring, and the
// status-bar read-out under the cursor.
#include "geotiff_fixtures.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "special_menu.h"
#include "switch.h"
#include "test_main.h"
#include "tifdata.h"
#include "toolbar_utils.h"

#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace geotiff_fixtures;
using namespace nav_test;

namespace {

// 0.002° pixels from (139, 36): pixel centres fall on whole thousandths, so the three-decimal
// read-out has no rounding tie.
const Grid GRID = Grid{.rows = 200, .cols = 300, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.002, .dlat = -0.002};

constexpr double NODATA = -9999;
const QPoint NODATA_AT(7, 5);  // column, row
const QPoint HUGE_AT(7, 6);

double phase_at(int r, int c) {
  return 0.25 * (r * GRID.cols + c) - 3;
}
double amp_at(int r, int c) {
  return 100 + r + 0.5 * c;
}

}  // namespace

class TstNavigation : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QString _dif;

  // A window of 800 × 600 with `path` dropped on it; it opens at 1:1 unless `fit_on_open`.
  std::unique_ptr<Viewer> loaded(const QString& path = {}, bool fit_on_open = false) {
    auto v = std::make_unique<Viewer>(nullptr, 0, offline_settings(fit_on_open));
    v->resize(800, 600);
    v->show();
    // As the program does: the window is on screen, laid out without a layer, before a file comes.
    (void)QTest::qWaitForWindowExposed(v.get());
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // the phase from the same file
    v->dropped_file(path.isEmpty() ? _dif : path);
    // The scroll bars arrive and shrink the viewport once: the view is measured after that.
    [&v] { QTRY_VERIFY(viewport_settled(*v)); }();
    return v;
  }
  // With `fit_on_open` set: fitted to the window when smaller.
  std::unique_ptr<Viewer> opened(const QString& path = {}) { return loaded(path, true); }

  // Every corner of the raster lies inside the viewport.
  static bool raster_in_view(const Viewer& v) {
    const auto [rows, cols] = v.layers().shape();
    const QRect vp = v.widgets().canvas->viewport()->rect();
    const QPoint tl = v.widgets().canvas->mapFromScene(QPointF(0, 0));
    const QPoint br = v.widgets().canvas->mapFromScene(QPointF(cols * v.zoom(), rows * v.zoom()));
    return vp.contains(tl) && vp.contains(br - QPoint(1, 1));
  }

  QListWidgetItem* zoom_row(Viewer& v, const QString& name) {
    for (int i = 0; i < v.widgets().zoom_list->count(); ++i)
      if (v.widgets().zoom_list->item(i)->data(Qt::UserRole).toString() == name) return v.widgets().zoom_list->item(i);
    return nullptr;
  }

  // The view's centre lies within one scene pixel of `before`, or within the given span.
  static void verify_centre_kept(const Viewer& v, const LonLat& before,
                                 std::optional<std::pair<double, double>> span = std::nullopt) {
    const LonLat after = lonlat_under(v, viewport_centre(v));
    const auto [dlon, dlat] = span.value_or(degrees_per_scene_pixel(v));
    QVERIFY2(std::fabs(after.first - before.first) <= dlon + 1e-12 &&
                 std::fabs(after.second - before.second) <= dlat + 1e-12,
             qPrintable(QStringLiteral("centre moved from %1,%2 to %3,%4")
                            .arg(before.first, 0, 'f', 6)
                            .arg(before.second, 0, 'f', 6)
                            .arg(after.first, 0, 'f', 6)
                            .arg(after.second, 0, 'f', 6)));
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    std::vector<double> amp(GRID.size()), phs(GRID.size());
    for (int r = 0; r < GRID.rows; ++r)
      for (int c = 0; c < GRID.cols; ++c) {
        amp[size_t(r) * GRID.cols + c] = amp_at(r, c);
        phs[size_t(r) * GRID.cols + c] = phase_at(r, c);
      }
    // A pixel without data and one near the float range, off the rows the other read-outs use.
    phs[size_t(NODATA_AT.y()) * GRID.cols + NODATA_AT.x()] = NODATA;
    phs[size_t(HUGE_AT.y()) * GRID.cols + HUGE_AT.x()] = 3e38;
    _dif = write_dif(_dir.path(), GRID, amp, phs, dif_name(), NODATA);
    QVERIFY(!_dif.isEmpty());
  }

  void zoom_names_data() {
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("name");
    for (const auto& [name, factor] : Viewer::zoomlevels()) QTest::newRow(qPrintable(name)) << factor << name;
    // Off the table: rounded to the nearest integer, halves to even.
    QTest::newRow("2.5 → 2") << 2.5 << "2";
    QTest::newRow("3.5 → 4") << 3.5 << "4";
    QTest::newRow("1/2.5 → 1/2") << 0.4 << "1/2";
    QTest::newRow("1/3") << 1.0 / 3 << "1/3";
  }
  void zoom_names() {
    QFETCH(double, factor);
    QFETCH(QString, name);
    QCOMPARE(Viewer::zoom_name_of(factor), name);
  }

  void zoom_name_parsing_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("factor");  // 0: does not parse
    for (const auto& [name, factor] : Viewer::zoomlevels()) QTest::newRow(qPrintable(name)) << name << factor;
    QTest::newRow("3/4") << "3/4" << 0.75;
    QTest::newRow("1.5") << "1.5" << 1.5;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("word") << "zoom" << 0.0;
    QTest::newRow("1/0") << "1/0" << 0.0;
    QTest::newRow("1/x") << "1/x" << 0.0;
    QTest::newRow("1/2/3") << "1/2/3" << 0.0;
    QTest::newRow("0") << "0" << 0.0;
  }
  void zoom_name_parsing() {
    QFETCH(QString, name);
    QFETCH(double, factor);
    const auto got = Viewer::parse_zoom_name(name);
    if (factor == 0) {
      QVERIFY(!got);
    } else {
      QVERIFY(got);
      QCOMPARE(*got, factor);
    }
  }

  void list_marks_the_selected_row_only() {
    auto v = loaded();
    // The 14 zoom levels, and the row that fits the raster.
    QCOMPARE(v->widgets().zoom_list->count(), 15);
    int levels = 0;
    for (int i = 0; i < v->widgets().zoom_list->count(); ++i)
      levels += Viewer::parse_zoom_name(v->widgets().zoom_list->item(i)->data(Qt::UserRole).toString()).has_value();
    QCOMPARE(levels, 14);
    QSignalSpy scale(v.get(), &Viewer::zoom_scale_changed);
    for (const QString& pick : {QStringLiteral("4"), QStringLiteral("1/256"), QStringLiteral("32")}) {
      emit v->widgets().zoom_list->itemClicked(zoom_row(*v, pick));
      QCOMPARE(v->zoom(), *Viewer::parse_zoom_name(pick));
      QCOMPARE(v->zoom_name(), pick);
      QCOMPARE(v->widgets().zoom_list->currentItem(), zoom_row(*v, pick));
      for (int i = 0; i < v->widgets().zoom_list->count(); ++i) {
        const QString n = v->widgets().zoom_list->item(i)->data(Qt::UserRole).toString();
        QCOMPARE(v->widgets().zoom_list->item(i)->text(),
                 (n == pick ? QStringLiteral("✓ ") : QStringLiteral("     ")) + n);
      }
    }
    QCOMPARE(scale.size(), 3);
    QCOMPARE(scale.last().first().toDouble(), 32.0);

    // A name that no row carries unmarks every row and leaves the zoom and the view alone.
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    v->zoom_to(QStringLiteral("3"));
    QCOMPARE(v->zoom(), 32.0);
    QCOMPARE(passes.size(), 0);
    for (int i = 0; i < v->widgets().zoom_list->count(); ++i)
      QVERIFY(v->widgets().zoom_list->item(i)->text().startsWith("     "));
  }

  void quarter_keeps_the_geographic_centre() {
    auto v = loaded();
    drag(*v, QPoint(400, 300), QPoint(330, 250));  // somewhere off the raster's middle
    const LonLat before = lonlat_under(*v, viewport_centre(*v));
    v->toolbar_button3_clicked();
    QTRY_VERIFY(v->widgets().popup->isVisible());
    emit v->widgets().zoom_list->itemClicked(zoom_row(*v, QStringLiteral("1/4")));
    QCOMPARE(v->zoom(), 0.25);
    QVERIFY(!v->widgets().popup->isVisible());
    verify_centre_kept(*v, before);
    // The new rendering: 300 × 200 pixels padded to 304 × 204, then scaled by 1/4.
    QCOMPARE(v->last_pass().scaled_size, QSize(76, 51));
  }

  // The first view of a file shows the raster's middle in the middle, as "表示位置" does, also
  // once the canvas has settled its scroll bars and after a zoom about the centre.
  void first_view_is_centred_like_home_data() {
    QTest::addColumn<QString>("zoom");
    QTest::newRow("1") << "1";
    QTest::newRow("4") << "4";
    QTest::newRow("1/4") << "1/4";
  }
  void first_view_is_centred_like_home() {
    QFETCH(QString, zoom);
    auto v = loaded();
    verify_centre_kept(*v, *v->raster_center());
    // The same raster pixel in the middle as after "表示位置".
    const QPointF first = pixel_under(*v, viewport_centre(*v));
    v->toolbar_button4_clicked();
    QCOMPARE(pixel_under(*v, viewport_centre(*v)), first);
    // A zoom keeps the raster point in the middle, to a scene pixel of either zoom.
    const auto before = degrees_per_scene_pixel(*v);
    emit v->widgets().zoom_list->itemClicked(zoom_row(*v, zoom));
    const auto after = degrees_per_scene_pixel(*v);
    verify_centre_kept(*v, *v->raster_center(),
                       std::pair{std::max(before.first, after.first), std::max(before.second, after.second)});
    v->toolbar_button4_clicked();
    verify_centre_kept(*v, *v->raster_center());
  }

  void wheel_keeps_the_point_under_the_mouse_data() {
    QTest::addColumn<QPoint>("mouse");
    QTest::addColumn<int>("notches");
    QTest::addColumn<double>("zoom");
    QTest::newRow("one notch in, upper left") << QPoint(150, 120) << 1 << 2.0;
    QTest::newRow("one notch in, lower right") << QPoint(610, 430) << 1 << 2.0;
    QTest::newRow("one notch out") << QPoint(200, 400) << -1 << 0.5;
  }
  void wheel_keeps_the_point_under_the_mouse() {
    QFETCH(QPoint, mouse);
    QFETCH(int, notches);
    QFETCH(double, zoom);
    auto v = loaded();
    QCOMPARE(v->zoom(), 1.0);
    const QPointF before = pixel_under(*v, mouse);
    wheel(*v, mouse, notches);
    QCOMPARE(v->zoom(), zoom);
    const QPointF after = pixel_under(*v, mouse);
    // Within one scene pixel.
    QVERIFY2(
        std::fabs(after.x() - before.x()) * zoom <= 1.0 && std::fabs(after.y() - before.y()) * zoom <= 1.0,
        qPrintable(QStringLiteral("(%1,%2) → (%3,%4)").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    // The window's centre follows what is now in the middle.
    const LonLat c = lonlat_under(*v, viewport_centre(*v));
    QVERIFY(v->view_center());
    QVERIFY(std::fabs(v->view_center()->first - c.first) < 1e-9 &&
            std::fabs(v->view_center()->second - c.second) < 1e-9);
    QCOMPARE(v->widgets().zoom_list->currentItem()->text(), QStringLiteral("✓ ") + Viewer::zoom_name_of(zoom));
    // The wheel's point is spent with its zoom: the view that a drag moves stays where it is put.
    const QPointF grabbed = pixel_under(*v, QPoint(300, 200));
    drag(*v, QPoint(300, 200), QPoint(240, 160));
    const QPointF dropped = pixel_under(*v, QPoint(240, 160));
    QVERIFY2(
        std::fabs(dropped.x() - grabbed.x()) * zoom <= 1.0 && std::fabs(dropped.y() - grabbed.y()) * zoom <= 1.0,
        qPrintable(
            QStringLiteral("(%1,%2) → (%3,%4)").arg(grabbed.x()).arg(grabbed.y()).arg(dropped.x()).arg(dropped.y())));
  }

  // Notches that come faster than passes are composed once: the last notch's view, with the point
  // under the mouse still there, and one report to the synchronised windows.
  void wheel_burst_costs_one_pass_data() {
    QTest::addColumn<int>("notches");
    QTest::addColumn<bool>("queued");
    QTest::addColumn<double>("zoom");
    QTest::newRow("3 in, sent one by one") << 3 << false << 8.0;
    QTest::newRow("30 in, queued behind a pass") << 30 << true << 32.0;
    QTest::newRow("4 out, queued behind a pass") << -4 << true << 1.0 / 16;
    QTest::newRow("2 in, 1 out") << 0 << false << 2.0;
  }
  void wheel_burst_costs_one_pass() {
    QFETCH(int, notches);
    QFETCH(bool, queued);
    QFETCH(double, zoom);
    auto v = loaded();
    v->set_sync(true);
    QSignalSpy reports(v.get(), &Viewer::shiftsync);
    const QPoint mouse(250, 180);
    const QPointF before = pixel_under(*v, mouse);
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    const QList<int> turns = notches ? QList<int>(std::abs(notches), notches > 0 ? 1 : -1) : QList<int>{1, 1, -1};
    for (const int turn : turns) wheel_turn(*v, mouse, turn, queued);
    QTRY_COMPARE(v->zoom(), zoom);
    settle();  // a zoom still queued would make its pass here
    QVERIFY2(int(passes.size()) <= 2, qPrintable(QString::number(int(passes.size()))));
    const QPointF after = pixel_under(*v, mouse);
    QVERIFY2(
        std::fabs(after.x() - before.x()) * zoom <= 1.0 && std::fabs(after.y() - before.y()) * zoom <= 1.0,
        qPrintable(QStringLiteral("(%1,%2) → (%3,%4)").arg(before.x()).arg(before.y()).arg(after.x()).arg(after.y())));
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().at(1).toDouble(), zoom);
  }

  // A zoom chosen in the list replaces a wheel zoom that still waits.
  void list_choice_replaces_a_waiting_wheel_zoom() {
    auto v = loaded();
    wheel_turn(*v, QPoint(250, 180), 1);
    QCOMPARE(v->zoom(), 1.0);  // waits for its pass
    emit v->widgets().zoom_list->itemClicked(zoom_row(*v, QStringLiteral("1/2")));
    QCOMPARE(v->zoom(), 0.5);
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    settle();
    QCOMPARE(v->zoom(), 0.5);
    QCOMPARE(passes.size(), 0);
  }

  void wheel_with_the_cursor_elsewhere_keeps_the_centre() {
    auto v = loaded();
    const LonLat before = lonlat_under(*v, viewport_centre(*v));
    QCursor::setPos(v->widgets().canvas->viewport()->mapToGlobal(QPoint(-50, -50)));
    v->update_menu3(1);
    settle();
    QCOMPARE(v->zoom(), 2.0);
    verify_centre_kept(*v, before);
  }

  void wheel_at_the_ends_clamps_but_renders_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("notches");
    QTest::newRow("32 inward") << "32" << 1;
    QTest::newRow("1/256 outward") << "1/256" << -1;
    QTest::newRow("16, three notches") << "16" << 3;
  }
  void wheel_at_the_ends_clamps_but_renders() {
    QFETCH(QString, start);
    QFETCH(int, notches);
    auto v = loaded();
    emit v->widgets().zoom_list->itemClicked(zoom_row(*v, start));
    const double limit = notches > 0 ? 32.0 : 1.0 / 256;
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    // A marker rectangle shows whether the canvas was cleared for the new pass.
    v->widgets().canvas->addRect(0, 0, 1, 1, Qt::green);
    wheel(*v, viewport_centre(*v), notches);
    QCOMPARE(v->zoom(), limit);
    QCOMPARE(v->widgets().zoom_list->currentItem()->data(Qt::UserRole).toString(), Viewer::zoom_name_of(limit));
    QVERIFY(!passes.isEmpty());
    QVERIFY(v->widgets().canvas->rects().isEmpty());
    QVERIFY(!v->widgets().canvas->tiles().isEmpty());
  }

  void keys_step_the_zoom_and_recentre() {
    auto v = loaded();
    v->widgets().canvas->setFocus();

    // + and − arrive at the canvas and step one level about the viewport's centre.
    drag(*v, QPoint(400, 300), QPoint(300, 200));
    LonLat before = lonlat_under(*v, viewport_centre(*v));
    QTest::keyClick(v->widgets().canvas, Qt::Key_Plus);
    settle();
    QCOMPARE(v->zoom(), 2.0);
    verify_centre_kept(*v, before);
    QTest::keyClick(v->widgets().canvas->viewport(), Qt::Key_Minus);
    settle();
    QTest::keyClick(v->widgets().canvas, Qt::Key_Minus);
    settle();
    QCOMPARE(v->zoom(), 0.5);
    QCOMPARE(v->widgets().zoom_list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("1/2"));
    // Held down, the key's repeats count from the zoom that waits: one pass shows where they end.
    QSignalSpy passes(v.get(), &Viewer::pass_finished);
    for (int i = 0; i < 10; ++i) QTest::keyClick(v->widgets().canvas, Qt::Key_Minus);
    settle();
    QCOMPARE(v->zoom(), 1.0 / 256);
    QCOMPARE(int(passes.size()), 1);

    // Home and H put the raster's middle back in the middle, wherever the view was.
    v->zoom_to(QStringLiteral("1"));
    for (const Qt::Key key : {Qt::Key_Home, Qt::Key_H}) {
      drag(*v, QPoint(400, 300), QPoint(200, 100));
      QVERIFY(std::fabs(lonlat_under(*v, viewport_centre(*v)).first - v->raster_center()->first) > 0.1);
      QTest::keyClick(v->widgets().canvas, key);
      verify_centre_kept(*v, *v->raster_center());
    }
  }

  void fit_zoom_data() {
    QTest::addColumn<QSize>("raster");
    QTest::addColumn<QSize>("viewport");
    QTest::addColumn<double>("zoom");
    QTest::newRow("47 × 72") << QSize(47, 72) << QSize(800, 600) << 8.0;
    QTest::newRow("100 × 60, exactly the width at 8") << QSize(100, 60) << QSize(800, 600) << 8.0;
    QTest::newRow("100 × 60, one pixel short") << QSize(100, 60) << QSize(799, 600) << 4.0;
    QTest::newRow("the height decides") << QSize(10, 100) << QSize(800, 600) << 4.0;
    QTest::newRow("the window's size") << QSize(800, 600) << QSize(800, 600) << 1.0;
    QTest::newRow("larger than the window") << QSize(1000, 300) << QSize(800, 600) << 0.5;
    QTest::newRow("too large for the list") << QSize(1000000, 10) << QSize(800, 600) << 1.0 / 256;
    QTest::newRow("one pixel") << QSize(1, 1) << QSize(800, 600) << 32.0;
  }
  void fit_zoom() {
    QFETCH(QSize, raster);
    QFETCH(QSize, viewport);
    QFETCH(double, zoom);
    QCOMPARE(Viewer::fit_zoom(raster.width(), raster.height(), viewport), zoom);
  }

  // A file smaller than the window opens at the largest zoom at which it fits, whole and centred;
  // one larger opens at 1:1.
  void file_opens_fitted_when_small() {
    auto v = opened();
    QCOMPARE(v->zoom(), Viewer::fit_zoom(GRID.cols, GRID.rows, v->widgets().canvas->viewport()->size()));
    QCOMPARE(v->zoom(), 2.0);
    QCOMPARE(v->widgets().zoom_list->currentItem()->text(), QStringLiteral("✓ 2"));
    QVERIFY(raster_in_view(*v));
    verify_centre_kept(*v, *v->raster_center());

    const Grid big = GRID.resized(700, 900);
    const QString large = write_single(_dir.path(), ts_name(QStringLiteral("20230301"), QStringLiteral("20230313")),
                                       big, filled(big, 1.0));
    QVERIFY(!large.isEmpty());
    auto w = opened(large);
    QCOMPARE(w->zoom(), 1.0);
    verify_centre_kept(*w, *w->raster_center());
  }

  // "全体表示", F and Ctrl+0 show the whole raster, centred, wherever the view was; a synced
  // window reports the new zoom and place. Other keys with 0 or F do not.
  void fit_to_window_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("fits");
    QTest::newRow("zoom list row") << "row" << true;
    QTest::newRow("F") << "F" << true;
    QTest::newRow("Ctrl+0") << "Ctrl+0" << true;
    QTest::newRow("0 alone") << "0" << false;
    QTest::newRow("Ctrl+F") << "Ctrl+F" << false;
  }
  void fit_to_window() {
    QFETCH(QString, how);
    QFETCH(bool, fits);
    auto v = opened();
    const double fit = v->zoom();
    emit v->widgets().zoom_list->itemClicked(zoom_row(*v, QStringLiteral("16")));
    drag(*v, QPoint(400, 300), QPoint(200, 100));
    v->sync_enable(true);
    v->set_sync(true);
    QSignalSpy reported(v.get(), &Viewer::shiftsync);
    v->widgets().canvas->setFocus();
    if (how == QStringLiteral("row")) {
      v->toolbar_button3_clicked();
      QTRY_VERIFY(v->widgets().popup->isVisible());
      emit v->widgets().zoom_list->itemClicked(zoom_row(*v, Viewer::FIT_NAME));
      QVERIFY(!v->widgets().popup->isVisible());
    } else {
      const Qt::KeyboardModifiers mods = how.startsWith(QStringLiteral("Ctrl")) ? Qt::ControlModifier : Qt::NoModifier;
      QTest::keyClick(v->widgets().canvas, how.endsWith(QLatin1Char('F')) ? Qt::Key_F : Qt::Key_0, mods);
    }
    settle();
    if (!fits) {
      QCOMPARE(v->zoom(), 16.0);
      QCOMPARE(reported.size(), 0);
      return;
    }
    QCOMPARE(v->zoom(), fit);
    QVERIFY(raster_in_view(*v));
    verify_centre_kept(*v, *v->raster_center());
    // The chosen zoom carries the mark; the entry itself never does.
    QCOMPARE(v->widgets().zoom_list->currentItem()->text(), QStringLiteral("✓ ") + Viewer::zoom_name_of(fit));
    QCOMPARE(zoom_row(*v, Viewer::FIT_NAME)->text(), QStringLiteral("     ") + Viewer::FIT_NAME);
    QVERIFY(!reported.isEmpty());
    QCOMPARE(reported.last().at(1).toDouble(), fit);
    QVERIFY(std::fabs(reported.last().at(2).toDouble() - v->raster_center()->second) < 1e-9);
    QVERIFY(std::fabs(reported.last().at(3).toDouble() - v->raster_center()->first) < 1e-9);
  }

  void status_bar_read_out_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPoint>("scene");
    QTest::addColumn<bool>("phase_on");
    QTest::addColumn<bool>("amp_on");
    QTest::addColumn<QString>("text");
    QTest::newRow("phase") << 1.0 << QPoint(10, 20) << true << true
                           << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) 1499.500000";
    QTest::newRow("amplitude") << 1.0 << QPoint(10, 20) << false << true
                               << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(AMP) 125.000000";
    QTest::newRow("both off") << 1.0 << QPoint(10, 20) << false << false
                              << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値:---";
    // 5 ÷ 2 = 2.5 → 2 and 7 ÷ 2 = 3.5 → 4: halves to the even pixel.
    QTest::newRow("zoom 2, halves to even")
        << 2.0 << QPoint(5, 7) << true << false << "緯度: 35.991 経度: 139.005 X,Y:(2,4) 値(PHS) 297.500000";
    QTest::newRow("left of the raster") << 1.0 << QPoint(-3, 5) << true << true
                                        << "緯度: 35.989 経度: 138.995 X,Y:(-3,5) 値:---";
    QTest::newRow("right of the raster") << 1.0 << QPoint(300, 0) << true << true
                                         << "緯度: 35.999 経度: 139.601 X,Y:(300,0) 値:---";
    QTest::newRow("last pixel") << 4.0 << QPoint(1196, 796) << true << true
                                << "緯度: 35.601 経度: 139.599 X,Y:(299,199) 値(PHS) 14996.750000";
    QTest::newRow("no data") << 1.0 << NODATA_AT << true << true << "緯度: 35.989 経度: 139.015 X,Y:(7,5) 値(PHS) なし";
    QTest::newRow("near the float range")
        << 1.0 << HUGE_AT << true << true
        << "緯度: 35.987 経度: 139.015 X,Y:(7,6) 値(PHS) 300000000549775575777803994281145270272.000000";
  }
  void status_bar_read_out() {
    QFETCH(double, zoom);
    QFETCH(QPoint, scene);
    QFETCH(bool, phase_on);
    QFETCH(bool, amp_on);
    QFETCH(QString, text);
    auto v = loaded();
    v->zoom_to(Viewer::zoom_name_of(zoom));
    v->widgets().layer_panel->s1->setChecked(phase_on);
    v->widgets().layer_panel->s2->setChecked(amp_on);
    QSignalSpy notify(v.get(), &Viewer::lonlat_notify);
    v->update_statusbar(scene.x(), scene.y());
    QCOMPARE(v->widgets().statusbar->currentMessage(), text);
    QCOMPARE(notify.size(), 0);  // not synced

    // Synced, the position goes out whatever the switches say.
    v->set_sync(true);
    v->update_statusbar(scene.x(), scene.y());
    QCOMPARE(notify.size(), 1);
    QCOMPARE(notify.first().at(0).toInt(), 0);
    const auto [tx, ty] = scene_to_pixel_int_round(scene.x(), scene.y(), QVariant(zoom));
    QCOMPARE(notify.first().at(1).toDouble(), 139.0 + (tx + 0.5) * 0.002);
    QCOMPARE(notify.first().at(2).toDouble(), 36.0 - (ty + 0.5) * 0.002);
  }

  // A Shift-click steps the layers; the read-out shows the value of the layer now visible at
  // once, without waiting for the mouse to move.
  void shift_click_reads_the_new_layer() {
    auto v = loaded();
    const QPoint at = viewport_centre(*v) + QPoint(13, -7);
    hover(*v, at);
    const QPointF s = v->widgets().canvas->mapToScene(at);
    const auto [tx, ty] = scene_to_pixel_int_round(std::floor(s.x()), std::floor(s.y()), QVariant(1.0));
    const QString phase = QStringLiteral("値(PHS) %1").arg(phase_at(ty, tx), 0, 'f', 6);
    const QString amp = QStringLiteral("値(AMP) %1").arg(amp_at(ty, tx), 0, 'f', 6);
    // The unit beside the read-out changes with it: radians for the interferogram's phase, none
    // for the amplitude.
    const auto* unit = v->findChild<QLabel*>(QStringLiteral("read_out_unit"));
    QVERIFY(unit);
    QVERIFY2(v->widgets().statusbar->currentMessage().endsWith(phase),
             qPrintable(v->widgets().statusbar->currentMessage()));
    QCOMPARE(unit->text(), QStringLiteral("rad"));
    const std::pair<QString, QString> steps[] = {{amp, QString()}, {phase, QStringLiteral("rad")}};
    for (const auto& [shown, shown_unit] : steps) {  // amplitude alone, then phase alone
      mouse(v->widgets().canvas->viewport(), QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton,
            Qt::ShiftModifier);
      mouse(v->widgets().canvas->viewport(), QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton,
            Qt::ShiftModifier);
      QVERIFY2(v->widgets().statusbar->currentMessage().endsWith(shown),
               qPrintable(v->widgets().statusbar->currentMessage()));
      QCOMPARE(unit->text(), shown_unit);
    }
  }

  void mouse_over_the_canvas_reads_out() {
    auto v = loaded();
    const QPoint at = viewport_centre(*v) + QPoint(13, -7);
    hover(*v, at);
    const QPointF s = v->widgets().canvas->mapToScene(at);
    const auto [tx, ty] = scene_to_pixel_int_round(std::floor(s.x()), std::floor(s.y()), QVariant(1.0));
    QVERIFY2(v->widgets().statusbar->currentMessage().contains(
                 QStringLiteral("X,Y:(%1,%2) 値(PHS) %3").arg(tx).arg(ty).arg(phase_at(ty, tx), 0, 'f', 6)),
             qPrintable(v->widgets().statusbar->currentMessage()));
  }
};

MIRELO_TEST_MAIN(TstNavigation)
#include "tst_navigation.moc"
