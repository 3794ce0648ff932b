// `mirelo export`: each picture equals the viewer's "whole image" save of the same file with the
// same settings; failures are one line each and do not stop the other files; the real program
// runs without a display and leaves a running viewer's lock alone.
#include "atomic_file.h"
#include "batch_export.h"
#include "export_inputs.h"
#include "export_options.h"
#include "color_bar.h"
#include "color_bar_painter.h"
#include "file_tree.h"
#include "windows_console.h"
#include "geotiff_fixtures.h"
#include "path_utils.h"
#include "region_save.h"
#include "scripted_dialogs.h"
#include "settings_file.h"
#include "test_main.h"
#include "tile_server.h"
#include "tiny_tmpfs.h"
#include "tifdata.h"
#include "special_menu.h"
#include "switch.h"
#include "viewer.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gdal.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cmath>
#include <csignal>
#include <numbers>
#include <memory>

using namespace geotiff_fixtures;

Q_DECLARE_METATYPE(std::optional<double>)

// The program as a child process is checked outside the ThreadSanitizer build.
#ifdef MIRELO_THREAD_SANITIZER_BUILD
#define SKIP_CHILD_PROGRAM() QSKIP("no child program under ThreadSanitizer")
#else
#define SKIP_CHILD_PROGRAM() (void)0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MIRELO_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRELO_ASAN_BUILD 1
#endif
#endif

namespace {

// What the program wrote to a stream: UTF-8 lines (CR LF ends the line on Windows).
QString child_text(QByteArray bytes) {
#ifdef _WIN32
  bytes.replace("\r\n", "\n");
#endif
  return QString::fromUtf8(bytes);
}

// GDAL's C handles are plain void pointers, so a unique_ptr needs this deleter to close them. It
// is not called for null, so a failed open needs no special care.
struct GdalClose {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, GdalClose>;

// Gives null when the file cannot be opened, which callers test for. The drivers must have been
// registered first, as initTestCase does.
Dataset open_gdal(const QString& path) {
  return Dataset(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
}

// Small display tiles, no outlines, no proxy configuration (tile workers end at once).
SystemSettings small_tile_settings() {
  // The exporter and the viewer both get these settings in the comparisons, so a difference
  // between their pictures cannot come from the settings.
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  return SystemSettings(o);
}

// A written picture as RGBA: the four bands of a GeoTIFF, or a PNG made opaque.
QImage read_picture(const QString& path) {
  if (!path.endsWith(QLatin1String(".tif"))) return QImage(path).convertToFormat(QImage::Format_RGBA8888);
  Dataset ds = open_gdal(path);
  // Anything other than four bands gives a null image, which diff reports as a missing picture
  // instead of comparing half-read pixels.
  if (!ds || GDALGetRasterCount(ds.get()) != 4) return {};
  const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
  QImage img(w, h, QImage::Format_RGBA8888);
  // The bands are read interleaved: 4 bytes from pixel to pixel, 1 byte from band to band, and the
  // image's own line length from row to row. With no band list given, bands 1 to 4 are taken in
  // order, which is the R, G, B, A byte order of the image format.
  if (GDALDatasetRasterIO(ds.get(), GF_Read, 0, 0, w, h, img.bits(), w, h, GDT_Byte, 4, nullptr, 4,
                          int(img.bytesPerLine()), 1) != CE_None)
    return {};
  return img;
}

// The first differing pixel of two pictures, or empty when they are equal.
QString diff(const QImage& a, const QImage& b) {
  // Two null images must count as different: otherwise a comparison would pass when neither side
  // had written anything.
  if (a.isNull() || b.isNull()) return QStringLiteral("a picture is missing");
  if (a.size() != b.size())
    return QStringLiteral("size %1x%2 vs %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
  // The search stops at the first difference and names it with both colours in hexadecimal, alpha
  // first, so that a failing row can be understood from its message.
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y))
        return QStringLiteral("pixel %1,%2: %3 vs %4")
            .arg(x)
            .arg(y)
            .arg(a.pixel(x, y), 8, 16)
            .arg(b.pixel(x, y), 8, 16);
  return {};
}

// Band 1 of a real file with its grid (north-up EPSG:4326 files only).
std::optional<std::pair<Grid, std::vector<double>>> read_real(const QString& path) {
  // Every failure gives no value, and initTestCase then leaves the file out of `_files`; the rows
  // that need it are skipped, not failed.
  Dataset ds = open_gdal(path);
  if (!ds) return std::nullopt;
  double gt[6];
  if (GDALGetGeoTransform(ds.get(), gt) != CE_None) return std::nullopt;
  Grid g;
  g.cols = GDALGetRasterXSize(ds.get());
  g.rows = GDALGetRasterYSize(ds.get());
  // In a GDAL geotransform, elements 0 and 3 are the outer corner of the first pixel, and 1 and 5
  // are the pixel sizes, the latter negative for a north-up file. The rotation terms 2 and 4 are
  // not read.
  g.lon0 = gt[0];
  g.lat0 = gt[3];
  g.dlon = gt[1];
  g.dlat = gt[5];
  std::vector<double> v(g.size());
  // GDAL converts whatever type the file stores to double, so the callers need not know it.
  if (GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Read, 0, 0, g.cols, g.rows, v.data(), g.cols, g.rows, GDT_Float64,
                   0, 0) != CE_None)
    return std::nullopt;
  return std::pair{g, v};
}

// An unreadable file gives an empty array, so a comparison with non-empty contents also fails when
// the file has disappeared.
QByteArray bytes_of(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces whatever the file held. A short write counts as a failure, so a test does not go on
// with half a fixture.
bool put_bytes(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Hidden temporary files of unfinished pictures.
QStringList temporaries_in(const QString& dir) {
  // entryList leaves out dot files unless Hidden is given, even when the name filter asks for
  // them. Without that flag the list would be empty and every check for leftovers would pass.
  return QDir(dir).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// The fault hook is shared by the whole process, and a failing QCOMPARE returns from the test at
// once. Clearing the hook in the destructor keeps a failure in one test from breaking the file
// writes of those after it.
class FaultGuard {
 public:
  explicit FaultGuard(AtomicFile::FaultHook hook) { AtomicFile::set_fault_hook(std::move(hook)); }
  ~FaultGuard() { AtomicFile::set_fault_hook(nullptr); }
};

}  // namespace

class TstBatchExport : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  // The base for the user's own data, a temporary folder, so a test run does not touch the
  // settings of the person running it.
  QTemporaryDir _user;
  QHash<QString, QString> _files;  // row name → product file

  // Deletes what an earlier data row left under the same name and gives back an empty folder. It
  // must therefore not be called again with a name used in initTestCase, such as "ts" or "pair":
  // that would delete the input files of later tests.
  QString fresh_dir(const QString& name) {
    const QString d = _dir.filePath(name);
    QDir(d).removeRecursively();
    QDir().mkpath(d);
    return d;
  }

  // The viewer's "画像全体を保存" of `path` with `settings`, into `out`, as the user does it: the
  // file dropped on a new window with every loading offer accepted, then the save page's first row.
  QString viewer_save(const QString& path, const CommonSettings& settings, const QString& out, const QString& ext,
                      bool amp_on = true) {
    // A new window for each picture, so that no layer, palette or switch carries over from the
    // preceding data row.
    auto v = std::make_unique<Viewer>(nullptr, 0, small_tile_settings());
    v->init_common_settings(settings);
    ScopedDialogs d;
    // Answers are queued before the load because the dialogs open inside load_drop. Two are given
    // to cover both offers; a file that raises fewer leaves some over.
    d->push_button(QMessageBox::Yes);  // phase from the same interferogram, or the interferogram found
    d->push_button(QMessageBox::Yes);
    v->load_drop(path);
    if (!v->layers().has_render()) return {};
    v->widgets().layer_panel->s2->setChecked(amp_on);  // the layer panel's amplitude switch
    // Answers left over from loading would otherwise be used up by the dialogs of the save, which
    // would then get "Yes" where "No" is meant.
    d->clear();
    // completeBaseName drops only the last ending, so "x.data.tif" gives "x.data.png" and not
    // "x.png".
    const QString target = out + QLatin1Char('/') + QFileInfo(path).completeBaseName() + QLatin1Char('.') + ext;
    d->push_file(FileDialogAnswer{{target}, QString()});
    d->push_button(QMessageBox::No);  // no colour bar
    // Sends the signal of a click on the first row of the save page, so the viewer's own handler
    // does the saving, with the file dialog answered from the queue.
    emit v->widgets().save_list->itemClicked(v->widgets().save_list->item(0));
    // An empty path means that nothing was written; callers check this before they compare
    // pictures.
    return QFile::exists(target) ? target : QString();
  }

  int export_run(const ExportOptions& o, const CommonSettings& settings, QString* out_text = nullptr,
                 QString* err_text = nullptr, const SystemSettings& sysconf = small_tile_settings()) {
    QString out, err;
    QTextStream os(&out), es(&err);
    const int status = batch_export::run(o, settings, sysconf, os, es, false);
    os.flush();
    es.flush();
    if (out_text) *out_text = out;
    if (err_text) *err_text = err;
    return status;
  }

#ifdef _WIN32
  // The console program: the one a console user's `mirelo export` starts.
  QString program() const {
    return qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo.com");
  }
#else
  QString program() const {
    return qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo");
  }
#endif

  // The real program with no display at all, on a copy of the resources as its base.
  static QProcessEnvironment no_display_environment(const QString& base, const QString& lang) {
    // The child inherits the test's environment except for what would give it a display or a
    // platform plugin, or would choose a language other than `lang`. LC_ALL overrides the other
    // locale variables, so the expected messages do not depend on the machine.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_MESSAGES"})
      env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("LC_ALL"), lang);
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("MIRELO_RESOURCE_DIR"), base);
    return env;
  }

  QProcess* start_export(const QStringList& args, const QString& base, const QString& lang = QStringLiteral("C"),
                         bool own_console = false) {
    auto* p = new QProcess(this);
    p->setProcessEnvironment(no_display_environment(base, lang));
    // On Windows, a console of its own in which the test can press Ctrl-C.
    if (own_console) windows_console::start_with_own_console(p);
    p->start(program(), QStringList{QStringLiteral("export")} + args);
    return p;
  }

