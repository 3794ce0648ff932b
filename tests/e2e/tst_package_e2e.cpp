// The Debian package: built by CPack from this build tree, unpacked into a throw-away root, its
// files and computed dependencies checked, and the unpacked program started on a product file
// under the test's X display until its window shows the file's title.
#include "app_info.h"
#include "file_tree.h"
#include "geotiff_fixtures.h"
#include "test_main.h"
#include "x11_driver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace x11;
using namespace geotiff_fixtures;

namespace {

struct Ran {
  int status = -1;
  QString output;
};

Ran run(const QString& program, const QStringList& args, int timeout_ms) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Ran r;
  if (!p.waitForFinished(timeout_ms)) {
    p.kill();
    p.waitForFinished();
    r.output = QStringLiteral("time-out: ") + program;
    return r;
  }
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = QString::fromLocal8Bit(p.readAll());
  return r;
}

}  // namespace

class TstPackageE2E : public QObject {
  Q_OBJECT

  QTemporaryDir _root;
  QString _deb;

 private slots:
  void initTestCase() {
    const Ran built = run(QStringLiteral(MIRELO_CMAKE_COMMAND),
                          {QStringLiteral("--build"), QStringLiteral(MIRELO_BUILD_DIR), QStringLiteral("--target"),
                           QStringLiteral("package")},
                          600000);
    QVERIFY2(built.status == 0, qPrintable(built.output));
    const QStringList debs =
        QDir(QStringLiteral(MIRELO_BUILD_DIR)).entryList({QStringLiteral("mirelo_*.deb")}, QDir::Files, QDir::Time);
    QVERIFY2(!debs.isEmpty(), qPrintable(built.output));
    _deb = QDir(QStringLiteral(MIRELO_BUILD_DIR)).filePath(debs.first());
    const Ran unpacked = run(QStringLiteral("dpkg"), {QStringLiteral("-x"), _deb, _root.path()}, 120000);
    QVERIFY2(unpacked.status == 0, qPrintable(unpacked.output));
  }

  // dpkg-shlibdeps named the libraries the program is linked with.
  void dependencies_are_computed() {
    const Ran info =
        run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), _deb, QStringLiteral("Depends")}, 30000);
    QCOMPARE(info.status, 0);
    for (const char* lib : {"libqt6widgets6", "libgdal", "libcurl4", "libc6"})
      QVERIFY2(info.output.contains(QLatin1String(lib)), qPrintable(info.output));
  }

  // The program, its resources where the program looks for them, the desktop entry for GeoTIFF
  // files in both languages, the icon in every standard size.
  void files_are_in_place_data() {
    QTest::addColumn<QString>("path");
    for (const char* p :
         {"usr/bin/mirelo", "usr/share/mirelo/COLOR_PALETTE_xxxxx.txt", "usr/share/mirelo/icons/00_app.ico",
          "usr/share/mirelo/icons/21_cross_hair.svg", "usr/share/mirelo/settings/system.json",
          "usr/share/mirelo/cache/notile.png", "usr/share/applications/mirelo.desktop",
          "usr/share/icons/hicolor/16x16/apps/mirelo.png", "usr/share/icons/hicolor/24x24/apps/mirelo.png",
          "usr/share/icons/hicolor/32x32/apps/mirelo.png", "usr/share/icons/hicolor/48x48/apps/mirelo.png",
          "usr/share/icons/hicolor/64x64/apps/mirelo.png", "usr/share/icons/hicolor/128x128/apps/mirelo.png",
          "usr/share/icons/hicolor/256x256/apps/mirelo.png", "usr/share/icons/hicolor/scalable/apps/mirelo.svg"})
      QTest::newRow(p) << QString::fromLatin1(p);
  }

  void files_are_in_place() {
    QFETCH(QString, path);
    QVERIFY2(QFileInfo(_root.filePath(path)).isFile(), qPrintable(path));
    if (path.contains(QLatin1String("/hicolor/")) && path.endsWith(QLatin1String(".png"))) {
      const int size = path.section(QLatin1Char('/'), 4, 4).section(QLatin1Char('x'), 0, 0).toInt();
      QCOMPARE(QImage(_root.filePath(path)).size(), QSize(size, size));
    }
    if (path.endsWith(QLatin1String(".desktop"))) {
      const QString entry = read_text(_root.filePath(path));
      for (const char* line :
           {"Name=Mirelo Viewer", "Name[ja]=Mireloビューア", "Exec=mirelo %F", "Icon=mirelo", "MimeType=image/tiff;"})
        QVERIFY2(entry.contains(QString::fromUtf8(line)), line);
    }
    QVERIFY(!QFile::exists(_root.filePath(QStringLiteral("usr/share/mirelo/settings/pid.lock"))));
    QVERIFY(!QFile::exists(_root.filePath(QStringLiteral("usr/share/mirelo/settings/splash.json"))));
  }

  // Debian's policy: every package carries its copyright notice in the machine-readable format, and
  // it names the holders that the program's help dialog names.
  void copyright_notice() {
    const QString path = _root.filePath(QStringLiteral("usr/share/doc/mirelo/copyright"));
    QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
    QCOMPARE(int(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::WriteOther)),
             int(QFileDevice::ReadOther));
    const QString text = read_text(path);
    QVERIFY(text.startsWith(
        QStringLiteral("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    for (const char* field : {"\nUpstream-Name: Mirelo\n", "\nFiles: *\n", "\nLicense: "})
      QVERIFY2(text.contains(QLatin1String(field)), field);
    const auto holders = QRegularExpression(QStringLiteral("Copyright \\(C\\) (.+?)\\.")).match(COPYRIGHT);
    QVERIFY(holders.hasMatch());
    QVERIFY2(text.contains(QStringLiteral("\nCopyright: ") + holders.captured(1) + QLatin1Char('\n')),
             qPrintable(holders.captured(1)));
  }

  // The unpacked program finds its resources beside itself and opens the file it is given.
  void unpacked_program_opens_a_file() {
    QTemporaryDir data, lad;
    const Grid g{.rows = 50, .cols = 60, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
    const QString file = write_single(data.path(), ts_name(), g, ramp(g));
    QVERIFY(!file.isEmpty());
    // A user who has turned the start-up notice off.
    const QString settings = lad.filePath(QStringLiteral("mirelo/settings"));
    QVERIFY(copy_tree(_root.filePath(QStringLiteral("usr/share/mirelo/settings")), settings));
    QFile marker(settings + QStringLiteral("/splash.json"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.write("\n");
    marker.close();

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), lad.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("MIRELO_RESOURCE_DIR"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(_root.filePath(QStringLiteral("usr/bin/mirelo")), {file});
    QVERIFY(p.waitForStarted());
    const QString title = QRegularExpression::escape(QFileInfo(file).fileName()) + QStringLiteral(" - Mireloビューア$");
    const QString id = wait_window(QStringLiteral("^") + title, 60000);
    const bool shown = !id.isEmpty();
    p.terminate();
    if (!p.waitForFinished(5000)) {
      p.kill();
      p.waitForFinished();
    }
    QVERIFY2(shown, qPrintable(QString::fromLocal8Bit(p.readAll())));
    // Its per-user folder is the installed program's, not the build tree's.
    QVERIFY(QFile::exists(lad.filePath(QStringLiteral("mirelo/app.log"))));
  }
};

MIRELO_TEST_GUILESS_MAIN(TstPackageE2E)
#include "tst_package_e2e.moc"
