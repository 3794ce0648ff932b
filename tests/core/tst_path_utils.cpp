#include "own_executable.h"
#include "path_utils.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstPathUtils : public QObject {
  Q_OBJECT

  static void write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed check leaves only this helper: the test is marked as failed, but its body goes on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
  }

 private slots:
  void cleanup() { path_utils::reset_bases(); }

  void first_use_copies_shipped_folder_once() {
    QTemporaryDir rc, user;
    write(rc.filePath(QStringLiteral("settings/system.json")), "{}");
    write(rc.filePath(QStringLiteral("cache/osm/1/1/1.png")), "tile");
    const QString base = user.filePath(QStringLiteral("mirelo"));
    path_utils::set_bases(rc.path(), base);

    const QString settings = cfg_temp_dir(QStringLiteral("settings"));
    QCOMPARE(settings, base + QStringLiteral("/settings"));
    QVERIFY(QFile::exists(settings + QStringLiteral("/system.json")));
    QVERIFY(QFile::exists(cfg_temp_dir(QStringLiteral("cache")) + QStringLiteral("/osm/1/1/1.png")));
    QCOMPARE(cfg_temp_dir(QStringLiteral(".")), base);

    // A file shipped later does not reach a user who has the folder already.
    write(rc.filePath(QStringLiteral("settings/new.json")), "{}");
    // Called for its effect alone: the folder exists by now, so nothing may be copied again.
    cfg_temp_dir(QStringLiteral("settings"));
    QVERIFY(!QFile::exists(settings + QStringLiteral("/new.json")));
  }

  void development_run_uses_resources_in_place() {
    QTemporaryDir rc;
    write(rc.filePath(QStringLiteral("settings/system.json")), "{}");
    path_utils::set_bases(rc.path(), QString());
    QCOMPARE(cfg_temp_dir(QStringLiteral("settings")), QDir::cleanPath(rc.filePath(QStringLiteral("settings"))));
    QCOMPARE(const_rc_path(QStringLiteral("icons/00_app.ico")),
             QDir::cleanPath(rc.filePath(QStringLiteral("icons/00_app.ico"))));
    QVERIFY(!path_utils::is_installed_build());
  }

  void environment_names_resource_folder() {
    // The test runner points the resource base at the source tree's resources.
    QVERIFY(QFile::exists(const_rc_path(QStringLiteral("settings/system.json"))));
  }

  // The folders are resolved before the application object exists: the system names the program
  // then (else an installed build would look for its files in the current folder).
  void own_executable_is_known_without_qt() {
    const QString own = own_executable_path();
    QVERIFY(!own.isEmpty());
    QCOMPARE(QFileInfo(own).canonicalFilePath(),
             QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstPathUtils)
#include "tst_path_utils.moc"