  // For a test that writes into the resource folder, such as one that plants a lock file. Gives an
  // empty path when the copy fails.
  QString resource_copy(const QString& name) {
    const QString base = fresh_dir(name);
    if (!copy_tree(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), base)) return {};
    return base;
  }

 private slots:
  // Qt Test calls this once before all other tests. The base folders and the GDAL drivers have to
  // be in place before the fixtures are written and read.
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    GDALAllRegister();

    const Grid g{.rows = 60, .cols = 80, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    std::vector<double> amp(g.size()), phase(g.size()), disp(g.size()), vel(g.size());
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const size_t i = size_t(r) * size_t(g.cols) + size_t(c);
        // Amplitudes from 20 to 109, varying in both directions, so that a shifted or mirrored
        // picture would differ.
        amp[i] = 20.0 + (r * 7 + c * 3) % 90;
        // std::remainder with 2π folds the slope into -π … π, which gives the sawtooth of a
        // wrapped interferogram.
        phase[i] = std::remainder(0.11 * c + 0.05 * r, 2 * std::numbers::pi);
        // The values run from -2.8 to about 3.3, a little beyond the manual range -2 … 3 used
        // below, so the pictures also show how values outside the ends are drawn.
        disp[i] = (c - 40) * 0.07 + r * 0.01;
        // Values within ±0.6: a range in whole numbers shows them coarsely, and one of -0.5 … 0.75
        // cuts off only the lowest.
        vel[i] = std::sin(0.1 * c) * std::cos(0.07 * r) * 0.6;
      }
    disp[5] = -9999;  // no data
    _files[QStringLiteral("dif")] = write_dif(fresh_dir(QStringLiteral("dif")), g, amp, phase);
    // An unwrapped phase beside an interferogram of its region: the amplitude comes from there.
    const QString pair = fresh_dir(QStringLiteral("pair"));
    // Writes the interferogram only so that it lies in the same folder; it gets no entry of its
    // own. Loading the unwrapped file recorded next has to find it there.
    write_dif(pair, g, amp, phase);
    _files[QStringLiteral("unw+dif")] = write_single(pair, unw_name(), g, phase);
    _files[QStringLiteral("ts")] =
        write_single(fresh_dir(QStringLiteral("ts")), ts_name(), g, disp, GDT_Float32, -9999.0);
    _files[QStringLiteral("qe")] =
        write_single(fresh_dir(QStringLiteral("qe")), velocity_name(QStringLiteral("qe")), g, vel);
    _files[QStringLiteral("other")] =
        write_single(fresh_dir(QStringLiteral("other")), QStringLiteral("dem.tif"), g, vel);

    // Real products under valid names (the real folder keeps its own names).
    const QString real = qEnvironmentVariable("MIRELO_REALDATA_DIR");
    // The real data is optional. When a file cannot be read its name is simply not entered in
    // `_files`, and the tests look there before they use it.
    if (const auto unw = read_real(real + QStringLiteral("/pyrate-cropB/20180106-20180130_ifg.tif"))) {
      _files[QStringLiteral("real unw")] = write_single(
          fresh_dir(QStringLiteral("real_unw")), unw_name(QStringLiteral("20180106"), QStringLiteral("20180130")),
          unw->first, unw->second, GDT_Float32);
    }
    if (const auto rate = read_real(real + QStringLiteral("/pyrate-small/linrate.tif"))) {
      _files[QStringLiteral("real velocity")] = write_single(
          fresh_dir(QStringLiteral("real_vel")), velocity_name(QStringLiteral("dr")), rate->first, rate->second);
    }
    // No real wrapped interferogram with its amplitude is public: the real unwrapped phase of
    // cropA, wrapped, over its coherence as amplitude.
    const QDir crop_a(real + QStringLiteral("/pyrate-cropA"));
    // Sorted by name, so the same pair of files is chosen on every run.
    const QStringList unws = crop_a.entryList({QStringLiteral("*_eqa_unw.tif")}, QDir::Files, QDir::Name);
    if (!unws.isEmpty()) {
      const QString stem = unws.first().chopped(int(QStringLiteral("_unw.tif").size()));
      const auto u = read_real(crop_a.filePath(unws.first()));
      // The coherence file has another stem: "X_eqa_unw.tif" is first cut to "X_eqa", then the
      // last four characters go, and "X_flat_eqa_cc.tif" is what is opened.
      const auto cc = read_real(crop_a.filePath(stem.left(stem.size() - 4) + QStringLiteral("_flat_eqa_cc.tif")));
      // The two are written on the grid of the first, pixel by pixel, so they must hold equally
      // many values.
      if (u && cc && cc->second.size() == u->second.size()) {
        std::vector<double> wrapped(u->second.size());
        for (size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = std::remainder(u->second[i], 2 * std::numbers::pi);
        _files[QStringLiteral("real dif")] =
            write_dif(fresh_dir(QStringLiteral("real_dif")), u->first, cc->second, wrapped);
      }
    }
  }

  // Every kind, fixture and real, in both formats, with the settings file's rows or with
  // per-run options that say the same: the exported picture is the viewer's save, pixel for pixel.
  void equals_viewer_whole_image_save_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<bool>("by_options");  // the row's changes given as options instead of settings
    QTest::addColumn<bool>("fractions");   // manual ends -0.5 … 0.75 instead of -2 … 3
    // Each kind appears twice: as PNG with the changes in the settings, and as GeoTIFF with the
    // same changes given as options. This covers both formats and both ways without the full
    // product of them.
    for (const char* name : {"dif", "unw+dif", "ts", "qe", "other", "real unw", "real velocity", "real dif"}) {
      const QString f = QString::fromUtf8(name);
      QTest::newRow(qPrintable(f + QStringLiteral(" png"))) << f << "png" << false << false;
      QTest::newRow(qPrintable(f + QStringLiteral(" tif, options"))) << f << "tif" << true << false;
    }
    // Fractional ends are tried on a displacement, a plain raster and a real velocity only; the
    // rows above use whole numbers.
    for (const char* name : {"ts", "other", "real velocity"}) {
      const QString f = QString::fromUtf8(name);
      QTest::newRow(qPrintable(f + QStringLiteral(" png, fractions"))) << f << "png" << false << true;
      QTest::newRow(qPrintable(f + QStringLiteral(" tif, options, fractions"))) << f << "tif" << true << true;
    }
  }

  void equals_viewer_whole_image_save() {
    QFETCH(QString, file);
    QFETCH(QString, ext);
    QFETCH(bool, by_options);
    QFETCH(bool, fractions);
    // Only the entries made from real data can be absent here, since the fixtures are entered
    // whether or not they could be written. The check after this one catches a fixture that was
    // not written.
    if (!_files.contains(file)) QSKIP("real data missing");
    const QString path = _files.value(file);
    QVERIFY(!path.isEmpty());

    // A changed row of the file's kind: another palette, reversed, manual range.
    const CommonSettings defaults = default_settings();
    CommonSettings changed = defaults;
    // Finds the settings row that governs this file. The file name is looked at first, for the
    // wrapped interferograms; "unw+dif" has an unwrapped file name and so goes on to the "unw"
    // test. What matches nothing, here the real velocity, belongs to "ar_dr".
    const QString key = QFileInfo(path).fileName().startsWith(QLatin1String("dif_")) ? QStringLiteral("dif")
                        : file.contains(QLatin1String("unw"))                        ? QStringLiteral("unw")
                        : file == QLatin1String("ts")                                ? QStringLiteral("ts")
                        : file == QLatin1String("qe")                                ? QStringLiteral("qe_qu")
                        : file == QLatin1String("other")                             ? QStringLiteral("other")
                                                                                     : QStringLiteral("ar_dr");
    SettingRowValues row = *defaults.row(key);
    row.palette = QStringLiteral("bcyr2");
    // Turned round from the default, whatever that is, so the option or setting has to take effect
    // for the pictures to match.
    row.reversed = !row.reversed;
    row.min_value = fractions ? -0.5 : -2;
    row.max_value = fractions ? 0.75 : 3;
    changed.set_row(key, row);

    ExportOptions o;
    o.files = {path};
    o.out_dir = fresh_dir(QStringLiteral("export_out"));
    o.format = ext == QLatin1String("tif") ? ExportOptions::Format::GeoTiff : ExportOptions::Format::Png;
    CommonSettings for_export = defaults;
    CommonSettings for_viewer = defaults;
    // With options, the export starts from the default settings and must reach the same picture as
    // a viewer whose settings were changed. Without them, both get the changed settings, which
    // tests that the export reads the row at all.
    if (by_options) {
      o.palette = row.palette;
      o.reversed = row.reversed;
      o.min_value = row.min_value;
      o.max_value = row.max_value;
      for_viewer = changed;
    } else {
      for_export = changed;
      for_viewer = changed;
    }
    QString out, err;
    QCOMPARE(export_run(o, for_export, &out, &err), 0);
    // A run that succeeds writes nothing to standard error; its progress goes to standard output.
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const QString exported = batch_export::output_path(path, o);
    QVERIFY2(QFile::exists(exported), qPrintable(out));

    const QString saved = viewer_save(path, for_viewer, fresh_dir(QStringLiteral("viewer_out")), ext);
    QVERIFY(!saved.isEmpty());
    const QImage want = read_picture(saved);
    const QImage got = read_picture(exported);
    const QString d = diff(want, got);
    QVERIFY2(d.isEmpty(), qPrintable(d));
    // The pixels alone do not show where a picture lies, so for GeoTIFF the geotransform and the
    // projection are compared as well.
    if (ext == QLatin1String("tif")) {
      Dataset a = open_gdal(saved), b = open_gdal(exported);
      double ga[6], gb[6];
      QCOMPARE(GDALGetGeoTransform(a.get(), ga), CE_None);
      QCOMPARE(GDALGetGeoTransform(b.get(), gb), CE_None);
      for (int i = 0; i < 6; ++i) QCOMPARE(gb[i], ga[i]);
      QCOMPARE(QString::fromUtf8(GDALGetProjectionRef(b.get())), QString::fromUtf8(GDALGetProjectionRef(a.get())));
    }
    // The picture is not blank: a colour scale reached it.
    QSet<QRgb> colours;
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x) colours.insert(got.pixel(x, y));
    QVERIFY2(colours.size() >= 3, qPrintable(QString::number(colours.size())));
  }

  // Pixels without data are transparent in both formats (read back by GDAL), every other one opaque.
  void no_data_is_transparent_data() {
    QTest::addColumn<QString>("ext");
    QTest::newRow("png") << "png";
    QTest::newRow("tif") << "tif";
  }
  void no_data_is_transparent() {
    QFETCH(QString, ext);
    ExportOptions o;
    o.files = {_files.value(QStringLiteral("ts"))};  // pixel (5, 0) has no data
    o.out_dir = fresh_dir(QStringLiteral("nodata_out"));
    o.format = ext == QLatin1String("tif") ? ExportOptions::Format::GeoTiff : ExportOptions::Format::Png;
    QCOMPARE(export_run(o, default_settings()), 0);
    Dataset ds = open_gdal(batch_export::output_path(o.files[0], o));
    QVERIFY(ds);
    QCOMPARE(GDALGetRasterCount(ds.get()), 4);
    const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
    QCOMPARE(QSize(w, h), QSize(80, 60));
    std::vector<uint8_t> alpha(size_t(w) * size_t(h));
    QCOMPARE(GDALRasterIO(GDALGetRasterBand(ds.get(), 4), GF_Read, 0, 0, w, h, alpha.data(), w, h, GDT_Byte, 0, 0),
             CE_None);
    for (size_t i = 0; i < alpha.size(); ++i) QCOMPARE(int(alpha[i]), i == 5 ? 0 : 255);
  }

  // --no-amplitude renders an interferogram's phase alone, as the window shows it with the
  // amplitude switched off in the layer panel: colours, not the grey amplitude.
  void no_amplitude_is_phase_only_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("amplitude");
    // Each file has a row with the amplitude on as well. It shows that the option's other value
    // matches the viewer, and that the check for colours does not depend on the amplitude being
    // off.
    for (const char* name : {"dif", "unw+dif", "real dif"}) {
      QTest::addRow("%s, both", name) << QString::fromUtf8(name) << true;
      QTest::addRow("%s, phase only", name) << QString::fromUtf8(name) << false;
    }
  }
  void no_amplitude_is_phase_only() {
    QFETCH(QString, file);
    QFETCH(bool, amplitude);
    if (!_files.contains(file)) QSKIP("real data missing");
    ExportOptions o;
    o.files = {_files.value(file)};
    o.out_dir = fresh_dir(QStringLiteral("amp_out"));
    // The same value goes to the viewer's amplitude switch below; everything else stays at the
    // defaults on both sides.
    o.amplitude = amplitude;
    QCOMPARE(export_run(o, default_settings()), 0);
    const QImage got = read_picture(batch_export::output_path(o.files[0], o));
    const QString saved = viewer_save(o.files[0], default_settings(), fresh_dir(QStringLiteral("amp_viewer")),
                                      QStringLiteral("png"), amplitude);
    QVERIFY(!saved.isEmpty());
    const QString d = diff(read_picture(saved), got);
    QVERIFY2(d.isEmpty(), qPrintable(d));
    int coloured = 0;
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x) {
        const QRgb p = got.pixel(x, y);
        // A grey pixel has three equal channels, so any difference between them means colour. More
        // than half of the picture must be coloured, which an amplitude drawn alone would not
        // reach.
        if (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p)) ++coloured;
      }
    QVERIFY2(coloured > got.width() * got.height() / 2, qPrintable(QString::number(coloured)));
  }

  // Several files at once: a missing and a corrupt one fail with one line each, the others are
  // written all the same; the progress has one line per file; the colour bars come beside.
  void failures_are_one_line_each() {
    const QString dir = fresh_dir(QStringLiteral("mixed"));
    const QString corrupt = dir + QLatin1Char('/') + unw_name(QStringLiteral("20200101"), QStringLiteral("20200113"));
    {
      QFile f(corrupt);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // The text begins like a little-endian TIFF, so the failure comes from reading and not from
      // an unknown file type. The length is given because the text holds a zero byte, at which a
      // plain C string would end. The inner block closes the file before the export opens it.
      f.write("II*\0this is no GeoTIFF at all", 30);
    }
    const QString missing = dir + QStringLiteral("/") + ts_name(QStringLiteral("20200101"), QStringLiteral("20200113"));
    ExportOptions o;
    // The bad files stand between good ones, so a run that stopped at the first failure would lack
    // the pictures after it.
    o.files = {_files.value(QStringLiteral("dif")), missing, _files.value(QStringLiteral("ts")), corrupt,
               _files.value(QStringLiteral("qe"))};
    o.out_dir = dir + QStringLiteral("/out");
    o.colorbar = true;
    QString out, err;
    QCOMPARE(export_run(o, default_settings(), &out, &err), 1);
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Checked before the lines are used: the comparison leaves the test when there are fewer than
    // two.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("mirelo export: ") + missing + QStringLiteral(": no such file")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("mirelo export: ") + corrupt + QStringLiteral(": ")),
             qPrintable(lines[1]));
    // Five files give five progress lines: a file that fails still counts as done, so the progress
    // reaches the end.
    QCOMPARE(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 5);
    for (const QString& good : {o.files[0], o.files[2], o.files[4]}) {
      const QString png = batch_export::output_path(good, o);
      QVERIFY2(!QImage(png).isNull(), qPrintable(png));
      QVERIFY2(!QImage(region_save::colorbar_path(png)).isNull(), qPrintable(png));
    }
    // A failed input leaves nothing under its output name, not even an empty picture.
    QVERIFY(!QFile::exists(batch_export::output_path(corrupt, o)));
  }

  // A damaged file fails with one line and no output, whether it is read whole or, being large, by
  // windows: a picture with holes where blocks do not decode is no export.
  void damaged_file_fails_data() {
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("windowed");
    QTest::newRow("random bytes, by windows") << int(Damage::RandomBytes) << true;
    QTest::newRow("cut at half, by windows") << int(Damage::Truncated) << true;
    QTest::newRow("random bytes, read whole") << int(Damage::RandomBytes) << false;
    QTest::newRow("cut at half, read whole") << int(Damage::Truncated) << false;
  }
  void damaged_file_fails() {
    QFETCH(int, damage);
    QFETCH(bool, windowed);
    const QString dir = fresh_dir(QStringLiteral("damaged"));
    const QString path = write_damaged_dif(dir, Grid{}.resized(640, 512), Damage(damage));
    QVERIFY(!path.isEmpty());
    ExportOptions o;
    o.files = {path};
    o.out_dir = dir + QStringLiteral("/out");
    QString out, err;
    if (windowed) TifData::set_band_memory_budget(0);
    const int status = export_run(o, default_settings(), &out, &err);
    TifData::set_band_memory_budget(std::nullopt);
    QCOMPARE(status, 1);
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("mirelo export: ") + path + QStringLiteral(": ")),
             qPrintable(lines[0]));
    if (windowed) QVERIFY2(lines[0].endsWith(QStringLiteral("part of the file cannot be read")), qPrintable(lines[0]));
    QVERIFY(!QFile::exists(batch_export::output_path(path, o)));
    QCOMPARE(QDir(o.out_dir).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  // The export's colour bar, drawn without a widget, is the status bar's colour bar saved at the
  // same size, pixel for pixel.
  void colour_bar_equals_widget_data() {
    // "doubled" and "reversed" change how the palette is laid out, "unit" and the ends change the
    // text, and the last two rows draw no colour scale.
    QTest::addColumn<bool>("scale");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<bool>("doubled");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<double>("mn");
    QTest::addColumn<double>("mx");
    QTest::newRow("scale, cm") << true << false << false << false << "cm" << -7.0 << 4.0;
    QTest::newRow("doubled, reversed") << true << false << true << true << "cm" << -7.0 << 4.0;
    QTest::newRow("no unit") << true << false << false << false << "" << -7.0 << 4.0;
    QTest::newRow("fractions") << true << false << false << false << "cm/year" << -0.5 << 0.25;
    QTest::newRow("no scale") << false << false << false << false << "" << -7.0 << 4.0;
    QTest::newRow("grey") << false << true << false << false << "" << -7.0 << 4.0;
  }
  void colour_bar_equals_widget() {
    QFETCH(bool, scale);
    QFETCH(bool, grey);
    QFETCH(bool, doubled);
    QFETCH(bool, reversed);
    QFETCH(QString, unit);
    QFETCH(double, mn);
    QFETCH(double, mx);
    batch_export::ColourBarSpec spec;
    spec.scale = scale;
    spec.grey = grey;
    spec.palette = QStringLiteral("bcyr2");
    spec.doubled = doubled;
    spec.reversed = reversed;
    spec.min_value = mn;
    spec.max_value = mx;
    spec.unit = unit;
    const QString dir = fresh_dir(QStringLiteral("bar"));
    // The argument is the path of the picture; the function derives the bar's own path from it and
    // returns that, or nothing on failure.
    const auto written = batch_export::write_colorbar(spec, dir + QStringLiteral("/export.png"));
    QVERIFY(written);
    ColorBar bar;
    bar.set_grayscale_enabled(grey);
    // Without a scale the widget is left as built, apart from the grey switch. The palette of the
    // description must then have no effect, although it is always filled in.
    if (scale) {
      bar.set_doubled(doubled);
      bar.set_palette(spec.palette);
      bar.set_reversed(reversed);
      bar.set_scale_enabled(true);
      bar.set_scale_range(spec.min_value, spec.max_value, unit);
    }
    const QImage got(*written);
    // The width is taken from the exported bar, so the two can be compared pixel by pixel. The
    // height stays the widget's own, and a difference there shows up as a difference in size.
    bar.resize(got.width(), bar.height());
    const auto saved = bar.save_image(dir + QStringLiteral("/widget.png"));
    QVERIFY(saved);
    const QString d = diff(QImage(*saved), got);
    QVERIFY2(d.isEmpty(), qPrintable(d));
  }

  // Two inputs of one name would write one output: the second fails instead of overwriting.
  void same_output_name_is_refused() {
    const QString first = _files.value(QStringLiteral("qe"));
    // Another folder but the same file name. The output name is built from the file name alone, so
    // both inputs would be written to the same path.
    const QString second = fresh_dir(QStringLiteral("twin")) + QLatin1Char('/') + QFileInfo(first).fileName();
    QVERIFY(QFile::copy(first, second));
    ExportOptions o;
    o.files = {first, second};
    o.out_dir = fresh_dir(QStringLiteral("twin_out"));
    QString err;
    QCOMPARE(export_run(o, default_settings(), nullptr, &err), 1);
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    // The message names the second file, so the user can tell which of the two was not exported.
    QVERIFY2(err.contains(o.files[1]), qPrintable(err));
    QVERIFY(QFile::exists(batch_export::output_path(first, o)));
  }

  // What stands at an output's name: an input of the run is never replaced (whatever the
  // options, compared by device and inode, not by name); anything else only with --overwrite; a
  // symbolic link is replaced, never written through.
  void outputs_never_replace_inputs_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err_has");
    QTest::newRow("input in output folder") << "input_here" << true << 1 << "is an input file";
    QTest::newRow("hard link to input") << "hard_link" << true << 1 << "is an input file";
    QTest::newRow("symlink to input") << "symlink_input" << true << 1 << "is an input file";
    QTest::newRow("existing output") << "existing" << false << 1 << "exists (give --overwrite";
    QTest::newRow("existing output, --overwrite") << "existing" << true << 0 << "";
    QTest::newRow("existing colour bar") << "existing_bar" << false << 1 << "_colorbar.png exists";
    QTest::newRow("symlink to other file") << "symlink_precious" << false << 1 << "exists";
    QTest::newRow("symlink to other file, --overwrite") << "symlink_precious" << true << 0 << "";
  }
  void outputs_never_replace_inputs() {
    QFETCH(QString, setup);
    QFETCH(bool, overwrite);
    QFETCH(int, status);
    QFETCH(QString, err_has);
    const QString dir = fresh_dir(QStringLiteral("guard"));
    const QString input = dir + QLatin1Char('/') + QFileInfo(_files.value(QStringLiteral("ts"))).fileName();
    QVERIFY(QFile::copy(_files.value(QStringLiteral("ts")), input));
    const QByteArray input_bytes = bytes_of(input);
    ExportOptions o;
    o.files = {input};
    o.format = ExportOptions::Format::GeoTiff;
    o.overwrite = overwrite;
    o.colorbar = setup == QLatin1String("existing_bar");
    o.out_dir = setup == QLatin1String("input_here") ? dir : dir + QStringLiteral("/out");
    QDir().mkpath(o.out_dir);
    const QString output = batch_export::output_path(input, o);
    const QString precious = dir + QStringLiteral("/precious.txt");
    QVERIFY(put_bytes(precious, "precious"));
    if (setup == QLatin1String("hard_link")) QVERIFY(make_hard_link(input, output));
    if (setup == QLatin1String("symlink_input")) SYMLINK_OR_SKIP(input, output);
    if (setup == QLatin1String("symlink_precious")) SYMLINK_OR_SKIP(precious, output);
    if (setup == QLatin1String("existing")) QVERIFY(put_bytes(output, "old picture"));
    if (setup == QLatin1String("existing_bar")) QVERIFY(put_bytes(region_save::colorbar_path(output), "old bar"));

    QString err;
    QCOMPARE(export_run(o, default_settings(), nullptr, &err), status);
    if (!err_has.isEmpty()) QVERIFY2(err.contains(err_has), qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), status ? 1 : 0);
    QCOMPARE(bytes_of(input), input_bytes);
    QCOMPARE(bytes_of(precious), QByteArray("precious"));
    if (setup == QLatin1String("existing")) QCOMPARE(bytes_of(output) == "old picture", !overwrite);
    if (setup == QLatin1String("existing_bar")) {
      QCOMPARE(bytes_of(region_save::colorbar_path(output)), QByteArray("old bar"));
      QVERIFY(!QFile::exists(output));  // refused before any work
    }
    if (status == 0) {
      QVERIFY(!QFileInfo(output).isSymLink());
      Dataset ds = open_gdal(output);
      QVERIFY(ds && GDALGetRasterCount(ds.get()) == 4);
    }
    QVERIFY2(temporaries_in(o.out_dir).isEmpty(), qPrintable(temporaries_in(o.out_dir).join(u',')));
  }

  // A failed write of either format over an existing picture keeps the old one byte for byte,
  // leaves no temporary file, and gives the system's reason and exit 1.
  void failed_write_keeps_existing_output_data() {
    // The step is stored as an int, which a data column can hold without registering the enum.
    // Both formats are tried, each with two different steps.
    QTest::addColumn<bool>("tif");
    QTest::addColumn<int>("step");
    QTest::newRow("png write") << false << int(AtomicFile::Step::Write);
    QTest::newRow("png sync") << false << int(AtomicFile::Step::Sync);
    QTest::newRow("tif create") << true << int(AtomicFile::Step::Create);
    QTest::newRow("tif rename") << true << int(AtomicFile::Step::Rename);
  }
  void failed_write_keeps_existing_output() {
    QFETCH(bool, tif);
    QFETCH(int, step);
    const QString dir = fresh_dir(QStringLiteral("enospc"));
    ExportOptions o;
    o.files = {_files.value(QStringLiteral("qe"))};
    o.out_dir = dir;
    o.overwrite = true;
    o.format = tif ? ExportOptions::Format::GeoTiff : ExportOptions::Format::Png;
    const QString output = batch_export::output_path(o.files[0], o);
    // The old picture need not be a real one: only its bytes are compared. It must be there before
    // the hook is set, and `overwrite` is on so that the run gets as far as writing.
    QVERIFY(put_bytes(output, "an older picture of 34 bytes......"));
    QString out, err;
    {
      // The hook is asked before each step of a file write: an error number makes that step fail,
      // 0 lets it go on. The block ends before the checks, so they run without the fault.
      const FaultGuard guard([step](AtomicFile::Step s) { return int(s) == step ? ENOSPC : 0; });
      QCOMPARE(export_run(o, default_settings(), &out, &err), 1);
    }
    // The text for the error number comes from the system, so the expected words are asked for in
    // the same way and not written out.
    QVERIFY2(err.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(err));
    QCOMPARE(bytes_of(output), QByteArray("an older picture of 34 bytes......"));
    QVERIFY(temporaries_in(dir).isEmpty());
  }

  // The same on a real full disk, through the real program.
  void full_disk_real_program_data() {
    QTest::addColumn<QString>("format");
    QTest::newRow("png") << "png";
    QTest::newRow("tif") << "tif";
  }
  void full_disk_real_program() {
    SKIP_CHILD_PROGRAM();
    QFETCH(QString, format);
    const QString dir = fresh_dir(QStringLiteral("tiny_disk"));
    TinyTmpfs disk(dir, 64);
    if (!disk.mounted()) QSKIP("no right to mount a tmpfs here");
    const QString input = _files.value(QStringLiteral("qe"));
    const QString output = dir + QLatin1Char('/') + QFileInfo(input).completeBaseName() + QLatin1Char('.') + format;
    QVERIFY(put_bytes(output, "an older picture of 34 bytes......"));
    disk.fill();
    QProcess* p = start_export(
        {QStringLiteral("--overwrite"), QStringLiteral("--format"), format, QStringLiteral("-o"), dir, input},
        qEnvironmentVariable("MIRELO_RESOURCE_DIR"));
    QVERIFY(p->waitForFinished(60000));
    const QString err = child_text(p->readAllStandardError());
    QCOMPARE(p->exitCode(), 1);
    QVERIFY2(err.contains(QLatin1String("No space left on device")), qPrintable(err));
    QCOMPARE(bytes_of(output), QByteArray("an older picture of 34 bytes......"));
    QVERIFY(temporaries_in(dir).isEmpty());
  }

  // Ctrl-C in the middle of GeoTIFF writes: the temporary files go, finished pictures stay whole,
  // exit 130 with a line that counts them.
  void interrupt_removes_temporaries() {
    SKIP_CHILD_PROGRAM();
    const QString in_dir = fresh_dir(QStringLiteral("sigint_in"));
    const Grid g{.rows = 2500, .cols = 2500, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.0001, .dlat = -0.0001};
    std::vector<double> v(g.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 7919) % 1000) * 0.01;
    QStringList inputs;
    const QString first =
        write_single(in_dir, ts_name(QStringLiteral("20200101"), QStringLiteral("20200113")), g, v, GDT_Float32);
    inputs << first;
    for (const char* d : {"20200125", "20200206", "20200218", "20200301", "20200313"}) {
      const QString copy = in_dir + QLatin1Char('/') + ts_name(QString::fromLatin1(d), QStringLiteral("20200401"));
      QVERIFY(QFile::copy(first, copy));
      inputs << copy;
    }
    const QString out_dir = fresh_dir(QStringLiteral("sigint_out"));

    QProcess* p = start_export(QStringList{QStringLiteral("-j"), QStringLiteral("1"), QStringLiteral("--format"),
                                           QStringLiteral("tif"), QStringLiteral("-o"), out_dir} +
                                   inputs,
                               qEnvironmentVariable("MIRELO_RESOURCE_DIR"), QStringLiteral("C"), true);
    QVERIFY(p->waitForStarted());
    // Interrupt as soon as a picture is being written.
    bool seen = false;
    QElapsedTimer t;
    t.start();
    while (!seen && p->state() == QProcess::Running && t.elapsed() < 120000) {
      seen = !temporaries_in(out_dir).isEmpty();
      if (!seen) QThread::usleep(500);
    }
    QVERIFY2(seen, "no picture was being written while the program ran");
