// The colour scale of a window's active layer: which key is active (by kind, by path), the range
// and unit its colour bar shows and the rendering uses, grey mode, clicks, overrides and new
// common settings.
#include "color_bar.h"
#include "color_bar_settings_dialog.h"
#include "common_settings_dialog.h"
#include "colour_scale_rule.h"
#include "geotiff_fixtures.h"
#include "layer_document.h"
#include "log_capture.h"
#include "path_utils.h"
#include "radio_pair_with_text.h"
#include "settings_file.h"
#include "scripted_dialogs.h"
#include "special_menu.h"
#include "switch.h"
#include "test_main.h"
#include "tifdata.h"
#include "viewer.h"
#include "viewer_test_settings.h"
#include "viewer_windows_ctrl.h"

#include <QDir>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

using namespace geotiff_fixtures;

namespace {

// The warning that before_any_load expects when the colour bar is clicked in a window without an
// image.
const QString NO_IMAGE = QStringLiteral("画像が表示されていないため設定できません．");
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Centimetres as the radians an unwrapped-phase file holds.
double rad(double cm) {
  // The inverse of the conversion to centimetres: rad(5.1) times PHASE_RAD_TO_CM is 5.1 again, so
  // the cases can be written in the unit the colour bar shows.
  return cm / PHASE_RAD_TO_CM;
}

// Puts the head values into the first pixels and `rest` into the others. The head must not be
// longer than the grid, as the writes are not bounds-checked. The zeros that fill the rest lie
// between the head values of most cases, so {-0.4, 1.7} still has the minimum -0.4 and the maximum
// 1.7.
std::vector<double> with_values(const Grid& g, std::initializer_list<double> head, double rest = 0.0) {
  std::vector<double> v(g.size(), rest);
  size_t i = 0;
  for (double x : head) v[i++] = x;
  return v;
}

// Errors of the window itself (the test windows' tile workers, without proxies, log their own).
int window_errors(const LogCapture& log) {
  // Counts the captured records that start with ERROR, leaving out those that mention "workerC:".
  // Warnings and other levels do not count.
  int n = 0;
  for (const QString& r : log.records())
    if (r.startsWith(QLatin1String("ERROR")) && !r.contains(QLatin1String("workerC:"))) ++n;
  return n;
}

// What the colour bar displays at one moment, copied out of the widget so that a test can compare
// the ends and the unit together.
struct Shown {
  bool scale;
  double mn, mx;
  QString unit;
};

// Reads the bar itself rather than the window's settings, so a range that was computed but did not
// reach the widget fails the test.
Shown shown(const Viewer& v) {
  return {v.widgets().colorbar->is_scale_enabled(), v.widgets().colorbar->scale_min(),
          v.widgets().colorbar->scale_max(), v.widgets().colorbar->scale_unit()};
}

}  // namespace

// The cases go from the pure rules (key by path, key by kind, target by switches) to a loaded
// window and then to several windows under one controller. They share the temporary folders, which
// live until cleanupTestCase, and the palettes loaded in initTestCase; the windows themselves are
// made anew in each test.
class TstColourScale : public QObject {
  Q_OBJECT

  QTemporaryDir _user;
  // The default grid, used for the rasters the tests write; the fixture functions take their pixel
  // count from it.
  Grid _grid = Grid{};

  // A product alone in a folder of its own (no interferogram to offer as amplitude).
  QString single(const QString& name, const std::vector<double>& values, std::optional<double> nodata = {}) {
    // The folder is on the heap because the returned path has to stay valid after this function
    // returns; a local QTemporaryDir would delete the file at once.
    auto* dir = new QTemporaryDir;
    _dirs.append(dir);
    return write_single(dir->path(), name, _grid, values, GDT_Float32, nodata);
  }
  // Owns the folders made by single and by the interferogram case; they are deleted together in
  // cleanupTestCase.
  QList<QTemporaryDir*> _dirs;

