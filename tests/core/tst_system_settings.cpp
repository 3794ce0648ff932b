#include "log_capture.h"
#include "system_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstSystemSettings : public QObject {
  Q_OBJECT

  SystemSettings from_text(const QByteArray& text) {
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

  void conversions_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<double>("vpfactor");
    QTest::addColumn<bool>("debug");
    QTest::addColumn<int>("tilesize");
    QTest::addColumn<bool>("warns");
    QTest::newRow("strings") << QByteArray(R"({"vpfactor": "0.5", "debug": "0", "tilesize": "512"})") << 0.5 << false
                             << 512 << false;
    QTest::newRow("above one clamps") << QByteArray(R"({"vpfactor": 2.5})") << 1.0 << true << 2048 << false;
    QTest::newRow("negative clamps") << QByteArray(R"({"vpfactor": -1})") << 0.0 << true << 2048 << false;
    QTest::newRow("not a number") << QByteArray(R"({"vpfactor": "abc"})") << 1.0 << true << 2048 << true;
    QTest::newRow("array") << QByteArray(R"({"tilesize": [1]})") << 1.0 << true << 2048 << true;
    QTest::newRow("fraction for integer") << QByteArray(R"({"tilesize": 10.5})") << 1.0 << true << 2048 << true;
  }
  void conversions() {
    QFETCH(QByteArray, json);
    QFETCH(double, vpfactor);
    QFETCH(bool, debug);
    QFETCH(int, tilesize);
    QFETCH(bool, warns);
    LogCapture log;
    const SystemSettings s = from_text(json);
    QCOMPARE(s.vpfactor(), vpfactor);
    QCOMPARE(s.debug(), debug);
    QCOMPARE(s.tilesize(), tilesize);
    bool warned = false;
    for (const QString& r : log.records())
      warned |= r.startsWith(QStringLiteral("WARNING")) &&
                (r.contains(QStringLiteral("'vpfactor'")) || r.contains(QStringLiteral("'tilesize'")));
    QCOMPARE(warned, warns);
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

  void missing_file_gives_defaults() {
    LogCapture log;
    const SystemSettings s = load_system_settings(QStringLiteral("/nonexistent/system.json"));
    QCOMPARE(s.values(), DEFAULT_SYSTEM_SETTINGS());
    QCOMPARE(log.errors(), 1);
  }

  void every_default_is_a_string() {
    const QJsonObject d = DEFAULT_SYSTEM_SETTINGS();
    for (auto it = d.begin(); it != d.end(); ++it) QVERIFY2(it.value().isString(), qPrintable(it.key()));
    QVERIFY(!d.contains(QStringLiteral("proxies")));
  }
};

QTEST_GUILESS_MAIN(TstSystemSettings)
#include "tst_system_settings.moc"
