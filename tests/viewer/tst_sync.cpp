// Synchronised windows: real viewer windows under the real controller (its program end and clock
// replaced), driven through their sync buttons, mouse and wheel.
#include "geotiff_fixtures.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"
#include "viewer_windows_ctrl.h"

#include <QAction>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QIcon>
#include <QListWidget>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

using namespace geotiff_fixtures;
using namespace nav_test;

namespace {

// Three rasters of the same area with different pixel sizes and corners, so each window
// converts a shared position through its own geotransform.
const Grid GRID_A = Grid{.rows = 200, .cols = 300, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.002, .dlat = -0.002};
const Grid GRID_B = Grid{.rows = 150, .cols = 160, .lon0 = 139.1, .lat0 = 35.95, .dlon = 0.003, .dlat = -0.003};
const Grid GRID_C = Grid{.rows = 120, .cols = 100, .lon0 = 139.2, .lat0 = 35.9, .dlon = 0.001, .dlat = -0.001};

QImage icon_image(const QIcon& icon) {
  return icon.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

class TstSync : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QStringList _files;
  // Two stacks, "A" and "B", of the same four dates on the same grid, in folders of their own.
  const QStringList _dates = {"20230113", "20230125", "20230206", "20230218"};
  QHash<QString, QStringList> _stacks;

  // "A2": the third date of stack A; "D": the interferogram of grid A (no stack).
  QString file_of(const QString& code) const {
    return code == QStringLiteral("D") ? _files.at(0) : _stacks.value(code.left(1)).value(code.mid(1).toInt());
  }

  struct Group {
    QDateTime t = QDateTime(QDate(2026, 3, 1), QTime(9, 0));
    int ended = 0;
    std::unique_ptr<ViewerWindowsCtrl> ctrl;
    Group() {
      ctrl = std::make_unique<ViewerWindowsCtrl>(offline_settings(), CommonSettings{},
                                                 ViewerWindowsCtrl::ViewerFactory{}, [this] { return t; });
      ctrl->end_program = [this] { ++ended; };
    }
    Viewer* w(int i) const { return ctrl->viewers.at(i); }
    QList<bool> syncs() const {
      QList<bool> out;
      for (const Viewer* v : ctrl->viewers) out << v->is_synced();
      return out;
    }
  };

  // A group of n windows, window i showing file i.
  std::unique_ptr<Group> group(int n) {
    auto g = std::make_unique<Group>();
    for (int i = 0; i < n; ++i) {
      Viewer* v = g->ctrl->vadd();
      ScopedDialogs d;
      d->push_button(QMessageBox::Yes);
      v->load_drop(_files.at(i));
      if (!v->layers().has_render()) return nullptr;
    }
    return g;
  }

  static bool chain_icon_is(const Viewer& v, const QString& file) {
    return icon_image(v.widgets().button(5)->icon()) == icon_image(QIcon(const_rc_path(file)));
  }

  // The window shows `where` at its viewport's centre. Centring lands on whole scroll steps and
  // the middle of an odd-sized viewport lies half a pixel off: 1.5 scene pixels at most.
  static void verify_shows(const Viewer& v, const LonLat& where, double zoom) {
    QCOMPARE(v.zoom(), zoom);
    const LonLat c = lonlat_under(v, viewport_centre(v));
    const auto [dlon, dlat] = degrees_per_scene_pixel(v);
    QVERIFY2(std::fabs(c.first - where.first) <= 1.5 * dlon + 1e-12 &&
                 std::fabs(c.second - where.second) <= 1.5 * dlat + 1e-12,
             qPrintable(QStringLiteral("window %1 shows %2,%3, expected %4,%5")
                            .arg(v.id())
                            .arg(c.first, 0, 'f', 6)
                            .arg(c.second, 0, 'f', 6)
                            .arg(where.first, 0, 'f', 6)
                            .arg(where.second, 0, 'f', 6)));
  }

  static LonLat centre_of(const Viewer& v) { return lonlat_under(v, viewport_centre(v)); }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    int n = 0;
    for (const Grid& g : {GRID_A, GRID_B, GRID_C}) {
      const QString sub = _dir.filePath(QString::number(n++));
      QVERIFY(QDir().mkpath(sub));
      _files << write_dif(sub, g, filled(g, 80.0), ramp(g, 0.0));
      QVERIFY(!_files.last().isEmpty());
    }
    for (const QString& stack : {QStringLiteral("A"), QStringLiteral("B")}) {
      const QString sub = _dir.filePath(QStringLiteral("stack") + stack);
      QVERIFY(QDir().mkpath(sub));
      for (int k = 0; k < _dates.size(); ++k) {
        _stacks[stack] << write_single(sub, ts_name("20230101", _dates[k]), GRID_A, ramp(GRID_A, 100.0 * k));
        QVERIFY(!_stacks[stack].last().isEmpty());
      }
    }
  }

