// The colour bar dialog of one window and its two building blocks: the signal-blocking scope and
// the automatic/manual pair. Key rules (dif, empty key), the live preview, validation, results.
#include "color_bar.h"
#include "color_bar_settings_dialog.h"
#include "path_utils.h"
#include "radio_pair_with_text.h"
#include "scripted_dialogs.h"
#include "signals_blocked.h"
#include "test_main.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <stdexcept>

// Drives a colour bar settings dialog as a user would, with clicks and key strokes, and reads the
// effect back from its preview bar, `values()` and `result_values()`. Two smaller pieces are
// tested first on their own: the scope that blocks signals and the automatic/manual pair of radio
// buttons with its field. Most tests come in twos: a `_data` slot fills a table, and the slot of
// the same name runs once per row on a fresh object. The types used as table columns must be
// declared to the meta type system before a row can hold them. `values()` is the current state of
// the controls, while `result_values()` is filled by an accepted apply and stays empty after a
// refusal, cancel or close.
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

using Range = std::optional<std::pair<double, double>>;
using Ends = std::pair<double, double>;
using Action = std::function<void(ColorBarSettingsDialog&)>;

// The message texts are compared whole, full-width punctuation included, so a change of wording in
// the dialog has to be made here too.
const QString MIN_EMPTY = QStringLiteral("最小値で手動が選択されていますが未入力です．値を入力してください．");
const QString MAX_EMPTY = QStringLiteral("最大値で手動が選択されていますが未入力です．値を入力してください．");
const QString MIN_NOT_NUMBER =
    QStringLiteral("最小値で手動が選択されていますが数値ではありません．数値を入力してください．");
const QString MAX_NOT_NUMBER =
    QStringLiteral("最大値で手動が選択されていますが数値ではありません．数値を入力してください．");
// The limits are part of the text: 2147483647 in the maximum field lies above 1000000000 and must
// bring up this message.
const QString MAX_BEYOND = QStringLiteral(
    "最大値で手動が選択されていますが範囲外です．-1000000000 から 1000000000 までの値を入力してください．");
const QString MAX_NOT_ABOVE =
    QStringLiteral("最大値が最小値より小さくなっています．最小値＜最大値となるようにしてください．");

// Builds one set of initial values. An end left out stays an empty optional, which the dialog
// takes as automatic rather than as 0.
SettingRowValues row(const QString& palette, bool reversed, bool doubled, std::optional<double> mn = {},
                     std::optional<double> mx = {}) {
  SettingRowValues v;
  v.palette = palette;
  v.reversed = reversed;
  v.doubled = doubled;
  v.min_value = mn;
  v.max_value = mx;
  return v;
}

// Replaces the field's content through key events. `selectAll()` makes the first key overwrite the
// old text; an empty text needs the Backspace, since typing nothing would leave the old content in
// place. The field must be enabled, so callers click `radio_bottom` first: a disabled widget takes
// no key events.
void type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  edit->selectAll();
  if (text.isEmpty())
    QTest::keyClick(edit, Qt::Key_Backspace);
  else
    QTest::keyClicks(edit, text);
}

// The range the preview draws right now, as exact doubles. Expected whole numbers are converted to
// `Ends`, so -2 compares equal to -2.0 with no tolerance.
Ends preview(const ColorBarSettingsDialog& d) {
  return {d.preview_bar->scale_min(), d.preview_bar->scale_max()};
}

}  // namespace

// Declared here, outside the unnamed namespace, because the macro has to stand at global scope and
// the aliases must already exist. The alias also hides the comma in `std::pair<double, double>`,
// which would otherwise split the macro's argument.
Q_DECLARE_METATYPE(Range)
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(SettingRowValues)

