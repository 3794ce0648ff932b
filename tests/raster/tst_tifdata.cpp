/*
 * Writes small GeoTIFFs into a temporary folder, loads them through TifData as amplitude and phase
 * layers, and checks the paths returned, the binned samples, the rendered images and the values
 * read out. A test queues the answers to the expected dialogs first, then loads, then looks at
 * what was asked; an answer queued after the load would come too late. Expected colours depend on
 * a global palette table that initTestCase sets, so a test that replaces it has to put it back.
 * Loading a phase also searches the file's folder for a fitting interferogram, which is why tests
 * keep their files in subfolders of their own.
 */
#include "file_tree.h"
#include "geotiff_fixtures.h"
#include "load_color.h"
#include "log_capture.h"
#include "path_utils.h"
#include "dialog_layer_prompts.h"
#include "scripted_dialogs.h"
#include "test_fifo.h"
#include "test_main.h"
#include "tile_server.h"
#include "tifdata.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtNumeric>
#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <numbers>

#include <atomic>
#include <thread>

#include <gdal_priv.h>

#include <cmath>

using namespace geotiff_fixtures;

namespace {

// A palette whose colour k is (k, 100 + k, 200 + k), and a second one to tell them apart.
PaletteTable test_colors() {
  // The red channel of the default palette is the colour's index, so a rendered pixel tells its
  // bin directly; the highest value, 200 + 15 = 215, still fits a byte.
  PaletteTable t;
  Palette16 def, other;
  for (int k = 0; k < 16; ++k) {
    def[size_t(k)].channels = {
        {QStringLiteral("r"), k}, {QStringLiteral("g"), 100 + k}, {QStringLiteral("b"), 200 + k}};
    // All 16 entries are alike, so a pixel shows that this palette was chosen whatever its bin is.
    other[size_t(k)].channels = {{QStringLiteral("r"), 51}, {QStringLiteral("g"), 0}, {QStringLiteral("b"), 255}};
  }
  t.insert(QStringLiteral("default"), def);
  t.insert(QStringLiteral("other"), other);
  return t;
}

// Everything a failed load must leave alone.
QString snapshot(const TifData& t) {
  // Joins paths, the presence of the layers, the shape, the origin and the sizes of the binned
  // arrays into one string, so that a single comparison covers them and a failure prints both. The
  // samples themselves are not part of it. Seventeen digits are enough to tell two doubles apart.
  QStringList s;
  s << t.amppath << t.phspath << QString::number(t.amp.has_value()) << QString::number(t.phs.has_value())
    << QString::number(t.oth.has_value()) << QString::number(t.shp.first) << QString::number(t.shp.second)
    << (t.aff ? QString::number(t.aff->c, 'g', 17) : QStringLiteral("-")) << QString::number(t.I.size())
    << QString::number(t.J.size());
  return s.join(QLatin1Char('|'));
}

QRgb pixel(const QImage& img, int x, int y) {
  return img.pixel(x, y);
}

}  // namespace

// Tests share the base grid and the temporary folder but no TifData: each makes its own. Functions
// ending in _data supply the rows for the test of the same name.
class TestTifData : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void load_amp_question_data();
  void load_amp_question();
  void load_amp_through_dialog();
  void load_phase_finds_interferogram_data();
  void load_phase_finds_interferogram();
  void velocity_with_foreign_interferograms();
  void load_drop_by_name_data();
  void load_drop_by_name();
  void refused_loads_change_nothing_data();
  void refused_loads_change_nothing();
  void renderings_and_nodata();
  void palette_choice_and_range();
  void data_array_and_geometry();
  void unw_read_out_in_cm_data();
  void unw_read_out_in_cm();
  void latlontif_to_val_reads_one_pixel();
  void only_plain_geotiffs_are_opened_data();
  void only_plain_geotiffs_are_opened();
  void cog_and_links_still_open();
  void init_colors_failure();
  void real_products_data();
  void real_products();

 private:
  // Removed with everything in it when the test object goes.
  QTemporaryDir _dir;
  // The grid that matching files share. Files meant to mismatch use a shifted or resized grid made
  // from it.
  Grid _grid;
  // Makes the subfolder if needed and returns its path. The same name gives the same folder again,
  // so rows of one test put their row into the name to keep their files apart.
  QString sub(const QString& name) {
    QDir(_dir.path()).mkpath(name);
    return _dir.filePath(name);
  }
};

void TestTifData::initTestCase() {
  QVERIFY(_dir.isValid());
  // The loading questions reach the scripted dialogs the way a window's do.
  DialogLayerPrompts::install();
  // Fixed colours make the expected pixels computable and independent of the shipped palette file.
  set_colors(test_colors());
}

void TestTifData::load_amp_question_data() {
  QTest::addColumn<bool>("yes");
  QTest::newRow("Yes: phase from the same file") << true;
  QTest::newRow("No: amplitude only") << false;
}

