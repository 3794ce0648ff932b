// `mirelo export`: each picture equals the viewer's "whole image" save of the same file with the
// same settings; failures are one line each and do not stop the other files; the real program
// runs without a display and leaves a running viewer's lock alone.
#include "file_tree.h"
#include "batch_export.h"
#include "geotiff_fixtures.h"
#include "path_utils.h"
#include "region_save.h"
#include "scripted_dialogs.h"
#include "settings_file.h"
#include "tile_server.h"
#include "tifdata.h"
#include "viewer.h"

#include <QDirIterator>
#include <QJsonObject>
#include <QListWidget>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <gdal.h>

#include <cmath>
#include <numbers>
#include <memory>

using namespace geotiff_fixtures;

// The program as a child process is checked outside the ThreadSanitizer build.
#ifdef MIRELO_THREAD_SANITIZER_BUILD
#define SKIP_CHILD_PROGRAM() QSKIP("no child program under ThreadSanitizer")
#else
#define SKIP_CHILD_PROGRAM() (void)0
#endif

namespace {

struct GdalClose {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, GdalClose>;

Dataset open_gdal(const QString& path) {
  return Dataset(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
}

// Small display tiles, no outlines, no proxy configuration (tile workers end at once).
SystemSettings small_tile_settings() {
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  return SystemSettings(o);
}

// A written picture as RGBA: the four bands of a GeoTIFF, or a PNG made opaque.
QImage read_picture(const QString& path) {
  if (!path.endsWith(QLatin1String(".tif"))) return QImage(path).convertToFormat(QImage::Format_RGBA8888);
  Dataset ds = open_gdal(path);
  if (!ds || GDALGetRasterCount(ds.get()) != 4) return {};
  const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
  QImage img(w, h, QImage::Format_RGBA8888);
  if (GDALDatasetRasterIO(ds.get(), GF_Read, 0, 0, w, h, img.bits(), w, h, GDT_Byte, 4, nullptr, 4,
                          int(img.bytesPerLine()), 1) != CE_None)
    return {};
  return img;
}

// The first differing pixel of two pictures, or empty when they are equal.
QString diff(const QImage& a, const QImage& b) {
  if (a.isNull() || b.isNull()) return QStringLiteral("a picture is missing");
  if (a.size() != b.size())
    return QStringLiteral("size %1x%2 vs %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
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
  Dataset ds = open_gdal(path);
  if (!ds) return std::nullopt;
  double gt[6];
  if (GDALGetGeoTransform(ds.get(), gt) != CE_None) return std::nullopt;
  Grid g;
  g.cols = GDALGetRasterXSize(ds.get());
  g.rows = GDALGetRasterYSize(ds.get());
  g.lon0 = gt[0];
  g.lat0 = gt[3];
  g.dlon = gt[1];
  g.dlat = gt[5];
  std::vector<double> v(g.size());
  if (GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Read, 0, 0, g.cols, g.rows, v.data(), g.cols, g.rows, GDT_Float64,
                   0, 0) != CE_None)
    return std::nullopt;
  return std::pair{g, v};
}

}  // namespace

class TstBatchExport : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QHash<QString, QString> _files;  // row name → product file

  QString fresh_dir(const QString& name) {
    const QString d = _dir.filePath(name);
    QDir(d).removeRecursively();
    QDir().mkpath(d);
    return d;
  }

