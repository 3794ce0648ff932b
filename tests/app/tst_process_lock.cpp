/*
 * Tests how a start tells a live instance from a leftover lock, with real files and the test's own
 * process standing in as the live one. The slots build on each other: a process is found by id and
 * creation time, that time has to survive as text, the lock's text is judged, and finally the
 * system's lock and the text are combined in a claim. The lock rows share one path, so their slots
 * clear it first and again at the end. QtTest runs a slot once per row of its _data function.
 */
#include "process_lock.h"
#include "startup.h"
#include "test_fifo.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

class TstProcessLock : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  // _dir lives as long as the test object, so a file that one row leaves here is still there for
  // the next.
  QString lock_path() const { return _dir.filePath(QStringLiteral("pid.lock")); }
  // A failed QVERIFY returns from this helper only; the calling test goes on with the failure
  // recorded. The file closes on return, so the text is flushed before the code under test reads
  // it.
  void write_raw(const QByteArray& text) {
    QFile f(lock_path());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

 private slots:
  void own_process_is_found_with_its_creation_time() {
    const qint64 me = QCoreApplication::applicationPid();
    const ProcessIdentity id = find_process(me, std::nullopt);
    QVERIFY(id.found());
    QCOMPARE(*id.pid, me);
    QVERIFY(id.ctime.has_value());
    // Started within the last day, not in the future.
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Both sides are seconds since the epoch. The extra second tolerates a creation time that
    // comes out slightly ahead of the clock read above.
    QVERIFY(*id.ctime <= now + 1 && *id.ctime > now - 86400);
    // The exact pair finds it again; another creation time does not.
    QVERIFY(find_process(me, id.ctime).found());
    // One second off must already count as another process, so the match may not be looser than
    // that.
    QVERIFY(!find_process(me, *id.ctime - 1.0).found());
    // Without an id the listing is walked for the creation time (processes started in the same
    // clock tick share it, so only the time is certain).
    const ProcessIdentity any = find_process(std::nullopt, id.ctime);
    QVERIFY(any.found());
    QCOMPARE(*any.ctime, *id.ctime);
  }

  void shortest_form_round_trips_data() {
    QTest::addColumn<double>("value");
    QTest::newRow("typical") << 1797307065.55;
    QTest::newRow("many digits") << 1734256806.1299999;
    QTest::newRow("integral") << 1700000000.0;
    // At this magnitude neighbouring doubles lie 2^-22, about 0.00000024, apart, so the text needs
    // enough decimals to keep this value distinct from 1734256806.13.
    QTest::newRow("tiny step") << std::nextafter(1734256806.13, 2e9);
  }
  void shortest_form_round_trips() {
    QFETCH(double, value);
    const QString text = shortest_double(value);
    QCOMPARE(text.toDouble(), value);
    // Seventeen significant digits are enough to restore a double, so the shortest form may never
    // be longer. In the integral row the bound is the ten characters of 1700000000, and an
    // appended ".0" would fail.
    QVERIFY(text.size() <= QString::number(value, 'g', 17).size());
  }

  void lock_file_written_and_read() {
    QVERIFY(write_lock(lock_path(), 4242, 1734256806.13));
    QFile f(lock_path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("4242\n1734256806.13\n"));
    const LockContent c = read_lock(lock_path());
    QVERIFY(c.valid);
    QCOMPARE(*c.pid, 4242);
    QCOMPARE(*c.ctime, 1734256806.13);
  }

  void instance_check_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("blocks");
    QTest::newRow("own pid and time") << "self" << true;
    QTest::newRow("own pid, empty second line") << "self-no-time" << true;
    QTest::newRow("own pid, other time (reused id)") << "self-other-time" << false;
    QTest::newRow("ended process") << "ended" << false;
    QTest::newRow("not numbers") << "garbage" << false;
    QTest::newRow("no lock") << "none" << false;
    // It may not hold up the start: a FIFO would block a plain read for good.
    QTest::newRow("lock is a FIFO") << "fifo" << false;
  }
  void instance_check() {
    QFETCH(QString, kind);
    QFETCH(bool, blocks);
    const qint64 me = QCoreApplication::applicationPid();
    const double ct = *find_process(me, std::nullopt).ctime;
    // A row that fails returns before the removal at its end, so the next one cannot count on a
    // clean path.
    QFile::remove(lock_path());
    QString path = lock_path();
    // Declared outside the branch so that the FIFO outlives the check and can still be asked
    // whether it was opened.
    std::unique_ptr<TestFifo> fifo;
    if (kind == QStringLiteral("self")) {
      QVERIFY(startup::write_own_lock(lock_path()));
    } else if (kind == QStringLiteral("self-no-time")) {
      // With no creation time to compare, the live id alone has to block the start.
      write_raw(QByteArray::number(me) + "\n\n");
    } else if (kind == QStringLiteral("self-other-time")) {
      // The id is alive, but the time is an hour too early, as when the system gives an ended
      // instance's id to a new process. Such a lock must not block.
      write_raw(QByteArray::number(me) + "\n" + shortest_double(ct - 3600).toLatin1() + "\n");
    } else if (kind == QStringLiteral("ended")) {
      QProcess p;
#ifdef _WIN32
      p.start(QStringLiteral("cmd.exe"), {QStringLiteral("/c"), QStringLiteral("exit")});
#else
      p.start(QStringLiteral("/bin/true"));
#endif
      QVERIFY(p.waitForFinished());
      write_raw(QByteArray::number(p.processId() ? p.processId() : 999999999) + "\n1.5\n");
    } else if (kind == QStringLiteral("garbage")) {
      write_raw("hello\nworld\n");
    } else if (kind == QStringLiteral("fifo")) {
      fifo = std::make_unique<TestFifo>(path);
      QVERIFY(fifo->made());
      path = fifo->path();
    }
    QCOMPARE(startup::another_instance_running(path), blocks);
    QVERIFY(!fifo || !fifo->opened());
    QFile::remove(lock_path());
  }

  // The system's lock on the file decides; the file's text is rewritten in place under it.
  void instance_lock_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("state");
    QTest::newRow("no file yet") << "none" << int(InstanceLock::State::Held);
    QTest::newRow("stale text, longer than ours") << "stale" << int(InstanceLock::State::Held);
    QTest::newRow("held by another lock") << "held" << int(InstanceLock::State::HeldElsewhere);
    QTest::newRow("a FIFO") << "fifo" << int(InstanceLock::State::Unavailable);
    QTest::newRow("a link") << "link" << int(InstanceLock::State::Unavailable);
    QTest::newRow("folder missing") << "no-folder" << int(InstanceLock::State::Unavailable);
  }
  void instance_lock() {
    QFETCH(QString, kind);
    QFETCH(int, state);
    QFile::remove(lock_path());
    QString path = lock_path();
    // Optional, so that the competing lock can be destroyed in the middle of the test, which is
    // what releases it.
    std::optional<InstanceLock> other;
    if (kind == QStringLiteral("stale")) {
      // These 38 bytes are longer than the 9 of "4242\n1.5\n", so a rewrite that does not cut the
      // file would leave a tail for the comparison below to catch.
      write_raw("123456789\n1734256806.1299999\ntrailing\n");
    } else if (kind == QStringLiteral("held")) {
      other.emplace(path);
      // Both locks belong to this one process, so the exclusion has to work between objects and
      // not merely between processes.
      QCOMPARE(other->take(), InstanceLock::State::Held);
    } else if (kind == QStringLiteral("fifo")) {
#ifdef _WIN32
      QSKIP("Windows has no FIFO at a file's name");
#else
      QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
    } else if (kind == QStringLiteral("link")) {
#ifdef _WIN32
      QSKIP("Wine makes no symbolic links, and QFile::link makes a shortcut on Windows");
#endif
      // The target is an ordinary file that could be locked by its own name, so the refusal comes
      // from the link alone.
      write_raw("1\n");
      QVERIFY(QFile::link(path, _dir.filePath(QStringLiteral("link.lock"))));
      path = _dir.filePath(QStringLiteral("link.lock"));
    } else if (kind == QStringLiteral("no-folder")) {
      path = _dir.filePath(QStringLiteral("gone/pid.lock"));
    }
    InstanceLock lock(path);
    QCOMPARE(int(lock.take()), state);
    QCOMPARE(lock.held(), state == int(InstanceLock::State::Held));
    if (lock.held()) {
      QVERIFY(lock.write(4242, 1.5));
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("4242\n1.5\n"));
#ifndef _WIN32
      // Windows keeps no POSIX modes: the file is private through the user's own folder there.
      const auto perms = QFileInfo(path).permissions();
      // Qt reports the current user's rights beside the owner's; with those masked out, what
      // remains must be exactly mode 0600.
      QCOMPARE(perms & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser), QFile::ReadOwner | QFile::WriteOwner);
