/*
 * Checks how a JSON settings file becomes the values the program works with: members of the file
 * replace defaults, a bad number falls back or is clamped with one WARNING, and a file that cannot
 * be used gives the complete defaults with one ERROR. Short texts go through from_text(), which
 * writes them to a temporary file, so the loader runs on a real path. Tests that judge the log
 * create their LogCapture before the load, so that its records are counted.
 */
#include "log_capture.h"
#include "path_utils.h"
#include "system_settings.h"
#include "test_fifo.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the slot
// of the same name without it. from_text() stays outside the slots so that it is not run as a
// test.
class TstSystemSettings : public QObject {
  Q_OBJECT

  SystemSettings from_text(const QByteArray& text) {
    // The folder and its file are deleted when this function returns, so the returned settings
    // must hold everything they need and cannot go back to the file.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("system.json"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    f.close();
    return load_system_settings(path);
  }

 private slots:
  void members_lay_over_defaults() {
    const SystemSettings s = from_text(R"({"tilesize": 1024, "proxies": {"proxy_type": "none"}, "extra": "x"})");
    QCOMPARE(s.tilesize(), 1024);
    QCOMPARE(s.orvel_timer(), 5000);
    QCOMPARE(s.network_timer(), 5000.0);
    QCOMPARE(s.cache_timer(), 300000);
    QVERIFY(s.debug());
    QCOMPARE(s.vpfactor(), 1.0);
    QVERIFY(s.proxies().has_value());
    QCOMPARE(s.proxies()->value(QStringLiteral("proxy_type")).toString(), QStringLiteral("none"));
    QCOMPARE(s.value(QStringLiteral("extra")).toString(), QStringLiteral("x"));
    QCOMPARE(s.tile_server(), QStringLiteral("https://tiles.invalid"));
  }

  // Each row: a file, the key it concerns, the value the program then uses, and whether start-up
  // says one WARNING about that key. A value outside its range counts like one that is no number.
  void conversions_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("warns");
    // Converts plain literals to the column types; the order of the << values must match the
    // addColumn() calls above, since Qt Test checks each cell against its column.
    auto row = [](const char* name, const char* json, const char* key, double value, bool warns) {
      QTest::newRow(name) << QByteArray(json) << QString::fromLatin1(key) << value << warns;
    };
    row("tilesize as string", R"({"tilesize": "512"})", "tilesize", 512, false);
    // Both ends of 256 to 8192 are accepted, while 255 and 8193 give the default 2048; the value
    // is not pulled to the nearest end.
    row("tilesize lowest", R"({"tilesize": 256})", "tilesize", 256, false);
    row("tilesize highest", R"({"tilesize": 8192})", "tilesize", 8192, false);
    row("tilesize huge", R"({"tilesize": 100000})", "tilesize", 2048, true);
    row("tilesize zero", R"({"tilesize": 0})", "tilesize", 2048, true);
    row("tilesize one", R"({"tilesize": "1"})", "tilesize", 2048, true);
    row("tilesize just below", R"({"tilesize": 255})", "tilesize", 2048, true);
    row("tilesize just above", R"({"tilesize": 8193})", "tilesize", 2048, true);
    row("tilesize negative", R"({"tilesize": -2048})", "tilesize", 2048, true);
    row("tilesize array", R"({"tilesize": [1]})", "tilesize", 2048, true);
    // A whole number is wanted here: 1000.5 lies inside the range but still gives 2048, whereas
    // network_timer below keeps 2500.5.
    row("tilesize fraction", R"({"tilesize": 1000.5})", "tilesize", 2048, true);
    row("orvel_timer zero", R"({"orvel_timer": 0})", "orvel_timer", 5000, true);
    row("orvel_timer lowest", R"({"orvel_timer": "200"})", "orvel_timer", 200, false);
    row("orvel_timer just below", R"({"orvel_timer": 199})", "orvel_timer", 5000, true);
    row("network_timer zero", R"({"network_timer": 0})", "network_timer", 5000, true);
    row("network_timer fraction", R"({"network_timer": "0.5"})", "network_timer", 5000, true);
    row("network_timer lowest", R"({"network_timer": 200})", "network_timer", 200, false);
    row("network_timer fractional ms", R"({"network_timer": 2500.5})", "network_timer", 2500.5, false);
    row("network_timer a day", R"({"network_timer": 86400000})", "network_timer", 5000, true);
    row("cache_timer zero", R"({"cache_timer": 0})", "cache_timer", 300000, true);
    row("cache_timer negative", R"({"cache_timer": "-5"})", "cache_timer", 300000, true);
    row("cache_timer lowest", R"({"cache_timer": 200})", "cache_timer", 200, false);
    row("debug off", R"({"debug": "0"})", "debug", 0, false);
    row("debug other integer is on", R"({"debug": 7})", "debug", 1, false);
    row("debug not a number", R"({"debug": "yes"})", "debug", 1, true);
    row("vpfactor half", R"({"vpfactor": "0.5"})", "vpfactor", 0.5, false);
    row("vpfactor above one clamps", R"({"vpfactor": 2.5})", "vpfactor", 1.0, true);
    // Unlike the other numbers, vpfactor is clamped. 2.5 becomes 1.0, which is also the default,
    // so only this row, with -1 becoming 0.0, tells clamping from falling back.
    row("vpfactor negative clamps", R"({"vpfactor": -1})", "vpfactor", 0.0, true);
    row("vpfactor not a number", R"({"vpfactor": "abc"})", "vpfactor", 1.0, true);
    row("vpfactor object", R"({"vpfactor": {}})", "vpfactor", 1.0, true);
  }
  void conversions() {
    QFETCH(QByteArray, json);
    QFETCH(QString, key);
    QFETCH(double, value);
    QFETCH(bool, warns);
    LogCapture log;
    const SystemSettings s = from_text(json);
    const auto read = [&s](const QString& k) -> double {
      if (k == QLatin1String("tilesize")) return s.tilesize();
      if (k == QLatin1String("orvel_timer")) return s.orvel_timer();
      if (k == QLatin1String("network_timer")) return s.network_timer();
      if (k == QLatin1String("cache_timer")) return s.cache_timer();
      if (k == QLatin1String("debug")) return s.debug() ? 1 : 0;
      // A key not listed above lands here, so rows for another key need a line of their own, or
      // they would be compared with vpfactor.
      return s.vpfactor();
    };
    // Every user reads the settings again and again; the word about a bad value is said once.
    for (int i = 0; i < 3; ++i) QCOMPARE(read(key), value);
    const SystemSettings copy = s;
    QCOMPARE(read(key), value);
    int warnings = 0;
    // The key must stand in single quotes, so a WARNING about something else is not counted; the
    // size check below then fails on any record beyond these.
    for (const QString& r : log.records())
      if (r.startsWith(QStringLiteral("WARNING")) && r.contains(QLatin1Char('\'') + key + QLatin1Char('\'')))
        ++warnings;
    QCOMPARE(warnings, warns ? 1 : 0);
    QCOMPARE(log.records().size(), warnings);
    // The other numeric settings keep their defaults.
    for (const char* other : {"tilesize", "orvel_timer", "network_timer", "cache_timer", "vpfactor"}) {
      const QString o = QString::fromLatin1(other);
      if (o != key) QCOMPARE(read(o), SystemSettings().values().value(o).toString().toDouble());
    }
  }

  void unreadable_file_gives_defaults_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not json") << QByteArray("tilesize = 5");
    QTest::newRow("not an object") << QByteArray("[1, 2]");
    QTest::newRow("empty") << QByteArray("");
  }
  void unreadable_file_gives_defaults() {
    QFETCH(QByteArray, json);
    LogCapture log;
    const SystemSettings s = from_text(json);
    QCOMPARE(s.values(), DEFAULT_SYSTEM_SETTINGS());
    QVERIFY(!s.proxies().has_value());
    QCOMPARE(log.errors(), 1);
    QVERIFY(
        log.contains(QStringLiteral("Failed to load settings/system.json. Falling back to DEFAULT_SYSTEM_SETTINGS.")));
  }

  // Files that are no settings file: defaults, one ERROR, and no start held up (a FIFO would block).
  void unusable_file_gives_defaults_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("too large") << "large";
  }
  void unusable_file_gives_defaults() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("system.json"));
    std::unique_ptr<TestFifo> fifo;
