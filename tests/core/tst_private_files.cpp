/*
 * Creates the program's folders, copied files, log and lock under a umask of 022 and checks the
 * permission bits each one ends up with. Shipped files are laid out once in _rc, and every row of
 * modes gets its own user base below _home. A row's case_name selects what an older start left
 * behind and which writers run, relpath names the entry to look at, and mode is what it must have.
 * The umask belongs to the whole process, so the old one is put back at the end.
 */
#include "log.h"
#include "path_utils.h"
#include "process_lock.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// What the program keeps for one user is readable by that user alone, whatever the umask.
class TstPrivateFiles : public QObject {
  Q_OBJECT

  QTemporaryDir _rc;
  QTemporaryDir _home;
  mode_t _old_umask = 0;

  // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type. A
  // missing path gives -1, which matches no expected mode.
  static int mode_of(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return int(st.st_mode & 07777);
  }
  static void write(const QString& path, const QByteArray& data, int mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // The mode is set explicitly because the one given at creation depends on the umask. It comes
    // last, since a file made 0444 first could not be opened for writing by an ordinary user.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
  }

 private slots:
  void initTestCase() {
    // The usual desktop umask: without care, new files would be 0644 and folders 0755.
    _old_umask = ::umask(022);
    write(_rc.filePath(QStringLiteral("settings/system.json")), R"({"proxies": {}})", 0644);
    write(_rc.filePath(QStringLiteral("cache/notile.png")), "png", 0444);
  }
  void cleanupTestCase() { ::umask(_old_umask); }
  void cleanup() {
    mlog::close();
    path_utils::reset_bases();
  }

  void modes_data() {
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("relpath");
    QTest::addColumn<int>("mode");
    QTest::newRow("new base") << "first run"
                              << "." << 0700;
    QTest::newRow("copied settings folder") << "first run"
                                            << "settings" << 0700;
    QTest::newRow("copied system.json") << "first run"
                                        << "settings/system.json" << 0600;
    // The source is 0444, so a copy that kept its mode would be readable by others and not
    // writable by its owner; 0600 corrects both.
    QTest::newRow("copied read-only shipped file") << "first run"
                                                   << "cache/notile.png" << 0600;
    QTest::newRow("base of an older start") << "old base"
                                            << "." << 0700;
    QTest::newRow("settings folder of an older start") << "old base"
                                                       << "settings" << 0700;
    QTest::newRow("new log") << "log"
                             << "app.log" << 0600;
    QTest::newRow("log of an older start") << "old log"
                                           << "app.log" << 0600;
    QTest::newRow("log after rotation") << "rotated log"
                                        << "app.log" << 0600;
    QTest::newRow("new lock") << "lock"
                              << "settings/pid.lock" << 0600;
    QTest::newRow("lock of an older start") << "old lock"
                                            << "settings/pid.lock" << 0600;
  }
  void modes() {
    QFETCH(QString, case_name);
    QFETCH(QString, relpath);
    QFETCH(int, mode);
    // The row's name becomes its folder, as in "old log" giving old_log, so no row finds files
    // that another one left.
    const QString base = _home.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
    path_utils::set_bases(_rc.path(), base);
    // Made under umask 022, both folders start as 0755; the calls to cfg_temp_dir below must
    // tighten folders that exist already, not just new ones.
    if (case_name == QLatin1String("old base")) QVERIFY(QDir().mkpath(base + QStringLiteral("/settings")));
    if (case_name == QLatin1String("old log")) write(base + QStringLiteral("/app.log"), "old\n", 0644);
    if (case_name == QLatin1String("old lock")) {
      QVERIFY(QDir().mkpath(base + QStringLiteral("/settings")));
      write(base + QStringLiteral("/settings/pid.lock"), "1\n2\n", 0644);
    }
    const QString settings = cfg_temp_dir(QStringLiteral("settings"));
    // Needed for the row about cache/notile.png, which looks at the copy this call makes.
    cfg_temp_dir(QStringLiteral("cache"));
    // Matches "log", "old log" and "rotated log", but not the lock cases.
    if (case_name.contains(QLatin1String("log"))) {
      QDateTime now(QDate(2026, 3, 1), QTime(23, 59));
      mlog::set_clock([&now] { return now; });
      mlog::open(cfg_temp_dir(QStringLiteral(".")));
      MLOG_INFO(QStringLiteral("app start"));
      if (case_name == QLatin1String("rotated log")) {
        // 23:59 plus 120 seconds is 00:01 the next day, so the next message has to start a new
        // app.log and move the old one to a dated name.
        now = now.addSecs(120);
        MLOG_INFO(QStringLiteral("next day"));
        QVERIFY(QFile::exists(base + QStringLiteral("/app.log.2026-03-01")));
      }
      mlog::close();
      // The clock refers to the local variable now, so it is taken out before that variable goes
      // out of scope.
      mlog::set_clock({});
    }
    if (case_name.contains(QLatin1String("lock")))
      QVERIFY(write_lock(settings + QStringLiteral("/pid.lock"), 4242, 1.5));
    // Compared as octal text, so that a failure reads 644 against 600 instead of 420 against 384.
    QCOMPARE(QString::number(mode_of(base + QLatin1Char('/') + relpath), 8), QString::number(mode, 8));
  }

  // A development run uses the shipped folder in place: its modes are the tree's, not changed.
  void development_run_leaves_tree_alone() {
    path_utils::set_bases(_rc.path(), QString());
    cfg_temp_dir(QStringLiteral("settings"));
    QCOMPARE(mode_of(_rc.filePath(QStringLiteral("settings/system.json"))), 0644);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstPrivateFiles)
#include "tst_private_files.moc"
