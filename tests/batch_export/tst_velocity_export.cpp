// `mirelo export --velocity`: the files hold the velocity maps of the stack pixel for pixel, on the
// stack's own grid and CRS; bad spans and folders fail with one line and the documented status;
// an interrupted run leaves no file behind.
#include "atomic_file.h"
#include "geotiff_fixtures.h"
#include "test_main.h"
#include "velocity_export.h"
#include "velocity_map.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <csignal>
#include <cmath>
#include <numbers>
#include <random>

#ifdef MIRELO_THREAD_SANITIZER_BUILD
// QSKIP returns from the function it stands in, so this must be the first statement of a test slot
// and not sit in a helper. In a test with data rows it skips one row at a time.
#define SKIP_VELOCITY_CHILD() QSKIP("no child program under ThreadSanitizer")
#else
// An expression that does nothing, so the call with its semicolon stays a valid statement in the
// other builds.
#define SKIP_VELOCITY_CHILD() (void)0
#endif

using namespace geotiff_fixtures;

namespace {

// A stack of `dates` files 24 days apart from 2019-01-13, a trend varying over the raster, an
// annual wave and noise, a few holes.
QStringList write_velocity_stack(const QString& folder, const Grid& g, int dates, bool deflate = false) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  // The fixed seed gives the same stack on every run with the same standard library.
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0, 0.3);
  QStringList names;
  for (int k = 0; k < dates; ++k) {
    // With 36 files the last one, k = 35, lies 840 days after the first, on 2021-05-02. The spans
    // and stems in the test rows depend on this spacing.
    const QDate d = QDate(2019, 1, 13).addDays(24 * k);
    // Years since the first file; k * 24 is an integer product, and the division is done in
    // double.
    const double t = k * 24 / 365.25;
    std::vector<float> v(g.size());
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const size_t i = size_t(r) * size_t(g.cols) + size_t(c);
        v[i] = float((0.05 * c - 0.03 * r) * t + 0.8 * std::sin(2 * std::numbers::pi * t) + noise(rng));
        // 7 and 23 share no factor, so a date loses about one pixel in 23, and the holes move from
        // date to date. Pixel 0 is empty at k = 0 and k = 23, so over 36 dates a pixel misses one
        // or two values and can still be fitted.
        if ((i * 7 + size_t(k) * 13) % 23 == 0) v[i] = std::nanf("");
      }
    const QString name = QStringLiteral("20190101_%1.ts.cm.data.geo.tif").arg(d.toString(QStringLiteral("yyyyMMdd")));
    CPLStringList opts;
    if (deflate) opts.AddString("COMPRESS=DEFLATE");
    GDALDataset* ds = drv->Create(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), g.cols, g.rows, 1,
                                  GDT_Float32, opts.List());
    // An empty list signals failure; callers compare the size with the number of dates they asked
    // for.
    if (!ds) return {};
    auto gt = g.gdal_geotransform();
    ds->SetGeoTransform(gt.data());
    OGRSpatialReference srs;
    srs.importFromEPSG(g.epsg);
    ds->SetSpatialRef(&srs);
    const CPLErr e =
        ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, g.cols, g.rows, v.data(), g.cols, g.rows, GDT_Float32, 0, 0);
    // Closing flushes the file to disk, which has to happen before the export opens it. It comes
    // before the error check so that a failed write doesn't leak the dataset.
    GDALClose(ds);
    if (e != CE_None) return {};
    names << name;
  }
  return names;
}

QString program() {
  // The test run has to set MIRELO_BUILD_BIN to the directory of the built program; unset, the
  // path becomes /mirelo.
  return qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo");
}

// Starts `mirelo export` with the given arguments and returns without waiting, so the caller waits
// for it to start or finish. The process belongs to `parent`; callers don't delete it.
QProcess* start_program(QObject* parent, const QStringList& args, const QString& lang) {
  auto* p = new QProcess(parent);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child must not depend on the desktop or language of whoever runs the tests. LANGUAGE goes
  // too, since by gettext convention it can outrank LC_ALL when messages are chosen.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_MESSAGES"})
    env.remove(QString::fromLatin1(v));
  env.insert(QStringLiteral("LC_ALL"), lang);
  env.insert(QStringLiteral("LANG"), lang);
  p->setProcessEnvironment(env);
  p->start(program(), QStringList{QStringLiteral("export")} + args);
  return p;
}

}  // namespace

