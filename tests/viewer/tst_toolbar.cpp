// The toolbar and its pop-up: opening and closing pages, placing near the screen's edge, the help
// dialog, the common settings dialog, and clearing the tile cache.
#include "color_bar.h"
#include "common_settings_dialog.h"
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "path_utils.h"
#include "scripted_dialogs.h"
#include "settings_file.h"
#include "special_menu.h"
#include "static_map.h"
#include "test_main.h"
#include "tifdata.h"
#include "toolbar_utils.h"
#include "app_info.h"
#include "event_barrier.h"
#include "viewer.h"
#include "popup_measures.h"
#include "viewer_test_settings.h"

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

using namespace geotiff_fixtures;

namespace {}  // namespace

// Checks the toolbar, its pop-up pages and the dialogs it opens by triggering toolbar actions on a
// Viewer built inside each test and reading the result back through v.widgets(). Where a dialog or
// message box is expected, ScopedDialogs answers it, so the reply has to be queued before the
// action that opens it. The tests share two temporary directories and the path bases set in
// initTestCase(), so files left by one test can be met by the next.
class TstToolbar : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  // Handed to path_utils as the second base. Being a member, it outlives the single tests and is
  // deleted together with the test object.
  QTemporaryDir _user;

 private slots:
  // Qt Test runs this once before the first test. If a check fails here, the tests themselves are
  // skipped.
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }

  void toolbar_has_eight_actions_and_spacer() {
    Viewer v(nullptr, 0, small_tile_settings());
    const auto actions = v.widgets().toolbar->actions();
    // Eight buttons, the choice of dates in step beside the sync button, and the spacer between 6
    // and 7.
    QCOMPARE(actions.size(), 10);
    // Button numbers start at 1 and list indices at 0, so buttons 1 to 5 sit at index n-1. The
    // date choice takes index 5 and the spacer index 7, which puts button 6 at index 6 and button
    // 7 at index 8.
    QCOMPARE(actions[0], v.widgets().button(1));
    QCOMPARE(actions[4], v.widgets().button(5));
    QCOMPARE(actions[5], v.widgets().sync_dates);
    QVERIFY(actions[5]->isCheckable() && actions[5]->isChecked());
    QCOMPARE(actions[5]->text(), QStringLiteral("日付も同期"));
    QCOMPARE(actions[6], v.widgets().button(6));
    // The spacer is a widget without a button of its own, so it is reached through its action. Its
    // expanding policy takes up the free length and pushes the later buttons to the far end.
    QVERIFY(v.widgets().toolbar->widgetForAction(actions[7])->sizePolicy().horizontalPolicy() ==
            QSizePolicy::Expanding);
    QCOMPARE(actions[8], v.widgets().button(7));
    QCOMPARE(v.widgets().button(1)->toolTip(), QStringLiteral("レイヤデータの選択と描画方法変更"));
    QVERIFY(!v.widgets().button(6)->isCheckable());
    QCOMPARE(v.widgets().toolbar->iconSize(), QSize(64, 64));
    // The zoom page marks "1" and ends with the fit entry; the save page is disabled until a layer
    // is loaded.
    QCOMPARE(v.widgets().zoom_list->count(), 15);
    // Row 0 is 1/256 and row 8 is 1, which fits one doubling per row (256 = 2^8). Unmarked rows
    // start with blanks where the chosen one has its tick.
    QCOMPARE(v.widgets().zoom_list->item(8)->text(), QStringLiteral("✓ 1"));
    QCOMPARE(v.widgets().zoom_list->item(0)->text(), QStringLiteral("     1/256"));
    QCOMPARE(v.widgets().zoom_list->item(14)->text(), QStringLiteral("     全体表示"));
    QVERIFY(!v.widgets().save_list->isEnabled());
  }

  void second_press_hides_save_always_reopens() {
    Viewer v(nullptr, 0, small_tile_settings());
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    v.widgets().button(1)->trigger();
    QTRY_VERIFY(v.widgets().popup->isVisible());
    QCOMPARE(v.widgets().popup_pages->currentIndex(), v.widgets().popup_page_index.value(QStringLiteral("layers")));
    v.widgets().button(1)->trigger();
    // Checked without waiting, unlike the showing above: the hiding has to be finished when
    // trigger() returns.
    QVERIFY(!v.widgets().popup->isVisible());
    QVERIFY(!v.widgets().popup_anchor);  // `closed` forgets the anchor

    v.widgets().button(3)->trigger();
    QTRY_VERIFY(v.widgets().popup->isVisible());
    v.widgets().button(1)->trigger();  // another page: shown, not closed
    QTRY_VERIFY(v.widgets().popup->isVisible());
    QCOMPARE(v.widgets().popup_pages->currentIndex(), v.widgets().popup_page_index.value(QStringLiteral("layers")));

    // The first round presses save while the layers page is open, the second while the save page
    // itself is open. A page that toggled like the layers page would be hidden after the second
    // press.
    for (int i = 0; i < 2; ++i) {
      v.widgets().button(2)->trigger();
      QTRY_VERIFY(v.widgets().popup->isVisible());
      QCOMPARE(v.widgets().popup_pages->currentIndex(), v.widgets().popup_page_index.value(QStringLiteral("save")));
    }
  }

  // The layers page holds the panel at its fixed size, whatever its labels say: empty, and with
  // the names of a loaded file.
  void layers_page_keeps_the_panel_size() {
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // the phase from the same file
    const Grid g = Grid{}.resized(20, 20);
    const QString p = write_dif(_dir.path(), g, filled(g, 50.0), ramp(g, 0.0));
    QVERIFY(!p.isEmpty());
    Viewer v(nullptr, 0, small_tile_settings());
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    // The empty round has to come first, because the same window is used for both and keeps its
    // layers once the file is loaded. The queued Yes is therefore used up in the second round.
    for (const bool load : {false, true}) {
      if (load) v.dropped_file(p);
      v.widgets().button(1)->trigger();
      QTRY_VERIFY(v.widgets().popup->isVisible());
      QCOMPARE(v.widgets().layer_panel->size(), QSize(SpecialMenu::PANEL_WIDTH, SpecialMenu::PANEL_HEIGHT));
      QCOMPARE(v.widgets().layers_page->width(), SpecialMenu::PANEL_WIDTH);
      // The pop-up may be wider than the panel only by its own overhead, so a long file name that
      // stretched the page would show up here.
      QCOMPARE(v.widgets().popup->width(), SpecialMenu::PANEL_WIDTH + popup_overhead(v.widgets().popup).width());
      QCOMPARE(v.widgets().layers_page->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
      // Without this the next press of button 1 would close the open page instead of showing it.
      v.widgets().popup->hide();
    }
    // Proves that the second round really had a file name in the label; otherwise the size checks
    // would have compared two empty panels.
    QCOMPARE(v.widgets().layer_panel->l1->text(), QStringLiteral("位相レイヤ:") + dif_name());
  }

  void low_window_gets_a_scrolling_list() {
    Viewer v(nullptr, 0, small_tile_settings());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    v.show();
    QVERIFY(QTest::qWaitForWindowExposed(&v));
    // High on the screen the whole list fits.
    v.move(screen.left(), screen.top());
    v.widgets().button(3)->trigger();
    QTRY_VERIFY(v.widgets().popup->isVisible());
    QCOMPARE(v.widgets().zoom_list->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(v.widgets().zoom_list->height(), every_row_height(v.widgets().zoom_list));
    // Closes the list so that the next press opens it afresh and its height is worked out for the
    // new position.
    v.widgets().popup->hide();
    // Low: less than the list's height is left below the button.
    v.move(screen.left(), screen.bottom() - 160);
    // Gives the window system time to carry out the move, since the pop-up is placed relative to
    // where the window is.
    QTest::qWait(50);
    v.widgets().button(3)->trigger();
    QTRY_VERIFY(v.widgets().popup->isVisible());
    QCOMPARE(v.widgets().zoom_list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QVERIFY(v.widgets().zoom_list->height() < every_row_height(v.widgets().zoom_list));
    // QRect::bottom() is the last row inside the rectangle, so equality still means that the
    // pop-up is wholly on the screen.
    QVERIFY2(v.widgets().popup->geometry().bottom() <= screen.bottom(),
             qPrintable(QStringLiteral("%1 > %2").arg(v.widgets().popup->geometry().bottom()).arg(screen.bottom())));
  }

  void help_dialog_lists_the_entries_in_order() {
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings());
    QStringList texts;
    QString title;
    QStringList labels;
    // The handler runs while the dialog is open. It copies the texts into locals, which are
    // compared after trigger() has returned and the dialog is done with.
    d->push_dialog([&](QDialog& dlg) {
      title = dlg.windowTitle();
      auto* help = qobject_cast<ToolbarHelpDialog*>(&dlg);
      // With any other dialog the lists stay empty, and the comparison of the entries below fails.
      if (!help) return 0;
      for (QLabel* l : help->text_labels()) texts << l->text();
      for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
      return 0;
    });
    v.widgets().button(8)->trigger();
    QCOMPARE(title, QStringLiteral("Mireloビューア操作法"));
    const QStringList expected = {"レイヤ\nレイヤデータの選択と描画方法変更",
                                  "保存\n表示状態を画像ファイルとして保存",
                                  "ズーム\nズーム倍率の選択",
                                  "表示位置\n表示位置を画像中央にリセット",
                                  "同期\n他ウィンドウと表示状態を同期",
                                  "データ地点\n時系列グラフのデータ地点指定",
                                  "設定\nアプリ共通設定の変更",
                                  "ヘルプ\n操作方法を表示"};
    QCOMPARE(texts, expected);
    QVERIFY(labels.contains(QStringLiteral("バージョン情報: ") + APP_VER));
    QVERIFY(labels.contains(COPYRIGHT));
  }

  void save_and_pin_rows_before_any_load() {
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings());
    // The signal is emitted directly because the save list is disabled before a load and would
    // take no mouse click. This reaches the handler's own check for a missing image.
    emit v.widgets().save_list->itemClicked(v.widgets().save_list->item(0));
    QCOMPARE(d->asked().last().text,
             QStringLiteral("画像が未表示です．AMP/PHASE を読み込んでから画像を保存してください．"));
    emit v.widgets().pin_list->itemClicked(v.widgets().pin_list->item(0));
    QCOMPARE(d->asked().last().text,
             QStringLiteral("画像が未表示です．AMP/PHASE を読み込んでから地点登録してください．"));
  }

  // The settings button: the common settings dialog over this window, units only with a visible
  // phase layer, its cache button clearing this window's tile cache.
  void settings_button_opens_common_settings() {
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings());
    bool seen = false;
    d->push_dialog([&](QDialog& dlg) {
      auto* c = qobject_cast<CommonSettingsDialog*>(&dlg);
      if (!c) return int(QDialog::Rejected);
      seen = true;
      // QCOMPARE and QVERIFY leave the enclosing function with a plain return, which a lambda
      // returning int does not allow. The inner void lambda takes that return, so the dialog still
      // gets its result after a failed check.
      [&] {
        QCOMPARE(c->parentWidget(), &v);
        QVERIFY(!c->show_units());  // nothing loaded: no phase layer visible
        // Gives the button something to remove; without a directory the empty listing below would
        // prove nothing.
        QVERIFY(QDir().mkpath(cache + QStringLiteral("/std/5/6")));
        c->s1_action_button->click();
        QCOMPARE(QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(QFile::exists(cache + QStringLiteral("/notile.png")));
        // Clearing the cache acts at once and must not count as an unsaved change of the settings.
        QVERIFY(!c->is_dirty());
      }();
      return int(QDialog::Rejected);
    });
    v.widgets().button(7)->trigger();
    // The checks inside the handler run only if the right dialog appeared, so that has to be
    // verified separately.
    QVERIFY(seen);
    QCOMPARE(d->count(QStringLiteral("dialog")), 1);
    // "[*]" is Qt's place for the modified mark; windowTitle() returns it unreplaced.
    QCOMPARE(d->asked().last().title, QStringLiteral("共通設定[*]"));
    QCOMPARE(d->pending(), 0);
  }

  // A window on its own (no owner listening) applies settings meant for the open windows to itself
  // and leaves settings for later windows alone.
  void settings_without_an_owner_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("all open windows") << true;
    QTest::newRow("later windows only") << false;
  }
  void settings_without_an_owner() {
    QFETCH(bool, all);
    const Grid g = Grid{}.resized(20, 20);
    QTemporaryDir dir;
    std::vector<double> values(g.size(), 0.0);
    values[0] = 1.7;
    const QString ts = write_single(dir.path(), ts_name(), g, values);
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(ts);
    // Three different palettes tell the sources apart: bcyr2 in the common settings, bwr in this
    // window's override and jet as the new choice.
    SettingRowValues own = *default_settings().row(QStringLiteral("ts"));
    own.palette = QStringLiteral("bwr");
    v.set_colour_override(QStringLiteral("ts"), own);
    d->push_dialog([&](QDialog& dlg) {
      auto* c = qobject_cast<CommonSettingsDialog*>(&dlg);
      if (!c) return int(QDialog::Rejected);
      [&] { QVERIFY(c->show_units()); }();
      QComboBox* combo = c->s2_rows[2].combo;  // ts
      combo->setCurrentIndex(combo->findData(QStringLiteral("jet")));
      (all ? c->btn_left : c->btn_mid)->click();
      return c->result();
    });
    v.widgets().button(7)->trigger();
    QCOMPARE(d->pending(), 0);
    // The choice is written to the settings file with either button; the two cases differ only in
    // what happens to this window.
    QCOMPARE(load_settings().row(QStringLiteral("ts"))->palette, QStringLiteral("jet"));
    // For "all", the window takes jet and loses its override. For "later windows only", the colour
    // bar stays at bwr, the override remains and the common palette is still bcyr2.
    QCOMPARE(v.widgets().colorbar->palette_name(), all ? QStringLiteral("jet") : QStringLiteral("bwr"));
    QCOMPARE(v.colour_scale().overrides().isEmpty(), all);
    QCOMPARE(v.colour_scale().common().row(QStringLiteral("ts"))->palette,
             all ? QStringLiteral("jet") : QStringLiteral("bcyr2"));
    // Keeps the saved jet palette from reaching tests that run later with the same base directory.
    QFile::remove(SETTINGS_PATH());
  }

  void pin_button_needs_time_series() {
    Viewer v(nullptr, 0, small_tile_settings());
    v.show();
    v.widgets().button(6)->trigger();
    // Whatever the click posted has been delivered: the pop-up stays shut.
    QVERIFY(event_barrier::posted_delivered(&v));
    QVERIFY(!v.widgets().popup->isVisible());
  }

  void cache_clear_removes_tile_sets_and_tiles_are_queued_again() {
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
    QVERIFY(QFile::exists(cache + QStringLiteral("/notile.png")));
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    const Grid g = Grid{}.resized(50, 50);
    const QString p = write_dif(_dir.path(), g, filled(g, 50.0), ramp(g, 0.0));
    Viewer v(nullptr, 0, small_tile_settings());
    v.dropped_file(p);
    // The cache lacks tiles for this view, so the pass is incomplete and another one is owed.
    QVERIFY(v.last_pass().owes_pass);
    // Put every missing tile into the cache: the next pass misses nothing.
    const QByteArray png = [] {
      QImage img(256, 256, QImage::Format_RGB32);
      img.fill(Qt::green);
      QByteArray b;
      QBuffer buf(&b);
      buf.open(QIODevice::WriteOnly);
      img.save(&buf, "PNG");
      return b;
    }();
    // The entries are file paths. The directory has to be made first, as QFile::open() does not
    // create it, and each file is closed at the end of its round, before the next pass reads it.
    for (const QString& t : v.last_pass().missing) {
      QDir().mkpath(QFileInfo(t).path());
      QFile f(t);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(png);
    }
    // A second tile set without any files, to show that clearing removes every set and empty
    // directories too.
    QVERIFY(QDir().mkpath(cache + QStringLiteral("/seamlessphoto/3/4")));
    v.update_view();
    QVERIFY(!v.last_pass().owes_pass);

    v.cache_clear();
    QCOMPARE(QDir(cache).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    QVERIFY(QFile::exists(cache + QStringLiteral("/notile.png")));
    // The pass before the clearing found all its tiles, so tiles missing now can only come from
    // the emptied cache.
    v.update_view();
    QVERIFY(v.last_pass().owes_pass);
    QVERIFY(!v.last_pass().missing.isEmpty());
    // The queue holds, after the last sentinel, exactly the tiles of this pass.
    const auto q = v.map_engine()->queue_snapshot();
    // Walks back from the end until the entry before it is an empty optional, the sentinel, or the
    // queue begins. With a, sentinel, b, c it stops at b, and the distance to the end is 2.
    auto it = q.end();
    while (it != q.begin() && std::prev(it)->has_value()) --it;
    QCOMPARE(qsizetype(q.end() - it), v.last_pass().missing.size());
  }
};

MIRELO_TEST_MAIN(TstToolbar)
#include "tst_toolbar.moc"
