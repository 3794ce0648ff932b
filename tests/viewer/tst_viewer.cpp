// The viewer window: where a file goes (this window, a new one, nowhere), refused loads, the
// close question.
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "special_menu.h"
#include "test_main.h"
#include "tifdata.h"
#include "viewer.h"
#include "viewer_test_settings.h"
#include "viewer_windows_ctrl.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace geotiff_fixtures;

namespace {

// These must match the program's texts character for character. The two button labels serve twice:
// to choose the reply and to check which buttons were offered, in this order.
const QString PHASE_QUESTION = QStringLiteral("位相レイヤも干渉画像から読み込みますか？");
const QString WHERE_QUESTION = QStringLiteral("新規ウィンドウで開きますか？");
const QString NEW_WINDOW = QStringLiteral("新規ウィンドウで読込");
const QString THIS_WINDOW = QStringLiteral("既存ウィンドウで読込");

}  // namespace

// Loads files into viewer windows and checks what is asked, which signals go out and what the
// window shows afterwards. The tests share one interferogram written in initTestCase(), and
// replies are queued in ScopedDialogs before the call that asks. Most state is compared before and
// after a second action, so records and signal spies are started only once the first load is done.
class TstViewer : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  Grid _grid = Grid{}.resized(40, 50);
  QString _dif;

 private slots:
  // Writes the file that the tests below load; if that fails, Qt Test skips them all.
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    _dif = write_dif(_dir.path(), _grid, filled(_grid, 50.0), ramp(_grid, 0.0));
    QVERIFY(!_dif.isEmpty());
  }

  void first_load_never_asks_where() {
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // take the phase from the same file
    Viewer v(nullptr, 0, small_tile_settings());
    QCOMPARE(v.windowTitle(), QStringLiteral("Mireloビューア"));
    v.dropped_file(_dif);
    // The question about where to open a file is recorded as "custom". An empty window must not
    // ask it, which leaves the phase question as the only one.
    QCOMPARE(d->count(QStringLiteral("custom")), 0);
    QCOMPARE(d->asked().size(), 1);
    QCOMPARE(d->asked().first().text, PHASE_QUESTION);
    QCOMPARE(v.windowTitle(), QStringLiteral("dif_20230105-20230212.data.geo.tif - Mireloビューア"));
    QCOMPARE(v.widgets().layer_panel->l1->text(), QStringLiteral("位相レイヤ:dif_20230105-20230212.data.geo.tif"));
    QVERIFY(v.widgets().canvas->is_image_loaded());
    QVERIFY(!v.widgets().canvas->tiles().isEmpty());
    QCOMPARE(v.raster_center(), v.layers().center());
  }

  // Three sources with three answers each, plus the drop into this window, give ten rows.
  void second_load_asks_where_data() {
    QTest::addColumn<QString>("source");  // drop, phase, amp
    QTest::addColumn<int>("answer");      // 0 new window, 1 this window, 2 cancel, 3 box closed
    for (const char* src : {"drop", "phase", "amp"}) {
      QTest::addRow("%s: new window", src) << src << 0;
      QTest::addRow("%s: cancel", src) << src << 2;
      QTest::addRow("%s: box closed", src) << src << 3;
    }
    QTest::addRow("drop: this window") << "drop" << 1;
  }
  void second_load_asks_where() {
    QFETCH(QString, source);
    QFETCH(int, answer);
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    Viewer v(nullptr, 0, small_tile_settings());
    v.dropped_file(_dif);
    // Forgets the phase question of the first load, so that the counts and asked().first() below
    // concern the second load alone.
    d->clear();

    QSignalSpy newdrop(&v, &Viewer::newdrop), newphase(&v, &Viewer::newphase), newamp(&v, &Viewer::newamp);
    // Indexed by the answer column; the empty optional stands for a box closed without pressing a
    // button.
    const QList<std::optional<ButtonLabel>> answers{NEW_WINDOW, THIS_WINDOW, QMessageBox::Cancel, std::nullopt};
    d->push_custom(answers[answer]);
    const qint64 tiles_before = v.widgets().canvas->tiles().size();
    if (source == QLatin1String("drop")) v.dropped_file(_dif);
    if (source == QLatin1String("phase")) v.load_phase_asknew();
    if (source == QLatin1String("amp")) v.load_amp_asknew();

    QCOMPARE(d->count(QStringLiteral("custom")), 1);
    const auto& q = d->asked().first();
    QCOMPARE(q.text, WHERE_QUESTION);
    QCOMPARE(q.title, QStringLiteral("Mirelo"));
    // Only the first two labels are compared, because the text of the Cancel button comes from
    // elsewhere.
    QCOMPARE(q.buttons.mid(0, 2), QStringList({NEW_WINDOW, THIS_WINDOW}));
    // Exactly one signal may go out, and only for a new window. The row "phase: new window"
    // expects 0, 1 and 0 in these three lines.
    QCOMPARE(newdrop.size(), answer == 0 && source == QLatin1String("drop") ? 1 : 0);
    QCOMPARE(newphase.size(), answer == 0 && source == QLatin1String("phase") ? 1 : 0);
    QCOMPARE(newamp.size(), answer == 0 && source == QLatin1String("amp") ? 1 : 0);
    if (answer == 0 && source == QLatin1String("drop")) QCOMPARE(newdrop.first().first().toString(), _dif);
    if (answer == 1) {
      // Loaded here again: the same layers, the view composed anew, no further question.
      QCOMPARE(d->asked().size(), 1);
      QVERIFY(!v.widgets().canvas->tiles().isEmpty());
    } else {
      // Opening elsewhere, cancelling and closing the box all leave this window's tiles alone.
      QCOMPARE(v.widgets().canvas->tiles().size(), tiles_before);
    }
    QCOMPARE(d->pending(), 0);
  }

  void refused_load_leaves_window_as_it_was() {
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    Viewer v(nullptr, 0, small_tile_settings());
    v.dropped_file(_dif);
    const QString title = v.windowTitle(), l1 = v.widgets().layer_panel->l1->text(),
                  l2 = v.widgets().layer_panel->l2->text();
    const auto tiles = v.widgets().canvas->tiles().keys();
    // Created after the first load, so any pass it records belongs to the refused one.
    QSignalSpy passes(&v, &Viewer::pass_finished);
    // An interferogram of another area: TifData refuses it for the loaded phase layer.
    QTemporaryDir other;
    // The grid has the same size but is shifted by 1.0, so it is the position that differs and not
    // the shape. The other dates give the file a name of its own, which would show in the title if
    // the load went through.
    const QString far = write_dif(other.path(), _grid.shifted(1.0, 0), filled(_grid, 9.0), filled(_grid, 1.0),
                                  dif_name(QStringLiteral("20230301"), QStringLiteral("20230313")));
    d->clear();
    d->push_custom(THIS_WINDOW);
    v.dropped_file(far);
    QCOMPARE(d->count(QStringLiteral("message")), 1);  // the refusal
    QCOMPARE(v.windowTitle(), title);
    QCOMPARE(v.widgets().layer_panel->l1->text(), l1);
    QCOMPARE(v.widgets().layer_panel->l2->text(), l2);
    QCOMPARE(v.widgets().canvas->tiles().keys(), tiles);
    // The refusal has to come before the view is composed again; equal tile keys alone would not
    // show that.
    QCOMPARE(passes.size(), 0);
  }

  // "left" counts the windows remaining of three: closing one leaves 2, closing all leaves 0 and
  // cancelling leaves 3.
  void close_question_data() {
    QTest::addColumn<int>("answer");  // 0 only this, 1 all, 2 cancel
    QTest::addColumn<int>("left");
    QTest::newRow("このウィンドウのみ閉じる") << 0 << 2;
    QTest::newRow("全ウィンドウを閉じてアプリ終了") << 1 << 0;
    QTest::newRow("Cancel") << 2 << 3;
  }
  void close_question() {
    QFETCH(int, answer);
    QFETCH(int, left);
    ScopedDialogs d;
    ViewerWindowsCtrl ctrl(small_tile_settings(), CommonSettings{});
    int ended = 0;
    // Replaces the end of the program with a counter, so the test goes on after the last window
    // closes and can check that this was reported once.
    ctrl.end_program = [&] { ++ended; };
    for (int i = 0; i < 3; ++i) ctrl.vadd();
    Viewer* first = ctrl.viewers.first();
    d->push_button(QMessageBox::Yes);
    first->dropped_file(_dif);
    const QList<std::optional<ButtonLabel>> answers{QStringLiteral("このウィンドウのみ閉じる"),
                                                    QStringLiteral("全ウィンドウを閉じてアプリ終了"),
                                                    QMessageBox::Cancel};
    d->push_custom(answers[answer]);
    // Becomes null when the window is deleted. After a close that went through, only this pointer
    // may be used, as the plain one may dangle.
    QPointer<Viewer> w = first;
    first->close();
    QCOMPARE(d->count(QStringLiteral("custom")), 1);  // one question, whatever the answer
    QCOMPARE(ctrl.viewers.size(), left);
    QCOMPARE(ended, left == 0 ? 1 : 0);
    if (answer == 2) {
      QVERIFY(first->isVisible());
      QVERIFY(first->layers().has_render());
      QCOMPARE(first->windowTitle(), QStringLiteral("dif_20230105-20230212.data.geo.tif - Mireloビューア"));
    } else {
      // Waits, because the deletion may happen only when the event loop runs again.
      QTRY_VERIFY(w.isNull());
    }
  }
};

MIRELO_TEST_MAIN(TstViewer)
#include "tst_viewer.moc"
