/*
 * Checks the layer panel without a viewer window: its switches, toggles, buttons and labels are
 * driven directly, and the outcome is read from status(), from the status_changed signal or from
 * the widgets' texts. A status is three parts, phase and amplitude with an on and a multiplied
 * flag each, and the map tile flag, so most tests compare whole statuses to catch side effects on
 * the other parts. The last test leaves the panel aside and renders a single Switch with icons of
 * its own.
 */
#include "special_menu.h"
#include "switch.h"
#include "test_main.h"
#include "toggle.h"

#include "path_utils.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QLayout>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Status = SpecialMenu::Status;

namespace {

// The map flag defaults to true, the state a new panel starts in, so only tests that switch the
// tiles off name it.
Status make_status(bool phase_on, bool phase_mult, bool amp_on, bool amp_mult, bool orvel = true) {
  Status st;
  st.phase = {phase_on, phase_mult};
  st.amp = {amp_on, amp_mult};
  st.orvel = orvel;
  return st;
}

// Unpacks the status carried by emission i, counted from 0 since the spy was made. The spy stores
// arguments as QVariant, so the status has to be the signal's first argument.
Status spied(const QSignalSpy& spy, int i) {
  return spy.at(i).at(0).value<Status>();
}

// A plain SVG of one colour, so that a rendered indicator tells which icon it shows.
void write_svg(const QString& path, const char* colour) {
  // QVERIFY leaves the enclosing function with a plain return on failure, which is why this helper
  // returns void.
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='80' height='40' viewBox='0 0 80 40'>"
                     "<rect x='0' y='0' width='80' height='40' fill='") +
          colour + "'/></svg>");
}

}  // namespace

// Qt Test runs these slots in the order declared and feeds next_cycle from the rows of
// next_cycle_data. Each test builds its own widgets, so no switch state carries over from one to
// the next.
class TestSpecialMenu : public QObject {
  Q_OBJECT

 private slots:
  void initial_state();
  void only_loaded_rows_react();
  void status_changed_per_widget();
  void next_cycle();
  void next_cycle_data();
  void next_from_initial_steps_through_three_views();
  void layer_labels();
  void map_label_keeps_offline_mark();
  void enable_load();
  void toggle_text_follows_state();
  void switch_shows_slide_icons();
};

void TestSpecialMenu::initial_state() {
  SpecialMenu m;
  QCOMPARE(m.size(), QSize(560, 200));
  QCOMPARE(m.status(), make_status(true, true, true, false, true));
  QCOMPARE(m.l1->text(), QStringLiteral("位相レイヤ: (未読込)"));
  QCOMPARE(m.l2->text(), QStringLiteral("振幅レイヤ: (未読込)"));
  QCOMPARE(m.l3->text(), QStringLiteral("Orvelタイル: (不明な地図)"));
  QCOMPARE(m.b1->text(), QStringLiteral("選択..."));
  QCOMPARE(m.b2->text(), QStringLiteral("選択..."));
  // The rows start disabled although their flags are already set: phase on and multiplied,
  // amplitude on and plain. A load therefore only has to enable a row for the view to be phase
  // over amplitude.
  QVERIFY(!m.s1->isEnabled() && !m.t1->isEnabled() && !m.s2->isEnabled() && !m.t2->isEnabled());
  QVERIFY(m.s3->isEnabled() && m.b1->isEnabled() && m.b2->isEnabled());
  QCOMPARE(m.map_name(), QStringLiteral("標準地図"));
  QVERIFY(m.is_online());
}