  // The viewer's "画像全体を保存" of `path` with `settings`, into `out`, as the user does it: the
  // file dropped on a new window with every loading offer accepted, then the save page's first row.
  QString viewer_save(const QString& path, const CommonSettings& settings, const QString& out, const QString& ext) {
    auto v = std::make_unique<Viewer>(nullptr, 0, small_tile_settings());
    v->init_common_settings(settings);
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // phase from the same interferogram, or the interferogram found
    d->push_button(QMessageBox::Yes);
    v->load_drop(path);
    if (!v->tifdata.has_render()) return {};
    d->clear();
    const QString target = out + QLatin1Char('/') + QFileInfo(path).completeBaseName() + QLatin1Char('.') + ext;
    d->push_file(FileDialogAnswer{{target}, QString()});
    d->push_button(QMessageBox::No);  // no colour bar
    emit v->save_list->itemClicked(v->save_list->item(0));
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

  QString program() const { return qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo"); }

  // The real program with no display at all, on a copy of the resources as its base.
  QProcess* start_export(const QStringList& args, const QString& base, const QString& lang = QStringLiteral("C")) {
    auto* p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_MESSAGES"})
      env.remove(QString::fromLatin1(v));
    env.insert(QStringLiteral("LC_ALL"), lang);
    env.insert(QStringLiteral("LANG"), lang);
    env.insert(QStringLiteral("MIRELO_RESOURCE_DIR"), base);
    p->setProcessEnvironment(env);
    p->start(program(), QStringList{QStringLiteral("export")} + args);
    return p;
  }

  QString resource_copy(const QString& name) {
    const QString base = fresh_dir(name);
    if (!copy_tree(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), base)) return {};
    return base;
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    GDALAllRegister();

    const Grid g{.rows = 60, .cols = 80, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    std::vector<double> amp(g.size()), phase(g.size()), disp(g.size()), vel(g.size());
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const size_t i = size_t(r) * size_t(g.cols) + size_t(c);
        amp[i] = 20.0 + (r * 7 + c * 3) % 90;
        phase[i] = std::remainder(0.11 * c + 0.05 * r, 2 * std::numbers::pi);
        disp[i] = (c - 40) * 0.07 + r * 0.01;
        vel[i] = std::sin(0.1 * c) * std::cos(0.07 * r) * 0.6;
      }
    disp[5] = -9999;  // no data
    _files[QStringLiteral("dif")] = write_dif(fresh_dir(QStringLiteral("dif")), g, amp, phase);
    // An unwrapped phase beside an interferogram of its region: the amplitude comes from there.
    const QString pair = fresh_dir(QStringLiteral("pair"));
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
    const QStringList unws = crop_a.entryList({QStringLiteral("*_eqa_unw.tif")}, QDir::Files, QDir::Name);
    if (!unws.isEmpty()) {
      const QString stem = unws.first().chopped(int(QStringLiteral("_unw.tif").size()));
      const auto u = read_real(crop_a.filePath(unws.first()));
      const auto cc = read_real(crop_a.filePath(stem.left(stem.size() - 4) + QStringLiteral("_flat_eqa_cc.tif")));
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
    for (const char* name : {"dif", "unw+dif", "ts", "qe", "other", "real unw", "real velocity", "real dif"}) {
      const QString f = QString::fromUtf8(name);
      QTest::newRow(qPrintable(f + QStringLiteral(" png"))) << f << "png" << false;
      QTest::newRow(qPrintable(f + QStringLiteral(" tif, options"))) << f << "tif" << true;
    }
  }

  void equals_viewer_whole_image_save() {
    QFETCH(QString, file);
    QFETCH(QString, ext);
    QFETCH(bool, by_options);
    if (!_files.contains(file)) QSKIP("real data missing");
    const QString path = _files.value(file);
    QVERIFY(!path.isEmpty());

    // A changed row of the file's kind: another palette, reversed, manual range.
    const CommonSettings defaults = default_settings();
    CommonSettings changed = defaults;
    const QString key = QFileInfo(path).fileName().startsWith(QLatin1String("dif_")) ? QStringLiteral("dif")
                        : file.contains(QLatin1String("unw"))                        ? QStringLiteral("unw")
                        : file == QLatin1String("ts")                                ? QStringLiteral("ts")
                        : file == QLatin1String("qe")                                ? QStringLiteral("qe_qu")
                        : file == QLatin1String("other")                             ? QStringLiteral("other")
                                                                                     : QStringLiteral("ar_dr");
    SettingRowValues row = *defaults.row(key);
    row.palette = QStringLiteral("bcyr2");
    row.reversed = !row.reversed;
    row.min_value = -2;
    row.max_value = 3;
    changed.set_row(key, row);
    // The "other" row is always the default one: only options change it.
    const bool changeable = key != QLatin1String("other");

    ExportOptions o;
    o.files = {path};
    o.out_dir = fresh_dir(QStringLiteral("export_out"));
    o.format = ext == QLatin1String("tif") ? ExportOptions::Format::GeoTiff : ExportOptions::Format::Png;
    CommonSettings for_export = defaults;
    CommonSettings for_viewer = defaults;
    if (changeable && by_options) {
      o.palette = row.palette;
      o.reversed = row.reversed;
      o.min_value = row.min_value;
      o.max_value = row.max_value;
      for_viewer = changed;
    } else if (changeable) {
      for_export = changed;
      for_viewer = changed;
    }
    QString out, err;
    QCOMPARE(export_run(o, for_export, &out, &err), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const QString exported = batch_export::output_path(path, o);
    QVERIFY2(QFile::exists(exported), qPrintable(out));

    const QString saved = viewer_save(path, for_viewer, fresh_dir(QStringLiteral("viewer_out")), ext);
    QVERIFY(!saved.isEmpty());
    const QImage want = read_picture(saved);
    const QImage got = read_picture(exported);
    const QString d = diff(want, got);
    QVERIFY2(d.isEmpty(), qPrintable(d));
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

  // Several files at once: a missing and a corrupt one fail with one line each, the others are
  // written all the same; the progress has one line per file; the colour bars come beside.
  void failures_are_one_line_each() {
    const QString dir = fresh_dir(QStringLiteral("mixed"));
    const QString corrupt = dir + QLatin1Char('/') + unw_name(QStringLiteral("20200101"), QStringLiteral("20200113"));
    {
      QFile f(corrupt);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("II*\0this is no GeoTIFF at all", 30);
    }
    const QString missing = dir + QStringLiteral("/") + ts_name(QStringLiteral("20200101"), QStringLiteral("20200113"));
    ExportOptions o;
    o.files = {_files.value(QStringLiteral("dif")), missing, _files.value(QStringLiteral("ts")), corrupt,
               _files.value(QStringLiteral("qe"))};
    o.out_dir = dir + QStringLiteral("/out");
    o.colorbar = true;
    QString out, err;
    QCOMPARE(export_run(o, default_settings(), &out, &err), 1);
    const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(QStringLiteral("mirelo export: ") + missing + QStringLiteral(": no such file")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QStringLiteral("mirelo export: ") + corrupt + QStringLiteral(": ")),
             qPrintable(lines[1]));
    QCOMPARE(out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size(), 5);
    for (const QString& good : {o.files[0], o.files[2], o.files[4]}) {
      const QString png = batch_export::output_path(good, o);
      QVERIFY2(!QImage(png).isNull(), qPrintable(png));
      QVERIFY2(!QImage(region_save::colorbar_path(png)).isNull(), qPrintable(png));
    }
    QVERIFY(!QFile::exists(batch_export::output_path(corrupt, o)));
  }

  // Two inputs of one name would write one output: the second fails instead of overwriting.
  void same_output_name_is_refused() {
    const QString first = _files.value(QStringLiteral("qe"));
    const QString second = fresh_dir(QStringLiteral("twin")) + QLatin1Char('/') + QFileInfo(first).fileName();
    QVERIFY(QFile::copy(first, second));
    ExportOptions o;
    o.files = {first, second};
    o.out_dir = fresh_dir(QStringLiteral("twin_out"));
    QString err;
    QCOMPARE(export_run(o, default_settings(), nullptr, &err), 1);
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY2(err.contains(o.files[1]), qPrintable(err));
    QVERIFY(QFile::exists(batch_export::output_path(first, o)));
  }

  // The map underneath comes from the tile cache only: a cached set shows through the layer's
  // no-data and darkens the rest (phase alone is multiplied with the map); a set not in the cache
  // is reported missing and nothing is downloaded.
  void map_from_cache_only() {
    const QString tiles = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/tiles/osm/5/5/12.png");
    if (!QFile::exists(tiles)) QSKIP("real tiles missing");
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
    QDir().mkpath(cache + QStringLiteral("/std/5/5"));
    QFile::remove(cache + QStringLiteral("/std/5/5/12.png"));
    QVERIFY(QFile::copy(tiles, cache + QStringLiteral("/std/5/5/12.png")));
    // In California at a resolution drawn at map level 5, with a hole of no data.
    const Grid g{.rows = 40, .cols = 40, .lon0 = -120.0, .lat0 = 38.0, .dlon = 0.03, .dlat = -0.03};
    std::vector<double> v(g.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = double(i % 40) * 0.1;
    for (int r = 10; r < 20; ++r)
      for (int c = 10; c < 20; ++c) v[size_t(r) * 40 + size_t(c)] = -9999;
    const QString path = write_single(fresh_dir(QStringLiteral("map_in")), ts_name(), g, v, GDT_Float32, -9999.0);

    ExportOptions o;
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
        if (hole && (m & 0xffffff) != 0xffffff) ++hole_not_white;
        QVERIFY(qRed(m) <= qRed(p) && qGreen(m) <= qGreen(p) && qBlue(m) <= qBlue(p));
        if (!hole && m != p) ++darker;
      }
    QVERIFY(hole_not_white > 0);
    QVERIFY(darker > 0);

    o.out_dir = fresh_dir(QStringLiteral("map_pale"));
    o.map_code = QStringLiteral("pale");
    QCOMPARE(export_run(o, default_settings(), &out), 0);
    QVERIFY2(out.contains(QLatin1String("map tiles missing")), qPrintable(out));
    QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/pale/5")));
  }

  // Tiles the cache lacks are fetched only with --online, from the tile server of the settings.
  void online_fetches_missing_tiles() {
    const QString tiles = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/tiles/osm");
    if (!QFile::exists(tiles + QStringLiteral("/5/5/12.png"))) QSKIP("real tiles missing");
    TileServer server;
    QVERIFY(server.start());
    server.serve_tiles_from(tiles);
    QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
    v.insert(QStringLiteral("tile_server"), server.root());
    v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
    const SystemSettings sysconf(v);
    const QString cache = cfg_temp_dir(QStringLiteral("cache"));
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
    QCOMPARE(server.total_requests(), 0);

    o.online = true;
    QCOMPARE(export_run(o, default_settings(), &out, nullptr, sysconf), 0);
    QVERIFY2(!out.contains(QLatin1String("missing")), qPrintable(out));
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
    const QString missing = out_dir + QStringLiteral("/nothing_here.tif");
    const QString corrupt = out_dir + QStringLiteral("/broken.tif");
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
    const QString err = QString::fromLocal8Bit(p->readAllStandardError());
    const QString out = QString::fromLocal8Bit(p->readAllStandardOutput());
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

  // --help in the user's language; bad arguments exit with 2 and one line.
  void help_and_usage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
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
                                << "整数を指定してください";
    QTest::newRow("online without map") << QStringList{"--online", "x.tif"} << "C" << 2 << ""
                                        << "--map";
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
    const QString out = QString::fromUtf8(p->readAllStandardOutput());
    const QString err = QString::fromUtf8(p->readAllStandardError());
    if (!out_has.isEmpty()) QVERIFY2(out.contains(out_has), qPrintable(out));
    if (!err_has.isEmpty()) {
      QVERIFY2(err.contains(err_has), qPrintable(err));
      QCOMPARE(err.count(QLatin1Char('\n')), 1);
    }
  }
};

QTEST_MAIN(TstBatchExport)
#include "tst_batch_export.moc"