#ifdef _WIN32
    // Windows has no signals: Ctrl-C pressed in the program's console.
    const QString sent = windows_console::send_ctrl_c(p->processId());
    QVERIFY2(sent.isEmpty(), qPrintable(sent));
#else
    ::kill(pid_t(p->processId()), SIGINT);
#endif
    QVERIFY(p->waitForFinished(60000));
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 130);
    const QString err = child_text(p->readAllStandardError());
#ifdef _WIN32
    QEXPECT_FAIL("", "Windows deletes no file that GDAL still holds open in a worker: the picture being written stays",
                 Continue);
#endif
    QVERIFY2(temporaries_in(out_dir).isEmpty(), qPrintable(temporaries_in(out_dir).join(u',')));
    const QStringList done = QDir(out_dir).entryList({QStringLiteral("*.tif")}, QDir::Files);
    QVERIFY(done.size() < inputs.size());
    QVERIFY2(err.contains(QStringLiteral("interrupted; %1 of %2 files finished").arg(done.size()).arg(inputs.size())),
             qPrintable(err));
    for (const QString& f : done) {
      Dataset ds = open_gdal(out_dir + QLatin1Char('/') + f);
      QVERIFY2(ds && GDALGetRasterCount(ds.get()) == 4, qPrintable(f));
    }
  }

  // A file name cannot drive the terminal: control characters in names and in the reader's
  // messages reach standard output and error as visible escapes.
  void terminal_output_escapes_controls() {
    const QString dir = fresh_dir(QStringLiteral("forged"));
    const QString forged = dir + QStringLiteral("/FORGED RECORD\r\x1b[31mred.tif");
#ifdef _WIN32
    // Windows refuses control characters in file names: that name reaches the lines as a missing file.
#else
    QVERIFY(put_bytes(forged, QByteArray("II*\0not a GeoTIFF", 18)));
#endif
    ExportOptions o;
    o.files = {forged, dir + QStringLiteral("/gone\x1b]0;title\x07.tif")};
    o.out_dir = dir + QStringLiteral("/out");
    QString out, err;
    QCOMPARE(export_run(o, default_settings(), &out, &err), 1);
    for (const QString& text : {out, err}) {
      for (const QChar c : text) QVERIFY2(c == QLatin1Char('\n') || c.unicode() >= 0x20, qPrintable(text));
    }
    QVERIFY2(err.contains(QLatin1String("FORGED RECORD\\r\\x1b[31mred.tif")), qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), 2);
  }

  // The map underneath comes from the tile cache only: a cached set shows through the layer's
  // no-data and darkens the rest (phase alone is multiplied with the map); a set not in the cache
  // is reported missing and nothing is downloaded.
  void map_from_cache_only() {
    const QString tiles = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/tiles/osm/5/5/12.png");
    if (!QFile::exists(tiles)) QSKIP("real tiles missing");
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
    QDir().mkpath(cache + QStringLiteral("/std/5/5"));
    // QFile::copy refuses to replace a file, and this cache folder is shared by the tests of the
    // run, so a tile left there is removed first.
    QFile::remove(cache + QStringLiteral("/std/5/5/12.png"));
    QVERIFY(QFile::copy(tiles, cache + QStringLiteral("/std/5/5/12.png")));
    // In California at a resolution drawn at map level 5, with a hole of no data.
    const Grid g{.rows = 40, .cols = 40, .lon0 = -120.0, .lat0 = 38.0, .dlon = 0.03, .dlat = -0.03};
    std::vector<double> v(g.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = double(i % 40) * 0.1;
    // A square of 100 pixels without data, away from the edges. The map must show there, so it is
    // checked apart from the rest.
    for (int r = 10; r < 20; ++r)
      for (int c = 10; c < 20; ++c) v[size_t(r) * 40 + size_t(c)] = -9999;
    const QString path = write_single(fresh_dir(QStringLiteral("map_in")), ts_name(), g, v, GDT_Float32, -9999.0);

    ExportOptions o;
    // The first run has no map and gives the picture that the next one is compared with.
    o.files = {path};
    o.out_dir = fresh_dir(QStringLiteral("map_plain"));
    QCOMPARE(export_run(o, default_settings()), 0);
    const QImage plain = QImage(batch_export::output_path(path, o)).convertToFormat(QImage::Format_RGB32);

    o.out_dir = fresh_dir(QStringLiteral("map_std"));
    o.map_code = QStringLiteral("std");
    QString out;
    QCOMPARE(export_run(o, default_settings(), &out), 0);
    QVERIFY2(!out.contains(QLatin1String("missing")), qPrintable(out));
    const QImage with_map = QImage(batch_export::output_path(path, o)).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(with_map.size(), plain.size());
    int hole_not_white = 0, darker = 0;
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 40; ++c) {
        const QRgb m = with_map.pixel(c, r), p = plain.pixel(c, r);
        const bool hole = r >= 10 && r < 20 && c >= 10 && c < 20;
        // The mask removes the alpha byte, so only the colour decides whether a pixel is white.
        if (hole && (m & 0xffffff) != 0xffffff) ++hole_not_white;
        // Multiplying by a map colour can lower a channel or leave it, not raise it. A single
        // brighter channel would mean that the map was mixed in some other way.
        QVERIFY(qRed(m) <= qRed(p) && qGreen(m) <= qGreen(p) && qBlue(m) <= qBlue(p));
        if (!hole && m != p) ++darker;
      }
    // Some pixels are enough in both counts, because the map has white areas of its own, which
    // change nothing.
    QVERIFY(hole_not_white > 0);
    QVERIFY(darker > 0);

    o.out_dir = fresh_dir(QStringLiteral("map_pale"));
    o.map_code = QStringLiteral("pale");
    // Tiles that are not in the cache do not make the run fail: the picture is written, the status
    // is 0, and the note stands on standard output.
    QCOMPARE(export_run(o, default_settings(), &out), 0);
    QVERIFY2(out.contains(QLatin1String("map tiles missing")), qPrintable(out));
    // Not even a folder for the level was made in the cache, as a download would have done.
    QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/pale/5")));
  }

  // Tiles the cache lacks are fetched only with --online, from the tile server of the settings.
  void online_fetches_missing_tiles() {
    const QString tiles = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/tiles/osm");
    if (!QFile::exists(tiles + QStringLiteral("/5/5/12.png"))) QSKIP("real tiles missing");
    // A server within the test serves the real tiles, so the online case needs no network and the
    // requests can be counted.
    TileServer server;
    QVERIFY(server.start());
    server.serve_tiles_from(tiles);
    QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
    v.insert(QStringLiteral("tile_server"), server.root());
    v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
    const SystemSettings sysconf(v);
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
    // The cache folder is shared with other tests, so this map's part is cleared to make sure the
    // tile is lacking at the start.
    QDir(cache + QStringLiteral("/english")).removeRecursively();

    const Grid g{.rows = 20, .cols = 20, .lon0 = -120.0, .lat0 = 38.0, .dlon = 0.03, .dlat = -0.03};
    const QString path = write_single(fresh_dir(QStringLiteral("online_in")), ts_name(), g, ramp(g));
    ExportOptions o;
    o.files = {path};
    o.out_dir = fresh_dir(QStringLiteral("online_out"));
    o.map_code = QStringLiteral("english");
    QString out;
    QCOMPARE(export_run(o, default_settings(), &out, nullptr, sysconf), 0);
    QVERIFY2(out.contains(QLatin1String("map tiles missing")), qPrintable(out));
    // Counted after the first run, with the server reachable and set up: without the option the
    // program must not ask at all.
    QCOMPARE(server.total_requests(), 0);

    o.online = true;
    o.overwrite = true;  // the picture of the first run is replaced
    QCOMPARE(export_run(o, default_settings(), &out, nullptr, sysconf), 0);
    QVERIFY2(!out.contains(QLatin1String("missing")), qPrintable(out));
    // At least once: how often a tile is asked for is left open. The next check makes sure that
    // the answer was kept in the cache.
    QVERIFY(server.request_count(QStringLiteral("/xyz/english/5/5/12.png")) >= 1);
    QVERIFY(QFile::exists(cache + QStringLiteral("/english/5/5/12.png")));
  }

  // The real program: no display, a running viewer's lock untouched, exit status and lines.
  void program_without_display() {
    SKIP_CHILD_PROGRAM();
    const QString base = resource_copy(QStringLiteral("base_nodisplay"));
    QVERIFY(!base.isEmpty());
    // A lock naming this very (running) process, as a running viewer leaves it.
    QDir().mkpath(base + QStringLiteral("/settings"));
    const QByteArray lock = QByteArray::number(QCoreApplication::applicationPid()) + "\n\n";
    {
      QFile f(base + QStringLiteral("/settings/pid.lock"));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(lock);
    }
    const QString out_dir = fresh_dir(QStringLiteral("prog_out"));
    const QString in_dir = fresh_dir(QStringLiteral("prog_in"));
    const QString missing = in_dir + QStringLiteral("/nothing_here.tif");
    const QString corrupt = in_dir + QStringLiteral("/broken.tif");
    {
      QFile f(corrupt);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("II*\0this is no GeoTIFF at all", 30);
    }
    QProcess* p =
        start_export({QStringLiteral("--out"), out_dir, QStringLiteral("--format"), QStringLiteral("tif"),
                      _files.value(QStringLiteral("dif")), missing, corrupt, _files.value(QStringLiteral("ts"))},
                     base);
    QVERIFY(p->waitForFinished(60000));
    const QString err = child_text(p->readAllStandardError());
    const QString out = child_text(p->readAllStandardOutput());
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 1);
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("mirelo export: %1: no such file").arg(missing));
    QVERIFY2(lines[1].startsWith(QStringLiteral("mirelo export: %1: cannot be read as a GeoTIFF: ").arg(corrupt)),
             qPrintable(lines[1]));
    QCOMPARE(out.count(QLatin1Char('\n')), 4);
    for (const QString& f : {_files.value(QStringLiteral("dif")), _files.value(QStringLiteral("ts"))}) {
      const QString tif = out_dir + QLatin1Char('/') + QFileInfo(f).completeBaseName() + QStringLiteral(".tif");
      Dataset ds = open_gdal(tif);
      QVERIFY2(ds && GDALGetRasterCount(ds.get()) == 4, qPrintable(tif));
    }
    QFile f(base + QStringLiteral("/settings/pid.lock"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), lock);
  }

  // Folders stand for the product files the open dialog lists in them, sorted; hidden files (our
  // own unfinished temporaries among them) are left out; --recursive descends, never through a
  // link to a folder, so a link loop ends.
  void folder_search_data() {
    QTest::addColumn<bool>("recursive");
    QTest::addColumn<QStringList>("want");  // relative to the folder
    const QStringList top{QStringLiteral("A_qe.data.tif"), QStringLiteral("dem.TIF"), QStringLiteral("z.tif")};
    QTest::newRow("top level") << false << top;
    // Sorted by path: the files of sub/ come before z.tif.
    QTest::newRow("recursive") << true
                               << QStringList{top[0], top[1],
                                              QStringLiteral("sub/") +
                                                  ts_name(QStringLiteral("20230105"), QStringLiteral("20230117")),
                                              QStringLiteral("sub/deeper/x_ar.data.tif"), top[2]};
  }
  void folder_search() {
    QFETCH(bool, recursive);
    QFETCH(QStringList, want);
    const QString root = fresh_dir(QStringLiteral("search"));
    const Grid g;
    const std::vector<double> v = ramp(g, -10);
    for (const QString& rel :
         want + QStringList{QStringLiteral("sub/") + ts_name(QStringLiteral("20230105"), QStringLiteral("20230117")),
                            QStringLiteral("sub/deeper/x_ar.data.tif")}) {
      const QFileInfo fi(root + QLatin1Char('/') + rel);
      QDir().mkpath(fi.path());
      if (!fi.exists()) QVERIFY(!write_single(fi.path(), fi.fileName(), g, v).isEmpty());
    }
    // Not listed: no product name, a hidden product name, an unfinished picture of the export,
    // a hidden folder; a link to the top folder from below (the loop) and one to a file outside.
    QVERIFY(put_bytes(root + QStringLiteral("/notes.txt"), "x"));
    QVERIFY(put_bytes(root + QStringLiteral("/picture.png"), "x"));
    QVERIFY(QFile::copy(root + QStringLiteral("/z.tif"), root + QStringLiteral("/.hidden_qe.data.tif")));
    QVERIFY(QFile::copy(root + QStringLiteral("/z.tif"), root + QStringLiteral("/.z.tif.k3x9q")));
    QDir().mkpath(root + QStringLiteral("/.cache"));
    QVERIFY(QFile::copy(root + QStringLiteral("/z.tif"), root + QStringLiteral("/.cache/y.tif")));
    SYMLINK_OR_SKIP(root, root + QStringLiteral("/sub/deeper/loop"));
    SYMLINK_OR_SKIP(root + QStringLiteral("/sub"), root + QStringLiteral("/sub_link"));
    // The output folder below, with a picture of an earlier run.
    const QString out_dir = root + QStringLiteral("/sub/pictures");
    QDir().mkpath(out_dir);
    QVERIFY(QFile::copy(root + QStringLiteral("/z.tif"), out_dir + QStringLiteral("/old.tif")));

    QStringList want_paths;
    for (const QString& rel : want) want_paths << root + QLatin1Char('/') + rel;
    QStringList unreadable;
    QCOMPARE(export_inputs::product_files(root, recursive, &unreadable, out_dir), want_paths);
    QVERIFY(unreadable.isEmpty());

    // The run renders exactly those, in that order.
    ExportOptions o;
    o.files = {root};
    o.recursive = recursive;
    o.out_dir = out_dir;
    QString out, err;
    QCOMPARE(export_run(o, default_settings(), &out, &err), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), want.size());
    for (int i = 0; i < want.size(); ++i) {
      QVERIFY2(lines[i].contains(QStringLiteral(" %1 -> ").arg(want_paths[i])), qPrintable(lines[i]));
      QVERIFY(QFile::exists(batch_export::output_path(want_paths[i], o)));
    }
    QCOMPARE(QDir(o.out_dir).entryList(QDir::Files).size(), want.size() + 1);  // with the old picture
  }

  // A folder that holds no product is one failure line; the other arguments are written.
  void folder_without_products_fails_once() {
    const QString empty = fresh_dir(QStringLiteral("no_products"));
    QVERIFY(put_bytes(empty + QStringLiteral("/readme.txt"), "x"));
    ExportOptions o;
    // The empty folder comes first, so the picture of the second argument shows that the run went
    // on.
    o.files = {empty, _files.value(QStringLiteral("qe"))};
    o.out_dir = fresh_dir(QStringLiteral("no_products_out"));
    QString out, err;
    QCOMPARE(export_run(o, default_settings(), &out, &err), 1);
    // Compared as a whole, line end included, so there can be no second line, for example one for
    // each file that is no product.
    QCOMPARE(err, QStringLiteral("mirelo export: %1: no GeoTIFF file in the folder (--recursive searches the folders "
                                 "below)\n")
                      .arg(empty));
    QVERIFY(QFile::exists(batch_export::output_path(o.files[1], o)));
  }

  // --files-from: one path a line, blank lines and CRs ignored, from a file or standard input (the
  // real program); a listed file that is missing is one failure line, the others are written.
  void files_from_data() {
    QTest::addColumn<bool>("from_stdin");
    QTest::addColumn<QByteArray>("line_end");
    QTest::addColumn<bool>("with_missing");
    QTest::newRow("file") << false << QByteArray("\n") << false;
    QTest::newRow("file, CRLF, missing file") << false << QByteArray("\r\n") << true;
    QTest::newRow("stdin") << true << QByteArray("\n") << false;
    QTest::newRow("stdin, CRLF, missing file") << true << QByteArray("\r\n") << true;
  }
  void files_from() {
    QFETCH(bool, from_stdin);
    QFETCH(QByteArray, line_end);
    QFETCH(bool, with_missing);
    if (from_stdin) SKIP_CHILD_PROGRAM();
    const QString dir = fresh_dir(QStringLiteral("listed"));
    const QString missing = dir + QLatin1Char('/') + velocity_name(QStringLiteral("qu"), QStringLiteral("gone"));
    QStringList listed{_files.value(QStringLiteral("ts")), _files.value(QStringLiteral("qe")),
                       _files.value(QStringLiteral("other"))};
    QByteArray list = line_end;  // a blank first line
    for (const QString& f : listed) {
      list += QFile::encodeName(f) + line_end + line_end;
      if (with_missing && f == listed[0]) list += QFile::encodeName(missing) + line_end;
    }
    list += "   " + line_end;  // blanks only
    const QString out_dir = dir + QStringLiteral("/out");
    int status = -1;
    QString out, err;
    if (from_stdin) {
      QProcess* p = start_export({QStringLiteral("--files-from"), QStringLiteral("-"), QStringLiteral("-o"), out_dir},
                                 qEnvironmentVariable("MIRELO_RESOURCE_DIR"));
      QVERIFY(p->waitForStarted());
      p->write(list);
      p->closeWriteChannel();
      QVERIFY(p->waitForFinished(60000));
      status = p->exitCode();
      out = child_text(p->readAllStandardOutput());
      err = child_text(p->readAllStandardError());
    } else {
      const QString list_path = dir + QStringLiteral("/list.txt");
      QVERIFY(put_bytes(list_path, list));
      ExportOptions o;
      o.files_from = {list_path};
      o.out_dir = out_dir;
      status = export_run(o, default_settings(), &out, &err);
    }
    QCOMPARE(status, with_missing ? 1 : 0);
    QCOMPARE(out.count(QLatin1Char('\n')), listed.size() + (with_missing ? 1 : 0));
    if (with_missing)
      QCOMPARE(err, QStringLiteral("mirelo export: %1: no such file\n").arg(missing));
    else
      QVERIFY2(err.isEmpty(), qPrintable(err));
    for (const QString& f : listed) {
      const QString png = out_dir + QLatin1Char('/') + QFileInfo(f).completeBaseName() + QStringLiteral(".png");
      QVERIFY2(!QImage(png).isNull(), qPrintable(png));
    }
  }

  // A catalogue split by GNU parallel over several runs of the real program, as the README
  // shows it: every file is written once; a missing one fails its run only.
  void files_from_under_gnu_parallel() {
    SKIP_CHILD_PROGRAM();
    const QString parallel = QStandardPaths::findExecutable(QStringLiteral("parallel"));
    if (parallel.isEmpty()) QSKIP("GNU parallel is not installed (scripts/setup installs the Debian package parallel)");
    const QString in_dir = fresh_dir(QStringLiteral("catalogue"));
    const Grid g;
    QStringList inputs;
    for (const char* d : {"20230117", "20230129", "20230210", "20230222", "20230306"})
      inputs << write_single(in_dir, ts_name(QStringLiteral("20230105"), QString::fromLatin1(d)), g, ramp(g, -7));
    const QString missing = in_dir + QStringLiteral("/gone_qe.data.tif");
    QByteArray list;
    for (const QString& f : inputs) list += QFile::encodeName(f) + '\n';
    list += QFile::encodeName(missing) + '\n';
    const QString out_dir = fresh_dir(QStringLiteral("catalogue_out"));

    auto* run = new QProcess(this);
    run->setProcessEnvironment(
        no_display_environment(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), QStringLiteral("C")));
    run->start(parallel, {QStringLiteral("--will-cite"), QStringLiteral("-q"), QStringLiteral("-N"),
                          QStringLiteral("2"), QStringLiteral("--pipe"), program(), QStringLiteral("export"),
                          QStringLiteral("--files-from"), QStringLiteral("-"), QStringLiteral("--out"), out_dir});
    QVERIFY(run->waitForStarted());
    run->write(list);
    run->closeWriteChannel();
    QVERIFY(run->waitForFinished(120000));
    const QString err = child_text(run->readAllStandardError());
    // parallel's status is the number of runs that failed: the one with the missing file.
    QCOMPARE(run->exitCode(), 1);
    QCOMPARE(err, QStringLiteral("mirelo export: %1: no such file\n").arg(missing));
    QStringList want;
    for (const QString& f : inputs) want << QFileInfo(f).completeBaseName() + QStringLiteral(".png");
    want.sort();
    QCOMPARE(QDir(out_dir).entryList(QDir::Files, QDir::Name), want);
  }