#endif
      // Held until it goes; then the next start takes it.
      InstanceLock second(path);
      QCOMPARE(second.take(), InstanceLock::State::HeldElsewhere);
    } else {
      // Without the lock nothing may be written, or a refused start would overwrite the holder's
      // text.
      QVERIFY(!lock.write(4242, 1.5));
    }
    if (other) {
      other.reset();
      // The same object that was refused tries again: a failed take() must leave it usable.
      QCOMPARE(lock.take(), InstanceLock::State::Held);
    }
    QFile::remove(_dir.filePath(QStringLiteral("link.lock")));
    QFile::remove(lock_path());
  }

  // Claiming the instance: refused while another start holds the lock or the text names a live
  // instance; otherwise this process is written into the lock.
  void claim_instance_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("claimed");
    QTest::newRow("first start") << "none" << true;
    QTest::newRow("stale text") << "stale" << true;
    QTest::newRow("lock held by another start") << "held" << false;
    QTest::newRow("text names a live instance") << "live" << false;
    QTest::newRow("no lock possible, stale text") << "fifo" << true;
  }
  void claim_instance() {
    QFETCH(QString, kind);
    QFETCH(bool, claimed);
    QFile::remove(lock_path());
    const qint64 me = QCoreApplication::applicationPid();
    InstanceLock other(lock_path());
    // No live process was created 1.5 seconds after the epoch, so this text is stale whatever its
    // id.
    if (kind == QStringLiteral("stale")) write_raw("999999999\n1.5\n");
    if (kind == QStringLiteral("held")) QCOMPARE(other.take(), InstanceLock::State::Held);
    // Nobody holds the system's lock in this row, so the refusal has to come from the text.
    if (kind == QStringLiteral("live")) write_raw(QByteArray::number(me) + "\n\n");
    if (kind == QStringLiteral("fifo")) {
#ifdef _WIN32
      QSKIP("Windows has no FIFO at a file's name");
#else
      QVERIFY(::mkfifo(QFile::encodeName(lock_path()).constData(), 0600) == 0);
#endif
    }
    InstanceLock lock(lock_path());
    QCOMPARE(startup::claim_instance(lock), claimed);
    if (claimed) {
      // In the FIFO row this also shows that a readable lock now stands at the name where the FIFO
      // was.
      const LockContent c = read_lock(lock_path());
      QVERIFY(c.valid);
      QCOMPARE(*c.pid, me);
      // Compared exactly, so the creation time may lose nothing on its way through the file.
      QCOMPARE(c.ctime, find_process(me, std::nullopt).ctime);
    }
    QFile::remove(lock_path());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstProcessLock)
#include "tst_process_lock.moc"
