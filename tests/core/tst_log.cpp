#include "log.h"
#include "log_debug.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The log's text, a record a line: a record ends in the system's line end (CR LF on Windows, where
// the file is written as text), which is a line feed here.
QString log_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = f.readAll();
#ifdef _WIN32
  bytes.replace("\r\n", "\n");
#endif
  return QString::fromLocal8Bit(bytes);
}

}  // namespace

class TstLog : public QObject {
  Q_OBJECT

  QDateTime _now;

  QStringList read_lines(const QString& path) { return log_text(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

 private slots:
  // Qt Test runs this before each test function and each data row, so a day set by one test does
  // not leak into the next.
  void init() {
    _now = QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0, 123));
    // The lambda reads the member at call time, so a later assignment to it takes effect without
    // installing the clock again.
    mlog::set_clock([this] { return _now; });
  }
  // Runs even after a failed check. The clock must be dropped because it captures this object.
  void cleanup() {
    mlog::close();
    mlog::set_clock({});
  }

  void record_format() {
    QTemporaryDir dir;
    mlog::open(dir.path());
    // The macro records its own line, so the INFO call has to stay directly below this one;
    // anything put between them breaks the expected number.
    const int line = __LINE__ + 1;
    MLOG_INFO(QStringLiteral("app start"));
    MLOG_WARNING(QStringLiteral("careful"));
    const QStringList lines = read_lines(dir.filePath(QStringLiteral("app.log")));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("2026-12-15 10:00:00,123 INFO tst_log.cpp:%1 app start").arg(line));
    QVERIFY(lines[1].startsWith(QStringLiteral("2026-12-15 10:00:00,123 WARNING tst_log.cpp:")));
  }

  // DEBUG records are dropped unless asked for, and then written like any record; a dropped one
  // does not even build its message.
  void debug_records_only_when_asked() {
    QTemporaryDir dir;
    mlog::open(dir.path());
    int built = 0;
    // Counts its own calls, which shows whether the macro evaluated its argument.
    const auto message = [&built] {
      ++built;
      return QStringLiteral("start-up: main at 0 ms");
    };
    mlog::set_debug(false);
    MLOG_DEBUG(message());
    QCOMPARE(built, 0);
    mlog::set_debug(true);
    const int line = __LINE__ + 1;
    MLOG_DEBUG(message());
    // Switched off before the checks below, since a failing QCOMPARE returns at once and cleanup()
    // does not reset this flag.
    mlog::set_debug(false);
    QCOMPARE(built, 1);
    const QStringList lines = read_lines(dir.filePath(QStringLiteral("app.log")));
    QCOMPARE(
        lines,
        QStringList{QStringLiteral("2026-12-15 10:00:00,123 DEBUG tst_log.cpp:%1 start-up: main at 0 ms").arg(line)});
  }

  void exception_trace_follows_record() {
    QTemporaryDir dir;
    mlog::open(dir.path());
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), std::runtime_error("boom"));
    const QStringList lines = read_lines(dir.filePath(QStringLiteral("app.log")));
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains(QStringLiteral(" ERROR tst_log.cpp:")));
    QVERIFY(lines[0].endsWith(QStringLiteral(" Unexpected exception")));
    QVERIFY(lines[1].contains(QStringLiteral("boom")));
  }

  // The first record after midnight moves the day's file aside under that day's date.
  void rotates_after_midnight_keeping_seven() {
    QTemporaryDir dir;
    _now = QDateTime(QDate(2026, 12, 1), QTime(8, 0));
    mlog::open(dir.path());
    for (int day = 0; day < 10; ++day) {
      _now = QDateTime(QDate(2026, 12, 1).addDays(day), QTime(23, 59, 59));
      MLOG_INFO(QStringLiteral("late %1").arg(day));
      // 23:59:59 plus two seconds is 00:00:01 of the next day, so the next record is the one that
      // triggers rotation.
      _now = _now.addSecs(2);  // just after midnight
      MLOG_INFO(QStringLiteral("early %1").arg(day + 1));
    }
    QDir d(dir.path());
    // The pattern needs a dot after "log", which leaves out the current file. With ISO dates,
    // order by name is order by time, so the first entry is the oldest.
    const QStringList backups = d.entryList({QStringLiteral("app.log.*")}, QDir::Files, QDir::Name);
    // The loop ends ten days, December 1 to 10; keeping seven leaves December 4 to 10.
    QCOMPARE(backups.size(), 7);
    QCOMPARE(backups.first(), QStringLiteral("app.log.2026-12-04"));
    QCOMPARE(backups.last(), QStringLiteral("app.log.2026-12-10"));
    // Each dated file holds exactly the records of its day.
    const QStringList dec10 = read_lines(dir.filePath(QStringLiteral("app.log.2026-12-10")));
    // "early 9" was written by the pass with day 8, just after midnight, and "late 9" by the pass
    // with day 9.
    QCOMPARE(dec10.size(), 2);
    QVERIFY(dec10[0].endsWith(QStringLiteral("early 9")));
    QVERIFY(dec10[1].endsWith(QStringLiteral("late 9")));
    const QStringList current = read_lines(dir.filePath(QStringLiteral("app.log")));
    QCOMPARE(current.size(), 1);
    QVERIFY(current[0].startsWith(QStringLiteral("2026-12-11 00:00:01")));
  }

  // A log left by yesterday's run is rotated when today's program writes its first record.
  void rotates_file_of_previous_run() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("app.log"));
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("2026-12-14 18:00:00,000 INFO x.cpp:1 yesterday\n");
      f.close();
      // ReadWrite keeps the contents, where WriteOnly alone would truncate them. The time is set
      // after the written data has been flushed by close(), so that write cannot move it forward
      // again.
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(QDateTime(QDate(2026, 12, 14), QTime(18, 0)), QFileDevice::FileModificationTime));
    }
    mlog::open(dir.path());
    MLOG_INFO(QStringLiteral("today"));
    QCOMPARE(read_lines(dir.filePath(QStringLiteral("app.log.2026-12-14"))).size(), 1);
    QCOMPARE(read_lines(path).size(), 1);
  }

  // Outside text (a folder name, a server's answer) cannot break a record into lines of its own:
  // every row writes one record holding the text and must find exactly one record in the file.
  void outside_text_stays_in_its_record_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString forged = QStringLiteral("2026-12-15 10:00:00,123 ERROR forged.cpp:1 forged");
    QTest::newRow("line feed") << QStringLiteral("/data/x\n") + forged << QStringLiteral("/data/x\\n") + forged;
    QTest::newRow("carriage return") << QStringLiteral("/data/x\r") + forged << QStringLiteral("/data/x\\r") + forged;
    QTest::newRow("CR LF") << QStringLiteral("a\r\nb") << QStringLiteral("a\\r\\nb");
    QTest::newRow("escape and tab") << QStringLiteral("a\x1b[2Jb\tc") << QStringLiteral("a\\x1b[2Jb\\tc");
    QTest::newRow("vertical tab and form feed") << QStringLiteral("a\vb\fc") << QStringLiteral("a\\x0bb\\x0cc");
    QTest::newRow("next line (C1)") << QStringLiteral("a") + QChar(0x85) + QStringLiteral("b")
                                    << QStringLiteral("a\\x85b");
    QTest::newRow("line separator") << QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b")
                                    << QStringLiteral("a\\u2028b");
    QTest::newRow("Japanese and blanks kept")
        << QStringLiteral("/データ/干渉 画像") << QStringLiteral("/データ/干渉 画像");
  }
  void outside_text_stays_in_its_record() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // The log is written in the system's code page (on Windows, the ANSI code page).
    if (QString::fromLocal8Bit(text.toLocal8Bit()) != text)
      QSKIP("the system's code page cannot hold this text (the log is written in it)");
    QTemporaryDir dir;
    mlog::open(dir.path());
    const int line = __LINE__ + 1;
    MLOG_WARNING(QStringLiteral("Cannot read GeoTIFF ") + text);
    MLOG_EXCEPTION(QStringLiteral("failed: ") + text, std::runtime_error(text.toLocal8Bit().toStdString()));
    const QStringList lines = log_text(dir.filePath(QStringLiteral("app.log"))).split(QLatin1Char('\n'));
    // The warning, the error and its trace line, and the empty rest after the last line feed.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith(QStringLiteral(" WARNING tst_log.cpp:%1 Cannot read GeoTIFF ").arg(line) + shown));
    QVERIFY(lines[1].contains(QStringLiteral(" ERROR tst_log.cpp:")));
    QVERIFY(lines[1].endsWith(QStringLiteral("failed: ") + shown));
    QCOMPARE(lines[2], QStringLiteral("Traceback: ") + shown);
    QCOMPARE(lines[3], QString());
    for (const QString& l : lines) QVERIFY2(!l.contains(QLatin1Char('\r')), qPrintable(l));
  }

  // The exit record is followed by an empty line on purpose; that stays.
  void trailing_line_feed_leaves_empty_line() {
    QTemporaryDir dir;
    mlog::open(dir.path());
    MLOG_INFO(QStringLiteral("app exit\n"));
    MLOG_INFO(QStringLiteral("app start"));
    const QStringList lines = log_text(dir.filePath(QStringLiteral("app.log"))).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].endsWith(QStringLiteral(" app exit")));
    QCOMPARE(lines[1], QString());
    QVERIFY(lines[2].endsWith(QStringLiteral(" app start")));
  }
};

MIRELO_TEST_GUILESS_MAIN(TstLog)
#include "tst_log.moc"