  void disabled_button_does_nothing() {
    auto g = group(1);
    QVERIFY(g);
    Viewer* w = g->w(0);
    QVERIFY(!w->is_sync_enabled());
    QVERIFY(chain_icon_is(*w, QStringLiteral("icons/05c_chain_disabled.svg")));
    QSignalSpy toggled(w, &Viewer::togglesync);
    const LonLat before = centre_of(*w);
    w->widgets().button(5)->trigger();
    QVERIFY(!w->is_synced());
    QCOMPARE(toggled.size(), 0);
    QVERIFY(chain_icon_is(*w, QStringLiteral("icons/05c_chain_disabled.svg")));
    verify_shows(*w, before, 1.0);
  }

  void pressing_sync_joins_the_group_data() {
    QTest::addColumn<int>("windows");
    QTest::addColumn<int>("pressed");
    QTest::newRow("two windows, the second pressed") << 2 << 1;
    QTest::newRow("three windows, the first pressed") << 3 << 0;
    QTest::newRow("three windows, the last pressed") << 3 << 2;
  }
  void pressing_sync_joins_the_group() {
    QFETCH(int, windows);
    QFETCH(int, pressed);
    auto g = group(windows);
    QVERIFY(g);
    for (int i = 0; i < windows; ++i) {
      QVERIFY(g->w(i)->is_sync_enabled());
      QVERIFY(chain_icon_is(*g->w(i), QStringLiteral("icons/05b_chain_off.svg")));
    }
    // The pressed window has its own zoom and has been moved somewhere.
    Viewer* p = g->w(pressed);
    p->zoom_to(QStringLiteral("4"));
    drag(*p, QPoint(400, 300), QPoint(350, 260));
    const LonLat target = centre_of(*p);

    p->widgets().button(5)->trigger();
    QCOMPARE(g->syncs(), QList<bool>(windows, true));
    for (int i = 0; i < windows; ++i) {
      QVERIFY(chain_icon_is(*g->w(i), QStringLiteral("icons/05a_chain_on.svg")));
      verify_shows(*g->w(i), target, 4.0);
      QCOMPARE(g->w(i)->widgets().zoom_list->currentItem()->data(Qt::UserRole).toString(), QStringLiteral("4"));
    }

    // Pressing again in a group of two ends it for both.
    if (windows == 2) {
      p->widgets().button(5)->trigger();
      QCOMPARE(g->syncs(), QList<bool>({false, false}));
      QVERIFY(chain_icon_is(*g->w(0), QStringLiteral("icons/05b_chain_off.svg")));
    }
  }