#ifdef _WIN32
    if (kind == QLatin1String("fifo"))
      QSKIP("Windows has no FIFO in its file system: a named pipe is never found at a settings path");
#endif
    if (kind == QLatin1String("fifo")) {
      fifo = std::make_unique<TestFifo>(path);
      QVERIFY(fifo->made());
      path = fifo->path();
    }
    if (kind == QLatin1String("folder")) QVERIFY(QDir().mkpath(path));
    if (kind == QLatin1String("large")) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Valid JSON of a little over 2 MiB, with debug set against its default: if the loader took
      // it, the values would differ, so the size must be the reason for refusing it.
      f.write("{\"debug\": 0, \"pad\": \"" + QByteArray(2 * 1024 * 1024, 'x') + "\"}");
    }
    LogCapture log;
    const SystemSettings s = load_system_settings(path);
    QCOMPARE(s.values(), DEFAULT_SYSTEM_SETTINGS());
    QCOMPARE(log.errors(), 1);
    QVERIFY(!fifo || !fifo->opened());
  }

  // The file a new user gets: readable without a word in the log, with a proxy configuration,
  // and without the debug outlines across the data.
  void shipped_file_is_clean() {
    LogCapture log;
    const SystemSettings s = load_system_settings(const_rc_path(QStringLiteral("settings/system.json")));
    QCOMPARE(log.records(), QStringList());
    QVERIFY(s.proxies().has_value());
    // debug is on by default and proxies has no default, so these two checks also show that the
    // file was read rather than replaced by the defaults.
    QVERIFY(!s.debug());
    QCOMPARE(s.tilesize(), 2048);
  }

  void every_default_is_a_string() {
    const QJsonObject d = DEFAULT_SYSTEM_SETTINGS();
    for (auto it = d.begin(); it != d.end(); ++it) QVERIFY2(it.value().isString(), qPrintable(it.key()));
    // With a default for proxies, the check above that expects proxies() to be empty after a
    // failed load would no longer hold.
    QVERIFY(!d.contains(QStringLiteral("proxies")));
  }
};

MIRELO_TEST_GUILESS_MAIN(TstSystemSettings)
#include "tst_system_settings.moc"