// Covers the export in two ways: files_equal_maps calls velocity_export::run in this process and
// compares pixels, while the other tests start the real program and look at its exit status, text
// and output folder.
class TstVelocityExport : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  int _n = 0;
  // Returns a new, existing folder at each call, v1, v2 and so on, under the temporary directory.
  // The tests compare whole folder listings, so no two rows may share an output folder.
  QString fresh() {
    const QString d = _dir.filePath(QStringLiteral("v%1").arg(++_n));
    QDir().mkpath(d);
    return d;
  }

 private slots:
  void initTestCase() {
    QVERIFY(_dir.isValid());
    // Without registered drivers GetDriverByName finds no GTiff driver, and the stack can't be
    // written.
    GDALAllRegister();
  }

  // Each file is the kernel's map rounded to float32, with the stack's geotransform and CRS.
  void files_equal_maps_data() {
    QTest::addColumn<int>("grid");  // 0 north-up, 1 rotated, 2 UTM
    QTest::addColumn<bool>("seasonal");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    // The first and last date the fit uses, as they appear in the output names; these are not the
    // bounds asked for.
    QTest::addColumn<QString>("stem");
    // The stem starts at 20190101, the first date in the input names, although the earliest file
    // is for 20190113.
    QTest::newRow("north-up, linear, every date") << 0 << false << ""
                                                  << ""
                                                  << "20190101_20210502";
    // From 2019-06-01 the first date is k = 6, 2019-06-06. The last one up to 2020-12-31 is k =
    // 29, 2020-12-09, as k = 30 falls on 2021-01-02.
    QTest::newRow("UTM, linear, span") << 2 << false << "2019-06-01"
                                       << "20201231"
                                       << "20190606_20201209";
    QTest::newRow("rotated, seasonal, span from") << 1 << true << "20190301"
                                                  << ""
                                                  << "20190302_20210502";
  }
  void files_equal_maps() {
    QFETCH(int, grid);
    QFETCH(bool, seasonal);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, stem);
    // Rows and columns differ in number, so swapping them can't go unnoticed.
    const Grid base{.rows = 33, .cols = 28, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    const Grid g = grid == 1 ? rotated(base, 0.4) : grid == 2 ? utm_54n(base) : base;
    const QString in = fresh(), out_dir = fresh();
    QCOMPARE(write_velocity_stack(in, g, 36).size(), 36);

    velocity_export::Options o;
    o.folder = in;
    o.out_dir = out_dir;
    o.seasonal = seasonal;
    // The dash picks the format, so rows may write `from` either way; `to` below is read only as
    // yyyyMMdd.
    if (!from.isEmpty()) o.from = QDate::fromString(from, from.contains(u'-') ? "yyyy-MM-dd" : "yyyyMMdd");
    if (!to.isEmpty()) o.to = QDate::fromString(to, "yyyyMMdd");
    QString out_text, err_text;
    QTextStream out(&out_text), err(&err_text);
    std::atomic<int> finished{0}, total{0};
    QCOMPARE(velocity_export::run(o, out, err, false, finished, total), 0);
    QVERIFY2(err_text.isEmpty(), qPrintable(err_text));
    // A linear fit writes two files, velocity and its sigma; the seasonal one adds the annual
    // amplitude and its sigma.
    QCOMPARE(finished.load(), seasonal ? 4 : 2);
    QVERIFY2(out_text.contains(QStringLiteral("reading and fitting 100%")), qPrintable(out_text));

    const auto stack = open_velocity_stack(in);
    QVERIFY(stack);
    VelocitySpan span;
    if (o.from) span.from_ms = double(o.from->startOfDay().toMSecsSinceEpoch());
    if (o.to) span.to_ms = double(o.to->startOfDay().toMSecsSinceEpoch());
    // The expected values come from the kernel itself over the whole raster at once. The test thus
    // checks what the export does with the maps, not whether the fit is right.
    const VelocityResult r = compute_velocity_maps(
        stack->dates, span, seasonal ? VelocityModel::Seasonal : VelocityModel::Linear, QRect(0, 0, g.cols, g.rows));
    QVERIFY(r.ok());
    const QStringList names = velocity_export::output_names(stem.left(8), stem.mid(9), seasonal);
    // The order must match that of output_names, because name q is compared with map q. The
    // pointers refer into r, which has to outlive them.
    const std::vector<const std::vector<double>*> maps{&r.maps.velocity, &r.maps.velocity_sigma,
                                                       &r.maps.annual_amplitude, &r.maps.annual_amplitude_sigma};
    // entryList returns names in sorted order, so a sorted copy is compared and `names` keeps the
    // order of the maps. Hidden files are listed too, so a leftover temporary file fails the test.
    QCOMPARE(QDir(out_dir).entryList(QDir::Files | QDir::Hidden), [&] {
      QStringList sorted = names;
      sorted.sort();
      return sorted;
    }());
    for (qsizetype q = 0; q < names.size(); ++q) {
      GDALDataset* ds = GDALDataset::Open(QFile::encodeName(out_dir + QLatin1Char('/') + names[q]).constData(),
                                          GDAL_OF_RASTER | GDAL_OF_READONLY);
      QVERIFY2(ds, qPrintable(names[q]));
      double gt[6];
      QCOMPARE(ds->GetGeoTransform(gt), CE_None);
      const auto want = g.gdal_geotransform();
      // QCOMPARE allows a tiny relative difference between doubles; the pixels further down are
      // compared exactly.
      for (int i = 0; i < 6; ++i) QCOMPARE(gt[i], want[size_t(i)]);
      // The CRS of the stack's files, as they hold it.
      GDALDataset* input =
          GDALDataset::Open(QFile::encodeName(stack->dates.back().path).constData(), GDAL_OF_RASTER | GDAL_OF_READONLY);
      QVERIFY(input && input->GetSpatialRef());
      QVERIFY(ds->GetSpatialRef() && ds->GetSpatialRef()->IsSame(input->GetSpatialRef()));
      GDALClose(input);
      GDALRasterBand* b = ds->GetRasterBand(1);
      QCOMPARE(b->GetRasterDataType(), GDT_Float32);
      int has = 0;
      // The flag is needed because GetNoDataValue also returns a number when the band has no
      // nodata value. The call stands left of && so that `has` is set before it is read.
      QVERIFY(std::isnan(b->GetNoDataValue(&has)) && has);
      std::vector<float> v(g.size());
      QCOMPARE(b->RasterIO(GF_Read, 0, 0, g.cols, g.rows, v.data(), g.cols, g.rows, GDT_Float32, 0, 0), CE_None);
      GDALClose(ds);
      int values = 0;
      for (size_t i = 0; i < v.size(); ++i) {
        // The map is double and the file float32, so the expected value is rounded the same way
        // first. NaN never equals itself and needs its own branch.
        const float want_v = float((*maps[size_t(q)])[i]);
        QVERIFY2(std::isnan(want_v) ? std::isnan(v[i]) : v[i] == want_v, qPrintable(names[q]));
        values += std::isnan(v[i]) ? 0 : 1;
      }
      // Guards against a hollow pass, in which both sides are NaN nearly everywhere.
      QVERIFY(values > int(v.size()) / 2);
    }
  }

  // The real program: exit status and one line on standard error.
  void errors_data() {
    QTest::addColumn<QString>("setup");  // the folder given: "stack", "empty", "none"
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
    // In these rows 2 stands for a bad command line, and 1 for a folder or span that can't be
    // fitted.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("bad date") << "stack" << QStringList{"--from", "20191332"} << "C" << 2
                              << "--from needs a date (YYYYMMDD or YYYY-MM-DD), not 20191332";
    QTest::newRow("bad date ja") << "stack" << QStringList{"--to=2020/01/01"} << "ja_JP.UTF-8" << 2 << "--to には日付";
    QTest::newRow("from after to") << "stack" << QStringList{"--from", "20200101", "--to", "20191231"} << "C" << 2
                                   << "--from must not be after --to";
    QTest::newRow("option of the pictures")
        << "stack" << QStringList{"--palette", "x"} << "C" << 2 << "not an option of --velocity: --palette";
    QTest::newRow("no folder") << "none" << QStringList{} << "C" << 2 << "--velocity takes one time-series folder";
    QTest::newRow("folder without dates") << "empty" << QStringList{} << "C" << 1 << "no time-series files";
    // Only 2019-02-06 lies between the two bounds.
    QTest::newRow("span of one date") << "stack" << QStringList{"--from", "20190201", "--to", "20190215"} << "C" << 1
                                      << "the span holds 1 dates; the fit needs at least 2";
    // The dates up to 2019-03-20 are 20190101 from the file names, then 20190113, 20190206 and
    // 20190302, which makes 4.
    QTest::newRow("span too short for the seasonal terms ja")
        << "stack" << QStringList{"--seasonal", "--to", "20190320"} << "ja_JP.UTF-8" << 1
        << "期間内の日付は 4 個です．当てはめには 6 個以上必要です";
    QTest::newRow("span without dates") << "stack" << QStringList{"--from", "20300101"} << "C" << 1
                                        << "the span holds 0 dates";
  }
  void errors() {
    SKIP_VELOCITY_CHILD();
    QFETCH(QString, setup);
    QFETCH(QStringList, args);
    QFETCH(QString, lang);
    QFETCH(int, status);
    QFETCH(QString, says);
    const QString in = fresh(), out_dir = fresh();
    if (setup == QLatin1String("stack")) QCOMPARE(write_velocity_stack(in, Grid{.rows = 3, .cols = 4}, 5).size(), 5);
    QStringList all{QStringLiteral("--velocity"), QStringLiteral("-o"), out_dir};
    all << args;
    if (setup != QLatin1String("none")) all << in;
    QProcess* p = start_program(this, all, lang);
    QVERIFY(p->waitForFinished(30000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    const QString err = QString::fromUtf8(p->readAllStandardError());
    QCOMPARE(p->exitCode(), status);
    QVERIFY2(err.contains(says), qPrintable(err));
    // Exactly one newline: a second message or a stray library warning fails the row.
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY(QDir(out_dir).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  void help_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("says");
    QTest::newRow("velocity en") << QStringList{"--velocity", "--help"} << "C"
                                 << "Usage: mirelo export --velocity [--from DATE --to DATE] [--seasonal]";
    QTest::newRow("velocity ja") << QStringList{"--velocity", "-h"} << "ja_JP.UTF-8"
                                 << "年周振幅（cm）とその標準誤差";
    QTest::newRow("pictures name it") << QStringList{"--help"} << "C"
                                      << "(see mirelo export --velocity --help)";
  }
  void help() {
    SKIP_VELOCITY_CHILD();
    QFETCH(QStringList, args);
    QFETCH(QString, lang);
    QFETCH(QString, says);
    QProcess* p = start_program(this, args, lang);
    QVERIFY(p->waitForFinished(30000));
    QCOMPARE(p->exitCode(), 0);
    const QString out = QString::fromUtf8(p->readAllStandardOutput());
    QVERIFY2(out.contains(says), qPrintable(out));
  }

#ifndef _WIN32
  // Ctrl-C while the stack is read: exit 130, the line of the interruption, no file at all.
  void interrupt_leaves_nothing() {
    SKIP_VELOCITY_CHILD();
    const QString in = fresh(), out_dir = fresh();
    // A million pixels on each of 24 dates, compressed, keep the program reading long enough for
    // the signal to arrive before it is done.
    QCOMPARE(
        write_velocity_stack(in, Grid{.rows = 1000, .cols = 1000, .dlon = 0.0001, .dlat = -0.0001}, 24, true).size(),
        24);
    QProcess* p = start_program(this, {"--velocity", "-j", "1", "-o", out_dir, in}, QStringLiteral("C"));
    QVERIFY(p->waitForStarted());
    QString seen;
    QElapsedTimer t;
    t.start();
    // Short waits let the signal follow soon after the progress text appears. The output is
    // accumulated because the text may arrive in pieces, and the loop also ends if the program
    // exits or a minute passes.
    while (!seen.contains(QStringLiteral("reading and fitting")) && p->state() == QProcess::Running &&
           t.elapsed() < 60000) {
      p->waitForReadyRead(5);
      seen += QString::fromUtf8(p->readAllStandardOutput());
    }
    QVERIFY2(seen.contains(QStringLiteral("reading and fitting")), qPrintable(seen));
    ::kill(pid_t(p->processId()), SIGINT);
    QVERIFY(p->waitForFinished(30000));
    // A process killed by the signal itself would count as a crash, so this shows that the program
    // caught SIGINT and exited on its own, with 128 + 2 = 130.
    QCOMPARE(p->exitStatus(), QProcess::NormalExit);
    QCOMPARE(p->exitCode(), 130);
    const QString err = QString::fromLocal8Bit(p->readAllStandardError());
    // A linear run has two files to write, and none may be finished while the stack is still being
    // read.
    QVERIFY2(err.contains(QStringLiteral("interrupted; 0 of 2 files finished")), qPrintable(err));
    QVERIFY2(QDir(out_dir).entryList(QDir::Files | QDir::Hidden).isEmpty(),
             qPrintable(QDir(out_dir).entryList(QDir::Files | QDir::Hidden).join(u',')));
  }
#endif
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output is included below, after the
// class.
MIRELO_TEST_MAIN(TstVelocityExport)
#include "tst_velocity_export.moc"
