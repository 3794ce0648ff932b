// Whatever stands at the name of a per-user file — a FIFO, a link to a device, a folder, a file
// far above its size — the start reads it without blocking and without reading more than the
// file's limit, and goes on with one log line: the file is moved aside where broken files are,
// ignored elsewhere. Each case runs its reader in a child process of this program, under a memory
// limit and a time-out, so that a reader that blocks or reads without end fails its row alone.
#include "log.h"
#include "process_lock.h"
#include "session_file.h"
#include "settings_file.h"
#include "splash_dialog.h"
#include "startup.h"
#include "system_settings.h"
#include "user_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
#define MIRELO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRELO_ASAN 1
#endif
#endif

namespace {

// The reader of one per-user file, as the start calls it; prints what the start goes on with.
// Log records go to standard error, one a line.
int probe_main(int argc, char** argv) {
#ifndef MIRELO_ASAN
  // A reader that reads without end meets this limit (and aborts) long before the machine's.
  const rlimit limit{rlim_t(2) << 30, rlim_t(2) << 30};
  setrlimit(RLIMIT_AS, &limit);
#endif
  QCoreApplication app(argc, argv);
  mlog::set_echo(false);
  mlog::set_observer([](mlog::Level, const QString& record) {
    std::fprintf(stderr, "%s\n", QString(record).replace(QLatin1Char('\n'), QLatin1String(" | ")).toUtf8().constData());
  });
  const QString kind = QString::fromLocal8Bit(argv[2]);
  const QString path = QString::fromLocal8Bit(argv[3]);
  QString result;
  if (kind == QLatin1String("window_state")) {
    user_state().attach(path);
    const bool defaults = user_state().geometry().isEmpty() && user_state().last_dir(UserState::OPEN).isEmpty();
    result = defaults ? QStringLiteral("defaults") : QStringLiteral("read");
  } else if (kind == QLatin1String("session")) {
    result = session_file::load(path, QStringLiteral("/nonexistent/stack")) ? QStringLiteral("read")
                                                                            : QStringLiteral("absent");
  } else if (kind == QLatin1String("common_settings")) {
    result = load_settings(path) == default_settings() ? QStringLiteral("defaults") : QStringLiteral("read");
  } else if (kind == QLatin1String("system_settings")) {
    result = load_system_settings(path).values() == SystemSettings().values() ? QStringLiteral("defaults")
                                                                              : QStringLiteral("read");
  } else if (kind == QLatin1String("lock")) {
    result = startup::another_instance_running(path) ? QStringLiteral("running") : QStringLiteral("stale");
  } else if (kind == QLatin1String("splash")) {
    result = SplashDialog::turned_off(path) ? QStringLiteral("hidden") : QStringLiteral("shown");
  }
  std::printf("%s\n", result.toUtf8().constData());
  return 0;
}

struct Entry {
  mode_t type = 0;
  qint64 size = -1;
  QByteArray link;
  bool operator==(const Entry&) const = default;
};

std::optional<Entry> entry(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  Entry e;
  e.type = st.st_mode & S_IFMT;
  e.size = S_ISREG(st.st_mode) ? qint64(st.st_size) : -1;
  if (S_ISLNK(st.st_mode)) e.link = QFile::encodeName(QFile::symLinkTarget(path));
  return e;
}

}  // namespace

class TstUserFiles : public QObject {
  Q_OBJECT

 private slots:
  void reader_never_blocks_nor_overreads_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("trap");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("result");    // what the start goes on with
    QTest::addColumn<QString>("fragment");  // in the one log line; empty: no line at all
    QTest::addColumn<bool>("moved_aside");