  void moves_reach_the_others_at_most_every_tenth_second() {
    auto g = group(3);
    QVERIFY(g);
    g->w(0)->widgets().button(5)->trigger();
    QCOMPARE(g->syncs(), QList<bool>({true, true, true}));

    // A drag in window 1.
    g->t = g->t.addSecs(1);
    drag(*g->w(1), QPoint(400, 300), QPoint(300, 250));
    LonLat moved = centre_of(*g->w(1));
    verify_shows(*g->w(0), moved, 1.0);
    verify_shows(*g->w(2), moved, 1.0);

    // 50 ms later another drag: dropped, the others stay where they were.
    g->t = g->t.addMSecs(50);
    drag(*g->w(1), QPoint(400, 300), QPoint(450, 380));
    QVERIFY(std::fabs(centre_of(*g->w(1)).first - moved.first) > 0.05);
    verify_shows(*g->w(0), moved, 1.0);
    verify_shows(*g->w(2), moved, 1.0);

    // 100 ms after the last relay a wheel turn in window 2 goes through, zoom and all.
    g->t = g->t.addMSecs(50);
    wheel(*g->w(2), QPoint(500, 200), 1);
    QCOMPARE(g->w(2)->zoom(), 2.0);
    moved = centre_of(*g->w(2));
    verify_shows(*g->w(0), moved, 2.0);
    verify_shows(*g->w(1), moved, 2.0);

    // A click in the zoom list, a little later still.
    g->t = g->t.addMSecs(200);
    emit g->w(0)->widgets().zoom_list->itemClicked(g->w(0)->widgets().zoom_list->item(6));  // 1/4
    moved = centre_of(*g->w(0));
    verify_shows(*g->w(1), moved, 0.25);
    verify_shows(*g->w(2), moved, 0.25);
  }

  // Fitting one synced window to its raster moves the others as any zoom does: they take its
  // zoom and its centre.
  void fit_in_one_window_moves_the_others() {
    auto g = group(2);
    QVERIFY(g);
    g->w(0)->widgets().button(5)->trigger();
    QCOMPARE(g->syncs(), QList<bool>({true, true}));
    g->t = g->t.addSecs(1);
    Viewer* p = g->w(1);
    p->widgets().canvas->setFocus();
    QTest::keyClick(p->widgets().canvas, Qt::Key_F);
    const auto [rows, cols] = p->layers().shape();
    const double fit = Viewer::fit_zoom(int(cols), int(rows), p->widgets().canvas->viewport()->size());
    QVERIFY(fit > 1);
    verify_shows(*p, *p->raster_center(), fit);
    verify_shows(*g->w(0), *p->raster_center(), fit);
  }

  void cursor_puts_the_cross_hair_in_the_others() {
    auto g = group(3);
    QVERIFY(g);
    g->w(2)->widgets().button(5)->trigger();
    Viewer *a = g->w(0), *b = g->w(1), *c = g->w(2);

    // A position inside all three rasters.
    hover(*b, viewport_centre(*b) + QPoint(7, 3));
    QVERIFY(!b->widgets().canvas->crosshair());
    const QString text = b->widgets().statusbar->currentMessage();
    const auto [tx, ty] = [&] {
      const QPointF s = b->widgets().canvas->mapToScene(viewport_centre(*b) + QPoint(7, 3));
      return scene_to_pixel_int_round(std::floor(s.x()), std::floor(s.y()), QVariant(b->zoom()));
    }();
    const LonLat pos = *b->layers().txy(ty, tx);
    for (Viewer* other : {a, c}) {
      QGraphicsPixmapItem* ch = other->widgets().canvas->crosshair();
      QVERIFY(ch);
      const auto px = lonlat_to_pixel(pos.first, pos.second, *other->layers().aff);
      const QPointF expected(px->first * other->zoom(), px->second * other->zoom());
      QCOMPARE(ch->pos() + QPointF(ImageViewer::CROSSHAIR_SIZE / 2, ImageViewer::CROSSHAIR_SIZE / 2), expected);
      // The other window's own value at that place, with the relayed position.
      const auto rc = other->layers().idx(pos.first, pos.second);
      QCOMPARE(other->widgets().statusbar->currentMessage(),
               QStringLiteral("緯度: %1 経度: %2 X,Y:(%3,%4) 値(PHS) %5")
                   .arg(pos.second, 0, 'f', 3)
                   .arg(pos.first, 0, 'f', 3)
                   .arg(rc->second)
                   .arg(rc->first)
                   .arg(double(float(rc->first * other->layers().shape().second + rc->second)), 0, 'f', 6));
    }
    QVERIFY(text.contains(QStringLiteral("値(PHS)")));

    // The cursor moves on to window 0: its cross-hair goes, window 1 gets one. A place outside
    // window 2's raster still places the cross-hair there, with no value.
    const QPoint west = viewport_centre(*a);
    a->center_on_lonlat(139.05, 35.85, false);
    hover(*a, west);
    QVERIFY(!a->widgets().canvas->crosshair());
    QVERIFY(b->widgets().canvas->crosshair());
    QVERIFY(c->widgets().canvas->crosshair());
    QVERIFY2(c->widgets().statusbar->currentMessage().endsWith(QStringLiteral("値:---")),
             qPrintable(c->widgets().statusbar->currentMessage()));

    // Switching off in a group of three leaves two synced; switching off one of those ends it.
    b->widgets().button(5)->trigger();
    QVERIFY(!b->widgets().canvas->crosshair());
    QVERIFY(c->widgets().canvas->crosshair());
    QCOMPARE(g->syncs(), QList<bool>({true, false, true}));
    c->widgets().button(5)->trigger();
    QCOMPARE(g->syncs(), QList<bool>({false, false, false}));
    QVERIFY(!c->widgets().canvas->crosshair());
    QVERIFY(!a->widgets().canvas->crosshair());

    // Unsynced, the cursor stays at home.
    hover(*a, west + QPoint(5, 5));
    QVERIFY(!b->widgets().canvas->crosshair());
  }

