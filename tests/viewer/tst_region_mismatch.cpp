// A phase file whose region differs from the window's amplitude layer: the refusal offers the
// ways out, a new window or taking the amplitude layer out of this one.
#include "geotiff_fixtures.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "special_menu.h"
#include "switch.h"
#include "test_main.h"
#include "tifdata.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace geotiff_fixtures;
using namespace nav_test;

// The two GeoTIFF files are written once in initTestCase and only read afterwards. Each row of
// ways_out opens its own Viewer, so the answer given in one row cannot affect the next.
class TstRegionMismatch : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QString _dif, _ts;

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    const Grid g = Grid{.rows = 10, .cols = 12, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    QDir(_dir.path()).mkpath(QStringLiteral("a"));
    QDir(_dir.path()).mkpath(QStringLiteral("b"));
    _dif = write_dif(_dir.path() + QStringLiteral("/a"), g, filled(g, 80.0), filled(g, 1.0));
    // The first grid has 12 columns of 0.001 degrees and spans 139.000 to 139.012. Shifted by 0.5,
    // the second starts at 139.5, so the two regions do not overlap at all.
    const Grid other = g.shifted(0.5, 0.0);
    _ts = write_single(_dir.path() + QStringLiteral("/b"), ts_name(), other, filled(other, 2.5));
    QVERIFY(!_dif.isEmpty() && !_ts.isEmpty());
  }

  void ways_out_data() {
    QTest::addColumn<QString>("answer");  // the button pressed, empty: Cancel
    QTest::addColumn<bool>("new_window");
    QTest::addColumn<bool>("loaded_here");
    QTest::newRow("new window") << "新規ウィンドウで開く" << true << false;
    QTest::newRow("without the amplitude layer") << "振幅レイヤを外して開く" << false << true;
    QTest::newRow("cancel") << "" << false << false;
  }
  void ways_out() {
    QFETCH(QString, answer);
    QFETCH(bool, new_window);
    QFETCH(bool, loaded_here);
    Viewer v(nullptr, 0, offline_settings());
    {
      // This script ends with the first load, so its answer and its list of boxes stay apart from
      // those checked for the mismatch.
      ScopedDialogs d;
      d->push_button(QMessageBox::No);  // the amplitude alone
      v.dropped_file(_dif);
    }
    QVERIFY(v.layers().amp);
    QVERIFY(!v.layers().phs && !v.layers().oth);
    QSignalSpy asked_new(&v, &Viewer::newphase_file);
    ScopedDialogs d;
    if (answer.isEmpty())
      d->push_custom(ButtonLabel(QMessageBox::Cancel));
    else
      d->push_custom(answer);
    v.load_drop(_ts);
    // Nothing pending means the scripted answer was used, so a box did open; the loop below tells
    // which one.
    QCOMPARE(d->pending(), 0);
    // One box: the refusal with its ways out, no critical box besides.
    int offers = 0;
    for (const auto& a : d->asked()) {
      QVERIFY2(a.kind != QLatin1String("message"), qPrintable(a.text));
      if (a.text.startsWith(QStringLiteral("画像の領域が振幅レイヤの領域と一致しません"))) ++offers;
    }
    QCOMPARE(offers, 1);
    QCOMPARE(asked_new.size(), new_window ? 1 : 0);
    if (new_window) QCOMPARE(asked_new.first().first().toString(), _ts);
    // The flag drives both sides: the phase path becomes _ts exactly when the amplitude layer is
    // gone. In the other two rows the amplitude stays loaded and its switch enabled.
    QCOMPARE(v.layers().phspath == _ts, loaded_here);
    QCOMPARE(!v.layers().amp.has_value(), loaded_here);
    QCOMPARE(v.widgets().layer_panel->s2->isEnabled(), !loaded_here);
    if (loaded_here) {
      QCOMPARE(v.widgets().layer_panel->l2->text(), QStringLiteral("振幅レイヤ: (未読込)"));
      QVERIFY(v.layers().has_render());
      // 139.0 + 0.5: the window now stands on the phase file's own grid, not on that of the
      // removed amplitude.
      QCOMPARE(v.layers().aff->c, 139.5);
    }
  }
};

MIRELO_TEST_MAIN(TstRegionMismatch)
#include "tst_region_mismatch.moc"
