#include "file_tree.h"
#include "atomic_file.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <sys/stat.h>
#endif

Q_DECLARE_METATYPE(AtomicFile::Step)

namespace {

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void write_plain(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Every name in the folder but the ones expected: a temporary file left behind shows up here.
QStringList names_in(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A picture-sized payload, so that writes pass the device's buffer more than once.
QByteArray payload() {
  QByteArray b;
  for (int i = 0; i < 700 * 1024; ++i) b.append(char('a' + i % 26));
  return b;
}

class HookGuard {
 public:
  explicit HookGuard(AtomicFile::FaultHook hook) { AtomicFile::set_fault_hook(std::move(hook)); }
  ~HookGuard() { AtomicFile::set_fault_hook(nullptr); }
};

}  // namespace

class TestAtomicFile : public QObject {
  Q_OBJECT

 private slots:
  void writes_whole_file_and_leaves_no_temporary() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.bin"));
    AtomicFile f(path);
    QVERIFY(f.open());
    const QByteArray bytes = payload();
    // Small and large pieces: both the buffered and the direct path.
    QCOMPARE(f.write(bytes.left(10)), 10);
    QCOMPARE(f.write(bytes.mid(10)), bytes.size() - 10);
    QVERIFY(QFileInfo::exists(f.temporary_path()));
    QVERIFY(!QFileInfo::exists(path));  // nothing at the name until the commit
    QVERIFY2(f.commit(), qPrintable(f.error_text()));
    QCOMPARE(read_all(path), bytes);
    QCOMPARE(names_in(dir.path()), QStringList{QStringLiteral("out.bin")});
  }

  // Code that knows only a QIODevice opens it the device's way: writing goes through the
  // temporary file all the same, and reading is refused before anything is created.
  void opened_as_a_device() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dev.bin"));
    AtomicFile f(path);
    QIODevice& device = f;
    QVERIFY(!device.open(QIODevice::ReadWrite));
    QVERIFY(names_in(dir.path()).isEmpty());
    QVERIFY(device.open(QIODevice::WriteOnly));
    QCOMPARE(device.write("abc"), qint64(3));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY2(f.commit(), qPrintable(f.error_text()));
    QCOMPARE(read_all(path), QByteArray("abc"));
  }

