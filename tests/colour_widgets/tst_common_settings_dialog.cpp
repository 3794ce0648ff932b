// The common settings dialog: it shows the settings file, tracks unsaved changes in its title,
// resets rows, validates before saving, reports a failed save, applies with a scope, and asks
// before dropping changes.
#include "color_bar.h"
#include "common_settings_dialog.h"
#include "path_utils.h"
#include "radio_pair_with_text.h"
#include "scripted_dialogs.h"
#include "settings_file.h"
#include "test_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

// QtTest keeps the columns of a data table as meta-type values, so the optional in the "value"
// column of typed_ends_kept_data has to be registered. The macro must stand at global scope,
// outside the unnamed namespace below.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

using Action = std::function<void(CommonSettingsDialog&)>;

// Indexes into s2_rows, so the order must match the order in which the dialog builds its rows.
// Loops such as UNW to OTHER also rely on DIF, the row without value pairs, being first.
enum Row { DIF, UNW, TS, AR_DR, QE_QU, OTHER };

// Sends real key presses, because QLineEdit emits textEdited only for user input and not for
// setText. Selecting everything first makes the first key replace the old text: "0.25" typed over
// "0" gives "0.25", not "00.25".
void type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  QTest::keyClicks(edit, text);
}

// Looks the palette up by item data, not by the text shown. An unknown or differently cased name
// makes findData return -1, which would clear the selection, so names must be spelled as in the
// list.
void choose_palette(CommonSettingsDialog& d, int row, const QString& name) {
  QComboBox* c = d.s2_rows[row].combo;
  c->setCurrentIndex(c->findData(name));
}

// A pair set to manual, with a number typed when one is given.
void manual(RadioPairWithText* p, const QString& text = QString()) {
  // A click is used rather than setChecked so that the clicked signal goes out as it does for a
  // user. Without a text the field is left as it is, which lets a test reach the state "manual but
  // empty".
  p->radio_bottom->click();
  if (!text.isEmpty()) type(p->edit, text);
}

// A validation message is a row label followed directly by one of the endings below, so UNW_LABEL
// + MIN_EMPTY is the whole text for an empty unwrapped minimum. The texts are written out here so
// that a change of wording or punctuation in the dialog fails a test.
const QString UNW_LABEL = QStringLiteral("アンラップ画像データ");
const QString TS_LABEL = QStringLiteral("観測日の変動量画像");
const QString AR_LABEL = QStringLiteral("変位速度画像データ\n（南行、北行）");
const QString OTHER_LABEL = QStringLiteral("その他の画像データ");
const QString MIN_EMPTY = QStringLiteral(" の最小値で手動が選択されていますが未入力です．値を入力してください．");
const QString MAX_EMPTY = QStringLiteral(" の最大値で手動が選択されていますが未入力です．値を入力してください．");
const QString MIN_NOT_NUMBER =
    QStringLiteral(" の最小値で手動が選択されていますが数値ではありません．数値を入力してください．");
const QString MAX_BEYOND = QStringLiteral(
    " の最大値で手動が選択されていますが範囲外です．-1000000000 から 1000000000 までの値を入力してください．");
const QString MAX_NOT_ABOVE =
    QStringLiteral(" の最大値が最小値より小さくなっています．最小値＜最大値となるようにしてください．");

}  // namespace

// Needed for the "act" and "undo" columns, which hold functions. It has to follow the alias and
// stand outside the namespace, since the macro specialises a Qt template.
Q_DECLARE_METATYPE(Action)

class TstCommonSettingsDialog : public QObject {
  Q_OBJECT

  QTemporaryDir _user;

  // The file as a test wants it (none: no file at all).
  void write_file(const std::optional<CommonSettings>& s) {
    // Removing first makes the result independent of what an earlier test left; a file that is not
    // there is no problem. With no settings given, the path simply stays empty.
    QFile::remove(SETTINGS_PATH());
    if (s) save_settings(*s);
  }

 private slots:
  void initTestCase() {
    // Resources come from the environment variable while user files go to the temporary folder.
    // This has to run before anything asks for SETTINGS_PATH().
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    // Guards the user's real settings, since the tests delete and overwrite this file. When a
    // check in initTestCase fails, QtTest runs none of the test functions.
    QVERIFY(SETTINGS_PATH().startsWith(_user.path()));
  }
  // QtTest calls this before each test function and again for each data row, so every case starts
  // without a settings file and the dialog shows the defaults unless the test writes one.
  void init() { write_file(std::nullopt); }

