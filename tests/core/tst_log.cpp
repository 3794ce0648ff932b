#include "log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TstLog : public QObject {
  Q_OBJECT

  QDateTime _now;

  QStringList read_lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }

 private slots:
  void init() {
    _now = QDateTime(QDate(2026, 12, 15), QTime(10, 0, 0, 123));
    mlog::set_clock([this] { return _now; });
  }
  void cleanup() {
    mlog::close();
    mlog::set_clock({});
  }

  void record_format() {
    QTemporaryDir dir;
    mlog::open(dir.path());
    const int line = __LINE__ + 1;
    MLOG_INFO(QStringLiteral("app start"));
    MLOG_WARNING(QStringLiteral("careful"));
    const QStringList lines = read_lines(dir.filePath(QStringLiteral("app.log")));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("2026-12-15 10:00:00,123 INFO tst_log.cpp:%1 app start").arg(line));
    QVERIFY(lines[1].startsWith(QStringLiteral("2026-12-15 10:00:00,123 WARNING tst_log.cpp:")));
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
      _now = _now.addSecs(2);  // just after midnight
      MLOG_INFO(QStringLiteral("early %1").arg(day + 1));
    }
    QDir d(dir.path());
    const QStringList backups = d.entryList({QStringLiteral("app.log.*")}, QDir::Files, QDir::Name);
    QCOMPARE(backups.size(), 7);
    QCOMPARE(backups.first(), QStringLiteral("app.log.2026-12-04"));
    QCOMPARE(backups.last(), QStringLiteral("app.log.2026-12-10"));
    // Each dated file holds exactly the records of its day.
    const QStringList dec10 = read_lines(dir.filePath(QStringLiteral("app.log.2026-12-10")));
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
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(QDateTime(QDate(2026, 12, 14), QTime(18, 0)), QFileDevice::FileModificationTime));
    }
    mlog::open(dir.path());
    MLOG_INFO(QStringLiteral("today"));
    QCOMPARE(read_lines(dir.filePath(QStringLiteral("app.log.2026-12-14"))).size(), 1);
    QCOMPARE(read_lines(path).size(), 1);
  }
};

QTEST_GUILESS_MAIN(TstLog)
#include "tst_log.moc"
