// What the program remembers between runs: dialog folders and the window geometry, kept in one
// private file; an unreadable record gives the defaults with one WARNING and never stops a start.
#include "log_capture.h"
#include "test_main.h"
#include "user_state.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstUserState : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;

  QString write_file(const QString& name, const QByteArray& bytes) {
    const QString p = _dir.filePath(name);
    QFile f(p);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    f.write(bytes);
    return p;
  }

  static int warnings(const LogCapture& log) {
    int n = 0;
    for (const QString& r : log.records()) n += r.startsWith(QStringLiteral("WARNING")) ? 1 : 0;
    return n;
  }

 private slots:
  void cleanup() { user_state().reset(); }

  // Written on change, read back by the next run, private to the user.
  void survives_a_restart() {
    const QString data = _dir.filePath(QStringLiteral("データ 1"));
    QVERIFY(QDir().mkpath(data));
    QFile tif(data + QStringLiteral("/a.tif"));
    QVERIFY(tif.open(QIODevice::WriteOnly));
    tif.close();
    const QString path = _dir.filePath(QStringLiteral("state.json"));
    const QByteArray geometry("\x01\xd9\xd0\xcb geometry bytes", 20);
    {
      UserState s;
      s.attach(path);
      QVERIFY(!QFile::exists(path));  // nothing to write yet
      s.remember_dir(UserState::OPEN, tif.fileName());
      s.remember_dir(UserState::SAVE, data);
      s.set_geometry(geometry);
    }
#ifndef _WIN32
    // Windows has no file mode: the per-user folder's access list keeps the file the user's.
    QCOMPARE(QFile::permissions(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
#endif
    LogCapture log;
    UserState next;
    next.attach(path);
    QCOMPARE(next.last_dir(UserState::OPEN), data);
    QCOMPARE(next.last_dir(UserState::SAVE), data);
    QCOMPARE(next.last_dir(UserState::CSV), QString());
    QCOMPARE(next.geometry(), geometry);
    QCOMPARE(warnings(log), 0);
  }

  // A folder that has gone since gives no folder (the dialog's own default).
  void vanished_folder_is_not_offered() {
    const QString gone = _dir.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkpath(gone));
    UserState s;
    s.attach(_dir.filePath(QStringLiteral("vanish.json")));
    s.remember_dir(UserState::CSV, gone);
    QCOMPARE(s.last_dir(UserState::CSV), gone);
    QVERIFY(QDir(gone).removeRecursively());
    QCOMPARE(s.last_dir(UserState::CSV), QString());
  }

  void missing_file_gives_defaults_silently() {
    LogCapture log;
    UserState s;
    s.attach(_dir.filePath(QStringLiteral("none.json")));
    QCOMPARE(s.geometry(), QByteArray());
    QCOMPARE(s.last_dir(UserState::OPEN), QString());
    QCOMPARE(warnings(log), 0);
  }

  // Whatever is wrong, the record that could be read is kept, the rest is the default, and the
  // log says so once.
  void unreadable_record_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("dir_kept");
    QTest::newRow("not JSON") << QByteArray("{ \"last_dirs\": ") << false;
    QTest::newRow("an array") << QByteArray("[1, 2]") << false;
    QTest::newRow("last_dirs not an object") << QByteArray(R"({"last_dirs": "x"})") << false;
    QTest::newRow("a folder that is a number") << QByteArray(R"({"last_dirs": {"open": 5, "save": "DIR"}})") << true;
    QTest::newRow("geometry not base64") << QByteArray(R"({"last_dirs": {"save": "DIR"}, "window_geometry": "%%%"})")
                                         << true;
    QTest::newRow("far too large") << QByteArray(100 * 1024, ' ') << false;
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3) << false;
  }
  void unreadable_record() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, dir_kept);
    bytes.replace("DIR", _dir.path().toUtf8());
    const QString p = write_file(QStringLiteral("bad.json"), bytes);
    QVERIFY(!p.isEmpty());
    LogCapture log;
    UserState s;
    s.attach(p);
    QCOMPARE(warnings(log), 1);
    QCOMPARE(s.geometry(), QByteArray());
    QCOMPARE(s.last_dir(UserState::OPEN), QString());
    QCOMPARE(s.last_dir(UserState::SAVE), dir_kept ? _dir.path() : QString());
  }

  // A name that cannot be read as a file (a folder stands there): defaults, one WARNING, and a
  // later change is reported, not fatal.
  void unreadable_file() {
    const QString p = _dir.filePath(QStringLiteral("a folder.json"));
    QVERIFY(QDir().mkpath(p));
    LogCapture log;
    UserState s;
    s.attach(p);
    QCOMPARE(warnings(log), 1);
    s.remember_dir(UserState::OPEN, _dir.path());
    QCOMPARE(s.last_dir(UserState::OPEN), _dir.path());
    QCOMPARE(warnings(log), 2);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstUserState)
#include "tst_user_state.moc"