void TestSpecialMenu::only_loaded_rows_react() {
  SpecialMenu m;
  m.show();
  QVERIFY(QTest::qWaitForWindowExposed(&m));
  QSignalSpy spy(&m, &SpecialMenu::status_changed);
  // Clicks on the rows of layers not yet loaded change nothing.
  QTest::mouseClick(m.s1, Qt::LeftButton, {}, m.s1->rect().center());
  QTest::mouseClick(m.t1, Qt::LeftButton, {}, m.t1->rect().center());
  QTest::mouseClick(m.s2, Qt::LeftButton, {}, m.s2->rect().center());
  QTest::mouseClick(m.t2, Qt::LeftButton, {}, m.t2->rect().center());
  QCOMPARE(spy.count(), 0);
  QCOMPARE(m.status(), make_status(true, true, true, false, true));

  // The map switch belongs to no file, so it reacts before anything is loaded.
  QTest::mouseClick(m.s3, Qt::LeftButton, {}, m.s3->rect().center());
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spied(spy, 0), make_status(true, true, true, false, false));

  // Setting the label is what enables the amplitude row. The click then turns only amp.multiplied
  // to true; the map flag stays false from the click before.
  m.set_amp_label(QStringLiteral("/data/amp.tif"));
  QTest::mouseClick(m.t2, Qt::LeftButton, {}, m.t2->rect().center());
  QCOMPARE(spy.count(), 2);
  QCOMPARE(spied(spy, 1), make_status(true, true, true, true, false));
}

void TestSpecialMenu::status_changed_per_widget() {
  SpecialMenu m;
  m.set_phase_label(QStringLiteral("/d/p.tif"));
  m.set_amp_label(QStringLiteral("/d/a.tif"));
  // The spy starts after both labels are set, so index 0 is the first switch change below. The
  // changes add up: each expected status differs from the one before it in a single flag.
  QSignalSpy spy(&m, &SpecialMenu::status_changed);
  m.s1->setChecked(false);
  QCOMPARE(spied(spy, 0), make_status(false, true, true, false));
  m.t1->setChecked(false);
  QCOMPARE(spied(spy, 1), make_status(false, false, true, false));
  m.s2->setChecked(false);
  QCOMPARE(spied(spy, 2), make_status(false, false, false, false));
  m.t2->setChecked(true);
  QCOMPARE(spied(spy, 3), make_status(false, false, false, true));
  m.s3->setChecked(false);
  QCOMPARE(spied(spy, 4), make_status(false, false, false, true, false));
  // Setting a state it already has is no change.
  m.s3->setChecked(false);
  // Six setChecked calls but five emissions, because the repeated false on s3 reports nothing.
  QCOMPARE(spy.count(), 5);
  // The load buttons report the status too (the window re-renders after a load).
  m.b1->click();
  m.b2->click();
  QCOMPARE(spy.count(), 7);
  QCOMPARE(spied(spy, 6), make_status(false, false, false, true, false));
}

// The emissions column is the number of flags that differ between before and after, since each
// switch that moves reports once. From (false, true, true, false) to (true, false, false, false)
// three flags change, so 3; with the phase unmultiplied from the start only the two on flags
// change, so 2.
void TestSpecialMenu::next_cycle_data() {
  QTest::addColumn<Status>("before");
  QTest::addColumn<Status>("after");
  QTest::addColumn<int>("emissions");
  // Rule 1: amplitude alone (not multiplied) -> phase alone.
  QTest::newRow("amp alone -> phase alone")
      << make_status(false, true, true, false) << make_status(true, false, false, false) << 3;
  QTest::newRow("amp alone, phase unmultiplied -> phase alone")
      << make_status(false, false, true, false) << make_status(true, false, false, false) << 2;
  // Rule 2: amplitude plain, phase on and multiplied -> amplitude alone.
  QTest::newRow("phase over amp -> amp alone")
      << make_status(true, true, true, false) << make_status(false, true, true, false) << 1;
  // Rule 3: everything else -> phase over amplitude.
  QTest::newRow("phase alone -> phase over amp")
      << make_status(true, false, false, false) << make_status(true, true, true, false) << 2;
  // The amplitude is on without the phase, yet rule 1 does not apply because it is multiplied.
  // Both phase flags rise and the amplitude's multiplied flag falls: 3.
  QTest::newRow("amp multiplied -> phase over amp")
      << make_status(false, false, true, true) << make_status(true, true, true, false) << 3;
  // Rule 2 needs a multiplied phase, so this falls through to rule 3 and only phase.multiplied
  // changes.
  QTest::newRow("both plain -> phase over amp")
      << make_status(true, false, true, false) << make_status(true, true, true, false) << 1;
  QTest::newRow("all off -> phase over amp")
      << make_status(false, false, false, false) << make_status(true, true, true, false) << 3;
}