    struct Kind {
      const char* name;
      qint64 limit;  // bytes; 0: the file is never read (only its kind counts)
      const char* refused;
      bool follows_links;
      bool moves_aside;
    };
    const Kind kinds[] = {
        {"window_state", 64 * 1024, "defaults", true, false},
        {"session", session_file::MAX_BYTES, "absent", false, true},
        {"common_settings", 1024 * 1024, "defaults", false, true},
        {"system_settings", 1024 * 1024, "defaults", true, false},
        {"lock", MAX_LOCK_BYTES, "stale", true, false},
        {"splash", 0, "shown", true, false},
    };
    for (const Kind& k : kinds) {
      const QString refused = QString::fromLatin1(k.refused);
      const auto row = [&](const char* trap, const QString& result, const QString& fragment) {
        QTest::addRow("%s, %s", k.name, trap) << QString::fromLatin1(k.name) << QString::fromLatin1(trap) << k.limit
                                              << result << fragment << (k.moves_aside && !fragment.isEmpty());
      };
      row("fifo", refused, QStringLiteral("FIFO"));
      row("link to /dev/zero", refused,
          k.follows_links ? QStringLiteral("character device") : QStringLiteral("symbolic link"));
      row("folder", refused, QStringLiteral("folder"));
      // Only the existence of the notice's marker counts: a large one is never read.
      if (k.limit > 0)
        row("above the limit", refused, QStringLiteral("larger than"));
      else
        row("above the limit", QStringLiteral("hidden"), QString());
    }
  }
  void reader_never_blocks_nor_overreads() {
    QFETCH(QString, kind);
    QFETCH(QString, trap);
    QFETCH(qint64, limit);
    QFETCH(QString, result);
    QFETCH(QString, fragment);
    QFETCH(bool, moved_aside);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("user.file"));
    const QByteArray name = QFile::encodeName(path);
    if (trap == QLatin1String("fifo")) {
      QVERIFY(::mkfifo(name.constData(), 0600) == 0);
    } else if (trap == QLatin1String("link to /dev/zero")) {
      QVERIFY(::symlink("/dev/zero", name.constData()) == 0);
    } else if (trap == QLatin1String("folder")) {
      QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    } else {
      // Its first bytes are what the reader accepts: only the size may refuse it. (A lock whose
      // first line names this running process would refuse the start.)
      QByteArray head = kind == QLatin1String("lock") ? QByteArray::number(QCoreApplication::applicationPid()) + "\n\n"
                                                      : QByteArray("{\"window_geometry\": \"");
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(head + QByteArray(std::max<qint64>(limit, 4096) + 1 - head.size(), 'A'));
      f.close();
    }
    const std::optional<Entry> before = entry(path);
    QVERIFY(before);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Under AddressSanitizer the memory limit is the allocator's.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":max_allocation_size_mb=1024"));
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--probe"), kind, path});
    QVERIFY(p.waitForStarted());
    if (!p.waitForFinished(20000)) {
      p.kill();
      p.waitForFinished();
      QFAIL("the reader blocked");
    }
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, qPrintable(err));
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), result);

    QStringList lines;
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
      if (line.startsWith(QLatin1String("WARNING")) || line.startsWith(QLatin1String("ERROR"))) lines << line;
    if (fragment.isEmpty()) {
      QVERIFY2(lines.isEmpty(), qPrintable(err));
    } else {
      QCOMPARE(lines.size(), 1);
      QVERIFY2(lines[0].contains(fragment), qPrintable(lines[0]));
    }

    // Moved aside as it was (a FIFO stays a FIFO, a link the same link), or left alone.
    const QStringList aside =
        QDir(dir.path())
            .entryList({QStringLiteral("user.file.broken_*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
    if (moved_aside) {
      QVERIFY(!entry(path));
      QCOMPARE(aside.size(), 1);
      QCOMPARE(entry(dir.filePath(aside[0])), before);
    } else {
      QCOMPARE(entry(path), before);
      QVERIFY(aside.isEmpty());
    }
  }
};

int main(int argc, char** argv) {
  if (argc > 3 && std::strcmp(argv[1], "--probe") == 0) return probe_main(argc, argv);
  QCoreApplication app(argc, argv);
  TstUserFiles t;
  return QTest::qExec(&t, argc, argv);
}

#include "tst_user_files.moc"