  void closing_a_partner_disables_the_last_window() {
    auto g = group(2);
    QVERIFY(g);
    g->w(0)->widgets().button(5)->trigger();
    Viewer* left = g->w(1);
    g->w(0)->set_die_silent(true);
    g->w(0)->close();
    QCOMPARE(g->ctrl->viewers.size(), 1);
    QVERIFY(!left->is_synced());
    QVERIFY(!left->is_sync_enabled());
    QVERIFY(chain_icon_is(*left, QStringLiteral("icons/05c_chain_disabled.svg")));
    QCOMPARE(g->ended, 0);
  }

  // A date step in a synced window (arrow keys on its canvas) takes every other synced window
  // that shows a date of the same stack to that date, without a question, and is not reported
  // back; windows out of the group, of another stack or without one stay. Views stay everywhere.
  void date_steps_reach_the_same_stack_data() {
    QTest::addColumn<QStringList>("shown");   // per window: stack and date ("A1"), or "D"
    QTest::addColumn<QList<int>>("presses");  // sync buttons pressed, in order
    QTest::addColumn<int>("stepper");         // the window where the keys are pressed
    QTest::addColumn<int>("steps");           // → presses; ← when negative
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QList<int>>("apart");  // windows whose dates are out of step (their choice off)
    QTest::newRow("two synced, same stack")
        << QStringList{"A0", "A2"} << QList<int>{0} << 0 << 1 << QStringList{"A1", "A1"} << QList<int>{};
    QTest::newRow("two synced, stepping back")
        << QStringList{"A0", "A3"} << QList<int>{1} << 1 << -2 << QStringList{"A1", "A1"} << QList<int>{};
    QTest::newRow("not synced") << QStringList{"A0", "A2"} << QList<int>{} << 0 << 1 << QStringList{"A1", "A2"}
                                << QList<int>{};
    QTest::newRow("one left the group") << QStringList{"A0", "A1", "A2"} << QList<int>{0, 2} << 0 << 3
                                        << QStringList{"A3", "A3", "A2"} << QList<int>{};
    QTest::newRow("another stack stays") << QStringList{"A0", "B1", "A2"} << QList<int>{0} << 0 << 2
                                         << QStringList{"A2", "B1", "A2"} << QList<int>{};
    QTest::newRow("the other stack steps alone")
        << QStringList{"A0", "B0", "A1"} << QList<int>{2} << 1 << 3 << QStringList{"A0", "B3", "A1"} << QList<int>{};
    QTest::newRow("a window without a stack stays")
        << QStringList{"A1", "D", "A0"} << QList<int>{1} << 2 << 2 << QStringList{"A2", "D", "A2"} << QList<int>{};
    // Dates out of step: the view stays in step, each window keeps its own date.
    QTest::newRow("the stepping window keeps its dates apart")
        << QStringList{"A0", "A2"} << QList<int>{0} << 0 << 1 << QStringList{"A1", "A2"} << QList<int>{0};
    QTest::newRow("the other window keeps its dates apart")
        << QStringList{"A0", "A2"} << QList<int>{0} << 0 << 1 << QStringList{"A1", "A2"} << QList<int>{1};
    QTest::newRow("one of three apart") << QStringList{"A0", "A1", "A2"} << QList<int>{0} << 0 << 2
                                        << QStringList{"A2", "A1", "A2"} << QList<int>{1};
  }
  void date_steps_reach_the_same_stack() {
    QFETCH(QStringList, shown);
    QFETCH(QList<int>, presses);
    QFETCH(int, stepper);
    QFETCH(int, steps);
    QFETCH(QStringList, expected);
    QFETCH(QList<int>, apart);
    Group g;
    for (const QString& code : shown) {
      Viewer* v = g.ctrl->vadd();
      ScopedDialogs d;
      if (code == QStringLiteral("D")) d->push_button(QMessageBox::Yes);  // phase from the same file
      v->load_drop(file_of(code));
      QVERIFY(v->windowTitle().startsWith(QFileInfo(file_of(code)).fileName()));
    }
    for (int i : presses) g.w(i)->widgets().button(5)->trigger();
    for (int i : apart) {
      QVERIFY(g.w(i)->dates_synced());  // in step unless the user says otherwise
      g.w(i)->widgets().sync_dates->trigger();
      QVERIFY(!g.w(i)->dates_synced() && g.w(i)->is_synced());
    }
    // Each window's own view, which no date step may move.
    QList<LonLat> centres;
    QList<double> zooms;
    std::vector<std::unique_ptr<QSignalSpy>> reports;
    for (int i = 0; i < shown.size(); ++i) {
      centres << centre_of(*g.w(i));
      zooms << g.w(i)->zoom();
      reports.push_back(std::make_unique<QSignalSpy>(g.w(i), &Viewer::datesync));
    }

    ScopedDialogs d;
    Viewer* s = g.w(stepper);
    s->widgets().canvas->setFocus();
    for (int k = 0; k < std::abs(steps); ++k)
      QTest::keyClick(s->widgets().canvas, steps > 0 ? Qt::Key_Right : Qt::Key_Left);

    QCOMPARE(d->asked().size(), 0);
    for (int i = 0; i < shown.size(); ++i) {
      const QString name = QFileInfo(file_of(expected[i])).fileName();
      QVERIFY2(g.w(i)->windowTitle().startsWith(name),
               qPrintable(QStringLiteral("window %1: %2, expected %3").arg(i).arg(g.w(i)->windowTitle(), name)));
      verify_shows(*g.w(i), centres[i], zooms[i]);
      // One report per step, from the window where it was taken only.
      QCOMPARE(reports[size_t(i)]->size(),
               i == stepper && g.w(i)->is_synced() && g.w(i)->dates_synced() ? std::abs(steps) : 0);
    }
  }

  void empty_window_shares_only_its_zoom() {
    auto g = group(1);
    QVERIFY(g);
    Viewer* empty = g->ctrl->vadd();
    const LonLat before = centre_of(*g->w(0));
    empty->zoom_to(QStringLiteral("2"));
    empty->widgets().button(5)->trigger();
    QCOMPARE(g->syncs(), QList<bool>({true, true}));
    verify_shows(*g->w(0), before, 2.0);
  }
};

MIRELO_TEST_MAIN(TstSync)
#include "tst_sync.moc"