void TestSpecialMenu::next_cycle() {
  QFETCH(Status, before);
  QFETCH(Status, after);
  QFETCH(int, emissions);
  SpecialMenu m;  // nothing loaded: next() moves the disabled switches all the same
  m.s1->setChecked(before.phase.on);
  m.t1->setChecked(before.phase.multiplied);
  m.s2->setChecked(before.amp.on);
  m.t2->setChecked(before.amp.multiplied);
  QCOMPARE(m.status(), before);
  // Made after the starting state is set, so that the setup's own changes are not counted.
  QSignalSpy spy(&m, &SpecialMenu::status_changed);
  m.next();
  QCOMPARE(m.status(), after);
  QCOMPARE(spy.count(), emissions);
  // Switches move one at a time, so earlier emissions may carry a half-changed status; only the
  // last has to equal the target.
  QCOMPARE(spied(spy, emissions - 1), after);
  QVERIFY(!m.s1->isEnabled() && !m.s2->isEnabled());
}

void TestSpecialMenu::next_from_initial_steps_through_three_views() {
  SpecialMenu m;
  m.set_amp_label(QStringLiteral("/d/a.tif"));  // only the amplitude loaded
  // phase.multiplied stays true here because leaving phase over amplitude only switches the phase
  // off. That is why the next step has three flags to change.
  const Status amp_alone = make_status(false, true, true, false);
  const Status phase_alone = make_status(true, false, false, false);
  const Status phase_over_amp = make_status(true, true, true, false);
  // The start is phase over amplitude, so three steps lead back to it and the last two entries
  // show the cycle repeating. The phase views are not skipped although no phase is loaded.
  const QList<Status> expected{amp_alone, phase_alone, phase_over_amp, amp_alone, phase_alone};
  for (const Status& st : expected) {
    m.next();
    QCOMPARE(m.status(), st);
  }
}

// A label shows the file name alone and keeps the full path in its tooltip. Setting one layer's
// label enables that layer's switch and toggle and leaves the other row as it was.
void TestSpecialMenu::layer_labels() {
  SpecialMenu m;
  const QString phase = QStringLiteral("/data/set 1/dif_20230105-20230212.data.geo.tif");
  const QString amp = QStringLiteral("/data/amp.tif");
  m.set_phase_label(phase);
  QCOMPARE(m.l1->text(), QStringLiteral("位相レイヤ:dif_20230105-20230212.data.geo.tif"));
  QCOMPARE(m.l1->toolTip(), phase);
  QVERIFY(m.s1->isEnabled() && m.t1->isEnabled());
  QVERIFY(!m.s2->isEnabled() && !m.t2->isEnabled());
  m.set_amp_label(amp);
  QCOMPARE(m.l2->text(), QStringLiteral("振幅レイヤ:amp.tif"));
  QCOMPARE(m.l2->toolTip(), amp);
  QVERIFY(m.s2->isEnabled() && m.t2->isEnabled());
  // However long the name, the panel keeps its fixed size and its rows fit inside it.
  const QString long_name = QStringLiteral("dif_20230105-20230212_") + QString(80, QLatin1Char('x')) + ".tif";
  m.set_phase_label(QStringLiteral("/data/") + long_name);
  QCOMPARE(m.l1->text(), QStringLiteral("位相レイヤ:") + long_name);
  QCOMPARE(m.sizeHint(), QSize(560, 200));
  // The layout's minimum must not grow with the label's text, or a long name would push the
  // buttons out of the 560 pixel panel.
  QVERIFY(m.layout()->minimumSize().width() <= 560);
}

