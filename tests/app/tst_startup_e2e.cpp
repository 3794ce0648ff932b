// The installed program under a real (virtual) X display: folders, notice, lock, second start.
#include "test_main.h"
#include "x11_driver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace x11;

// Each test runs the installed program as a separate process with its own LOCALAPPDATA, so the
// tests share nothing but the install prefix. Results are read from windows, files and the exit
// status.
class TstStartupE2E : public QObject {
  Q_OBJECT

  QTemporaryDir _prefix;
  // Filled by initTestCase, which Qt Test runs before the other slots.
  QString _exe;

  // Returns without waiting for the program to come up, so callers wait for a window or a file.
  // The caller also ends the process with stop.
  QProcess* start(const QString& localappdata) {
    auto* p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LOCALAPPDATA"), localappdata);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("MIRELO_RESOURCE_DIR"));
    p->setProcessEnvironment(env);
    // Standard error joins standard output, so a single readAll sees both.
    p->setProcessChannelMode(QProcess::MergedChannels);
    p->start(_exe, {});
    return p;
  }

  // Asks politely first and kills after five seconds; either way it waits, so the process has
  // ended on return.
  static void stop(QProcess* p) {
    if (p->state() != QProcess::NotRunning) {
      p->terminate();
      if (!p->waitForFinished(5000)) {
        p->kill();
        p->waitForFinished();
      }
    }
  }

 private slots:
  void initTestCase() {
    QString out;
    _exe =
        install_program(QStringLiteral(MIRELO_CMAKE_COMMAND), QStringLiteral(MIRELO_BUILD_DIR), _prefix.path(), &out);
    QVERIFY2(!_exe.isEmpty(), qPrintable(out));
    QVERIFY(QFile::exists(_prefix.filePath(QStringLiteral("share/mirelo/settings/system.json"))));
  }

  void first_start_second_start_and_restart() {
    QTemporaryDir lad;
    const QString base = lad.filePath(QStringLiteral("mirelo"));

    // First start: folders made, the notice shows before any window.
    QProcess* first = start(lad.path());
    const QString notice = wait_window(QStringLiteral("^Mireloビューア$"));
    QVERIFY2(!notice.isEmpty(), "the start-up notice did not appear");
    QVERIFY(QFile::exists(base + QStringLiteral("/settings/system.json")));
    const QStringList lock = read_text(base + QStringLiteral("/settings/pid.lock")).split(QLatin1Char('\n'));
    // Two lines that each end in a line feed split into three parts, the last one empty.
    QCOMPARE(lock.size(), 3);
    QCOMPARE(lock[0].toLongLong(), first->processId());
    bool ok = false;
    // Text that is no number yields 0 and fails the comparison before ok is even read.
    QVERIFY(lock[1].toDouble(&ok) > 0 && ok);
    const QString first_record = read_text(base + QStringLiteral("/app.log")).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} INFO main\\.cpp:\\d+ app start$"))
                 .match(first_record)
                 .hasMatch(),
             qPrintable(first_record));
    // Showing the notice must not create the marker; the answer to it does.
    QVERIFY(!QFile::exists(base + QStringLiteral("/settings/splash.json")));

    // Tick "do not show again" and close: the marker holds one line feed; the viewer opens.
    keys(notice, {QStringLiteral("space"), QStringLiteral("Return")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(base + QStringLiteral("/settings/splash.json")), 10000);
    QCOMPARE(read_text(base + QStringLiteral("/settings/splash.json")), QStringLiteral("\n"));
    QVERIFY(!wait_window(QStringLiteral("^Mireloビューア$")).isEmpty());
    const QString lock_before = read_text(base + QStringLiteral("/settings/pid.lock"));

    // Second start while the first runs: the refusal, status 0, "app exit", lock untouched.
    QProcess* second = start(lad.path());
    // The closing anchor matters, because the viewer that is still open has a longer title
    // starting with the same word.
    const QString refusal = wait_window(QStringLiteral("^Mirelo$"));
    QVERIFY2(!refusal.isEmpty(), "the already-running box did not appear");
    keys(refusal, {QStringLiteral("Return")});
    // waitForFinished returns false for a process that has already ended, hence the state check
    // before it.
    QVERIFY(second->state() == QProcess::NotRunning || second->waitForFinished(10000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(QString::fromLocal8Bit(second->readAll()).contains(QStringLiteral("app exit")));
    QCOMPARE(read_text(base + QStringLiteral("/settings/pid.lock")), lock_before);
    // Both processes write to this log, and the first is still running, so the single exit record
    // comes from the second.
    QCOMPARE(read_text(base + QStringLiteral("/app.log")).count(QStringLiteral(" app exit")), 1);

    // Once the first has ended, a new start succeeds although the lock remains.
    stop(first);
    QVERIFY(QFile::exists(base + QStringLiteral("/settings/pid.lock")));
    QProcess* third = start(lad.path());
    QVERIFY(!wait_window(QStringLiteral("^Mireloビューア$")).isEmpty());
    // Polled, because a visible window does not say that the lock has been rewritten. Its first
    // line must change from the first process's id to the third's.
    QTRY_COMPARE_WITH_TIMEOUT(
        read_text(base + QStringLiteral("/settings/pid.lock")).section(QLatin1Char('\n'), 0, 0).toLongLong(),
        third->processId(), 10000);
    stop(third);
  }

  void broken_system_json_starts_with_defaults() {
    QTemporaryDir lad;
    const QString settings = lad.filePath(QStringLiteral("mirelo/settings"));
    QVERIFY(QDir().mkpath(settings));
    QFile f(settings + QStringLiteral("/system.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("this is not json");
    f.close();
    // The marker is put in place beforehand to keep the notice away. It is empty here, unlike the
    // single line feed the program writes.
    QFile marker(settings + QStringLiteral("/splash.json"));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QProcess* p = start(lad.path());
    QVERIFY(!wait_window(QStringLiteral("^Mireloビューア$")).isEmpty());
    const QString log_path = lad.filePath(QStringLiteral("mirelo/app.log"));
    QTRY_VERIFY_WITH_TIMEOUT(read_text(log_path).contains(QStringLiteral("Failed to load")), 10000);
    const QString log = read_text(log_path);
    QVERIFY2(log.contains(QStringLiteral(" ERROR ")) &&
                 log.contains(
                     QStringLiteral("Failed to load settings/system.json. Falling back to DEFAULT_SYSTEM_SETTINGS.")),
             qPrintable(log));
    // The load error is logged but must not end the program.
    QCOMPARE(p->state(), QProcess::Running);
    stop(p);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstStartupE2E)
#include "tst_startup_e2e.moc"
