// Films of a stack: every frame, decoded back with the encoder's own library, holds the picture
// `mirelo export --range common` makes of its date (a GIF exactly, an MP4 within the codec's
// error); the colours of a frame; the errors of a film run; an interrupted run leaves no file.
#include "batch_export.h"
#include "export_options.h"
#include "film_decode.h"
#include "film_frame.h"
#include "film_writer.h"
#include "geotiff_fixtures.h"
#include "path_utils.h"
#include "settings_file.h"
#include "test_main.h"
#include "tifdata.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gdal.h>

#include <csignal>
#include <cmath>
#include <random>

#ifndef Q_OS_WIN
#include <sys/types.h>
#endif

using namespace geotiff_fixtures;

namespace {

QStringList hidden_in(const QString& dir) {
  return QDir(dir).entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
}

SystemSettings quiet_settings() {
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  return SystemSettings(o);
}

const QStringList DATES = {QStringLiteral("20230105"), QStringLiteral("20230117"), QStringLiteral("20230129"),
                           QStringLiteral("20230210"), QStringLiteral("20230222")};

}  // namespace

Q_DECLARE_METATYPE(film::Format)

class TstFilm : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QString _stack;
  QString _stack_amp;

  QString fresh_dir(const QString& name) {
    const QString d = _dir.filePath(name);
    QDir(d).removeRecursively();
    QDir().mkpath(d);
    return d;
  }

  // A film run as `mirelo export ARGS` makes it: a bad command line is 2 with its one line.
  int film_run(const QStringList& args, QString* out_text, QString* err_text) {
    const ExportOptions::Parsed parsed = ExportOptions::parse(args, false);
    if (!parsed.ok()) {
      *err_text = parsed.error;
      return 2;
    }
    QString out, err;
    QTextStream os(&out), es(&err);
    const int status = batch_export::run(parsed.options, load_settings(), quiet_settings(), os, es, false);
    os.flush();
    es.flush();
    *out_text = out;
    *err_text = err;
    return status;
  }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    GDALAllRegister();
    // Five dates of a deformation that grows, with a hole of no data, and a reference date of
    // zeros: the span's one scale, not each date's own, decides the colours.
    _stack = fresh_dir(QStringLiteral("stack"));
    _stack_amp = fresh_dir(QStringLiteral("stack_amp"));
    const Grid g{.rows = 60, .cols = 80, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    for (int d = 0; d < DATES.size(); ++d) {
      std::vector<double> v(g.size());
      for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
          v[size_t(r) * size_t(g.cols) + size_t(c)] = d * (std::sin(0.09 * c) * 1.5 + (r - 30) * 0.04);
      v[7] = -9999;
      write_single(_stack, ts_name(DATES.first(), DATES[d]), g, v, GDT_Float32, -9999.0);
      write_single(_stack_amp, ts_name(DATES.first(), DATES[d]), g, v, GDT_Float32, -9999.0);
    }
    // The same stack beside an interferogram of its region, which the loading flow offers as the
    // amplitude: the frames are the phase multiplied by it.
    std::vector<double> amp(g.size()), phase(g.size());
    for (size_t i = 0; i < amp.size(); ++i) {
      amp[i] = 20.0 + double((i * 37) % 90);
      phase[i] = 0.01 * double(i % 600);
    }
    write_dif(_stack_amp, g, amp, phase);
  }

  // Each frame's picture is the export's picture of its date with --range common over the span.
  void frames_are_the_export_pictures_data() {
    QTest::addColumn<film::Format>("format");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("first");  // index of the span's first date
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");        // --size; 0 for none
    QTest::addColumn<bool>("amplitude");  // the stack beside an interferogram
    QTest::newRow("gif, whole stack") << film::Format::Gif << QString() << QString() << 0 << 5 << 0 << false;
    QTest::newRow("gif, span between dates")
        << film::Format::Gif << QStringLiteral("20230110") << QStringLiteral("20230215") << 1 << 3 << 0 << false;
    // 4:2:0 colour halves the chroma resolution: at 80 × 60 nearly every pixel is beside a palette
    // edge, so the film is made at the size a film is watched at, three times larger.
    QTest::newRow("mp4, whole stack") << film::Format::Mp4 << QStringLiteral("20230105") << QStringLiteral("20230222")
                                      << 0 << 5 << 240 << false;
    // Phase times amplitude has thousands of shades: a GIF's colours then come near, not exact.
    QTest::newRow("gif, amplitude") << film::Format::Gif << QString() << QString() << 0 << 5 << 0 << true;
    QTest::newRow("mp4, amplitude") << film::Format::Mp4 << QString() << QString() << 0 << 5 << 240 << true;
  }
  void frames_are_the_export_pictures() {
    QFETCH(film::Format, format);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(int, size);
    QFETCH(bool, amplitude);
    if (!film::available(format)) QSKIP("this build cannot write the format");
    const QString stack = amplitude ? _stack_amp : _stack;
    const QString out_dir = fresh_dir(QStringLiteral("film_out"));
    QStringList args{QStringLiteral("--animate"), film::extension(format), QStringLiteral("-o"), out_dir,
                     QStringLiteral("--fps"),     QStringLiteral("5")};
    if (!from.isEmpty()) args << QStringLiteral("--from") << from;
    if (!to.isEmpty()) args << QStringLiteral("--to") << to;
    if (size > 0) args << QStringLiteral("--size") << QString::number(size);
    QString out, err;
    QCOMPARE(film_run(args << stack, &out, &err), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const QString film_path =
        animate_export_path(out_dir, QFileInfo(stack).fileName(), DATES[first], DATES[first + count - 1], format);
    QVERIFY2(out.contains(QDir::toNativeSeparators(film_path)), qPrintable(out));
    QCOMPARE(out.count(QStringLiteral("\n[")) + (out.startsWith(QLatin1Char('[')) ? 1 : 0), count);
    QVERIFY(hidden_in(out_dir).isEmpty());

    // The pictures of the same dates by the ordinary export, one scale over them.
    const QString pictures = fresh_dir(QStringLiteral("film_pictures"));
    QStringList inputs;
    for (int i = first; i < first + count; ++i) inputs << stack + QLatin1Char('/') + ts_name(DATES.first(), DATES[i]);
    QCOMPARE(film_run(QStringList{QStringLiteral("--range"), QStringLiteral("common"), QStringLiteral("-o"), pictures} +
                          inputs,
                      &out, &err),
             0);

    const QList<QImage> frames = film_decode::frames(film_path, format);
    QCOMPARE(frames.size(), count);
    QList<QImage> shown;
    for (int i = 0; i < count; ++i) {
      QImage picture(pictures + QLatin1Char('/') + QFileInfo(inputs[i]).completeBaseName() + QStringLiteral(".png"));
      QVERIFY(!picture.isNull());
      if (size > 0)
        picture =
            picture.scaled(film::scaled_size(picture.size(), size), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      const QImage part = frames[i].copy(QRect(QPoint(0, 0), picture.size()));
      if (format == film::Format::Gif && !amplitude) {
        const QString d = film_decode::first_difference(picture.convertToFormat(QImage::Format_RGB32), part);
        QVERIFY2(d.isEmpty(), qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(d)));
      } else {
        const double db = film_decode::psnr(picture.convertToFormat(QImage::Format_RGB32), part);
        QVERIFY2(db > 35, qPrintable(QStringLiteral("frame %1: PSNR %2 dB").arg(i).arg(db)));
      }
      shown << part;
    }
    // The dates differ on screen (a film of one repeated frame would pass the rest).
    QVERIFY(shown[0] != shown[count - 1]);
  }

  // A frame of few colours keeps them exactly; beyond 256, the colours of large areas stay exact
  // and the rest come near.
  void quantise_data() {
    QTest::addColumn<int>("colours");
    QTest::addColumn<bool>("exact");
    QTest::newRow("17 colours") << 17 << true;
    QTest::newRow("256 colours") << 256 << true;
    QTest::newRow("4096 shades over 16 large areas") << 4096 << false;
  }
  void quantise() {
    QFETCH(int, colours);
    QFETCH(bool, exact);
    QImage img(256, 128, QImage::Format_RGB32);
    std::mt19937 rng(7);
    QList<QRgb> table;
    for (int i = 0; i < colours; ++i) table << qRgb(int(rng() % 256), int(rng() % 256), int(rng() % 256));
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        // Half of the picture in 16 flat areas, the other half in every colour of the table.
        const int k = y < 64 ? (x / 16) % std::min(16, colours) : (y * 256 + x) % colours;
        img.setPixel(x, y, table[k]);
      }
    const film::Indexed ix = film::quantise(img, 256);
    QVERIFY(ix.palette.size() <= 256);
    int worst = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QRgb a = img.pixel(x, y), b = ix.palette[ix.index[size_t(y) * 256 + size_t(x)]];
        const int d =
            std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        if (y < 64 || exact) QVERIFY2(d == 0, qPrintable(QStringLiteral("pixel %1,%2 off by %3").arg(x).arg(y).arg(d)));
        worst = std::max(worst, d);
      }
    if (!exact) QVERIFY2(worst < 80, qPrintable(QString::number(worst)));
  }

  // Each failure is one line and leaves no file behind.
  void errors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("folder");  // "stack", "empty" or "none"
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::newRow("span backwards") << QStringList{"--from", "20230201", "--to", "20230101"} << "stack" << 2
                                    << "bad span";
    QTest::newRow("not a date") << QStringList{"--from", "20230230"} << "stack" << 2 << "needs a date";
    QTest::newRow("no date in the span") << QStringList{"--from", "20240101"} << "stack" << 1 << "no date from";
    QTest::newRow("folder without dates") << QStringList{} << "empty" << 1 << "holds no time-series dates";
    QTest::newRow("not a folder") << QStringList{} << "none" << 2 << "is not a folder";
    QTest::newRow("two folders") << QStringList{QStringLiteral("."), QStringLiteral("..")} << "stack" << 2
                                 << "takes one time-series folder";
    QTest::newRow("unknown format") << QStringList{"--animate", "avi"} << "stack" << 2 << "is gif or mp4";
    QTest::newRow("span without --animate") << QStringList{"--from", "20230101"} << "plain" << 2 << "go with --animate";
    QTest::newRow("fps out of range") << QStringList{"--fps", "0"} << "stack" << 2 << "--fps needs a whole number";
  }
  void errors() {
    QFETCH(QStringList, args);
    QFETCH(QString, folder);
    QFETCH(int, status);
    QFETCH(QString, says);
    const QString out_dir = fresh_dir(QStringLiteral("errors_out"));
    const QString empty = fresh_dir(QStringLiteral("no_dates"));
    write_single(empty, QStringLiteral("dem.tif"), Grid{}, filled(Grid{}, 1.0));
    QStringList line{QStringLiteral("-o"), out_dir};
    if (folder != QLatin1String("plain") && !args.contains(QStringLiteral("--animate")))
      line << QStringLiteral("--animate") << QStringLiteral("gif");
    line << args;
    if (folder == QLatin1String("stack") || folder == QLatin1String("plain")) line << _stack;
    if (folder == QLatin1String("empty")) line << empty;
    if (folder == QLatin1String("none")) line << _stack + QStringLiteral("/missing");
    if (!film::available(film::Format::Gif)) QSKIP("no GIF in this build");
    QString out, err;
    QCOMPARE(film_run(line, &out, &err), status);
    QVERIFY2(err.contains(says), qPrintable(err));
    QCOMPARE(err.trimmed().count(QLatin1Char('\n')), 0);
    QVERIFY(QDir(out_dir).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  }

  // A build without an encoder refuses that format on the command line and says so in --help.
  void unavailable_format_is_said() {
    for (const film::Format f : {film::Format::Gif, film::Format::Mp4}) {
      const QString note = film::unavailable_text(f, false);
      const QString help = ExportOptions::help_text(false);
      const ExportOptions::Parsed p =
          ExportOptions::parse({QStringLiteral("--animate"), film::extension(f), _stack}, false);
      if (film::available(f)) {
        QVERIFY(note.isEmpty());
        QVERIFY(p.ok());
      } else {
        QVERIFY(help.contains(note));
        QCOMPARE(p.error, note);
      }
    }
  }

  // The real program: a line per frame and the film's name on standard output, nothing on
  // standard error (the encoders' libraries say nothing of their own).
  void real_program_data() {
    QTest::addColumn<film::Format>("format");
    QTest::newRow("gif") << film::Format::Gif;
    QTest::newRow("mp4") << film::Format::Mp4;
  }
  void real_program() {
#if defined(__SANITIZE_THREAD__)
    QSKIP("no child program under ThreadSanitizer");
#endif
    QFETCH(film::Format, format);
    if (!film::available(format)) QSKIP("this build cannot write the format");
    const QString out_dir = fresh_dir(QStringLiteral("real_out"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo"),
            {QStringLiteral("export"), QStringLiteral("--animate"), film::extension(format), QStringLiteral("--size"),
             QStringLiteral("200"), QStringLiteral("-o"), out_dir, _stack});
    QVERIFY(p.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QCOMPARE(out.count(QRegularExpression(QStringLiteral("^\\[\\d/5\\] "), QRegularExpression::MultilineOption)), 5);
    const QString film_path =
        animate_export_path(out_dir, QStringLiteral("stack"), DATES.first(), DATES.last(), format);
    QVERIFY2(out.contains(film_path), qPrintable(out));
    QCOMPARE(film_decode::frames(film_path, format).size(), 5);
  }

  // Ctrl-C while the film is written: no film and no temporary remain, exit 130.
  void interrupt_leaves_no_film() {
#if defined(__SANITIZE_THREAD__)
    QSKIP("no child program under ThreadSanitizer");
#elif defined(_WIN32)
    QSKIP("the Windows build writes no film (no giflib, no FFmpeg in its libraries)");
#else
    if (!film::available(film::Format::Gif)) QSKIP("no GIF in this build");
    const QString stack = fresh_dir(QStringLiteral("long_stack"));
    const Grid g{.rows = 1200, .cols = 1200, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.0001, .dlat = -0.0001};
    std::vector<double> v(g.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = double((i * 7919) % 1000) * 0.01;
    const QString first = write_single(stack, ts_name(QStringLiteral("20200101"), QStringLiteral("20200101")), g, v);
    QDate d(2020, 1, 13);
    for (int i = 0; i < 60; ++i, d = d.addDays(12))
      QVERIFY(QFile::copy(first, stack + QLatin1Char('/') +
                                     ts_name(QStringLiteral("20200101"), d.toString(QStringLiteral("yyyyMMdd")))));
    const QString out_dir = fresh_dir(QStringLiteral("sigint_film"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo"),
            {QStringLiteral("export"), QStringLiteral("--animate"), QStringLiteral("gif"), QStringLiteral("-j"),
             QStringLiteral("1"), QStringLiteral("-o"), out_dir, stack});
    QVERIFY(p.waitForStarted());
    QElapsedTimer t;
    t.start();
    bool writing = false;
    while (!writing && p.state() == QProcess::Running && t.elapsed() < 120000) {
      writing = !hidden_in(out_dir).isEmpty();
      if (!writing) QThread::usleep(500);
    }
    QVERIFY2(writing, "the film was never being written");
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(QDir(out_dir).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
#endif
  }

 private:
  static QString animate_export_path(const QString& out_dir, const QString& stem, const QString& a, const QString& b,
                                     film::Format f) {
    return out_dir + QStringLiteral("/%1_%2-%3.%4").arg(stem, a, b, film::extension(f));
  }
};

MIRELO_TEST_MAIN(TstFilm)
#include "tst_film.moc"