  // A failure at any step keeps an older file byte for byte, removes the temporary file, and
  // gives the system's text; a new name stays absent.
  void failure_keeps_old_file_data() {
    QTest::addColumn<AtomicFile::Step>("step");
    QTest::addColumn<bool>("existing");
    const std::pair<const char*, AtomicFile::Step> steps[] = {{"create", AtomicFile::Step::Create},
                                                              {"write", AtomicFile::Step::Write},
                                                              {"sync", AtomicFile::Step::Sync},
                                                              {"close", AtomicFile::Step::Close},
                                                              {"rename", AtomicFile::Step::Rename}};
    for (const auto& [name, step] : steps) {
      QTest::addRow("%s over existing", name) << step << true;
      QTest::addRow("%s to new name", name) << step << false;
    }
  }
  void failure_keeps_old_file() {
    QFETCH(AtomicFile::Step, step);
    QFETCH(bool, existing);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("small.png"));
    if (existing) write_plain(path, "old contents, 34 bytes long.......");
    const HookGuard guard([step](AtomicFile::Step s) { return s == step ? ENOSPC : 0; });
    AtomicFile f(path);
    const bool opened = f.open();
    QCOMPARE(opened, step != AtomicFile::Step::Create);
    if (opened) f.write(payload());
    QVERIFY(!f.commit());
    QCOMPARE(f.error_text(), QString::fromLocal8Bit(std::strerror(ENOSPC)));
    if (existing) {
      QCOMPARE(read_all(path), QByteArray("old contents, 34 bytes long......."));
      QCOMPARE(names_in(dir.path()), QStringList{QStringLiteral("small.png")});
    } else {
      QVERIFY(names_in(dir.path()).isEmpty());
    }
  }

  // A write error inside an encoder that ignores write results must still fail the commit.
  void failed_write_is_sticky() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.csv"));
    write_plain(path, "keep");
    int writes = 0;
    const HookGuard guard(
        [&writes](AtomicFile::Step s) { return s == AtomicFile::Step::Write && ++writes == 1 ? EIO : 0; });
    AtomicFile f(path);
    QVERIFY(f.open());
    QCOMPARE(f.write(payload()), qint64(-1));
    QCOMPARE(f.write("later bytes"), qint64(-1));
    QVERIFY(!f.commit());
    QCOMPARE(read_all(path), QByteArray("keep"));
  }

  void symlink_at_name_is_replaced_not_followed() {
    QTemporaryDir dir;
    const QString precious = dir.filePath(QStringLiteral("precious.txt"));
    write_plain(precious, "precious");
    const QString link = dir.filePath(QStringLiteral("out.png"));
    SYMLINK_OR_SKIP(precious, link);
    AtomicFile f(link);
    QVERIFY(f.open());
    f.write("picture");
    QVERIFY(f.commit());
    QCOMPARE(read_all(precious), QByteArray("precious"));
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(read_all(link), QByteArray("picture"));
  }

  void refuse_keeps_what_stands_at_name_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
    QTest::newRow("nothing") << QString();
  }
  void refuse_keeps_what_stands_at_name() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.png"));
    if (kind == QLatin1String("file")) write_plain(path, "old");
    if (kind == QLatin1String("dangling")) SYMLINK_OR_SKIP(dir.filePath(QStringLiteral("gone")), path);
    AtomicFile f(path, AtomicFile::Replace::Refuse);
    QVERIFY(f.open());
    f.write("new");
    const bool committed = f.commit();
    QCOMPARE(committed, kind.isEmpty());
    QCOMPARE(f.exists(), !kind.isEmpty());
    if (kind == QLatin1String("file")) QCOMPARE(read_all(path), QByteArray("old"));
    if (kind == QLatin1String("dangling")) QVERIFY(QFileInfo(path).isSymLink());
    if (kind.isEmpty()) QCOMPARE(read_all(path), QByteArray("new"));
    QCOMPARE(names_in(dir.path()), QStringList{QStringLiteral("out.png")});  // no temporary left
  }

  // A reserved temporary file written by name (as GDAL writes) is committed like a stream.
  void reserved_name_is_committed() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("out.tif"));
    write_plain(path, "old");
    AtomicFile f(path);
    QVERIFY(f.reserve());
    write_plain(f.temporary_path(), "written by name");
    QVERIFY(f.commit());
    QCOMPARE(read_all(path), QByteArray("written by name"));
    QCOMPARE(names_in(dir.path()), QStringList{QStringLiteral("out.tif")});
  }

  // The temporary file is private while it is written; the saved file has the mode a new file of
  // the user has, and a replaced file keeps its own.
  void modes() {
#ifdef _WIN32
    QSKIP("Windows has no POSIX file modes (a file's access comes from its folder's access list)");
#else
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("new.png"));
    const mode_t old_mask = ::umask(027);
    {
      AtomicFile f(fresh);
      QVERIFY(f.open());
      struct stat st {};
      QCOMPARE(::stat(QFile::encodeName(f.temporary_path()).constData(), &st), 0);
      QCOMPARE(st.st_mode & 0777, mode_t(0600));
      QVERIFY(f.commit());
    }
    const QString kept = dir.filePath(QStringLiteral("kept.png"));
    write_plain(kept, "old");
    QCOMPARE(::chmod(QFile::encodeName(kept).constData(), 0604), 0);
    {
      AtomicFile f(kept);
      QVERIFY(f.open());
      QVERIFY(f.commit());
    }
    ::umask(old_mask);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0640));
    QCOMPARE(::stat(QFile::encodeName(kept).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0604));
#endif
  }
};

MIRELO_TEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomic_file.moc"