void TestSpecialMenu::map_label_keeps_offline_mark() {
  SpecialMenu m;
  m.set_map_label(QStringLiteral("標準地図"));
  QCOMPARE(m.l3->text(), QStringLiteral("Orvelタイル: 標準地図"));
  // The name and the online state are kept apart: nullopt keeps the name and changes the state,
  // while a name without a second argument keeps the state. The mark thus survives the change of
  // map below.
  m.set_map_label(std::nullopt, false);
  QCOMPARE(m.l3->text(), QStringLiteral("Orvelタイル: 標準地図 (オフライン)"));
  m.set_map_label(QStringLiteral("写真"));
  QCOMPARE(m.l3->text(), QStringLiteral("Orvelタイル: 写真 (オフライン)"));
  m.set_map_label(std::nullopt, true);
  QCOMPARE(m.l3->text(), QStringLiteral("Orvelタイル: 写真"));
}

// Only the two load buttons are locked and released; the map switch stays usable meanwhile.
void TestSpecialMenu::enable_load() {
  SpecialMenu m;
  m.enable_load(false);
  QVERIFY(!m.b1->isEnabled() && !m.b2->isEnabled());
  QVERIFY(m.s3->isEnabled());
  m.enable_load(true);
  QVERIFY(m.b1->isEnabled() && m.b2->isEnabled());
}

// The text names what a click would do, not the current state: a multiplied layer offers 解除, a
// plain one 乗算. It also follows changes made by code, not just clicks.
void TestSpecialMenu::toggle_text_follows_state() {
  SpecialMenu m;
  QCOMPARE(m.t1->text(), QStringLiteral("解除"));
  QCOMPARE(m.t2->text(), QStringLiteral("乗算"));
  m.t1->setChecked(false);
  m.t2->setChecked(true);
  QCOMPARE(m.t1->text(), QStringLiteral("乗算"));
  QCOMPARE(m.t2->text(), QStringLiteral("解除"));
}

void TestSpecialMenu::switch_shows_slide_icons() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("icons")));
  write_svg(dir.filePath(QStringLiteral("icons/11a_slide_sw_on.svg")), "#00ff00");
  write_svg(dir.filePath(QStringLiteral("icons/11b_slide_sw_off.svg")), "#ff0000");
  write_svg(dir.filePath(QStringLiteral("icons/11c_slide_sw_disabled.svg")), "#0000ff");
  // The icons are written and the base is set before the Switch exists, so it finds these files
  // whenever it loads them.
  path_utils::set_bases(dir.path(), QString());

  Switch sw;
  sw.resize(sw.sizeHint());
  // Each icon is one flat colour, so a single pixel from the middle of the indicator tells which
  // is drawn. Every call grabs the widget anew and so sees the current state.
  auto indicator_colour = [&sw]() {
    const QImage img = sw.grab().toImage();
    // The indicator sits at the left, vertically centred.
    return img.pixelColor(Switch::INDICATOR_WIDTH / 2, img.height() / 2);
  };
  sw.setChecked(true);
  QCOMPARE(indicator_colour(), QColor(0, 255, 0));
  sw.setChecked(false);
  QCOMPARE(indicator_colour(), QColor(255, 0, 0));
  sw.setEnabled(false);
  QCOMPARE(indicator_colour(), QColor(0, 0, 255));
  // Disabled takes precedence over checked: the switch stays blue although it is now on.
  sw.setChecked(true);
  QCOMPARE(indicator_colour(), QColor(0, 0, 255));
  QVERIFY(sw.sizeHint().height() >= Switch::INDICATOR_HEIGHT);
  // The bases are shared by the whole process, and the temporary folder is deleted when this
  // function ends, so they must not go on pointing at it.
  path_utils::reset_bases();
}

MIRELO_TEST_MAIN(TestSpecialMenu)
#include "tst_special_menu.moc"