 private slots:
  // The bases are set first, so that init_colors and later path lookups run with the resource
  // folder from the environment and a temporary user folder. Without the palettes the later
  // comparisons of names and stops would have no meaning, hence the check.
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
  }
  void cleanupTestCase() { qDeleteAll(_dirs); }

  // The rows pin down how a path is split: '/', '_' and '-' separate tokens, dots and backslashes
  // do not, case and surrounding blanks are ignored, and a token has to match as a whole. When two
  // tokens match, qe and ts come before dif and unw, whatever their order in the path.
  void key_from_path_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("key");  // empty: none
    QTest::newRow("interferogram name") << "/data/dif_20230105-20230212.data.geo.tif"
                                        << "dif";
    QTest::newRow("unwrapped name") << "/data/unw_20230105-20230212.data.geo.tif"
                                    << "unw";
    // Split at the underscore, the name gives "area1" and "qe.data.tif"; the second is not the
    // token "qe", so there is no key.
    QTest::newRow("dot is not a separator") << "/data/area1_qe.data.tif"
                                            << "";
    QTest::newRow("folder qe") << "/data/qe/area1.tif"
                               << "qe_qu";
    QTest::newRow("folder QU, upper case, blanks") << "  /DATA/QU/x.tif  "
                                                   << "qe_qu";
    QTest::newRow("folder ar with hyphen") << "/x/ar-2023/a.tif"
                                           << "ar_dr";
    QTest::newRow("folder dr") << "/x/dr/a.tif"
                               << "ar_dr";
    QTest::newRow("folder ts") << "/x/ts/a.tif"
                               << "ts";
    // Here dif comes first in the path and is a whole folder name, yet qe decides: the order of
    // the rules counts, not that of the tokens.
    QTest::newRow("qe wins over dif") << "/x/dif/qe/a.tif"
                                      << "qe_qu";
    QTest::newRow("ts wins over unw") << "/x/unw_ts_a.tif"
                                      << "ts";
    // The folder is called qe, but without a '/' the whole text is a single piece that matches no
    // token.
    QTest::newRow("backslash is not a separator") << "C:\\data\\qe\\a.tif"
                                                  << "";
    // "diff" begins with dif and "unwrap" with unw; a plain substring search would wrongly give a
    // key here.
    QTest::newRow("token inside a word") << "/x/diff/unwrap/a.tif"
                                         << "";
    QTest::newRow("name other") << "/x/other/a.tif"
                                << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blank") << "   "
                           << "";
  }
  void key_from_path() {
    QFETCH(QString, path);
    QFETCH(QString, key);
    QCOMPARE(colour_scale_rule::layer_key_from_path(path).value_or(QString()), key);
    // No path at all must give no key, just as an empty or blank path does.
    QVERIFY(!colour_scale_rule::layer_key_from_path(std::nullopt));
  }

  // The kind is the surer source: eight kinds map to six keys, with AR and DR sharing one row and
  // QE and QU another. OTHER_TIF yields "other" here, while a path containing that word yields
  // nothing in key_from_path.
  void key_from_kind() {
    const QList<std::pair<FileFilter, QString>> rows = {{FileFilter::DIF, "dif"},  {FileFilter::UNW, "unw"},
                                                        {FileFilter::TS, "ts"},    {FileFilter::AR, "ar_dr"},
                                                        {FileFilter::DR, "ar_dr"}, {FileFilter::QE, "qe_qu"},
                                                        {FileFilter::QU, "qe_qu"}, {FileFilter::OTHER_TIF, "other"}};
    for (const auto& [kind, key] : rows) QCOMPARE(*colour_scale_rule::layer_key_from_filter(kind), key);
    QVERIFY(!colour_scale_rule::layer_key_from_filter(std::nullopt));
  }

  // The bar is clickable even before a load, but a click then leads to a warning instead of the
  // settings dialog. The window has to be usable in this state without logging an error.
  void before_any_load() {
    ScopedDialogs d;
    LogCapture log;
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    QCOMPARE(v.widgets().colorbar->palette_name(), QStringLiteral("default"));
    QVERIFY(!v.widgets().colorbar->is_scale_enabled());
    QVERIFY(v.widgets().colorbar->is_clickable());
    QCOMPARE(v.widgets().colorbar->click_title(), QStringLiteral("未表示"));
    // The release alone is sent, with no press before it; the bar takes the release as the click.
    QTest::mouseRelease(v.widgets().colorbar, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(d->asked().size(), 1);
    QCOMPARE(d->asked().first().icon, QMessageBox::Warning);
    QCOMPARE(d->asked().first().title, QStringLiteral("カラー設定"));
    QCOMPARE(d->asked().first().text, NO_IMAGE);
    QCOMPARE(window_errors(log), 0);
  }

  // Each row names a file content and the scale it must give. The ends are written as integers
  // because the automatic ranges are widened to whole numbers: outward at both ends for unw,
  // symmetric about zero for ts, qe and dr.
  void scale_of_the_loaded_layer_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("manual_rows");  // the common rows carry manual ends 1 … 5
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("mn");
    QTest::addColumn<int>("mx");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("palette");
    QTest::addColumn<int>("stops");
    // The interferogram's range is fixed at -12 … 12 whatever the pixels hold, and the next row
    // shows that manual ends do not change it.
    QTest::newRow("dif") << "dif" << false << "dif" << -12 << 12 << "cm"
                         << "default" << 64;
    QTest::newRow("dif ignores manual ends") << "dif" << true << "dif" << -12 << 12 << "cm"
                                             << "default" << 64;
    // -2.3 goes down to -3 and 5.1 up to 6; the two ends are rounded separately, so the range need
    // not be symmetric.
    QTest::newRow("unw -2.3…5.1 cm") << "unw" << false << "unw" << -3 << 6 << "cm"
                                     << "bcyr2" << 16;
    QTest::newRow("unw, manual ends") << "unw" << true << "unw" << 1 << 5 << "cm"
                                      << "bcyr2" << 16;
    // The added NaN, infinity and no-data pixels must leave the range as in the plain unw row;
    // were the no-data value of -100 cm counted, the lower end would be -100.
    QTest::newRow("unw without data pixels counted") << "unw nodata" << false << "unw" << -3 << 6 << "cm"
                                                     << "bcyr2" << 16;
    // The larger magnitude decides: 1.7 is rounded up to 2 and used on both sides, although the
    // smallest value is only -0.4.
    QTest::newRow("ts -0.4…1.7") << "ts" << false << "ts" << -2 << 2 << "cm"
                                 << "bcyr2" << 16;
    // Values of -0.5 and 0.4 would round to ±1, but this row expects ±3: a small velocity range is
    // not narrowed that far.
    QTest::newRow("qe within ±0.5") << "qe" << false << "qe_qu" << -3 << 3 << "cm/year"
                                    << "bcyr2" << 16;
    // The largest magnitude is 7.5, from the negative side, which rounds up to 8.
    QTest::newRow("dr") << "dr" << false << "ar_dr" << -8 << 8 << "cm/year"
                        << "bcyr2" << 16;
    // Files of no known kind (coherence most often) have their own row: grey over 0 … 1.
    QTest::newRow("other kind") << "other" << false << "other" << 0 << 1 << ""
                                << "gray" << 16;
    QTest::newRow("other kind, manual ends") << "other" << true << "other" << 1 << 5 << ""
                                             << "gray" << 16;
    // With each pixel at the no-data value there is nothing to measure, so the range becomes -1 …
    // 1 and the scale stays shown.
    QTest::newRow("no valid pixel: fall-back") << "ts empty" << false << "ts" << -1 << 1 << "cm"
                                               << "bcyr2" << 16;
  }
  // Writes the file for the row, loads it as a dropped file and checks the key, the colour bar and
  // then the rendered index of the first pixel, so that the bar and the picture are held to the
  // same range.
  void scale_of_the_loaded_layer() {
    QFETCH(QString, kind);
    QFETCH(bool, manual_rows);
    QFETCH(QString, key);
    QFETCH(int, mn);
    QFETCH(int, mx);
    QFETCH(QString, unit);
    QFETCH(QString, palette);
    QFETCH(int, stops);
    QString path;
    // An interferogram is written from two sets of values, so single cannot serve; its folder
    // joins _dirs by hand to live as long as the others.
    if (kind == QLatin1String("dif")) {
      QTemporaryDir* dir = new QTemporaryDir;
      _dirs.append(dir);
      path = write_dif(dir->path(), _grid, filled(_grid, 50.0), filled(_grid, 0.5));
    }
    if (kind == QLatin1String("unw")) path = single(unw_name(), with_values(_grid, {rad(-2.3), rad(5.1)}));
    if (kind == QLatin1String("unw nodata"))
      path = single(unw_name(), with_values(_grid, {rad(-2.3), rad(5.1), NaN, INFINITY, rad(-100)}), rad(-100));
    if (kind == QLatin1String("ts")) path = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    if (kind == QLatin1String("ts empty")) path = single(ts_name(), filled(_grid, -9999.0), -9999.0);
    if (kind == QLatin1String("qe"))
      path = single(velocity_name(QStringLiteral("qe")), with_values(_grid, {-0.5, 0.4}));
    if (kind == QLatin1String("dr")) path = single(velocity_name(QStringLiteral("dr")), with_values(_grid, {-7.5, 2}));
    if (kind == QLatin1String("other")) path = single(QStringLiteral("elevation.tif"), with_values(_grid, {-7.5, 2}));
    QVERIFY(!path.isEmpty());

    CommonSettings common = default_settings();
    // The manual ends go into all rows, not just the one under test, so the dif case proves that
    // its row ignores them rather than that they were missing.
    if (manual_rows)
      for (auto& [id, row] : common.rows) {
        row.min_value = 1;
        row.max_value = 5;
      }
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // an interferogram gives its phase too
    LogCapture log;
    Viewer v(nullptr, 0, small_tile_settings(), common);
    v.load_drop(path);
    QCOMPARE(v.active_layer_key().value_or(QString()), key);
    QCOMPARE(v.widgets().colorbar->click_title(), path);
    const Shown s = shown(v);
    QVERIFY(s.scale);
    // The columns hold int while the bar holds double; QCOMPARE needs both sides to have the same
    // type.
    QCOMPARE(s.mn, double(mn));
    QCOMPARE(s.mx, double(mx));
    QCOMPARE(s.unit, unit);
    QCOMPARE(v.widgets().colorbar->palette_name(), palette);
    QCOMPARE(v.widgets().colorbar->colors().size(), stops);
    QVERIFY(!v.widgets().colorbar->is_grayscale_enabled());
    QVERIFY(v.widgets().colorbar->is_clickable());
    QCOMPARE(window_errors(log), 0);
    // The rendering uses the same range: a value at the top of the range is in the last bin
    // (the first when the row is reversed).
    if (v.layers().oth) {
      const bool reversed = common.row(key)->reversed;
      const auto bin = [&](double cm) {
        // For ts, -0.4 in -2 … 2 gives 16 × 1.6 / 4 = 6.4, so bin 6, or 9 when reversed. A value
        // at the upper end gives 16 and is clamped to 15; the -7.5 of the other kind lies below
        // its range 0 … 1 and is clamped to 0.
        const int k = std::clamp(int(std::floor(16 * (cm - mn) / double(mx - mn))), 0, 15);
        return reversed ? 15 - k : k;
      };
      // The unw band holds radians while its range is in centimetres, so the value is converted
      // before the bin is worked out; the other keys use the stored value as it is.
      const double first_cm = v.layers().oth->value(0, 0) * (key == QLatin1String("unw") ? PHASE_RAD_TO_CM : 1.0);
      // The guard is for the file without a valid pixel, whose first pixel has no bin to compare.
      if (v.layers().oth->is_valid(0, 0)) QCOMPARE(int(v.layers().J[0]), bin(first_cm));
    }
  }

  // The same kind of file as in the dif case, but the question about the phase is answered No. The
  // window then shows amplitude in grey, for which there are no colour settings to open.
  void amplitude_alone_is_grey() {
    QTemporaryDir dir;
    const QString dif = write_dif(dir.path(), _grid, filled(_grid, 50.0), filled(_grid, 0.5));
    ScopedDialogs d;
    d->push_button(QMessageBox::No);  // amplitude only
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(dif);
    QVERIFY(v.widgets().colorbar->is_grayscale_enabled());
    QVERIFY(!v.widgets().colorbar->is_clickable());
    // The key comes from the file's path (the phase switch is on, no phase kind); no unit while the
    // phase layer is not visible, so no right pad.
    QCOMPARE(v.active_layer_key().value_or(QString()), QStringLiteral("dif"));
    QCOMPARE(v.widgets().colorbar->scale_unit(), QString());
    QCOMPARE(v.widgets().colorbar->scale_right_pad(), 0);
    // A click on the grey bar does nothing at all.
    d->clear();
    // The bar is not clickable now, so the signal is raised directly to reach the window's own
    // handler. The record of dialogs was cleared just before, so the load's question does not
    // count as an answer to this click.
    emit v.widgets().colorbar->clicked(v.widgets().colorbar->click_title());
    QVERIFY(d->asked().isEmpty());
  }

  // With neither layer switched on, the loaded phase still decides the key and the bar keeps its
  // colour scale. The unit goes away because the phase is not visible, and the bar does not turn
  // grey as it does for amplitude alone.
  void both_switches_off_phase_kind_decides() {
    QTemporaryDir dir;
    const QString dif = write_dif(dir.path(), _grid, filled(_grid, 50.0), filled(_grid, 0.5));
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(dif);
    v.widgets().layer_panel->s1->setChecked(false);
    v.widgets().layer_panel->s2->setChecked(false);
    QCOMPARE(v.active_layer_key().value_or(QString()), QStringLiteral("dif"));
    QVERIFY(v.widgets().colorbar->is_scale_enabled());
    QCOMPARE(v.widgets().colorbar->scale_unit(), QString());
    QVERIFY(!v.widgets().colorbar->is_grayscale_enabled());
  }

  // Opens the dialog twice and rejects it both times, first with the common row in use and then
  // with a row of the window's own, to see which values the dialog is given.
  void click_on_a_loaded_layer() {
    const QString ts = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(ts);
    // The dialog opens with the title, the row and the unit of the loaded layer; what it is given
    // as the automatic range is the layer's symmetric one.
    std::optional<SettingRowValues> opened;
    const auto look = [&](QDialog& dlg) {
      auto* c = qobject_cast<ColorBarSettingsDialog*>(&dlg);
      if (!c) return int(QDialog::Rejected);
      // QCOMPARE and QVERIFY return without a value on failure, which a lambda returning int
      // cannot do; the inner lambda gives them a void function to leave. A failed check there is
      // still recorded, and the dialog is still rejected.
      [&] {
        QCOMPARE(c->windowTitle(), QFileInfo(ts).fileName() + QStringLiteral(" - カラー設定"));
        QCOMPARE(c->preview_bar->scale_unit(), QStringLiteral("cm"));
        QVERIFY(!c->preview_bar->is_grayscale_enabled());
      }();
      opened = c->values();
      return int(QDialog::Rejected);
    };
    d->push_dialog(look);
    emit v.widgets().colorbar->clicked(v.widgets().colorbar->click_title());
    // Nothing pending means that the scripted answer was used, so the dialog did open during the
    // signal.
    QCOMPARE(d->pending(), 0);
    QCOMPARE(opened, std::optional(*default_settings().row(QStringLiteral("ts"))));
    QCOMPARE(v.active_layer_key(), std::optional<QString>(QStringLiteral("ts")));
    // The file stores Float32, so 1.7 comes back as the nearest float and the expected ends are
    // built from 1.7f. They are not rounded here, although the colour bar shows ±2 for the same
    // layer.
    QCOMPARE(v.automatic_range(ts, QStringLiteral("ts")), std::optional(std::pair{-double(1.7f), double(1.7f)}));
    // An override is what the dialog opens with next time.
    SettingRowValues own = *opened;
    // One field differs from the common row, so the second opening can tell the override from the
    // defaults.
    own.min_value = -5;
    v.set_colour_override(QStringLiteral("ts"), own);
    d->push_dialog(look);
    emit v.widgets().colorbar->clicked(v.widgets().colorbar->click_title());
    QCOMPARE(opened, std::optional(own));
  }

  // Which layer the colour scale is for, from the switches and the layers alone; among them a
  // layer whose kind neither its kind nor its path tells (no load makes one: layers by hand).
  void target_of_switches_and_layers_data() {
    QTest::addColumn<bool>("phase_on");
    QTest::addColumn<bool>("amp_on");
    QTest::addColumn<QString>("phase");   // path of the phase layer; empty: none
    QTest::addColumn<int>("phase_kind");  // -1: none
    QTest::addColumn<QString>("amp");
    QTest::addColumn<int>("amp_kind");
    QTest::addColumn<QString>("path");  // expected; empty: none
    QTest::addColumn<QString>("key");   // expected; empty: none
    const QString unw = QStringLiteral("/d/unw_20230105-20230212.data.geo.tif");
    const QString dif = QStringLiteral("/d/dif_20230105-20230212.data.geo.tif");
    // The columns carry kinds as int so that -1 can stand for no kind; the test turns them back
    // into optionals.
    const int UNW = int(FileFilter::UNW), DIF = int(FileFilter::DIF);
    // The phase layer is the target unless amplitude alone is switched on. When the layer so
    // chosen is absent, the other one is used if it exists, as the later rows show.
    QTest::newRow("phase on: the phase layer") << true << false << unw << UNW << dif << DIF << unw << "unw";
    QTest::newRow("both on: the phase layer") << true << true << unw << UNW << dif << DIF << unw << "unw";
    QTest::newRow("amplitude alone on") << false << true << unw << UNW << dif << DIF << dif << "dif";
    QTest::newRow("both off: the phase kind") << false << false << unw << UNW << dif << DIF << unw << "unw";
    QTest::newRow("both off, amplitude only") << false << false << "" << -1 << dif << DIF << dif << "dif";
    // The phase switch is on but there is no phase layer and no phase kind, so the amplitude's
    // path is the target and its name gives the key.
    QTest::newRow("phase on, amplitude only: key by path") << true << false << "" << -1 << dif << DIF << dif << "dif";
    QTest::newRow("amplitude on, phase only: key by path") << false << true << unw << UNW << "" << -1 << unw << "unw";
    // A path without a key is a valid result: the layer is known, but neither its kind nor a token
    // in its path names a settings row.
    QTest::newRow("no kind, no token") << true << false << "" << -1 << "/d/amplitude.tif" << -1 << "/d/amplitude.tif"
                                       << "";
  }
  // Builds the layers in memory and calls the rule directly, so combinations that a load would not
  // produce can be tried without a window.
  void target_of_switches_and_layers() {
    QFETCH(bool, phase_on);
    QFETCH(bool, amp_on);
    QFETCH(QString, phase);
    QFETCH(int, phase_kind);
    QFETCH(QString, amp);
    QFETCH(int, amp_kind);
    QFETCH(QString, path);
    QFETCH(QString, key);
    const auto kind = [](int k) { return k < 0 ? std::nullopt : std::optional(FileFilter(k)); };
    TifData t;
    // Before a layer is set, the target has neither a path nor a key, whatever the switches say.
    QVERIFY(resolve_colour_scale({phase_on, amp_on}, t) == ColourScaleTarget{});
    // One small band serves both layers, since the target depends on which layers exist and not on
    // their pixels.
    const RasterBand band = RasterBand::from_floats(2, 2, {1, 2, 3, 4});
    if (!phase.isEmpty()) t.oth = band;
    if (!amp.isEmpty()) t.amp = band;
    t.phspath = phase;
    t.phsfilt = kind(phase_kind);
    t.amppath = amp;
    t.ampfilt = kind(amp_kind);
    // Called once the bands, paths and kinds are in place, since it works from what the object
    // holds by then.
    t.prepare_data();
    const ColourScaleTarget target = resolve_colour_scale({phase_on, amp_on}, t);
    QCOMPARE(target.image_path.value_or(QString()), path);
    QCOMPARE(target.layer_key.value_or(QString()), key);
  }

  // Files are deleted or created between the calls, so the result itself tells whether a range
  // came from the loaded band, from a kept result or from a new read.
  void automatic_range_cache() {
    const QString unw = single(unw_name(), with_values(_grid, {rad(-2.3), rad(5.1)}));
    const QString ts = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    ScopedDialogs d;
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(unw);
    // The loaded layer's band serves: the file is not read again.
    QVERIFY(QFile::remove(unw));
    // The file has gone, so a range can come from memory only. The blanks around the key must not
    // matter: it is still taken as unw, with separate ends in centimetres.
    const auto loaded = v.automatic_range(unw, QStringLiteral(" unw "));
    QVERIFY(loaded);
    // The radians were stored as floats and converted back, so -2.3 and 5.1 are met closely but
    // not exactly.
    QVERIFY(std::fabs(loaded->first + 2.3) < 1e-6 && std::fabs(loaded->second - 5.1) < 1e-6);
    // The same path under another key is a symmetric range of the raw values.
    const auto raw = v.automatic_range(unw, QStringLiteral("ts"));
    QVERIFY(raw);
    // Under a symmetric key the larger magnitude stands on both sides, here rad(5.1) without
    // conversion. It also shows that a kept result belongs to the path and key together; by path
    // alone, the unw range would come back.
    QCOMPARE(raw->second, -raw->first);
    QVERIFY(std::fabs(raw->second - rad(5.1)) < 1e-6);
    // A file not loaded is read once; the result is kept after the file has gone.
    const auto first = v.automatic_range(ts, QStringLiteral("ts"));
    QVERIFY(first);
    QVERIFY(QFile::remove(ts));
    // Reading again would fail now, so an equal range must be the kept one.
    QCOMPARE(v.automatic_range(ts, QStringLiteral("ts")), first);
    // A failed read is not kept.
    LogCapture log;
    const QString later = QFileInfo(ts).absolutePath() + QStringLiteral("/later.tif");
    // The file does not exist yet. The call gives no range and, as the next check shows, no error
    // of the window in the log.
    QVERIFY(!v.automatic_range(later, QStringLiteral("ts")));
    QCOMPARE(window_errors(log), 0);
    write_single(QFileInfo(later).absolutePath(), QStringLiteral("later.tif"), _grid, with_values(_grid, {3.0}));
    // Had the failure been remembered, this would still be empty. The values 3 and 0 give -3 … 3,
    // and 3.0 is exact as a float, so no tolerance is needed.
    QCOMPARE(v.automatic_range(later, QStringLiteral("ts")), std::optional(std::pair{-3.0, 3.0}));
  }

  // Typed ends with a fraction reach the colour bar and the rendering exactly, whether they come
  // from the common row or from the colour bar dialog typed by hand.
  void typed_fractions_reach_bar_and_rendering_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("by_dialog");
    QTest::addColumn<QString>("min_text");
    QTest::addColumn<QString>("max_text");
    QTest::addColumn<QString>("labels");
    // The labels are the lower end, the middle and the upper end. The asymmetric row below shows
    // that the middle is computed and not simply zero: (-20.5 + 2.5) / 2 = -9.
    QTest::newRow("ts common row") << "ts" << false << "-0.5"
                                   << "0.5"
                                   << "-0.5|0|0.5";
    QTest::newRow("ts typed in the dialog") << "ts" << true << "-0.5"
                                            << "0.5"
                                            << "-0.5|0|0.5";
    QTest::newRow("ts typed -20.5 … 2.5") << "ts" << true << "-20.5"
                                          << "2.5"
                                          << "-20.5|-9|2.5";
    QTest::newRow("other common row") << "other" << false << "0.1"
                                      << "0.9"
                                      << "0.1|0.5|0.9";
  }
  // Both routes end in the same checks: the bar's ends equal the typed numbers, without the
  // rounding used for automatic ranges, and the pixels are binned by those same ends.
  void typed_fractions_reach_bar_and_rendering() {
    QFETCH(QString, kind);
    QFETCH(bool, by_dialog);
    QFETCH(QString, min_text);
    QFETCH(QString, max_text);
    QFETCH(QString, labels);
    // coherence.tif has no token that gives a key, so it falls under "other". `kind` is used below
    // as the key of the settings row as well, which works because both names are also keys.
    const QString path = kind == QLatin1String("ts")
                             ? single(ts_name(), with_values(_grid, {-0.4, 0.3, 1.7}))
                             : single(QStringLiteral("coherence.tif"), with_values(_grid, {0.33, 0.77}));
    const double mn = min_text.toDouble(), mx = max_text.toDouble();
    CommonSettings common = default_settings();
    // On this route the window is created with the ends already in its common row. On the dialog
    // route it starts from the defaults, so the ends can only come from the typed text.
    if (!by_dialog) {
      SettingRowValues row = *common.row(kind);
      row.min_value = mn;
      row.max_value = mx;
      common.set_row(kind, row);
    }
    ScopedDialogs d;
    LogCapture log;
    Viewer v(nullptr, 0, small_tile_settings(), common);
    v.load_drop(path);
    if (by_dialog) {
      d->push_dialog([&](QDialog& dlg) {
        auto* c = qobject_cast<ColorBarSettingsDialog*>(&dlg);
        if (!c) return int(QDialog::Rejected);
        c->show();
        for (auto [pair, text] : {std::pair{c->min_pair, min_text}, std::pair{c->max_pair, max_text}}) {
          // The radio button is clicked and the text typed key by key, instead of set_manual and
          // setText as in click_opens_the_dialog, so the fraction passes through the edit's own
          // handling of input.
          pair->radio_bottom->click();
          QTest::keyClicks(pair->edit, text);
        }
        c->btn_apply->click();
        return c->result();
      });
      QTest::mouseRelease(v.widgets().colorbar, Qt::LeftButton, {}, QPoint(10, 10));
      QCOMPARE(d->pending(), 0);
      // The row stored for the window must hold the typed number itself, before the bar or the
      // rendering makes use of it.
      QCOMPARE(v.colour_scale().overrides().value(kind).min_value, std::optional<double>(mn));
    }
    QCOMPARE(window_errors(log), 0);
    QCOMPARE(shown(v).mn, mn);
    QCOMPARE(shown(v).mx, mx);
    // The labels are laid out for a fixed width of 400, so the result does not hang on the width
    // the window happens to have.
    QStringList texts;
    for (const auto& l : v.widgets().colorbar->scale_labels(QRect(0, 0, 400, v.widgets().colorbar->height())))
      texts << l.text;
    QCOMPARE(texts.join(QLatin1Char('|')), labels);
    // Every pixel is in the bin of the typed range (the first when the row is reversed).
    const bool reversed = v.colour_scale().effective_row(kind)->reversed;
    const auto& band = *v.layers().oth;
    int checked = 0;
    for (int r = 0; r < band.rows(); ++r)
      for (int col = 0; col < band.cols(); ++col) {
        if (!band.is_valid(r, col)) continue;
        // With -0.5 … 0.5, the value 0.3 gives 16 × 0.8 = 12.8, so bin 12. 1.7 lies above the
        // range and is clamped to 15; in 0.1 … 0.9 the zero pixels lie below it and are clamped to
        // 0.
        const int k = std::clamp(int(std::floor(16 * (band.value(r, col) - mn) / (mx - mn))), 0, 15);
        // J holds one bin per pixel, row after row, so the index is the row times the number of
        // columns plus the column.
        QCOMPARE(int(v.layers().J[size_t(r) * size_t(band.cols()) + size_t(col)]), reversed ? 15 - k : k);
        ++checked;
      }
    // Without this, a band with no valid pixel would pass, the loop having compared nothing.
    QVERIFY(checked > 0);
  }

  // A click opens the colour bar dialog over the window with what the window uses now; applied
  // values become the window's own row, cancelled ones change nothing.
  void click_opens_the_dialog_data() {
    QTest::addColumn<bool>("apply");
    QTest::newRow("applied") << true;
    QTest::newRow("cancelled after edits") << false;
  }
  // Makes the same edits in both cases and varies only the closing button, so a change after
  // Cancel would show that the dialog writes to the window too early.
  void click_opens_the_dialog() {
    QFETCH(bool, apply);
    const QString ts = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    ScopedDialogs d;
    LogCapture log;
    Viewer v(nullptr, 0, small_tile_settings(), default_settings());
    v.load_drop(ts);
    // The picture before the click, to tell a new rendering from an untouched one.
    const QImage before = v.layers().pRGB();
    d->push_dialog([&](QDialog& dlg) {
      auto* c = qobject_cast<ColorBarSettingsDialog*>(&dlg);
      if (!c) return int(QDialog::Rejected);
      [&] {
        QCOMPARE(c->parentWidget(), &v);
        QCOMPARE(c->windowTitle(), QFileInfo(ts).fileName() + QStringLiteral(" - カラー設定"));
        QCOMPARE(c->values(), *default_settings().row(QStringLiteral("ts")));
        // The preview shows the rounded automatic range of the loaded layer, while the row in the
        // dialog is still the default one.
        QCOMPARE(c->preview_bar->scale_min(), -2.0);
        QCOMPARE(c->preview_bar->scale_max(), 2.0);
        QCOMPARE(c->preview_bar->scale_unit(), QStringLiteral("cm"));
        QVERIFY(!c->preview_bar->is_grayscale_enabled());
      }();
      // The palette is looked up by its id in the item data, so the displayed text and the order
      // of the list do not matter.
      c->combo_palette->setCurrentIndex(c->combo_palette->findData(QStringLiteral("jet")));
      c->min_pair->set_manual(true);
      c->min_pair->edit->setText(QStringLiteral("-5"));
      c->max_pair->set_manual(true);
      c->max_pair->edit->setText(QStringLiteral("5"));
      (apply ? c->btn_apply : c->btn_cancel)->click();
      // The click has already closed the dialog; its own result is handed on, so the window sees
      // what the button decided.
      return c->result();
    });
    QTest::mouseRelease(v.widgets().colorbar, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(d->count(QStringLiteral("dialog")), 1);
    QCOMPARE(d->pending(), 0);
    QCOMPARE(window_errors(log), 0);
    if (apply) {
      // Starts from the default row and changes just the three edited fields, so the comparison
      // also fails if applying the dialog alters another field.
      SettingRowValues expected = *default_settings().row(QStringLiteral("ts"));
      expected.palette = QStringLiteral("jet");
      expected.min_value = -5;
      expected.max_value = 5;
      QCOMPARE(v.colour_scale().overrides().value(QStringLiteral("ts")), expected);
      QCOMPARE(shown(v).mn, -5.0);
      QCOMPARE(shown(v).mx, 5.0);
      QCOMPARE(v.widgets().colorbar->palette_name(), QStringLiteral("jet"));
      QVERIFY(v.layers().pRGB() != before);  // re-rendered
    } else {
      QVERIFY(v.colour_scale().overrides().isEmpty());
      QCOMPARE(shown(v).mn, -2.0);
      QCOMPARE(v.widgets().colorbar->palette_name(), QStringLiteral("bcyr2"));
      QVERIFY(v.layers().pRGB() == before);
    }
  }

  // The settings button hands the saved settings to the owner of every window: all open windows
  // take them (and lose their own rows); for later windows only, the open ones keep theirs. The
  // dialog always shows the file, never a window's copy or its own rows.
  void settings_button_through_the_controller() {
    const QString ts = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    // The dialog reads the saved settings, so a file left from before would change the palette it
    // shows at first; without one it shows the defaults.
    QFile::remove(SETTINGS_PATH());
    ScopedDialogs d;
    ViewerWindowsCtrl ctrl(small_tile_settings(), default_settings());
    // Closing the last window would otherwise let the controller end the program, and the test run
    // with it.
    ctrl.end_program = [] {};
    Viewer* a = ctrl.vadd();
    Viewer* b = ctrl.vadd();
    a->load_drop(ts);
    b->load_drop(ts);
    SettingRowValues own = *default_settings().row(QStringLiteral("ts"));
    own.palette = QStringLiteral("bwr");
    b->set_colour_override(QStringLiteral("ts"), own);
    QString shown_palette;
    const auto choose = [&](const QString& palette, bool all) {
      // `palette` and `all` are captured by value because choose returns before the dialog opens;
      // the rest is captured by reference and outlives the call.
      d->push_dialog([&, palette, all](QDialog& dlg) {
        auto* c = qobject_cast<CommonSettingsDialog*>(&dlg);
        if (!c) return int(QDialog::Rejected);
        QComboBox* combo = c->s2_rows[2].combo;  // ts
        // Noted before the combo is changed, so it tells what the dialog was opened with and not
        // what the test picks.
        shown_palette = combo->currentData().toString();
        combo->setCurrentIndex(combo->findData(palette));
        (all ? c->btn_left : c->btn_mid)->click();
        return c->result();
      });
    };
    choose(QStringLiteral("jet"), true);
    a->widgets().button(7)->trigger();
    QCOMPARE(shown_palette, QStringLiteral("bcyr2"));
    // b had its own bwr row until now. Jet in both windows and no overrides show that applying to
    // the open windows reached the one whose button was not pressed too.
    for (Viewer* v : {a, b}) {
      QCOMPARE(v->widgets().colorbar->palette_name(), QStringLiteral("jet"));
      QVERIFY(v->colour_scale().overrides().isEmpty());
    }
    QCOMPARE(ctrl.app_common_settings.row(QStringLiteral("ts"))->palette, QStringLiteral("jet"));

    // Later windows only, from the other window, which has a row of its own again.
    b->set_colour_override(QStringLiteral("ts"), own);
    choose(QStringLiteral("gray"), false);
    b->widgets().button(7)->trigger();
    // Three sources differ at this point: the saved jet, b's own bwr and the new gray. Only the
    // saved file explains jet here.
    QCOMPARE(shown_palette, QStringLiteral("jet"));  // the file, not b's own row
    QCOMPARE(a->widgets().colorbar->palette_name(), QStringLiteral("jet"));
    QCOMPARE(b->widgets().colorbar->palette_name(), QStringLiteral("bwr"));
    QVERIFY(!b->colour_scale().overrides().isEmpty());
    QCOMPARE(ctrl.app_common_settings.row(QStringLiteral("ts"))->palette, QStringLiteral("gray"));
    Viewer* c = ctrl.vadd();
    // A window made after the choice starts with gray, while the two older ones kept jet and bwr.
    QCOMPARE(c->colour_scale().common().row(QStringLiteral("ts"))->palette, QStringLiteral("gray"));
    // The older window still shows jet, while the dialog opened from it shows the file's gray.
    choose(QStringLiteral("gray"), false);
    a->widgets().button(7)->trigger();
    QCOMPARE(shown_palette, QStringLiteral("gray"));
    QCOMPARE(d->pending(), 0);
    // delete_ has to take the window out of ctrl.viewers, or the loop would not end. A copy of the
    // list is avoided by taking the first window anew each time.
    while (!ctrl.viewers.isEmpty()) {
      Viewer* w = ctrl.viewers.first();
      w->set_die_silent(true);
      w->delete_();
    }
    // The file was written by the dialogs above; removed, it cannot change what a later test
    // starts from.
    QFile::remove(SETTINGS_PATH());
  }

  // An override belongs to one window and one key. It outlives loads of other files and kinds, and
  // ends when new common settings are applied to the open windows.
  void overrides_across_loads_and_windows() {
    const QString ts1 = single(ts_name(), with_values(_grid, {-0.4, 1.7}));
    const QString ts2 =
        single(ts_name(QStringLiteral("20230301"), QStringLiteral("20230313")), with_values(_grid, {-9.0, 3.0}));
    const QString unw = single(unw_name(), with_values(_grid, {rad(-2.3), rad(5.1)}));
    ScopedDialogs d;
    ViewerWindowsCtrl ctrl(small_tile_settings(), default_settings());
    ctrl.end_program = [] {};
    Viewer* a = ctrl.vadd();
    Viewer* b = ctrl.vadd();
    a->load_drop(ts1);
    b->load_drop(ts1);
    SettingRowValues own = *default_settings().row(QStringLiteral("ts"));
    own.min_value = -5;
    own.max_value = 5;
    own.palette = QStringLiteral("default");
    a->set_colour_override(QStringLiteral("ts"), own);
    // The layer's own range would be ±2, as the other window still shows below, so -5 can come
    // from the override only.
    QCOMPARE(shown(*a).mn, -5.0);
    QCOMPARE(a->widgets().colorbar->palette_name(), QStringLiteral("default"));
    QCOMPARE(shown(*b).mn, -2.0);  // the other window keeps its own scale

    // Another file of the same kind: the override applies again; another kind: its own row.
    a->load_drop(ts2);
    QCOMPARE(shown(*a).mn, -5.0);
    QCOMPARE(shown(*a).mx, 5.0);
    a->load_drop(unw);
    // The ts override must not leak into another key: unw shows its automatic -3 … 6, and the
    // return to a ts file brings -5 back.
    QCOMPARE(shown(*a).mn, -3.0);
    QCOMPARE(shown(*a).mx, 6.0);
    a->load_drop(ts2);
    QCOMPARE(shown(*a).mn, -5.0);

    // Later windows only: the override stays. All open windows: it goes.
    CommonSettings s = default_settings();
    // A changed map type marks the new settings, so the last check can tell that the window really
    // took them and did not merely drop its override.
    s.map_type = QStringLiteral("淡色地図");
    ctrl.apply_common_settings(s, QStringLiteral("future_only"));
    QCOMPARE(shown(*a).mn, -5.0);
    ctrl.apply_common_settings(s, QStringLiteral("all_open"));
    QVERIFY(a->colour_scale().overrides().isEmpty());
    // Without the override the second file's own range returns: -9 … 3 has the largest magnitude
    // 9, hence ±9.
    QCOMPARE(shown(*a).mn, -9.0);
    QCOMPARE(shown(*a).mx, 9.0);
    QCOMPARE(a->widgets().colorbar->palette_name(), QStringLiteral("bcyr2"));
    QCOMPARE(a->colour_scale().common().map_type, QStringLiteral("淡色地図"));
    while (!ctrl.viewers.isEmpty()) {
      Viewer* w = ctrl.viewers.first();
      w->set_die_silent(true);
      w->delete_();
    }
  }
};

// The test class has Q_OBJECT and is defined in a .cpp, so its generated moc code is included
// after it; without that include the program would not link.
MIRELO_TEST_MAIN(TstColourScale)
#include "tst_colour_scale.moc"