// An interferogram holds amplitude and phase, so loading its amplitude raises one question about
// the phase. Yes fills both layers from the one file, No leaves the phase empty; the amplitude is
// loaded either way.
void TestTifData::load_amp_question() {
  QFETCH(bool, yes);
  const QString dir = sub(QStringLiteral("amp_%1").arg(yes));
  const QString p = write_dif(dir, _grid, filled(_grid, 2.0), filled(_grid, std::numbers::pi / 4));
  ScopedDialogs d;
  // Queued before the load, because load_amp asks while it runs.
  d->push_button(yes ? QMessageBox::Yes : QMessageBox::No);
  TifData t;
  const LoadResult r = t.load_amp(p);
  QCOMPARE(d->count(QStringLiteral("message")), 1);
  QCOMPARE(d->asked().first().text, QStringLiteral("位相レイヤも干渉画像から読み込みますか？"));
  QCOMPARE(r.amp_path, std::optional<QString>(p));
  QCOMPARE(r.phs_path.has_value(), yes);
  QVERIFY(t.amp);
  QCOMPARE(t.phs.has_value(), yes);
  QCOMPARE(t.ampfilt, std::optional<FileFilter>(FileFilter::DIF));
  QCOMPARE(t.shp, std::make_pair(_grid.rows, _grid.cols));
  QVERIFY(t.has_render());
  QCOMPARE(qAlpha(pixel(t.aRGB(), 0, 0)), 255);
  // All samples are equal and so equal to their mean, which the amplitude scaling puts at grey
  // 210.
  QCOMPARE(qRed(pixel(t.aRGB(), 0, 0)), 210);
  if (yes) {
    QCOMPARE(t.phspath, p);
    // The phase falls into 16 bins over a full turn: 16 · (π/4) / 2π = 2.
    QCOMPARE(t.J[0], uint8_t(2));
    QCOMPARE(pixel(t.pRGB(), 1, 1), qRgba(2, 102, 202, 255));
    // The product scales the palette colour by grey / 255 and cuts the fraction: red 2 · 210 / 255
    // = 1.6 becomes 1, blue 202 · 210 / 255 = 166.4 becomes 166.
    QCOMPARE(pixel(t.mRGB(), 1, 1), qRgba(2 * 210 / 255, int(102 * (210 / 255.0)), int(202 * (210 / 255.0)), 255));
  } else {
    // Without a phase layer the phase and product images are opaque white, not transparent or
    // null.
    QCOMPARE(pixel(t.pRGB(), 0, 0), qRgba(255, 255, 255, 255));
    QCOMPARE(pixel(t.mRGB(), 3, 2), qRgba(255, 255, 255, 255));
  }
}

// Without a path load_amp opens the file dialog. The answers are used in the order they were
// queued: the first call is cancelled, the second picks the file and then says No to the phase.
void TestTifData::load_amp_through_dialog() {
  const QString p = write_dif(sub(QStringLiteral("dialog")), _grid, filled(_grid, 1), filled(_grid, 0));
  ScopedDialogs d;
  d->push_file(std::nullopt);  // cancelled
  d->push_file(FileDialogAnswer{{p}, file_filter::qt_name_filter(FileFilter::DIF)});
  d->push_button(QMessageBox::No);
  TifData t;
  // A cancelled dialog gives an empty result and loads nothing, and the same object can load
  // afterwards.
  QCOMPARE(t.load_amp(), LoadResult{});
  QVERIFY(!t.amp);
  QCOMPARE(d->asked().first().title, QStringLiteral("振幅レイヤのファイルを選択してください"));
  QCOMPARE(d->asked().first().filters, QStringList{file_filter::qt_name_filter(FileFilter::DIF)});
  QCOMPARE(t.load_amp().amp_path, std::optional<QString>(p));
  // No answer is left over, so each expected dialog really came up.
  QCOMPARE(d->pending(), 0);
}

void TestTifData::load_phase_finds_interferogram_data() {
  QTest::addColumn<bool>("yes");
  QTest::newRow("Yes") << true;
  QTest::newRow("No") << false;
}

// Loading an unwrapped phase looks through the folder for an interferogram of the same region.
// Candidates that don't fit or can't be read have to be passed over silently, and the search must
// go on to the last one instead of giving up.
void TestTifData::load_phase_finds_interferogram() {
  QFETCH(bool, yes);
  const QString dir = sub(QStringLiteral("unw_%1").arg(yes));
  // In name order: one of another region, one with a bad date order, one that is no GeoTIFF, then
  // the matching one.
  write_dif(dir, _grid.shifted(1, 0), filled(_grid, 1), filled(_grid, 0), dif_name("20220101", "20220202"));
  // The first date is later than the second, so the name breaks the rule although region and size
  // would fit.
  write_dif(dir, _grid, filled(_grid, 1), filled(_grid, 0), dif_name("20220303", "20220101"));
  QFile junk(QDir(dir).filePath(dif_name("20220404", "20220505")));
  QVERIFY(junk.open(QIODevice::WriteOnly));
  junk.write("not a tiff");
  junk.close();
  // The amplitude is 5 here and 1 in the other interferograms, so the value read at the end tells
  // which file was taken.
  const QString match = write_dif(dir, _grid, filled(_grid, 5), filled(_grid, 0), dif_name("20230101", "20230301"));
  const QString unw = write_single(dir, unw_name(), _grid, filled(_grid, std::numbers::pi));

  ScopedDialogs d;
  d->push_button(yes ? QMessageBox::Yes : QMessageBox::No);
  TifData t;
  const LoadResult r = t.load_phase(unw);
  // One message in total: the unsuitable candidates raise no boxes of their own.
  QCOMPARE(d->count(QStringLiteral("message")), 1);
  QCOMPARE(d->asked().first().text,
           QStringLiteral("使用可能な干渉画像が見つかりました。\n振幅レイヤとして読み込みますか？"));
  QCOMPARE(r.phs_path, std::optional<QString>(unw));
  QCOMPARE(t.phsfilt, std::optional<FileFilter>(FileFilter::UNW));
  // An unwrapped phase is kept in oth; phs stays empty.
  QVERIFY(t.oth && !t.phs);
  QCOMPARE(r.amp_path.has_value(), yes);
  QCOMPARE(t.amp.has_value(), yes);
  if (yes) {
    QCOMPARE(*r.amp_path, match);
    QCOMPARE(t.amppath, match);
    QCOMPARE(t.amp->value(0, 0), 5.0);
  }
}

// Both interferograms in the folder are well named and readable, but one is shifted and the other
// has 3 × 5 pixels. Neither fits the velocity file, so no question may come up, and none is
// answered here.
void TestTifData::velocity_with_foreign_interferograms() {
  const QString dir = sub(QStringLiteral("velocity"));
  write_dif(dir, _grid.shifted(0, 1), filled(_grid, 1), filled(_grid, 0));
  write_dif(dir, _grid.resized(3, 5), filled(_grid.resized(3, 5), 1), filled(_grid.resized(3, 5), 0),
            dif_name("20200101", "20200202"));
  const QString vel = write_single(dir, velocity_name(QStringLiteral("qu")), _grid, ramp(_grid));
  ScopedDialogs d;
  TifData t;
  const LoadResult r = t.load_phase(vel);
  QCOMPARE(d->asked().size(), 0);
  QCOMPARE(r, (LoadResult{std::nullopt, vel}));
  QCOMPARE(t.phsfilt, std::optional<FileFilter>(FileFilter::QU));
  // The values rise from the first sample to the last, and without a given range they are spread
  // over all bins, from 0 to 15.
  QCOMPARE(t.J.front(), uint8_t(0));
  QCOMPARE(t.J.back(), uint8_t(15));
}