#ifndef _WIN32
  // A list is read within its bounds: a device, a folder, an endless or oversized list, a line
  // too long, or a closed standard input stop the run with one line and status 2 before any
  // file; a pipe given by name is a list like a file. The real program, under a memory limit, so
  // that a list read without end fails its row alone.
  void files_from_bounds_data() {
    QTest::addColumn<QString>("list");      // the argument of --files-from
    QTest::addColumn<QString>("redirect");  // standard input of the run
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("err_has");  // empty: no line
    QTest::newRow("device") << "/dev/zero"
                            << ""
                            << "C" << 2 << "cannot read the list /dev/zero: neither a file nor a pipe";
    QTest::newRow("device ja") << "/dev/zero"
                               << ""
                               << "ja_JP.UTF-8" << 2 << "ファイルでもパイプでもありません";
    QTest::newRow("standard input from a device") << "-"
                                                  << "</dev/zero"
                                                  << "C" << 2 << "cannot read the list -: neither a file nor a pipe";
    QTest::newRow("folder") << "@dir"
                            << ""
                            << "C" << 2 << "it is a folder";
    QTest::newRow("line too long") << "@long_line"
                                   << ""
                                   << "C" << 2 << "line 2 is longer than 65536 bytes";
    QTest::newRow("list too large") << "@large"
                                    << ""
                                    << "C" << 2 << "the list is larger than 67108864 bytes";
    QTest::newRow("standard input closed") << "-"
                                           << "<&-"
                                           << "C" << 2 << "the list could not be read";
    QTest::newRow("standard input closed ja") << "-"
                                              << "<&-"
                                              << "ja_JP.UTF-8" << 2 << "リストを読めませんでした";
    QTest::newRow("pipe by name") << "@pipe"
                                  << ""
                                  << "C" << 0 << "";
  }
  void files_from_bounds() {
    SKIP_CHILD_PROGRAM();
    QFETCH(QString, list);
    QFETCH(QString, redirect);
    QFETCH(QString, lang);
    QFETCH(int, status);
    QFETCH(QString, err_has);
    const QString dir = fresh_dir(QStringLiteral("list_bounds"));
    const QByteArray listed = QFile::encodeName(_files.value(QStringLiteral("ts"))) + '\n';
    // The locale is the program's alone: the shell would complain of one the system lacks.
    QString script = QStringLiteral("exec env LC_ALL=\"$3\" LANG=\"$3\" \"$0\" export --files-from \"$1\" -o \"$2\" %1")
                         .arg(redirect);
    if (list == QLatin1String("@dir")) {
      list = dir;
    } else if (list == QLatin1String("@long_line")) {
      list = dir + QStringLiteral("/long.txt");
      QVERIFY(put_bytes(list, listed + QByteArray(export_inputs::MAX_LIST_LINE_BYTES + 1, 'a') + '\n'));
    } else if (list == QLatin1String("@large")) {
      // Blank lines only: nothing but the size refuses it.
      list = dir + QStringLiteral("/large.txt");
      QFile f(list);
      QVERIFY(f.open(QIODevice::WriteOnly));
      const QByteArray mib(1 << 20, '\n');
      for (qint64 n = 0; n < export_inputs::MAX_LIST_BYTES; n += mib.size()) QVERIFY(f.write(mib) == mib.size());
      QVERIFY(f.write("\n", 1) == 1);
    } else if (list == QLatin1String("@pipe")) {
      script = QStringLiteral("exec env LC_ALL=\"$3\" \"$0\" export --files-from <(printf '%s' \"$1\") -o \"$2\"");
      list = QString::fromLocal8Bit(listed);
    }
#ifndef MIRELO_ASAN_BUILD
    script.prepend(QStringLiteral("ulimit -v 4194304; "));
#endif
    auto* p = new QProcess(this);
    QProcessEnvironment env = no_display_environment(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), QStringLiteral("C"));
    // Under AddressSanitizer the memory limit is the allocator's.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":max_allocation_size_mb=2048"));
    p->setProcessEnvironment(env);
    p->start(QStringLiteral("/bin/bash"),
             {QStringLiteral("-c"), script, program(), list, dir + QStringLiteral("/out"), lang});
    QVERIFY(p->waitForStarted());
    if (!p->waitForFinished(60000)) {
      p->kill();
      p->waitForFinished();
      QFAIL("the list was read without end");
    }
    const QString err = QString::fromUtf8(p->readAllStandardError());
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QVERIFY2(p->exitCode() == status, qPrintable(QStringLiteral("status %1: %2").arg(p->exitCode()).arg(err)));
    if (err_has.isEmpty()) {
      QVERIFY2(err.isEmpty(), qPrintable(err));
      const QString png = dir + QStringLiteral("/out/") +
                          QFileInfo(_files.value(QStringLiteral("ts"))).completeBaseName() + QStringLiteral(".png");
      QVERIFY2(!QImage(png).isNull(), qPrintable(png));
    } else {
      QCOMPARE(err.count(QLatin1Char('\n')), 1);
      QVERIFY2(err.contains(err_has), qPrintable(err));
      QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/out")));
    }
  }