  void layout_and_titles() {
    CommonSettingsDialog d;
    // windowTitle() returns the raw text with its [*] placeholder. Qt shows an asterisk there only
    // while the window is marked modified, so the marker must stay in the title.
    QCOMPARE(d.windowTitle(), QStringLiteral("共通設定[*]"));
    QCOMPARE(d.s1_radio_buttons.size(), 5);
    QVERIFY(d.s1_radio_buttons.first()->isChecked());
    QCOMPARE(d.s1_action_button->text(), QStringLiteral("タイル画像の\nキャッシュをクリア"));
    QCOMPARE(d.s2_rows.size(), 6);
    QCOMPARE(d.btn_left->text(), QStringLiteral("全ウィンドウに適用"));
    QCOMPARE(d.btn_mid->text(), QStringLiteral("次回ウィンドウから適用"));
    QCOMPARE(d.btn_right->text(), QStringLiteral("キャンセル"));
    // The interferogram row has dashes where the others have value pairs.
    const RowWidgets& dif = d.s2_rows[DIF];
    QVERIFY(!dif.min_pair && !dif.max_pair);
    QCOMPARE(dif.min_dash->text(), QStringLiteral("-"));
    QCOMPARE(dif.max_dash->text(), QStringLiteral("-"));
    QVERIFY(dif.color_bar->is_doubled());
    QCOMPARE(d.s2_rows[AR_DR].label->text(), AR_LABEL);
    for (int r = UNW; r <= OTHER; ++r) QVERIFY(d.s2_rows[r].min_pair && !d.s2_rows[r].min_dash);
    // The files of no known kind have their row, last, with no unit to show.
    QCOMPARE(d.s2_rows[OTHER].layer_key, QStringLiteral("other"));
    QCOMPARE(d.s2_rows[OTHER].label->text(), OTHER_LABEL);
    // isHidden() tells whether the label itself was hidden. isVisible() would be false for every
    // child here, because the dialog is never shown in this test.
    QVERIFY(d.s2_rows[OTHER].min_pair->label->isHidden());
    QCOMPARE(d.s2_rows[OTHER].combo->currentData().toString(), QStringLiteral("gray"));
    QCOMPARE(d.s2_rows[OTHER].min_pair->edit->text(), QStringLiteral("0"));
    QCOMPARE(d.s2_rows[OTHER].max_pair->edit->text(), QStringLiteral("1"));
    QVERIFY(!d.is_dirty());
    // Reading the untouched widgets back must give exactly the defaults; a value lost between
    // loading and collecting would make a fresh dialog count as changed.
    QCOMPARE(d.collect_settings(), default_settings());
  }

  void shows_the_file() {
    CommonSettings s = default_settings();
    s.map_type = QStringLiteral("写真");
    // This is a copy, so the edits below reach the settings only through set_row().
    SettingRowValues ts = *s.row(QStringLiteral("ts"));
    ts.palette = QStringLiteral("JET");  // another case than the palette list's
    ts.min_value = -4;
    s.set_row(QStringLiteral("ts"), ts);
    write_file(s);
    CommonSettingsDialog d;
    // The map type set above belongs to the last of the five buttons, index 4.
    QVERIFY(d.s1_radio_buttons[4]->isChecked());
    const RowWidgets& row = d.s2_rows[TS];
    QCOMPARE(row.combo->currentData().toString(), QStringLiteral("jet"));
    QCOMPARE(row.color_bar->palette_name(), QStringLiteral("jet"));
    QVERIFY(row.color_bar->is_reversed());
    // A stored number selects manual and fills the field, here -4. The maximum was left without a
    // value, so its pair stays automatic.
    QVERIFY(row.min_pair->is_manual_selected());
    QCOMPARE(row.min_pair->edit->text(), QStringLiteral("-4"));
    QVERIFY(!row.max_pair->is_manual_selected());
    // The file says "JET" and the combo box holds "jet", yet that difference must not count as an
    // unsaved change right after opening.
    QVERIFY(!d.is_dirty());
    QVERIFY(!d.isWindowModified());
  }