class TstColorBarSettingsDialog : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this slot once before all the others, so the bases are set before the first
  // dialog looks up its palettes.
  void initTestCase() { path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), QDir::tempPath()); }

  // The three objects stand for the three cases on leaving the scope: `a` must be unblocked, `b`
  // must stay blocked, and `gone` no longer exists.
  void signals_blocked_restores_previous_state() {
    QObject a, b;
    b.blockSignals(true);
    QObject* gone = new QObject;
    try {
      // A null entry in the list is allowed and must simply be passed over.
      auto guard = signals_blocked({&a, nullptr, &b, gone});
      QVERIFY(a.signalsBlocked());
      QVERIFY(gone->signalsBlocked());
      delete gone;  // destroyed inside the scope: skipped on the way out
      // Unwinding destroys the guard before the handler runs, so the checks after the catch see
      // the state it restored.
      throw std::runtime_error("leave by exception");
    } catch (const std::runtime_error&) {
    }
    QVERIFY(!a.signalsBlocked());
    QVERIFY(b.signalsBlocked());  // it was blocked before and stays so
    {
      // The inner scope finds `a` already blocked. A guard that just unblocked on exit would free
      // it here, while the outer scope is still open.
      auto outer = signals_blocked({&a});
      { auto inner = signals_blocked({&a}); }
      QVERIFY(a.signalsBlocked());  // the inner scope gives back the outer one's state
    }
    QVERIFY(!a.signalsBlocked());
  }

  // The top button is automatic, the bottom one manual. The field is usable only under manual and
  // is emptied on the way back to automatic.
  void radio_pair_field_follows_the_choice() {
    RadioPairWithText pair;
    QVERIFY(pair.radio_top->isChecked());
    QVERIFY(!pair.edit->isEnabled());
    // Exclusiveness comes from the button group. `autoExclusive` goes by the shared parent widget
    // instead, and would tie together buttons that do not belong to one pair.
    QVERIFY(!pair.radio_top->autoExclusive());
    QVERIFY(pair.radio_group->exclusive());
    QCOMPARE(pair.label->text(), QStringLiteral("cm"));
    pair.radio_bottom->click();
    QVERIFY(pair.is_manual_selected());
    QVERIFY(pair.edit->isEnabled());
    QSignalSpy edited(pair.edit, &QLineEdit::textChanged);
    pair.edit->setText(QStringLiteral(" 12 "));
    QCOMPARE(pair.text(), QStringLiteral("12"));
    // Drops the signal caused by `setText()` above, so that the count below covers the switch to
    // automatic alone.
    edited.clear();
    pair.radio_top->click();  // back to automatic: the field is emptied quietly
    QCOMPARE(pair.edit->text(), QString());
    QVERIFY(!pair.edit->isEnabled());
    QCOMPARE(edited.count(), 0);
    pair.set_manual(true);
    QCOMPARE(pair.edit->text(), QString());  // manual again starts empty
    QVERIFY(pair.edit->isEnabled());
    // Whatever is typed stays in the field; what is no number is marked, not altered.
    QVERIFY(!pair.edit->validator());
    QTest::keyClicks(pair.edit, QStringLiteral("1.5"));
    QCOMPARE(pair.value(), std::optional<double>(1.5));
    QVERIFY(!pair.is_marked());
    // Typed on at the cursor without selecting first, so "1.5" grows to "1.5.2": a valid number
    // turns invalid, and the mark has to appear at that moment.
    QTest::keyClicks(pair.edit, QStringLiteral(".2"));
    QCOMPARE(pair.edit->text(), QStringLiteral("1.5.2"));
    QVERIFY(pair.is_marked());
    QVERIFY(!pair.edit->toolTip().isEmpty());
    pair.load(-0.25);  // loading a number clears the mark
    QCOMPARE(pair.edit->text(), QStringLiteral("-0.25"));
    QVERIFY(!pair.is_marked());
    QVERIFY(pair.edit->toolTip().isEmpty());
    pair.set_manual(false);
    pair.set_unit(QStringLiteral("  "));
    // `isHidden()` and not `isVisible()`: the pair itself is never shown here, so `isVisible()`
    // would be false whatever the unit.
    QVERIFY(pair.label->isHidden());
    pair.set_unit(QStringLiteral(" cm/year "));
    QCOMPARE(pair.label->text(), QStringLiteral("cm/year"));
    QVERIFY(!pair.label->isHidden());
  }

  // The accepted form is plain decimal: an optional minus, digits and one point, with blanks
  // around it ignored.
  void parse_field_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<double>>("value");
    using O = std::optional<double>;
    QTest::newRow("empty") << "" << O();
    QTest::newRow("lone minus") << " - " << O();
    QTest::newRow("lone point") << "." << O();
    QTest::newRow("negative, blanks") << " -7 " << O(-7);
    QTest::newRow("fraction") << "1.5" << O(1.5);
    QTest::newRow("negative fraction") << "-20.5" << O(-20.5);
    QTest::newRow("no leading digit") << "-.5" << O(-0.5);
    QTest::newRow("trailing point") << "3." << O(3);
    QTest::newRow("two points") << "1.2.3" << O();
    QTest::newRow("decimal comma") << "1,5" << O();
    QTest::newRow("exponent") << "1e3" << O();
    QTest::newRow("nan") << "nan" << O();
    QTest::newRow("inf") << "-inf" << O();
    QTest::newRow("word") << "abc" << O();
    // Parsing sets no bounds. A number that is too large is refused later, on apply, with a
    // message of its own.
    QTest::newRow("beyond 32 bits") << "5000000000" << O(5000000000.0);
  }
  void parse_field() {
    QFETCH(QString, text);
    QFETCH(std::optional<double>, value);
    QCOMPARE(ColorBarSettingsDialog::_parse_number_or_none(text), value);
  }

  // Typed ends keep their decimal point: the field holds what was typed, the preview and the
  // result use it exactly; a text that is no number stays as typed, is marked, and applying is
  // refused with the message of an end without a number.
  void typed_ends_kept_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<std::optional<double>>("value");  // none: refused
    using O = std::optional<double>;
    QTest::newRow("-20.5") << "-20.5" << O(-20.5);
    QTest::newRow("2.5") << "2.5" << O(2.5);
    QTest::newRow("-0.5") << "-0.5" << O(-0.5);
    QTest::newRow("-.25") << "-.25" << O(-0.25);
    QTest::newRow("whole") << "-3" << O(-3);
    QTest::newRow("two points") << "1.2.3" << O();
    QTest::newRow("decimal comma") << "-0,5" << O();
    QTest::newRow("letters") << "abc" << O();
  }
  // The minimum gets the row's text and the maximum a valid 30, so a refusal can come from the
  // minimum only.
  void typed_ends_kept() {
    QFETCH(QString, typed);
    QFETCH(std::optional<double>, value);
    ScopedDialogs dialogs;
    ColorBarSettingsDialog d(QStringLiteral("t"), row("bcyr2", true, false), QStringLiteral("cm"), QStringLiteral("ts"),
                             Range({-1.7, 1.7}));
    d.show();
    d.min_pair->radio_bottom->click();
    type(d.min_pair->edit, typed);
    d.max_pair->radio_bottom->click();
    type(d.max_pair->edit, QStringLiteral("30"));
    QCOMPARE(d.min_pair->edit->text(), typed);
    QCOMPARE(d.min_pair->is_marked(), !value);
    // A text that is no number leaves `min_value` empty, so `values()` alone does not show that
    // something unreadable was typed; the check on apply has to tell.
    QCOMPARE(d.values().min_value, value);
    // With "1.2.3" typed, the minimum falls back to the automatic -1.7 rounded outward, -2, while
    // the typed maximum of 30 stays.
    QCOMPARE(preview(d), Ends(value ? *value : -2.0, 30.0));
    d.btn_apply->click();
    if (value) {
      QVERIFY(dialogs->asked().isEmpty());
      QVERIFY(d.result_values());
      QCOMPARE(d.result_values()->min_value, value);
      QCOMPARE(d.result_values()->max_value, std::optional<double>(30));
      return;
    }
    QCOMPARE(dialogs->asked().size(), 1);
    // A text is there: it is said to be no number, not to be missing.
    QCOMPARE(dialogs->asked().first().text, MIN_NOT_NUMBER);
    QVERIFY(!d.result_values());
    QCOMPARE(d.min_pair->edit->text(), typed);  // refused, never changed
    // `type()` last put the focus in the maximum's field, so this shows that the refusal moved it
    // back to the field at fault.
    QCOMPARE(d.focusWidget(), d.min_pair->edit);
  }

  // What the dialog builds for a key and its initial values, and the preview it starts with.
  void key_rules_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<SettingRowValues>("initial");
    QTest::addColumn<Range>("automatic");
    QTest::addColumn<bool>("pairs");
    QTest::addColumn<bool>("doubled");
    QTest::addColumn<int>("mn");
    QTest::addColumn<int>("mx");
    const Range none;
    // Both the initial 1 … 5 and the automatic -30 … 30 are ignored for this key, and doubled is
    // switched on although the initial values have it off.
    QTest::newRow("dif forces doubled, no range, ±12")
        << "dif" << row("jet", false, false, 1, 5) << Range({-30, 30}) << false << true << -12 << 12;
    QTest::newRow("dif with blanks") << " dif " << row("default", false, false) << none << false << true << -12 << 12;
    // Outward means down for the minimum and up for the maximum: -1.7 gives -2 and 1.7 gives 2, so
    // no value of the range falls off the scale.
    QTest::newRow("ts automatic rounds outward")
        << "ts" << row("bcyr2", true, false) << Range({-1.7, 1.7}) << true << false << -2 << 2;
    // Rounding outward alone would give -1 … 1; for this key the preview is expected at -3 … 3
    // instead.
    QTest::newRow("qe_qu covers ±3") << "qe_qu" << row("bcyr2", false, false) << Range({-0.5, 0.5}) << true << false
                                     << -3 << 3;
    QTest::newRow("unw without range") << "unw" << row("bcyr2", true, false) << none << true << false << -1 << 1;
    // Manual ends win over the automatic range, even where they lie outside it.
    QTest::newRow("manual ends kept") << "unw" << row("bcyr2", true, false, -4, 9) << Range({-1, 1}) << true << false
                                      << -4 << 9;
    QTest::newRow("empty key, not doubled: range editable")
        << "" << row("default", false, false) << Range({-2.5, 2.5}) << true << false << -3 << 3;
    // The fields go away as they do for "dif", but the preview still follows the automatic range:
    // -2.5 … 2.5 becomes -3 … 3, not ±12.
    QTest::newRow("empty key, doubled: no range")
        << "" << row("default", false, true) << Range({-2.5, 2.5}) << false << true << -3 << 3;
  }
  void key_rules() {
    QFETCH(QString, key);
    QFETCH(SettingRowValues, initial);
    QFETCH(Range, automatic);
    QFETCH(bool, pairs);
    QFETCH(bool, doubled);
    QFETCH(int, mn);
    QFETCH(int, mx);
    // The table holds plain strings, so an empty one stands for no key and is passed as an empty
    // optional, not as an empty string.
    const std::optional<QString> k = key.isEmpty() ? std::nullopt : std::optional(key);
    ColorBarSettingsDialog d(QStringLiteral("t"), initial, QStringLiteral("cm"), k, automatic);
    QCOMPARE(d.allow_minmax(), pairs);
    // Without the fields the pair pointers are null, so code using the dialog must check before it
    // reaches through them.
    QCOMPARE(d.min_pair != nullptr, pairs);
    // One group box per end. The search covers all descendants, so a group box added anywhere else
    // in the dialog would upset this count.
    QCOMPARE(d.findChildren<QGroupBox*>().size(), pairs ? 2 : 0);
    QCOMPARE(d.values().doubled, doubled);
    QCOMPARE(d.preview_bar->is_doubled(), doubled);
    QCOMPARE(preview(d), Ends(mn, mx));
    QCOMPARE(d.preview_bar->scale_unit(), QStringLiteral("cm"));
    // Ends given in the initial values must not leak out of a dialog that does not let the user
    // see or change them.
    if (!pairs) {
      QVERIFY(!d.values().min_value && !d.values().max_value);
    }
  }

  void no_automatic_range_forces_manual() {
    ScopedDialogs dialogs;
    ColorBarSettingsDialog d(QStringLiteral("t"), row("bcyr2", true, false), QStringLiteral("cm"),
                             QStringLiteral("unw"), std::nullopt);
    d.show();
    // With nothing to compute from, automatic is disabled and manual is preselected with an empty
    // field, so the user has to supply both ends.
    for (RadioPairWithText* p : {d.min_pair, d.max_pair}) {
      QCOMPARE(p->radio_top->text(), QStringLiteral("自動（利用不可）"));
      QVERIFY(!p->radio_top->isEnabled());
      QVERIFY(p->is_manual_selected());
      QCOMPARE(p->edit->text(), QString());
    }
    QCOMPARE(preview(d), Ends(-1, 1));
    type(d.min_pair->edit, QStringLiteral("5"));
    // The minimum of 5 lies above the fallback maximum of 1, so the preview takes 5 + 1 = 6 to
    // keep its range in order.
    QCOMPARE(preview(d), Ends(5, 6));
    d.btn_apply->click();
    QCOMPARE(dialogs->asked().size(), 1);
    QCOMPARE(dialogs->asked().first().title, QStringLiteral("入力エラー"));
    QCOMPARE(dialogs->asked().first().icon, QMessageBox::Warning);
    // The minimum is valid by now, so the message is about the maximum. The 6 shown in the preview
    // does not count as an entry.
    QCOMPARE(dialogs->asked().first().text, MAX_EMPTY);
    QVERIFY(d.isVisible());
    QVERIFY(!d.result_values());
  }

  // Every control moves the preview at once.
  void preview_follows_controls_data() {
    // Each row carries its own action, which runs on a fresh dialog that starts reversed with
    // bcyr2 and the range -2 … 2.
    QTest::addColumn<Action>("act");
    QTest::addColumn<QString>("palette");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<int>("mn");
    QTest::addColumn<int>("mx");
    QTest::newRow("palette") << Action([](ColorBarSettingsDialog& d) {
      d.combo_palette->setCurrentIndex(d.combo_palette->findData(QStringLiteral("jet")));
    }) << "jet" << true << -2 << 2;
    QTest::newRow("reversed") << Action([](ColorBarSettingsDialog& d) { d.check_reversed->click(); }) << "bcyr2"
                              << false << -2 << 2;
    QTest::newRow("manual minimum, empty field: no change")
        << Action([](ColorBarSettingsDialog& d) { d.min_pair->radio_bottom->click(); }) << "bcyr2" << true << -2 << 2;
    QTest::newRow("manual minimum typed") << Action([](ColorBarSettingsDialog& d) {
      d.min_pair->radio_bottom->click();
      type(d.min_pair->edit, QStringLiteral("-5"));
    }) << "bcyr2" << true << -5 << 2;
    QTest::newRow("manual maximum typed") << Action([](ColorBarSettingsDialog& d) {
      d.max_pair->radio_bottom->click();
      type(d.max_pair->edit, QStringLiteral("7"));
    }) << "bcyr2" << true << -2 << 7;
    // A minus sign is the usual first key of a negative number, so the preview must not jump while
    // it stands alone.
    QTest::newRow("lone minus counts as automatic") << Action([](ColorBarSettingsDialog& d) {
      d.max_pair->radio_bottom->click();
      type(d.max_pair->edit, QStringLiteral("-"));
    }) << "bcyr2" << true << -2 << 2;
    // A number beyond what may be applied (from the settings file, or typed) is still what the
    // preview shows, never the image's range in its place.
    QTest::newRow("typed maximum beyond the field's range") << Action([](ColorBarSettingsDialog& d) {
      d.max_pair->radio_bottom->click();
      type(d.max_pair->edit, QStringLiteral("2147483647"));
    }) << "bcyr2" << true << -2 << 2147483647;
    // Takes the loading path instead of the keyboard. The minimum is left out and so stays
    // automatic at -2.
    QTest::newRow("loaded maximum beyond the field's range")
        << Action([](ColorBarSettingsDialog& d) { d.apply_values(row("bcyr2", true, false, {}, 2147483647.0)); })
        << "bcyr2" << true << -2 << 2147483647;
    QTest::newRow("back to automatic") << Action([](ColorBarSettingsDialog& d) {
      d.max_pair->radio_bottom->click();
      type(d.max_pair->edit, QStringLiteral("7"));
      d.max_pair->radio_top->click();
    }) << "bcyr2" << true << -2 << 2;
  }
  void preview_follows_controls() {
    QFETCH(Action, act);
    QFETCH(QString, palette);
    QFETCH(bool, reversed);
    QFETCH(int, mn);
    QFETCH(int, mx);
    ColorBarSettingsDialog d(QStringLiteral("t"), row("bcyr2", true, false), QStringLiteral("cm"), QStringLiteral("ts"),
                             Range({-1.7, 1.7}));
    d.show();
    // Pins the starting range, without which the rows expecting no change would prove little.
    QCOMPARE(preview(d), Ends(-2, 2));
    act(d);
    QCOMPARE(d.preview_bar->palette_name(), palette);
    QCOMPARE(d.preview_bar->is_reversed(), reversed);
    QCOMPARE(preview(d), Ends(mn, mx));
  }

  // A name is matched without regard to case and shown in its listed spelling; anything not found
  // falls back to "default".
  void palette_names_normalised_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("shown");
    QTest::newRow("listed") << "jet"
                            << "jet";
    QTest::newRow("other case") << "BCYR2"
                                << "bcyr2";
    QTest::newRow("unknown") << "nope"
                             << "default";
    QTest::newRow("blank") << "  "
                           << "default";
  }
  void palette_names_normalised() {
    QFETCH(QString, given);
    QFETCH(QString, shown);
    ColorBarSettingsDialog d(QStringLiteral("t"), row(given, false, false), QStringLiteral("cm"), QStringLiteral("ts"),
                             Range({-1, 1}));
    QCOMPARE(d.combo_palette->currentData().toString(), shown);
    QCOMPARE(d.combo_palette->currentText(), shown);
    QCOMPARE(d.values().palette, shown);
    QVERIFY(d.palette_names().contains(QStringLiteral("default")));
    // Sorts a copy and compares, so the names must already come in the order of
    // `QStringList::sort()`.
    QStringList sorted = d.palette_names();
    sorted.sort();
    QCOMPARE(d.palette_names(), sorted);
  }

  // Rows with a message also fix which field gets the focus. For accepted rows `focus_max` is not
  // looked at.
  void apply_validates_data() {
    QTest::addColumn<QString>("min_text");  // "auto": automatic
    QTest::addColumn<QString>("max_text");
    QTest::addColumn<QString>("message");  // empty: accepted
    QTest::addColumn<bool>("focus_max");
    QTest::newRow("minimum manual, empty") << ""
                                           << "auto" << MIN_EMPTY << false;
    QTest::newRow("minimum manual, lone minus") << "-"
                                                << "4" << MIN_NOT_NUMBER << false;
    QTest::newRow("maximum manual, letters") << "auto"
                                             << "x7" << MAX_NOT_NUMBER << true;
    QTest::newRow("maximum beyond the field's range") << "auto"
                                                      << "2147483647" << MAX_BEYOND << true;
    QTest::newRow("maximum manual, empty") << "auto"
                                           << "" << MAX_EMPTY << true;
    // Both ends are at fault, yet a single message is expected, so the checks stop at the first
    // failure, the minimum's.
    QTest::newRow("both empty: minimum first") << ""
                                               << "" << MIN_EMPTY << false;
    // Equal ends are refused too: the minimum must be strictly below the maximum. The focus goes
    // to the maximum, although either end could be changed.
    QTest::newRow("5 and 5") << "5"
                             << "5" << MAX_NOT_ABOVE << true;
    QTest::newRow("6 and 5") << "6"
                             << "5" << MAX_NOT_ABOVE << true;
    QTest::newRow("manual pair") << "-3"
                                 << "8"
                                 << "" << false;
    // One end may stay automatic; the result then holds a number for the maximum only.
    QTest::newRow("one manual end") << "auto"
                                    << "8"
                                    << "" << false;
  }
  void apply_validates() {
    QFETCH(QString, min_text);
    QFETCH(QString, max_text);
    QFETCH(QString, message);
    QFETCH(bool, focus_max);
    ScopedDialogs dialogs;
    ColorBarSettingsDialog d(QStringLiteral("t"), row("bcyr2", true, false), QStringLiteral("cm"), QStringLiteral("ts"),
                             Range({-1.7, 1.7}));
    d.show();
    // The dialog starts with both ends automatic, so "auto" needs no action. An empty text needs
    // no typing either, as a field just switched to manual is empty.
    const auto set = [](RadioPairWithText* p, const QString& t) {
      if (t == QLatin1String("auto")) return;
      p->radio_bottom->click();
      if (!t.isEmpty()) type(p->edit, t);
    };
    set(d.min_pair, min_text);
    set(d.max_pair, max_text);
    d.btn_apply->click();
    if (message.isEmpty()) {
      QVERIFY(dialogs->asked().isEmpty());
      QCOMPARE(d.result(), int(QDialog::Accepted));
      QVERIFY(d.result_values());
      QCOMPARE(*d.result_values(), d.values());
      // The 8 is fixed here, so a new accepted row must also use 8 as its maximum.
      QCOMPARE(d.result_values()->max_value, std::optional<double>(8));
      return;
    }
    QCOMPARE(dialogs->asked().size(), 1);
    QCOMPARE(dialogs->asked().first().title, QStringLiteral("入力エラー"));
    QCOMPARE(dialogs->asked().first().text, message);
    QVERIFY(d.isVisible());
    QVERIFY(!d.result_values());
    QCOMPARE(d.focusWidget(), focus_max ? d.max_pair->edit : d.min_pair->edit);
  }

  void cancel_or_close_gives_nothing_data() {
    QTest::addColumn<bool>("by_button");
    QTest::newRow("cancel button") << true;
    QTest::newRow("window close") << false;
  }
  // The controls are changed first, so that there is something to throw away when the dialog is
  // left.
  void cancel_or_close_gives_nothing() {
    QFETCH(bool, by_button);
    ColorBarSettingsDialog d(QStringLiteral("x.tif - カラー設定"), row("bcyr2", true, false), QStringLiteral("cm"),
                             QStringLiteral("ts"), Range({-1.7, 1.7}));
    QCOMPARE(d.windowTitle(), QStringLiteral("x.tif - カラー設定"));
    d.show();
    d.check_reversed->click();
    d.min_pair->radio_bottom->click();
    type(d.min_pair->edit, QStringLiteral("1"));
    if (by_button)
      d.btn_cancel->click();
    else
      d.close();
    QVERIFY(!d.isVisible());
    // Rejected is also the value a new `QDialog` starts with, so the empty `result_values()` below
    // is the stronger check.
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QVERIFY(!d.result_values());
  }

  void apply_values_reloads() {
    ColorBarSettingsDialog d(QStringLiteral("t"), std::nullopt, QStringLiteral("cm/year"), QStringLiteral("ar_dr"),
                             Range({-2, 2}));
    QCOMPARE(d.values(), SettingRowValues{});  // no initial values: the defaults
    const SettingRowValues v = row("jet", true, false, -1, 4);
    // Loading must move the controls, the preview and `values()` together; the comparison below is
    // a full round trip.
    d.apply_values(v);
    QCOMPARE(d.values(), v);
    QCOMPARE(preview(d), Ends(-1, 4));
    QCOMPARE(d.preview_bar->scale_unit(), QStringLiteral("cm/year"));
    QCOMPARE(d.min_pair->label->text(), QStringLiteral("cm/year"));
    // A second load without ends must undo the first: the pair goes back to automatic, the -1 is
    // cleared, and the preview returns to the automatic -2 … 2.
    d.apply_values(row("default", false, false));
    QVERIFY(!d.min_pair->is_manual_selected());
    QCOMPARE(d.min_pair->edit->text(), QString());
    QCOMPARE(preview(d), Ends(-2, 2));
  }
};

// The class uses `Q_OBJECT` inside a .cpp, so the moc output has to be included below, after the
// full class definition.
MIRELO_TEST_MAIN(TstColorBarSettingsDialog)
#include "tst_color_bar_settings_dialog.moc"