#endif

  // --range common: one automatic range over the run's files of a row, so one value has one
  // colour in every picture of a stack; the default keeps each file's own range.
  void range_common_compares_data() {
    QTest::addColumn<bool>("common");
    QTest::newRow("per file") << false;
    QTest::newRow("common") << true;
  }
  void range_common_compares() {
    QFETCH(bool, common);
    const QString dir = fresh_dir(QStringLiteral("stack"));
    const Grid g{.rows = 4, .cols = 6};
    // The same value 1.0 at pixel (0, 0), the rest spanning ±2 in one date and ±6 in the other.
    std::vector<double> small(g.size()), large(g.size());
    // The 24 pixels run evenly from -2 to 2 in one file and, times three, from -6 to 6 in the
    // other.
    for (size_t i = 0; i < g.size(); ++i) {
      small[i] = -2.0 + 4.0 * double(i) / double(g.size() - 1);
      large[i] = 3.0 * small[i];
    }
    // The first pixel was the lowest of each, so the minimum is now about -1.83 in one file and
    // -5.48 in the other. The expected scales below are still -2 … 2 and -6 … 6.
    small[0] = large[0] = 1.0;
    const QString a = write_single(dir, ts_name(QStringLiteral("20230105"), QStringLiteral("20230117")), g, small);
    const QString b = write_single(dir, ts_name(QStringLiteral("20230105"), QStringLiteral("20230129")), g, large);
    ExportOptions o;
    o.files = {a, b};
    o.out_dir = dir + QStringLiteral("/out");
    o.range = common ? ExportOptions::Range::Common : ExportOptions::Range::PerFile;
    QCOMPARE(export_run(o, default_settings()), 0);
    const QImage pa = read_picture(batch_export::output_path(a, o));
    const QImage pb = read_picture(batch_export::output_path(b, o));
    QCOMPARE(pa.size(), QSize(g.cols, g.rows));
    QCOMPARE(pb.size(), pa.size());
    // On a scale of -2 … 2 the value 1.0 lies at three quarters, on -6 … 6 at seven twelfths. With
    // a range for each file the colours must differ; with the common one they must be the same.
    if (common)
      QCOMPARE(pa.pixel(0, 0), pb.pixel(0, 0));
    else
      QVERIFY(pa.pixel(0, 0) != pb.pixel(0, 0));

    // The scale both colour bars show.
    const batch_export::CommonRanges ranges = batch_export::common_ranges(o.files);
    for (const QString& f : o.files) {
      QString why;
      // A null range makes render_file use the file's own values. The ranges are worked out in
      // both rows but passed on only for the common one.
      const auto r = batch_export::render_file(f, o, default_settings(), small_tile_settings(), &why, false,
                                               common ? &ranges : nullptr);
      QVERIFY2(r, qPrintable(why));
      const bool is_large = f == b;
      // The larger file sets the common range, so only the smaller file without it keeps -2 … 2.
      QCOMPARE(r->bar.min_value, common || is_large ? -6 : -2);
      QCOMPARE(r->bar.max_value, common || is_large ? 6 : 2);
    }
  }

  // An all-zero date: its colour bar shows the stack's common range, or says that the values
  // are all zero instead of reading "0 0 0".
  void all_zero_colour_bar_data() {
    QTest::addColumn<bool>("common");
    QTest::addColumn<bool>("with_other_date");
    QTest::addColumn<int>("max");
    QTest::addColumn<QString>("note");
    // The expected end is 0 where only zeros count, and 5 where another date brings values up to
    // 4.5, widened to a whole number. The note is expected exactly where the end is 0.
    QTest::newRow("per file") << false << true << 0 << batch_export::ALL_ZERO_NOTE;
    QTest::newRow("common with a moving date") << true << true << 5 << QString();
    QTest::newRow("common, all dates zero") << true << false << 0 << batch_export::ALL_ZERO_NOTE;
  }
  void all_zero_colour_bar() {
    QFETCH(bool, common);
    QFETCH(bool, with_other_date);
    QFETCH(int, max);
    QFETCH(QString, note);
    const QString dir = fresh_dir(QStringLiteral("zero_stack"));
    const Grid g;
    // The reference date: nothing has moved yet.
    const QString zero =
        write_single(dir, ts_name(QStringLiteral("20230105"), QStringLiteral("20230105")), g, filled(g, 0.0));
    std::vector<double> moved = ramp(g);
    // Turns a ramp from 0 to the last index into values from -4.5 to 4.5: dividing by size - 1
    // gives 0 … 1, times 9 less 4.5 gives the rest.
    for (double& x : moved) x = x / double(g.size() - 1) * 9.0 - 4.5;
    ExportOptions o;
    o.files = {zero};
    if (with_other_date)
      o.files << write_single(dir, ts_name(QStringLiteral("20230105"), QStringLiteral("20230117")), g, moved);
    o.range = common ? ExportOptions::Range::Common : ExportOptions::Range::PerFile;
    const batch_export::CommonRanges ranges = batch_export::common_ranges(o.files);
    QString why;
    // Only the all-zero file is rendered. The other date, where there is one, has its effect
    // through the common range alone.
    const auto r = batch_export::render_file(zero, o, default_settings(), small_tile_settings(), &why, false,
                                             common ? &ranges : nullptr);
    QVERIFY2(r, qPrintable(why));
    QCOMPARE(r->bar.note, note);
    QCOMPARE(r->bar.min_value, -max);
    QCOMPARE(r->bar.max_value, max);

    // The note reaches the picture in place of the values: the bar is drawn differently from the
    // same scale without it.
    const auto with_note = batch_export::write_colorbar(r->bar, dir + QStringLiteral("/with.png"));
    // A copy of the same bar that differs in nothing but the note, so any difference between the
    // two pictures comes from it.
    batch_export::ColourBarSpec plain = r->bar;
    plain.note.clear();
    const auto without = batch_export::write_colorbar(plain, dir + QStringLiteral("/without.png"));
    QVERIFY(with_note && without);
    // The pictures are equal exactly when there was no note to begin with: one line checks both
    // directions.
    QCOMPARE(diff(QImage(*with_note), QImage(*without)).isEmpty(), note.isEmpty());
  }

  // --help in the user's language; bad arguments exit with 2 and one line.
  void help_and_usage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
    // 2 means that the arguments were refused and no file was tried; 1 means that the run began
    // and a file failed.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out_has");
    QTest::addColumn<QString>("err_has");
    QTest::newRow("help en") << QStringList{"--help"} << "C" << 0 << "Usage: mirelo export"
                             << "";
    QTest::newRow("help ja") << QStringList{"--help"} << "ja_JP.UTF-8" << 0 << "使い方: mirelo export"
                             << "";
    QTest::newRow("no file") << QStringList{} << "C" << 2 << ""
                             << "no file given";
    QTest::newRow("bad format") << QStringList{"--format", "gif", "x.tif"} << "C" << 2 << ""
                                << "--format";
    QTest::newRow("bad min ja") << QStringList{"--min", "a", "x.tif"} << "ja_JP.UTF-8" << 2 << ""
                                << "数値を指定してください";
    // Decimal ends pass the command line: the run goes on to the (missing) file.
    QTest::newRow("decimal ends accepted") << QStringList{"--min", "-0.5", "--max=0.5", "x.tif"} << "C" << 1 << ""
                                           << "x.tif: no such file";
    // --online asks for tiles, which only a map needs, so without --map it is refused and not
    // ignored.
    QTest::newRow("online without map") << QStringList{"--online", "x.tif"} << "C" << 2 << ""
                                        << "--map";
    QTest::newRow("unknown palette") << QStringList{"--palette", "nosuch", "x.tif"} << "C" << 2 << ""
                                     << "no palette nosuch; the palettes are: ";
    QTest::newRow("unknown palette ja") << QStringList{"--palette", "nosuch", "x.tif"} << "ja_JP.UTF-8" << 2 << ""
                                        << "パレット nosuch はありません";
    QTest::newRow("overwrite takes no value") << QStringList{"--overwrite=yes", "x.tif"} << "C" << 2 << ""
                                              << "--overwrite takes no value";
    QTest::newRow("help lists folder options") << QStringList{"--help"} << "C" << 0 << "--files-from LIST"
                                               << "";
    QTest::newRow("help lists folder options ja")
        << QStringList{"--help"} << "ja_JP.UTF-8" << 0 << "--range per-file|common"
        << "";
    QTest::newRow("bad range") << QStringList{"--range", "shared", "x.tif"} << "C" << 2 << ""
                               << "--range is per-file or common, not shared";
    // An unreadable list is a bad argument and gives 2, unlike a missing file named inside a list,
    // which is a failure of that file and gives 1.
    QTest::newRow("list only") << QStringList{"--files-from", "/nonexistent/list.txt"} << "C" << 2 << ""
                               << "cannot read the list /nonexistent/list.txt";
  }

  // --min and --max take decimals; what is no finite decimal number is refused.
  void min_max_options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<std::optional<double>>("min_value");
    QTest::addColumn<std::optional<double>>("max_value");
    QTest::addColumn<QString>("error");  // empty: accepted
    using O = std::optional<double>;
    // A value that begins with a minus sign must be read as the option's value and not as another
    // option.
    QTest::newRow("-0.5 … 0.5") << QStringList{"--min", "-0.5", "--max", "0.5", "a.tif"} << O(-0.5) << O(0.5) << "";
    QTest::newRow("inline, whole") << QStringList{"--min=-3", "--max=12", "a.tif"} << O(-3) << O(12) << "";
    // One end may be given alone; the other stays unset, which is different from 0.
    QTest::newRow("-20.5 alone") << QStringList{"--min", "-20.5", "a.tif"} << O(-20.5) << O() << "";
    QTest::newRow("no leading digit") << QStringList{"--max", ".25", "a.tif"} << O() << O(0.25) << "";
    QTest::newRow("word") << QStringList{"--min", "a", "a.tif"} << O() << O() << "--min needs a number, not a";
    QTest::newRow("nan") << QStringList{"--max", "nan", "a.tif"} << O() << O() << "--max needs a number, not nan";
    QTest::newRow("inf") << QStringList{"--min", "-inf", "a.tif"} << O() << O() << "--min needs a number, not -inf";
    // Too large for a double, whose limit is about 1.8e308.
    QTest::newRow("exponent") << QStringList{"--min", "1e400", "a.tif"} << O() << O()
                              << "--min needs a number, not 1e400";
    QTest::newRow("decimal comma") << QStringList{"--min", "0,5", "a.tif"} << O() << O()
                                   << "--min needs a number, not 0,5";
    // The ends are compared as numbers, not as text: 0.5 and 0.50 are equal, and a range without
    // width is refused.
    QTest::newRow("equal ends") << QStringList{"--min", "0.5", "--max", "0.50", "a.tif"} << O() << O()
                                << "--min must be below --max";
  }
  void min_max_options() {
    QFETCH(QStringList, args);
    QFETCH(std::optional<double>, min_value);
    QFETCH(std::optional<double>, max_value);
    QFETCH(QString, error);
    const auto p = ExportOptions::parse(args, false);
    // Also checks that the accepted rows give no error, as their expected text is empty.
    QCOMPARE(p.error, error);
    // After an error the parsed options have no defined meaning for the caller, so they are not
    // looked at.
    if (!error.isEmpty()) return;
    QCOMPARE(p.options.min_value, min_value);
    QCOMPARE(p.options.max_value, max_value);
  }

  // --colorbar alone or "beside" keeps the picture of its own; "inset" draws it in. Only those two
  // words are its value: a file after a bare --colorbar stays a file.
  void colorbar_options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("beside");
    QTest::addColumn<bool>("inset");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("error");
    QTest::newRow("bare") << QStringList{"--colorbar", "a.tif"} << true << false << QStringList{"a.tif"} << "";
    QTest::newRow("beside") << QStringList{"--colorbar", "beside", "a.tif"} << true << false << QStringList{"a.tif"}
                            << "";
    QTest::newRow("inset") << QStringList{"--colorbar", "inset", "a.tif"} << false << true << QStringList{"a.tif"}
                           << "";
    QTest::newRow("inline inset") << QStringList{"a.tif", "--colorbar=inset"} << false << true << QStringList{"a.tif"}
                                  << "";
    QTest::newRow("both") << QStringList{"--colorbar", "--colorbar", "inset", "a.tif"} << true << true
                          << QStringList{"a.tif"} << "";
    QTest::newRow("inline other") << QStringList{"--colorbar=top", "a.tif"} << false << false << QStringList{}
                                  << "--colorbar is beside or inset, not top";
  }
  void colorbar_options() {
    QFETCH(QStringList, args);
    QFETCH(bool, beside);
    QFETCH(bool, inset);
    QFETCH(QStringList, files);
    QFETCH(QString, error);
    const auto p = ExportOptions::parse(args, false);
    QCOMPARE(p.error, error);
    if (!error.isEmpty()) return;
    QCOMPARE(p.options.colorbar, beside);
    QCOMPARE(p.options.inset, inset);
    QCOMPARE(p.options.files, files);
  }

  // --colorbar inset: the picture keeps its size, and the colour bar (every colour of the
  // palette) and a black scale bar are drawn where the plain picture shows the layer; the rest is
  // the plain picture.
  void colorbar_inset_is_drawn_in_data() {
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QSize>("size");  // columns × rows of the interferogram
    QTest::newRow("png") << "png" << QSize(400, 300);
    QTest::newRow("tif") << "tif" << QSize(400, 300);
    QTest::newRow("png smaller than the legend: the picture grows") << "png" << QSize(80, 60);
  }
  void colorbar_inset_is_drawn_in() {
    QFETCH(QString, ext);
    QFETCH(QSize, size);
    const Grid g = Grid{}.resized(size.height(), size.width());
    std::vector<double> amp(g.size()), phase(g.size());
    for (size_t i = 0; i < g.size(); ++i) {
      amp[i] = 30 + double(i % 37);
      phase[i] = std::remainder(0.03 * double(i % size_t(size.width())) + 0.02 * double(i / size_t(size.width())),
                                2 * std::numbers::pi);
    }
    const QString input = write_dif(fresh_dir(QStringLiteral("inset_in")), g, amp, phase);
    const auto exported = [&](bool inset) {
      ExportOptions o;
      o.files = {input};
      o.out_dir = fresh_dir(inset ? QStringLiteral("inset_out") : QStringLiteral("plain_out"));
      o.format = ext == QLatin1String("tif") ? ExportOptions::Format::GeoTiff : ExportOptions::Format::Png;
      o.inset = inset;
      return export_run(o, default_settings()) == 0 ? read_picture(batch_export::output_path(o.files[0], o)) : QImage();
    };
    const QImage plain = exported(false), got = exported(true);
    QVERIFY(!plain.isNull() && !got.isNull());
    QCOMPARE(plain.size(), size);
    const bool grows = size.width() < 300;
    if (grows)
      QVERIFY(got.width() > size.width() && got.height() > size.height());
    else
      QCOMPARE(got.size(), size);
    QSet<QRgb> changed;
    QRect where;
    bool black_run = false;
    for (int y = 0; y < got.height(); ++y)
      for (int x = 0; x < got.width(); ++x) {
        const QRgb before = x < plain.width() && y < plain.height() ? plain.pixel(x, y) : qRgba(255, 255, 255, 0);
        if (got.pixel(x, y) == before) continue;
        changed.insert(got.pixel(x, y));
        where |= QRect(x, y, 1, 1);
        if (x >= 20 && got.pixel(x, y) == qRgba(0, 0, 0, 255))
          black_run = black_run || got.pixel(x - 20, y) == qRgba(0, 0, 0, 255);
      }
    // A box in the lower-left corner, off the edges.
    QVERIFY(!where.isEmpty() && where.left() > 0 && where.bottom() < got.height() - 1);
    QVERIFY(where.right() < got.width() - 1 && where.top() > 0);
    QString palette = default_settings().row(QStringLiteral("dif"))->palette;
    for (const QColor& c : colour_bar_paint::palette_stops(palette, false))
      QVERIFY2(changed.contains(c.rgb()), qPrintable(c.name()));
    QVERIFY(black_run);  // the scale bar's line, 20 pixels and more
  }

  void help_and_usage() {
    SKIP_CHILD_PROGRAM();
    QFETCH(QStringList, args);
    QFETCH(QString, lang);
    QFETCH(int, status);
    QFETCH(QString, out_has);
    QFETCH(QString, err_has);
    QProcess* p = start_export(args, qEnvironmentVariable("MIRELO_RESOURCE_DIR"), lang);
    QVERIFY(p->waitForFinished(30000));
    QCOMPARE(p->exitCode(), status);
    // Read as UTF-8 because the Japanese rows run in a UTF-8 locale; the English text is the same
    // bytes either way.
    const QString out = QString::fromUtf8(p->readAllStandardOutput());
    const QString err = QString::fromUtf8(p->readAllStandardError());
    if (!out_has.isEmpty()) QVERIFY2(out.contains(out_has), qPrintable(out));
    if (!err_has.isEmpty()) {
      QVERIFY2(err.contains(err_has), qPrintable(err));
      // Bad arguments give a single line, without the whole help text behind it.
      QCOMPARE(err.count(QLatin1Char('\n')), 1);
    }
  }
};

// Unlike the tests of the tile mathematics, these open the viewer's window and the colour bar
// widget in this process, so they need an application that allows widgets. The exporter's own
// independence from a display is checked through the child program.
MIRELO_TEST_MAIN(TstBatchExport)
#include "tst_batch_export.moc"