void TestTifData::load_drop_by_name_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("question");  // empty: none asked
  QTest::addColumn<bool>("amp");
  // Read for rows with a question alone; the others compare the result with the layers that were
  // in fact loaded.
  QTest::addColumn<bool>("phs");
  QTest::newRow("dif goes to load_amp") << dif_name() << QStringLiteral("位相レイヤも干渉画像から読み込みますか？")
                                        << true << true;
  QTest::newRow("ts goes to load_phase") << ts_name() << QString() << false << false;
  QTest::newRow("dif prefix, other tail")
      << QStringLiteral("dif_20230105-20230212.data.geo.tiff") << QString() << false << false;
}

// A dropped file carries no hint which layer it is meant for, so load_drop decides by name. Which
// loader ran is seen from the outside by its question: the one about the phase belongs to
// load_amp.
void TestTifData::load_drop_by_name() {
  QFETCH(QString, name);
  QFETCH(QString, question);
  QFETCH(bool, amp);
  QFETCH(bool, phs);
  // Hashing the file name gives each row a short folder name of its own.
  const QString dir = sub(QStringLiteral("drop_") + QString::number(qHash(name)));
  const QString p = QDir(dir).filePath(name);
  QVERIFY(write(p, _grid, {filled(_grid, 1), filled(_grid, 0.1)}));
  ScopedDialogs d;
  if (!question.isEmpty()) d->push_button(QMessageBox::Yes);
  TifData t;
  const LoadResult r = t.load_drop(p);
  if (question.isEmpty()) {
    // Not a valid dif name for load_amp: load_phase classified it (DIF by prefix → rejected by length,
    // or TS → accepted as a value layer).
    QCOMPARE(t.amp.has_value(), amp);
    // The returned phase path and a loaded layer must go together, whichever way the file was
    // judged.
    QCOMPARE(r.phs_path.has_value(), t.oth.has_value() || t.phs.has_value());
  } else {
    QCOMPARE(d->asked().first().text, question);
    QCOMPARE(t.amp.has_value(), amp);
    QCOMPARE(t.phs.has_value(), phs);
  }
}

// In a message %1 stands for the path of the refused file. The two texts about bad names differ in
// the space after the line break, so they can't share one string.
void TestTifData::refused_loads_change_nothing_data() {
  QTest::addColumn<QString>("case_name");
  QTest::addColumn<QString>("message");
  QTest::newRow("bad amplitude name") << "amp_name" << QStringLiteral("ファイル名が命名規則に準拠していません: \n%1");
  QTest::newRow("bad phase name") << "phs_name" << QStringLiteral("ファイル名が命名規則に準拠していません:\n %1");
  QTest::newRow("phase of another region")
      << "phs_region" << QStringLiteral("画像の領域が振幅レイヤの領域と一致しません");
  QTest::newRow("phase of another size") << "phs_size" << QStringLiteral("画像の領域が振幅レイヤの領域と一致しません");
  QTest::newRow("amplitude of another region")
      << "amp_region" << QStringLiteral("画像の領域が位相レイヤの領域と一致しません");
  QTest::newRow("unreadable file") << "unreadable" << QStringLiteral("GeoTIFFとして読み込めません:\n%1\n");
  QTest::newRow("interferogram without band 2") << "one_band" << QStringLiteral("GeoTIFFとして読み込めません:\n%1\n");
}