  void units_follow_the_argument_data() {
    QTest::addColumn<bool>("show_units");
    QTest::newRow("phase visible") << true;
    QTest::newRow("phase hidden") << false;
  }
  void units_follow_the_argument() {
    QFETCH(bool, show_units);
    CommonSettingsDialog d(nullptr, show_units);
    // Stops at QE_QU because the OTHER row has no unit to show, whatever the argument is.
    for (int r = UNW; r <= QE_QU; ++r)
      for (RadioPairWithText* p : {d.s2_rows[r].min_pair, d.s2_rows[r].max_pair})
        QCOMPARE(!p->label->isHidden(), show_units);
    if (show_units) {
      QCOMPARE(d.s2_rows[UNW].min_pair->label->text(), QStringLiteral("cm"));
      QCOMPARE(d.s2_rows[QE_QU].max_pair->label->text(), QStringLiteral("cm/year"));
    }
  }

  // Each edit marks the dialog modified (asterisk in the title); undoing it by hand clears it.
  void modified_state_data() {
    QTest::addColumn<Action>("act");
    QTest::addColumn<bool>("dirty");
    QTest::addColumn<Action>("undo");
    // An empty std::function converts to false, which makes modified_state() skip the undo step
    // for the rows that use it.
    const Action none;
    QTest::newRow("palette") << Action([](CommonSettingsDialog& d) {
      // The undo goes back to "bcyr2", the default of this row. With no file present, the defaults
      // are what the dialog compares against.
      choose_palette(d, UNW, QStringLiteral("jet"));
    }) << true << Action([](CommonSettingsDialog& d) { choose_palette(d, UNW, QStringLiteral("bcyr2")); });
    QTest::newRow("reversed") << Action([](CommonSettingsDialog& d) { d.s2_rows[DIF].check->click(); }) << true
                              << Action([](CommonSettingsDialog& d) { d.s2_rows[DIF].check->click(); });
    QTest::newRow("map type") << Action([](CommonSettingsDialog& d) { d.s1_radio_buttons[2]->click(); }) << true
                              << Action([](CommonSettingsDialog& d) { d.s1_radio_buttons[0]->click(); });
    // Choosing manual alone gives no new value, so it is not a change. Applying in this state is
    // still refused, as validation_data() shows.
    QTest::newRow("manual without a number")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[UNW].min_pair); }) << false << none;
    // Going back to the upper button is enough to be unchanged again; the typed 3 is not deleted
    // by the test.
    QTest::newRow("manual with a number")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[TS].max_pair, QStringLiteral("3")); }) << true
        << Action([](CommonSettingsDialog& d) { d.s2_rows[TS].max_pair->radio_top->click(); });
    // "-2" has two characters, so two Backspaces empty the field by way of a lone "-". The end
    // state is manual without a number, which again counts as no change.
    QTest::newRow("number deleted again") << Action([](CommonSettingsDialog& d) {
      manual(d.s2_rows[QE_QU].min_pair, QStringLiteral("-2"));
      QTest::keyClick(d.s2_rows[QE_QU].min_pair->edit, Qt::Key_Backspace);
      QTest::keyClick(d.s2_rows[QE_QU].min_pair->edit, Qt::Key_Backspace);
    }) << false << none;
  }
  void modified_state() {
    QFETCH(Action, act);
    QFETCH(bool, dirty);
    QFETCH(Action, undo);
    CommonSettingsDialog d;
    d.show();
    act(d);
    QCOMPARE(d.is_dirty(), dirty);
    // The window flag drives the asterisk, and is_dirty() is computed by the dialog. Both are
    // checked so that they cannot drift apart.
    QCOMPARE(d.isWindowModified(), dirty);
    if (undo) {
      undo(d);
      QVERIFY(!d.is_dirty());
      QVERIFY(!d.isWindowModified());
    }
  }

  void palette_change_updates_the_sample() {
    CommonSettingsDialog d;
    choose_palette(d, QE_QU, QStringLiteral("gray"));
    QCOMPARE(d.s2_rows[QE_QU].color_bar->palette_name(), QStringLiteral("gray"));
    QVERIFY(!d.s2_rows[QE_QU].color_bar->is_reversed());
    // The bar was just seen not to be reversed, so the result below can come only from this click.
    d.s2_rows[QE_QU].check->click();
    QVERIFY(d.s2_rows[QE_QU].color_bar->is_reversed());
    QCOMPARE(d.s2_rows[UNW].color_bar->palette_name(), QStringLiteral("bcyr2"));  // other rows untouched
  }

  void reset_row_data() {
    QTest::addColumn<QString>("file_palette");  // the ar_dr palette the file holds
    QTest::addColumn<bool>("dirty_after");
    // A reset goes to the built-in defaults, not to the file. With "bcyr2" in the file the two are
    // the same and the dialog ends clean; with "jet" the reset row differs from the file and stays
    // unsaved.
    QTest::newRow("file at defaults") << "bcyr2" << false;
    QTest::newRow("file with its own palette") << "jet" << true;
  }
  void reset_row() {
    QFETCH(QString, file_palette);
    QFETCH(bool, dirty_after);
    CommonSettings s = default_settings();
    SettingRowValues ar = *s.row(QStringLiteral("ar_dr"));
    ar.palette = file_palette;
    s.set_row(QStringLiteral("ar_dr"), ar);
    write_file(s);
    CommonSettingsDialog d;
    d.show();
    RowWidgets& row = d.s2_rows[AR_DR];
    choose_palette(d, AR_DR, QStringLiteral("default"));
    // Clicks only when checked, so the box ends up off whatever state the palette choice left. The
    // reset then has to turn it on again.
    if (row.check->isChecked()) row.check->click();
    // Both ends are moved off automatic, so together with the palette and the check box every
    // value of the row differs from its default before the reset.
    manual(row.min_pair, QStringLiteral("0"));
    manual(row.max_pair, QStringLiteral("5"));
    QVERIFY(d.is_dirty());
    row.reset_button->click();
    QCOMPARE(row.combo->currentData().toString(), QStringLiteral("bcyr2"));
    QVERIFY(row.check->isChecked());
    QVERIFY(!row.min_pair->is_manual_selected() && !row.max_pair->is_manual_selected());
    QCOMPARE(row.min_pair->edit->text(), QString());
    QCOMPARE(*d.collect_settings().row(QStringLiteral("ar_dr")), *default_settings().row(QStringLiteral("ar_dr")));
    QCOMPARE(d.is_dirty(), dirty_after);
    // The loaded settings are compared with the normalized form of what was written, not with the
    // raw values.
    QCOMPARE(load_settings(), s.normalized());  // nothing saved by a reset
  }

  void validation_data() {
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("message");  // empty: saved and accepted
    QTest::addColumn<int>("focus_row");
    QTest::addColumn<bool>("focus_max");
    QTest::newRow("unw manual minimum, empty")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[UNW].min_pair); }) << UNW_LABEL + MIN_EMPTY << int(UNW)
        << false;
    QTest::newRow("velocity label keeps its line break")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[AR_DR].max_pair); }) << AR_LABEL + MAX_EMPTY
        << int(AR_DR) << true;
    // Equal ends are refused too: the maximum must be strictly greater. The focus goes to the
    // maximum, although both ends were typed.
    QTest::newRow("ts 3 and 3") << Action([](CommonSettingsDialog& d) {
      manual(d.s2_rows[TS].min_pair, QStringLiteral("3"));
      manual(d.s2_rows[TS].max_pair, QStringLiteral("3"));
    }) << TS_LABEL + MAX_NOT_ABOVE
                                << int(TS) << true;
    // QE_QU is broken first but UNW stands higher in the table, so the report follows the row
    // order and not the order of the edits.
    QTest::newRow("first failing row in order wins") << Action([](CommonSettingsDialog& d) {
      manual(d.s2_rows[QE_QU].min_pair);
      manual(d.s2_rows[UNW].max_pair);
    }) << UNW_LABEL + MAX_EMPTY << int(UNW) << true;
    // 2147483647 is a valid number but exceeds the limit of 1000000000, so the message speaks of
    // the range and not of a missing number.
    QTest::newRow("unw maximum beyond the field's range")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[UNW].max_pair, QStringLiteral("2147483647")); })
        << UNW_LABEL + MAX_BEYOND << int(UNW) << true;
    // An empty message means success, and validation() then returns before it reads the two focus
    // columns; their 0 and false are only fillers.
    QTest::newRow("dif row never named: its ends stay automatic")
        << Action([](CommonSettingsDialog& d) { choose_palette(d, DIF, QStringLiteral("jet")); }) << QString() << 0
        << false;
    // With an automatic minimum there is nothing to compare -2 with, so the order check does not
    // apply.
    QTest::newRow("one manual end is fine")
        << Action([](CommonSettingsDialog& d) { manual(d.s2_rows[TS].max_pair, QStringLiteral("-2")); }) << QString()
        << 0 << false;
  }
  void validation() {
    QFETCH(Action, act);
    QFETCH(QString, message);
    QFETCH(int, focus_row);
    QFETCH(bool, focus_max);
    // Must exist before the click, so that a message box is recorded in asked() instead of waiting
    // for a user.
    ScopedDialogs dialogs;
    CommonSettingsDialog d;
    d.show();
    act(d);
    // Taken before the click, so that the result and the file can be compared with what the
    // widgets held when the user applied. It also has to work for input that will be refused.
    const CommonSettings expected = d.collect_settings();
    d.btn_left->click();
    if (message.isEmpty()) {
      QVERIFY(dialogs->asked().isEmpty());
      QCOMPARE(d.result(), int(QDialog::Accepted));
      QCOMPARE(d.result_apply_scope(), QStringLiteral("all_open"));
      QCOMPARE(d.result_settings(), expected);
      QCOMPARE(load_settings(), expected);
      // A successful save becomes the new state to compare with, so the edits no longer count as
      // unsaved.
      QVERIFY(!d.is_dirty());
      return;
    }
    QCOMPARE(dialogs->asked().size(), 1);
    QCOMPARE(dialogs->asked().first().icon, QMessageBox::Warning);
    QCOMPARE(dialogs->asked().first().title, QStringLiteral("入力エラー"));
    QCOMPARE(dialogs->asked().first().text, message);
    QVERIFY(d.isVisible());
    // init() left no file, so its absence shows that validation refused before anything was
    // written.
    QVERIFY(!QFile::exists(SETTINGS_PATH()));
    const RowWidgets& row = d.s2_rows[focus_row];
    // The dialog's own focusWidget() is asked, because the application-wide focus depends on the
    // window being active, which a test run cannot count on.
    QCOMPARE(d.focusWidget(), (focus_max ? row.max_pair : row.min_pair)->edit);
  }

  // Typed ends keep their decimal point from the field to the file; a text that is no number stays
  // as typed, is marked, and the apply is refused naming the row.
  void typed_ends_kept_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("typed");                // into the minimum; the maximum gets 30
    QTest::addColumn<std::optional<double>>("value");  // none: refused
    // The line break at the end pins the whole number: "-3\n" would not be found if the file said
    // "-3.0" or had a comma after it.
    QTest::addColumn<QByteArray>("in_file");
    using O = std::optional<double>;
    QTest::newRow("ts -20.5") << int(TS) << "-20.5" << O(-20.5) << QByteArray("\"min_value\": -20.5\n");
    QTest::newRow("unw 2.5") << int(UNW) << "2.5" << O(2.5) << QByteArray("\"min_value\": 2.5\n");
    QTest::newRow("qe_qu -0.5") << int(QE_QU) << "-0.5" << O(-0.5) << QByteArray("\"min_value\": -0.5\n");
    QTest::newRow("other 0.25") << int(OTHER) << "0.25" << O(0.25) << QByteArray("\"min_value\": 0.25\n");
    QTest::newRow("ts whole") << int(TS) << "-3" << O(-3) << QByteArray("\"min_value\": -3\n");
    // A part of this text would read as a number, but the whole does not, so it must be refused
    // and not cut down to "-2.0".
    QTest::newRow("ts two points") << int(TS) << "-2.0.5" << O() << QByteArray();
    QTest::newRow("other letters") << int(OTHER) << "abc" << O() << QByteArray();
  }
  void typed_ends_kept() {
    QFETCH(int, row);
    QFETCH(QString, typed);
    QFETCH(std::optional<double>, value);
    QFETCH(QByteArray, in_file);
    ScopedDialogs dialogs;
    CommonSettingsDialog d;
    d.show();
    const RowWidgets& w = d.s2_rows[row];
    manual(w.min_pair, typed);
    // 30 lies above every valid minimum in the table, so the order check passes and only the typed
    // minimum decides the outcome.
    manual(w.max_pair, QStringLiteral("30"));
    QCOMPARE(w.min_pair->edit->text(), typed);
    QCOMPARE(w.min_pair->is_marked(), !value);
    // For a text that is no number the collected value is empty, the same as for an automatic end.
    // The mark and the validation are what tell the two apart.
    QCOMPARE(d.collect_settings().row(w.layer_key)->min_value, value);
    d.btn_left->click();
    if (value) {
      QVERIFY(dialogs->asked().isEmpty());
      QCOMPARE(d.result(), int(QDialog::Accepted));
      QCOMPARE(load_settings().row(w.layer_key)->min_value, value);
      QFile f(SETTINGS_PATH());
      QVERIFY(f.open(QIODevice::ReadOnly));
      // The raw bytes are searched because load_settings() would return the same double however
      // the number was written.
      QVERIFY(f.readAll().contains(in_file));
      return;
    }
    QCOMPARE(dialogs->asked().size(), 1);
    // A text is there: it is said to be no number, not to be missing.
    QCOMPARE(dialogs->asked().first().text, w.label->text() + MIN_NOT_NUMBER);
    QCOMPARE(w.min_pair->edit->text(), typed);  // refused, never changed
    QVERIFY(!QFile::exists(SETTINGS_PATH()));
  }

  void apply_scopes_data() {
    QTest::addColumn<bool>("all");
    QTest::newRow("all open windows") << true;
    QTest::newRow("later windows only") << false;
  }
  void apply_scopes() {
    QFETCH(bool, all);
    CommonSettingsDialog d;
    QCOMPARE(d.result_apply_scope(), QStringLiteral("future_only"));  // none chosen yet
    // Index 1 is the button of the map type expected in the saved file below.
    d.s1_radio_buttons[1]->click();
    choose_palette(d, TS, QStringLiteral("jet"));
    (all ? d.btn_left : d.btn_mid)->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(d.result_apply_scope(), all ? QStringLiteral("all_open") : QStringLiteral("future_only"));
    const CommonSettings saved = load_settings();
    QCOMPARE(saved.map_type, QStringLiteral("淡色地図"));
    QCOMPARE(saved.row(QStringLiteral("ts"))->palette, QStringLiteral("jet"));
    // What the caller gets from the dialog and what later sessions read from the file must be the
    // same settings.
    QCOMPARE(d.result_settings(), saved);
    // The file lists every row.
    QCOMPARE(int(saved.rows.size()), 6);
  }

  void failed_save_keeps_the_edits() {
    ScopedDialogs dialogs;
    // Built before the folder is made, so the dialog opens with no settings file and shows the
    // defaults.
    CommonSettingsDialog d;
    d.show();
    choose_palette(d, UNW, QStringLiteral("jet"));
    // A folder in the file's place: the replacing rename cannot succeed (even for root).
    QVERIFY(QDir().mkpath(SETTINGS_PATH() + QStringLiteral("/blocker")));
    // Validation passes here, since only a palette was changed; the one box that appears therefore
    // comes from the save itself.
    d.btn_mid->click();
    QCOMPARE(dialogs->asked().size(), 1);
    const auto& box = dialogs->asked().first();
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.title, QStringLiteral("保存エラー"));
    QVERIFY2(box.text.startsWith(QStringLiteral("設定ファイルの保存に失敗しました．\n") + SETTINGS_PATH() +
                                 QStringLiteral("\n\n")),
             qPrintable(box.text));
    QVERIFY(box.text.size() >
            (QStringLiteral("設定ファイルの保存に失敗しました．\n") + SETTINGS_PATH() + QStringLiteral("\n\n"))
                .size());  // the error's own text follows
    QVERIFY(d.isVisible());
    QVERIFY(d.is_dirty());
    QVERIFY(d.isWindowModified());
    // Unsaved: leaving asks first.
    dialogs->push_custom(QStringLiteral("戻る"));
    // The answer is queued before this click because the box is asked and answered while the click
    // is being handled. "戻る" keeps the dialog open.
    d.btn_right->click();
    QCOMPARE(dialogs->count(QStringLiteral("custom")), 1);
    QVERIFY(d.isVisible());
    // init() cannot clear this away, as QFile::remove() does not delete folders; left in place, it
    // would block the saves of the tests that follow.
    QVERIFY(QDir(SETTINGS_PATH()).removeRecursively());
  }

  void leaving_data() {
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("answer");  // empty: none asked for / box dismissed
    QTest::addColumn<int>("how");         // 0 cancel button, 1 window close, 2 Escape
    QTest::addColumn<bool>("closed");
    QTest::newRow("no changes: closes at once") << false << "" << 0 << true;
    QTest::newRow("no changes, window close") << false << "" << 1 << true;
    QTest::newRow("changes, back") << true << "戻る" << 0 << false;
    // Dismissing the question without picking a button counts as going back, so the edits survive.
    QTest::newRow("changes, box dismissed") << true << "" << 1 << false;
    QTest::newRow("changes, discard") << true << "破棄して閉じる" << 0 << true;
    QTest::newRow("changes, window close, discard") << true << "破棄して閉じる" << 1 << true;
    QTest::newRow("changes, Escape, back") << true << "戻る" << 2 << false;
    QTest::newRow("changes, Escape, discard") << true << "破棄して閉じる" << 2 << true;
  }
  void leaving() {
    QFETCH(bool, changed);
    QFETCH(QString, answer);
    QFETCH(int, how);
    QFETCH(bool, closed);
    ScopedDialogs dialogs;
    CommonSettingsDialog d;
    d.show();
    if (changed) {
      // Two kinds of edit, a palette and a typed number, so that the checks at the end show both
      // survive when the user goes back.
      choose_palette(d, TS, QStringLiteral("gray"));
      manual(d.s2_rows[TS].min_pair, QStringLiteral("-1"));
      // An empty answer is queued as no button at all, which stands for the dismissed box. Nothing
      // is queued without changes, as no question may appear then.
      dialogs->push_custom(answer.isEmpty() ? std::nullopt : std::optional<ButtonLabel>(answer));
    }
    // The button, the window's close and Escape reach the dialog by different routes, and each
    // must ask the same question.
    if (how == 0)
      d.btn_right->click();
    else if (how == 1)
      d.close();
    else
      QTest::keyClick(&d, Qt::Key_Escape);
    QCOMPARE(dialogs->count(QStringLiteral("custom")), changed ? 1 : 0);
    if (changed) {
      const auto& q = dialogs->asked().first();
      QCOMPARE(q.title, QStringLiteral("確認"));
      QCOMPARE(q.icon, QMessageBox::Question);
      QCOMPARE(q.text, QStringLiteral("未保存の変更があります．破棄して閉じますか？"));
      QCOMPARE(q.buttons, QStringList({QStringLiteral("破棄して閉じる"), QStringLiteral("戻る")}));
    }
    QCOMPARE(d.isVisible(), !closed);
    if (closed) {
      QCOMPARE(d.result(), int(QDialog::Rejected));
    } else {
      // Every edit is still there.
      QCOMPARE(d.s2_rows[TS].combo->currentData().toString(), QStringLiteral("gray"));
      QCOMPARE(d.s2_rows[TS].min_pair->edit->text(), QStringLiteral("-1"));
      QVERIFY(d.is_dirty());
    }
    QVERIFY(!QFile::exists(SETTINGS_PATH()));  // nothing is saved by leaving
  }

  void commit_on_return_and_focus_loss() {
    CommonSettingsDialog d;
    d.show();
    QLineEdit* edit = d.s2_rows[UNW].min_pair->edit;
    d.s2_rows[UNW].min_pair->radio_bottom->click();
    // A value set without an edit signal is picked up when the field is committed.
    edit->setText(QStringLiteral("4"));
    // Confirms that setText() alone goes unnoticed; otherwise the check after Return would prove
    // nothing about committing.
    QVERIFY(!d.is_dirty());
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(d.is_dirty());
    QVERIFY(d.isVisible());  // Return does not press an apply button
    edit->setText(QString());
    QFocusEvent out(QEvent::FocusOut);
    // The event is sent straight to the field, since moving the real focus would need an active
    // window. sendEvent() returns only after delivery, so the event can live on the stack.
    QApplication::sendEvent(edit, &out);
    // The field is empty again while manual is still selected, which counts as no change, so the
    // dialog turns clean.
    QVERIFY(!d.is_dirty());
  }

  void cache_button_is_no_change() {
    CommonSettingsDialog d;
    d.show();
    int pressed = 0;
    // The test connects its own handler to show that the click reaches whoever listens to the
    // button, while the dialog stays open and unmodified.
    connect(d.s1_action_button, &QPushButton::clicked, &d, [&pressed] { ++pressed; });
    d.s1_action_button->click();
    QCOMPARE(pressed, 1);
    QVERIFY(d.isVisible());
    QVERIFY(!d.is_dirty());
  }
};

// The class has Q_OBJECT but is declared in a .cpp file, so the generated .moc has to be included
// after it, as the next line does; without it the meta-object code would be missing at link time.
MIRELO_TEST_MAIN(TstCommonSettingsDialog)
#include "tst_common_settings_dialog.moc"