// One layer is loaded first, then a file that must be refused. The load has to return an empty
// result, show an error box, and leave paths, layers and geometry as they were.
void TestTifData::refused_loads_change_nothing() {
  QFETCH(QString, case_name);
  QFETCH(QString, message);
  const QString dir = sub(QStringLiteral("refuse_") + case_name);
  // Start from a window with an amplitude (or, for the amplitude cases, a phase) layer.
  const bool amp_case = case_name.startsWith(QLatin1String("amp")) || case_name == QLatin1String("one_band");
  TifData t;
  {
    ScopedDialogs d0;
    if (amp_case) {
      const QString base = write_single(dir, unw_name(), _grid, ramp(_grid));
      t.load_phase(base);
    } else {
      // No keeps the phase empty; with Yes the window would start with two layers.
      d0->push_button(QMessageBox::No);
      t.load_amp(write_dif(dir, _grid, filled(_grid, 1), filled(_grid, 0)));
    }
  }
  const QString before = snapshot(t);
  QString path;
  if (case_name == QLatin1String("amp_name")) {
    // The dates are swapped, which makes the name invalid while the content is fine.
    path = write_dif(dir, _grid, filled(_grid, 1), filled(_grid, 0), dif_name("20230212", "20230105"));
  } else if (case_name == QLatin1String("phs_name")) {
    path = write_single(dir, QStringLiteral("unw_2023.data.geo.tif"), _grid, filled(_grid, 1));
  } else if (case_name == QLatin1String("phs_region")) {
    path = write_single(dir, velocity_name(QStringLiteral("ar")), _grid.shifted(0.5, 0), filled(_grid, 1));
  } else if (case_name == QLatin1String("phs_size")) {
    path = write_single(dir, velocity_name(QStringLiteral("ar")), _grid.resized(4, 6), filled(_grid.resized(4, 6), 1));
  } else if (case_name == QLatin1String("amp_region")) {
    path = write_dif(sub(QStringLiteral("refuse_other")), _grid.shifted(0, 0.5), filled(_grid, 1), filled(_grid, 0));
  } else if (case_name == QLatin1String("unreadable")) {
    // The name passes as a velocity file, so the refusal has to come from opening it and not from
    // the naming rule.
    path = QDir(dir).filePath(QStringLiteral("x_qe.data.tif"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("II*\0garbage");
  } else if (case_name == QLatin1String("one_band")) {
    // Fresh window: an interferogram that lacks its phase band, and the user asks for the phase.
    t = TifData();
    // The amplitude in band 1 could be loaded on its own. Since the phase was asked for too and
    // can't be had, neither layer may stay: the load takes effect as a whole or not at all.
    path = write_single(dir, dif_name("20240101", "20240102"), _grid, filled(_grid, 1));
  }
  // Taken again because the case with one band starts over with an empty object, for which the
  // earlier snapshot no longer holds.
  const QString expected_before = snapshot(t);
  ScopedDialogs d;
  if (case_name == QLatin1String("one_band")) d->push_button(QMessageBox::Yes);
  LogCapture log;
  const bool phase_call = case_name.startsWith(QLatin1String("phs")) || case_name == QLatin1String("unreadable");
  const LoadResult r = phase_call ? t.load_phase(path) : t.load_amp(path);
  QCOMPARE(r, LoadResult{});
  QCOMPARE(snapshot(t), expected_before);
  if (case_name != QLatin1String("one_band")) QCOMPARE(snapshot(t), before);
  // The error is the last box: in the case with one band the question about the phase comes before
  // it.
  const auto& last = d->asked().last();
  QCOMPARE(last.icon, QMessageBox::Critical);
  QCOMPARE(last.title, QStringLiteral("エラー"));
  // The text is compared from its start, as GDAL's own wording may follow the path and is not
  // fixed.
  const QString expected = message.contains(QLatin1String("%1")) ? message.arg(path) : message;
  QVERIFY2(last.text.startsWith(expected), qPrintable(last.text));
  if (case_name == QLatin1String("unreadable") || case_name == QLatin1String("one_band"))
    QVERIFY2(last.text.size() > expected.size(), "GDAL's own message follows the path");
}

void TestTifData::renderings_and_nodata() {
  // Two rows of three columns: sample i lies at column i mod 3 and row i / 3, so sample 4 is at
  // (1, 1).
  const Grid g = _grid.resized(2, 3);
  // Amplitude: one NaN, one nodata; phase: one NaN at another pixel.
  const QString p = write_dif(sub(QStringLiteral("nodata")), g, {1, qQNaN(), 1, -9999, 1, 1},
                              {0, 0, qQNaN(), 0, std::numbers::pi, -0.1}, dif_name(), -9999.0);
  ScopedDialogs d;
  d->push_button(QMessageBox::Yes);
  TifData t;
  t.load_amp(p);
  // The mean leaves the no-data samples out: valid samples equal to it get 210.
  QCOMPARE(t.I[0], uint8_t(210));
  // A sample without data gets a bin value of its own, outside 0 to 15, by which it can be told
  // from a real one.
  QCOMPARE(t.J[2], TifData::J_NODATA);
  // Half a turn lies in the middle: 16 · π / 2π = 8.
  QCOMPARE(t.J[4], uint8_t(8));
  for (RenderKind k : {RenderKind::Amplitude, RenderKind::Phase, RenderKind::Multiplied, RenderKind::White}) {
    const QImage img = t.render_image(k);
    QCOMPARE(img.size(), QSize(3, 2));
    QCOMPARE(img.format(), QImage::Format_RGBA8888);
    for (int i = 0; i < 6; ++i) {
      // The amplitude has its gaps at samples 1 and 3, the phase at sample 2. The positions
      // differ, so the product image shows whether it hides the gaps of both layers.
      const bool amp_bad = i == 1 || i == 3, phs_bad = i == 2;
      // The product is hidden where either layer has no data, and the white image nowhere.
      const bool hidden = (k == RenderKind::Amplitude && amp_bad) || (k == RenderKind::Phase && phs_bad) ||
                          (k == RenderKind::Multiplied && (amp_bad || phs_bad));
      const QRgb px = img.pixel(i % 3, i / 3);
      QCOMPARE(qAlpha(px), hidden ? 0 : 255);
      if (hidden) QCOMPARE(px & 0xffffffu, 0xffffffu);  // white where the alpha is dropped
    }
  }
  // A region cut matches the whole image.
  const QImage whole = t.mRGB();
  // The rectangle takes columns 1 and 2 of row 1 in the coordinates of the whole image. Rendering
  // a part must give the pixels that cutting the finished image would.
  QCOMPARE(t.render_image(RenderKind::Multiplied, QRect(1, 1, 2, 1)), whole.copy(1, 1, 2, 1));
  QCOMPARE(qRed(whole.pixel(0, 0)), 0);
  // Phase 0 is bin 0 with green 100, and 100 · 210 / 255 = 82.35 is cut to 82.
  QCOMPARE(qGreen(whole.pixel(0, 0)), int(100 * (210 / 255.0)));
}

void TestTifData::palette_choice_and_range() {
  const QString dir = sub(QStringLiteral("palette"));
  const QString p = write_single(dir, unw_name(), _grid, ramp(_grid));
  ScopedDialogs d;
  TifData t;
  t.load_phase(p);
  QCOMPARE(t.J.back(), uint8_t(15));
  // Spaces around the name are ignored. Reversing turns the bins themselves round, so the last and
  // highest sample goes from 15 to 0.
  t.prepare_data({.palette_name = QStringLiteral("  other "), .reversed = true});
  QCOMPARE(t.J.back(), uint8_t(0));
  QCOMPARE(t.pRGB().pixel(0, 0), qRgba(51, 0, 255, 255));
  // A blank name means the default palette. The options are given afresh with each call, so the
  // reversal of the call before is gone and the first sample is in bin 0 again.
  t.prepare_data({.palette_name = QStringLiteral("   ")});
  QCOMPARE(t.pRGB().pixel(0, 0), qRgba(0, 100, 200, 255));
  // An unknown name falls back to the default palette as well, without an error.
  t.prepare_data({.palette_name = QStringLiteral("missing")});
  QCOMPARE(t.pRGB().pixel(0, 0), qRgba(0, 100, 200, 255));
  // UNW values are binned in centimetres: 19 rad ≈ 36.3 cm lies above a 0–12 cm range.
  t.prepare_data({.min_value = 0.0, .max_value = 12.0});
  // Values beyond the given range go into the nearest end bin instead of counting as missing.
  QCOMPARE(t.J[19], uint8_t(15));
  QCOMPARE(t.J[1], uint8_t(2));  // 1.9099 cm → floor(16 · 1.9099 / 12) = 2
}

void TestTifData::data_array_and_geometry() {
  const QString dir = sub(QStringLiteral("geometry"));
  const QString unw = write_single(dir, unw_name(), _grid, ramp(_grid));
  ScopedDialogs d;
  TifData t;
  // An empty object answers with a placeholder label rather than failing, so the read-out can be
  // asked before a file is loaded.
  QCOMPARE(t.get_data_array(true, true).label, QStringLiteral("---"));
  t.load_phase(unw);
  const DataArray a = t.get_data_array(true, true);
  QCOMPARE(a.label, QStringLiteral("PHS"));
  // The expected value is multiplied in float and widened afterwards. A product in double would
  // differ from about the eighth digit on, and QCOMPARE would notice it.
  QCOMPARE(a.value(0, 1), double(float(1.0) * float(PHASE_RAD_TO_CM)));
  QCOMPARE(t.get_data_array(false, true).label, QStringLiteral("---"));
  QCOMPARE(t.get_data_array(false, false).present(), false);

  // Georeference: pixel centres, extent, centre, resolution, idx.
  QCOMPARE(t.resolution(), std::make_pair(_grid.dlon, _grid.dlat));
  // The grid's origin is the outer corner of the first pixel, while the limits are pixel centres:
  // half a pixel inwards at the start, and the count minus a half at the far end.
  QCOMPARE(t.lonmin, _grid.lon0 + 0.5 * _grid.dlon);
  QCOMPARE(t.latmax, _grid.lat0 + 0.5 * _grid.dlat);
  QCOMPARE(t.lonmax, _grid.lon0 + (_grid.cols - 0.5) * _grid.dlon);
  // Rows run from north to south with a negative step, so the last row gives the smallest
  // latitude.
  QCOMPARE(t.latmin, _grid.lat0 + (_grid.rows - 0.5) * _grid.dlat);
  const LonLat c = t.center();
  // The centre is that of the pixel at half the row and column counts in whole numbers, not the
  // midpoint of the extent. That makes the way back through idx land on exactly this pixel.
  QCOMPARE(c, *t.txy(_grid.rows / 2, _grid.cols / 2));
  // Longitude goes in first, but row comes out first.
  const auto rc = t.idx(c.first, c.second);
  QVERIFY(rc);
  QCOMPARE(*rc, std::make_pair(int64_t(_grid.rows / 2), int64_t(_grid.cols / 2)));
}

// The value under the cursor of an unwrapped phase, in centimetres: as the float layer computes it,
// and a sample near the float range as the finite number it is.
void TestTifData::unw_read_out_in_cm_data() {
  QTest::addColumn<double>("radians");
  QTest::addColumn<double>("cm");
  // Ordinary samples are expected as the float product, so the number under the cursor is the one
  // the float layer holds.
  QTest::newRow("one radian") << 1.0 << double(1.0f * float(PHASE_RAD_TO_CM));
  QTest::newRow("tiny negative") << -1.23e-30 << double(-1.23e-30f * float(PHASE_RAD_TO_CM));
  // The factor is about 1.91, so the product is near 5.7e38, above the float maximum of 3.4e38. In
  // float it would be infinite, which is why the expected value is a product in double.
  QTest::newRow("near the float range") << 3e38 << double(3e38f) * PHASE_RAD_TO_CM;
  QTest::newRow("negative, near the float range") << -3e38 << double(-3e38f) * PHASE_RAD_TO_CM;
}
void TestTifData::unw_read_out_in_cm() {
  QFETCH(double, radians);
  QFETCH(double, cm);
  // The row's name becomes part of the folder's name, with its spaces replaced.
  const QString dir = sub(QStringLiteral("unw_cm_") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
  std::vector<double> values(_grid.size(), radians);
  const QString unw = write_single(dir, unw_name(), _grid, values);
  ScopedDialogs d;
  TifData t;
  t.load_phase(unw);
  const DataArray a = t.get_data_array(true, true);
  QVERIFY(a.in_cm);
  // Checked before the value, so that an overflow to infinity shows as such.
  QVERIFY(std::isfinite(a.value(0, 0)));
  QCOMPARE(a.value(0, 0), cm);
}

// latlontif_to_val has to agree with the band read as a whole, for a float and an integer file.
// Pixel centres are used, as a point on an edge could fall to either neighbour through rounding.
void TestTifData::latlontif_to_val_reads_one_pixel() {
  const QString dir = sub(QStringLiteral("values"));
  const QString f32 = write_single(dir, ts_name(), _grid, ramp(_grid, 0.25));
  const QString i16 = write_single(dir, QStringLiteral("dem.tif"), _grid, ramp(_grid, -3), GDT_Int16);
  for (const QString& p : {f32, i16}) {
    auto ds = TifData::open(p);
    QVERIFY(ds);
    const auto band = RasterBand::read(ds->ds->GetRasterBand(1));
    for (int r = 0; r < _grid.rows; ++r)
      for (int c = 0; c < _grid.cols; ++c) {
        const double lon = _grid.lon0 + (c + 0.5) * _grid.dlon, lat = _grid.lat0 + (r + 0.5) * _grid.dlat;
        QCOMPARE(*latlontif_to_val(lat, lon, p), band->value(r, c));
      }
  }
  QCOMPARE(*latlontif_to_val(_grid.lat0 + 1, _grid.lon0 + 0.0005, f32), 0.0);  // north of the raster
  // A point just west of the first column counts as outside. Outside the raster the answer is 0.0,
  // not an empty one.
  QCOMPARE(*latlontif_to_val(_grid.lat0 - 0.0005, _grid.lon0 - 0.0001, f32), 0.0);
  // An empty optional means that the file could not be read, and callers can tell this from a
  // point outside.
  QVERIFY(!latlontif_to_val(0, 0, QDir(dir).filePath(QStringLiteral("missing.tif"))));
}

namespace {

// A VRT of the fixture grid whose two bands come from `source` (any GDAL path).
QByteArray vrt_of(const QString& source, const Grid& g) {
  // Each band takes the source band of the same number. The path is escaped, since a character
  // such as & would make the XML invalid, and relativeToVRT is 0 so that it is used as it stands.
  QByteArray bands;
  for (int b = 1; b <= 2; ++b)
    bands += QStringLiteral(
                 "<VRTRasterBand dataType=\"Float32\" band=\"%1\"><SimpleSource>"
                 "<SourceFilename relativeToVRT=\"0\">%2</SourceFilename><SourceBand>%1</SourceBand>"
                 "</SimpleSource></VRTRasterBand>")
                 .arg(b)
                 .arg(source.toHtmlEscaped())
                 .toUtf8();
  // Size, CRS and position are those of the fixture grid, so nothing but the file's format gives a
  // reason to refuse it. Seventeen digits keep the coordinates exact.
  return QStringLiteral(
             "<VRTDataset rasterXSize=\"%1\" rasterYSize=\"%2\"><SRS>EPSG:4326</SRS>"
             "<GeoTransform>%3, %4, 0, %5, 0, %6</GeoTransform>")
             .arg(g.cols)
             .arg(g.rows)
             .arg(g.lon0, 0, 'g', 17)
             .arg(g.dlon, 0, 'g', 17)
             .arg(g.lat0, 0, 'g', 17)
             .arg(g.dlat, 0, 'g', 17)
             .toUtf8() +
         bands + "</VRTDataset>";
}

}  // namespace

// Layers come from GeoTIFF files on disk only: no other GDAL format (a VRT under a .tif name
// would fetch from any host or read from a FIFO), no virtual path, nothing that is not a regular
// file. Each is refused with the unreadable-file box, quickly, and without touching the network.
void TestTifData::only_plain_geotiffs_are_opened_data() {
  // Three rows hide a VRT behind a .tif name, two use GDAL's virtual paths, and two put something
  // at the path that is not a regular file.
  QTest::addColumn<QString>("case_name");
  QTest::newRow("VRT named .tif, source on a web server") << "vrt_http";
  QTest::newRow("VRT named .tif, source a FIFO") << "vrt_fifo";
  QTest::newRow("VRT named .tif, local GeoTIFF source") << "vrt_local";
  QTest::newRow("/vsicurl/ path") << "vsicurl";
  QTest::newRow("/vsimem/ path") << "vsimem";
  QTest::newRow("FIFO named .tif") << "fifo";
  QTest::newRow("directory named .tif") << "directory";
}

void TestTifData::only_plain_geotiffs_are_opened() {
  QFETCH(QString, case_name);
  // A faulty build would wait on the server for ever otherwise.
  qputenv("GDAL_HTTP_TIMEOUT", "3");
  qputenv("GDAL_HTTP_MAX_RETRY", "0");
  TileServer server;
  QVERIFY(server.start());
  const QString dir = sub(QStringLiteral("plain_") + case_name);
  const QString real =
      write_dif(sub(QStringLiteral("plain_src_") + case_name), _grid, filled(_grid, 2.0), filled(_grid, 0.5));
  QFile real_file(real);
  QVERIFY(real_file.open(QIODevice::ReadOnly));
  // The server would hand out a proper GeoTIFF for every request. A loader that did fetch it would
  // then succeed and be caught by the empty result expected below, besides the request count.
  server.set_default(TileServer::Reply{200, "image/tiff", real_file.readAll(), TileServer::Behaviour::Normal});
  // Anybody who opens a FIFO for reading blocks the window for good.
  TestFifo source_fifo(QDir(dir).filePath(QStringLiteral("source.fifo")));
  QVERIFY(source_fifo.made());
  const QString fifo = source_fifo.path();
  // Made in one case alone, so the check at the end must allow for null.
  std::unique_ptr<TestFifo> named_fifo;
  QByteArray in_memory;  // the bytes behind a /vsimem/ file live as long as the test needs them

  // A valid interferogram name, so that the refusal can't come from the naming rule.
  QString path = QDir(dir).filePath(dif_name());
  // Takes path by reference and so writes to its value at the time of the call. A QVERIFY in here
  // leaves just the lambda, not the test.
  const auto write_text = [&path](const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
  };
  if (case_name == QLatin1String("vrt_http"))
    write_text(vrt_of(QStringLiteral("/vsicurl/") + server.root() + QStringLiteral("/source.tif"), _grid));
  else if (case_name == QLatin1String("vrt_fifo"))
    write_text(vrt_of(fifo, _grid));
  else if (case_name == QLatin1String("vrt_local"))
    write_text(vrt_of(real, _grid));
  else if (case_name == QLatin1String("vsicurl"))
    path = QStringLiteral("/vsicurl/") + server.root() + QLatin1Char('/') + dif_name();
  else if (case_name == QLatin1String("vsimem")) {
    path = QStringLiteral("/vsimem/") + dif_name();
    QFile f(real);
    QVERIFY(f.open(QIODevice::ReadOnly));
    in_memory = f.readAll();
    // FALSE leaves the buffer with the caller, so GDAL neither copies nor frees these bytes.
    // Closing the handle doesn't remove the file; it stays reachable by its name until VSIUnlink
    // at the end.
    VSIFCloseL(VSIFileFromMemBuffer(path.toUtf8().constData(), reinterpret_cast<GByte*>(in_memory.data()),
                                    vsi_l_offset(in_memory.size()), FALSE));
  } else if (case_name == QLatin1String("fifo")) {
    named_fifo = std::make_unique<TestFifo>(path);
    QVERIFY(named_fifo->made());
    path = named_fifo->path();
  } else if (case_name == QLatin1String("directory")) {
    QVERIFY(QDir().mkpath(path));
  }

  QElapsedTimer clock;
  clock.start();
  TifData t;
  const QString before = snapshot(t);
  {
    ScopedDialogs d;
    LogCapture log;
    QCOMPARE(t.load_amp(path), LoadResult{});
    // One box alone: the refusal comes before the question about the phase, for which no answer is
    // queued.
    QCOMPARE(d->asked().size(), 1);
    QCOMPARE(d->asked().first().icon, QMessageBox::Critical);
    QVERIFY2(d->asked().first().text.startsWith(QStringLiteral("GeoTIFFとして読み込めません:\n%1\n").arg(path)),
             qPrintable(d->asked().first().text));
  }
  QCOMPARE(snapshot(t), before);
  // The one-pixel reads of the time series follow the same rule.
  QVERIFY(!latlontif_to_val(_grid.lat0 - 0.0015, _grid.lon0 + 0.0015, path));
  if (case_name == QLatin1String("fifo")) QVERIFY(!TifData::open(path));
  // A loose guard against a refusal that waits (on a reader, a server or a time-out); what was
  // touched is checked below.
  QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
  // No request at all may arrive, not even one that is later dropped.
  QCOMPARE(server.total_requests(), 0);
  // Holds for all rows, though the VRT over the FIFO is the one that names this path.
  QVERIFY(!source_fifo.opened());
  QVERIFY(!named_fifo || !named_fifo->opened());
  // The name has to go while in_memory still exists, as the virtual file points at its bytes.
  if (case_name == QLatin1String("vsimem")) VSIUnlink(path.toUtf8().constData());
}

// What must keep working: a cloud-optimised GeoTIFF, and a GeoTIFF reached through a link.
void TestTifData::cog_and_links_still_open() {
  const QString dir = sub(QStringLiteral("cog"));
  const QString plain =
      write_dif(sub(QStringLiteral("cog_src")), _grid, filled(_grid, 2.0), filled(_grid, std::numbers::pi / 4));
  const QString cog = QDir(dir).filePath(dif_name());
  {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("COG");
    // The driver is not part of every GDAL build, so its absence skips the test instead of failing
    // it.
    if (!driver) QSKIP("GDAL without the COG driver");
    auto* src = GDALDataset::FromHandle(GDALOpen(plain.toUtf8().constData(), GA_ReadOnly));
    QVERIFY(src);
    GDALDataset* out = driver->CreateCopy(cog.toUtf8().constData(), src, FALSE, nullptr, nullptr, nullptr);
    QVERIFY(out);
    // The copy is complete on disk once its dataset is closed, so this has to come before the
    // loads below.
    GDALClose(out);
    GDALClose(src);
  }
  // The link lies in a folder of its own and has a valid name, because load_amp judges the name of
  // the path it is given.
  const QString link = QDir(sub(QStringLiteral("cog_link"))).filePath(dif_name());
  SYMLINK_OR_SKIP(cog, link);
  for (const QString& p : {cog, link}) {
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);
    TifData t;
    // Both layers report the path as it was given; for the link that is the link itself and not
    // its target.
    QCOMPARE(t.load_amp(p), (LoadResult{p, p}));
    QCOMPARE(t.J[0], uint8_t(2));
    // A point just inside the top left corner reads the amplitude, 2.0, from band 1, so the
    // one-pixel read accepts both files as well.
    QCOMPARE(*latlontif_to_val(_grid.lat0 - 0.0005, _grid.lon0 + 0.0005, p), 2.0);
  }
}

// init_colors reads the palette file from the base folders. A bad line has to give one error box
// with the file and the line in it, one logged error and the result false.
void TestTifData::init_colors_failure() {
  QTemporaryDir dir;
  QFile f(dir.filePath(QString::fromLatin1(load_color::PALETTE_FILE_NAME)));
  QVERIFY(f.open(QIODevice::WriteOnly));
  // Entry 0 is fine, but 99 lies outside the 16 colours of a palette, numbered 0 to 15.
  f.write("[COLOR_PALETTE_default]\ncycle_color_0_r=1\ncycle_color_99_r=1\n");
  f.close();
  path_utils::set_bases(dir.path(), dir.path());
  ScopedDialogs d;
  LogCapture log;
  QVERIFY(!init_colors());
  QCOMPARE(d->asked().size(), 1);
  QCOMPARE(d->asked().first().icon, QMessageBox::Critical);
  QVERIFY(d->asked().first().text.contains(f.fileName()));
  QVERIFY(d->asked().first().text.contains(QStringLiteral("cycle_color_99_r=1")));
  QCOMPARE(log.errors(), 1);
  // The base folders are global, so they have to be reset before the shipped file can be found and
  // before other tests run.
  path_utils::reset_bases();
  // The shipped file loads.
  QVERIFY(init_colors());
  QVERIFY(COLORS().contains(QStringLiteral("default")));
  // The shipped palette has just replaced the fixed one; the tests that follow expect the fixed
  // colours again.
  set_colors(test_colors());
}

void TestTifData::real_products_data() {
  QTest::addColumn<QString>("source");   // relative to the real-data folder
  QTest::addColumn<QString>("name");     // name under which it is loaded
  QTest::addColumn<bool>("has_nodata");  // the file is known to hold pixels without data
  QTest::newRow("cropA unw") << "pyrate-cropA/cropA_20180106-20180130_VV_8rlks_eqa_unw.tif"
                             << unw_name("20180106", "20180130") << true;
  QTest::newRow("cropA coherence") << "pyrate-cropA/cropA_20180106-20180130_VV_8rlks_flat_eqa_cc.tif"
                                   << QStringLiteral("coh.tif") << false;
  QTest::newRow("cropA coh_mean (NaN)") << "pyrate-cropA/coh_mean.tif" << QStringLiteral("coh_mean.tif") << true;
  QTest::newRow("cropA DEM int16") << "pyrate-cropA/cropA_T005A_dem.tif" << QStringLiteral("dem.tif") << false;
  QTest::newRow("cropB unw") << "pyrate-cropB/20180106-20180130_ifg.tif" << unw_name("20180106", "20180130") << false;
  QTest::newRow("small unw") << "pyrate-small/geo_060619-061002_unw.tif" << unw_name("20060619", "20061002") << true;
  QTest::newRow("small linrate") << "pyrate-small/linrate.tif" << velocity_name(QStringLiteral("ar")) << true;
  QTest::newRow("ts cumulative") << "pyrate-small-ts-CONVERTED/tscuml_20060619_20070115.tif"
                                 << ts_name("20060619", "20070115") << true;
  QTest::newRow("ts velocity") << "pyrate-small-ts-CONVERTED/linear_rate.tif" << velocity_name(QStringLiteral("dr"))
                               << true;
  QTest::newRow("hyp3 UTM unw") << "hyp3-mintpy/test_unw_phase.tif" << unw_name("20200101", "20200113") << true;
  // The same source as the first row, loaded under an interferogram's name; the test builds a file
  // with two bands from it.
  QTest::newRow("cropA as interferogram")
      << "pyrate-cropA/cropA_20180106-20180130_VV_8rlks_eqa_unw.tif" << dif_name("20180106", "20180130") << true;
}

void TestTifData::real_products() {
  QFETCH(QString, source);
  QFETCH(QString, name);
  QFETCH(bool, has_nodata);
  const QString root = qEnvironmentVariable("MIRELO_REALDATA_DIR");
  const QString src = QDir(root).filePath(source);
  // The real files are optional: without them each row is skipped, and the other tests don't need
  // them.
  if (!QFile::exists(src)) QSKIP("real data not present");
  // Source and name are hashed together, since one source appears in two rows under different
  // names.
  const QString dir = sub(QStringLiteral("real_") + QString::number(qHash(QString(source + name))));
  const QString dst = QDir(dir).filePath(name);
  const bool as_dif = name.startsWith(QLatin1String("dif_"));
  if (as_dif) {
    // No public wrapped interferogram with amplitude exists: wrap the real unwrapped phase and take
    // the real coherence of the same pair as amplitude.
    auto unw = TifData::open(src);
    // Amplitude and phase have to come from the same pair, so that both bands have the same grid
    // and can be joined pixel by pixel.
    auto coh = TifData::open(
        QDir(root).filePath(QStringLiteral("pyrate-cropA/cropA_20180106-20180130_VV_8rlks_flat_eqa_cc.tif")));
    QVERIFY(unw && coh);
    const auto phase = RasterBand::read(unw->ds->GetRasterBand(1));
    const auto amp = RasterBand::read(coh->ds->GetRasterBand(1));
    std::vector<double> a, w;
    for (int r = 0; r < phase->rows(); ++r)
      for (int c = 0; c < phase->cols(); ++c) {
        const double ph = phase->value(r, c);
        // A phase of exactly 0 is taken as a gap. atan2 of sine and cosine brings the rest into −π
        // to π: 4 becomes 4 − 2π = −2.28.
        w.push_back(ph == 0 ? qQNaN() : std::atan2(std::sin(ph), std::cos(ph)));
        a.push_back(amp->value(r, c) == 0 ? qQNaN() : amp->value(r, c));
      }
    // The new file takes its size from the phase band and its origin and pixel steps from the
    // source's transform, so it lies where the real product does.
    Grid g;
    g.rows = phase->rows();
    g.cols = phase->cols();
    g.lon0 = unw->aff.c;
    g.lat0 = unw->aff.f;
    g.dlon = unw->aff.a;
    g.dlat = unw->aff.e;
    QVERIFY(write(dst, g, {a, w}));
  } else {
    // QFile::copy doesn't overwrite, which is why the folder must be new for each row.
    QVERIFY(QFile::copy(src, dst));
  }
  ScopedDialogs d;
  TifData t;
  if (as_dif) d->push_button(QMessageBox::Yes);
  const LoadResult r = as_dif ? t.load_amp(dst) : t.load_phase(dst);
  // Only the interferogram raises a question. The other products have a folder to themselves, so
  // there is no interferogram beside them to offer.
  QCOMPARE(d->count(QStringLiteral("message")), as_dif ? 1 : 0);
  QVERIFY(r.phs_path);
  // A wrapped phase is in phs, the other products are in oth; the test follows whichever was
  // filled.
  const RasterBand& layer = t.phs ? *t.phs : *t.oth;
  const auto [rows, cols] = t.shape();
  QVERIFY(rows > 0 && cols > 0);
  const QImage img = t.pRGB();
  QCOMPARE(img.size(), QSize(cols, rows));
  int invalid = 0, valid = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) {
      const uint8_t j = t.J[size_t(y) * cols + x];
      const bool ok = layer.is_valid(y, x);
      // Bins and the layer's own idea of validity must agree at each pixel: a valid sample has a
      // bin of 0 to 15, a gap the no-data mark and nothing else.
      QVERIFY(ok ? j <= 15 : j == TifData::J_NODATA);
      QCOMPARE(qAlpha(img.pixel(x, y)), ok ? 255 : 0);
      (ok ? valid : invalid)++;
    }
  QVERIFY(valid > 0);
  // Checked in one direction: a row without the flag may still hold gaps.
  if (has_nodata) QVERIFY(invalid > 0);
  if (as_dif) {
    QCOMPARE(t.mRGB().size(), QSize(cols, rows));
  }
  // The value under the cursor comes from the same layer.
  const DataArray da = t.get_data_array(true, true);
  QCOMPARE(da.label, QStringLiteral("PHS"));
  // Row number rows is one past the last. Outside the layer the read-out gives NaN, not an error
  // or a neighbour's value.
  QVERIFY(std::isnan(da.value(rows, 0)));
}

MIRELO_TEST_MAIN(TestTifData)
#include "tst_tifdata.moc"
