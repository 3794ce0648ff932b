// The on-line probe body against the loopback tile server.
#include "online_checker.h"
#include "pac_discovery.h"

#include "log_capture.h"
#include "tile_server.h"
#include "tinyproxy_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <mutex>
#include <thread>

namespace {

SystemSettings settings_for(const QString& server, bool with_proxies = true) {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server);
  if (with_proxies)
    v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
  return SystemSettings(v);
}

// Runs the probe loop on its own thread, as the controller does, and records what it emits.
class ProbeThread {
 public:
  ProbeThread(const SystemSettings& s, double timeout) {
    _t = std::thread([this, s, timeout] {
      check_isOnline(s, killme, timeout, [this](bool online) {
        std::lock_guard<std::mutex> l(_m);
        _emitted.append(online);
      });
    });
  }
  ~ProbeThread() { stop(); }
  void stop() {
    killme.set();
    if (_t.joinable()) _t.join();
  }
  QList<bool> emitted() const {
    std::lock_guard<std::mutex> l(_m);
    return _emitted;
  }
  StopFlag killme;

 private:
  mutable std::mutex _m;
  QList<bool> _emitted;
  std::thread _t;
};

}  // namespace

class TstOnlineChecker : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      qunsetenv(v);
    set_pac_discovery([] { return std::optional<PacFile>(); });
  }
  void probe_answers_data();
  void probe_answers();
  void probes_again_until_stopped();
  void without_proxies_ends_at_once();
};

void TstOnlineChecker::probe_answers_data() {
  QTest::addColumn<int>("status");  // 0: nothing listens
  QTest::addColumn<bool>("online");
  QTest::addColumn<QString>("line");  // expected log line, empty: no workerN line at all
  QTest::newRow("404") << 404 << true << "";
  QTest::newRow("200") << 200 << true << "workerN: res status_code: 200";
  QTest::newRow("503") << 503 << true << "workerN: res status_code: 503";
  QTest::newRow("refused") << 0 << false << "workerN: network error(ConnectionError): ";
}

void TstOnlineChecker::probe_answers() {
  QFETCH(int, status);
  QFETCH(bool, online);
  QFETCH(QString, line);
  TileServer server;
  QString root = QStringLiteral("http://127.0.0.1:%1").arg(free_loopback_port());
  if (status) {
    QVERIFY(server.start());
    server.set_reply(QStringLiteral("/xyz/pale/1/1/1.png"), TileServer::text_reply(status, "probe\n"));
    root = server.root();
  }
  LogCapture log;
  {
    ProbeThread probe(settings_for(root), 0.5);
    QTRY_VERIFY_WITH_TIMEOUT(!probe.emitted().isEmpty(), 10000);
    probe.stop();
    QCOMPARE(probe.emitted().first(), online);
  }
  const QStringList worker_lines = log.messages().filter(QStringLiteral("workerN: "));
  if (line.isEmpty())
    QVERIFY2(worker_lines.isEmpty(), qPrintable(worker_lines.join(QLatin1Char('\n'))));
  else
    QVERIFY2(!worker_lines.filter(line).isEmpty(), qPrintable(worker_lines.join(QLatin1Char('\n'))));
  if (status) QVERIFY(server.request_count(QStringLiteral("/xyz/pale/1/1/1.png")) >= 1);
  QVERIFY(log.contains(QStringLiteral("session closed")));
}

void TstOnlineChecker::probes_again_until_stopped() {
  TileServer server;
  QVERIFY(server.start());
  server.set_default(TileServer::text_reply(404, "none\n"));
  ProbeThread probe(settings_for(server.root()), 0.1);
  QTRY_VERIFY_WITH_TIMEOUT(probe.emitted().size() >= 3, 10000);
  probe.stop();
  const int n = int(probe.emitted().size());
  QCOMPARE(server.request_count(QStringLiteral("/xyz/pale/1/1/1.png")), n);
  QVERIFY(!probe.emitted().contains(false));
  // Stopped means stopped: no probe after the thread ended.
  QTest::qWait(300);
  QCOMPARE(server.total_requests(), n);
}

void TstOnlineChecker::without_proxies_ends_at_once() {
  TileServer server;
  QVERIFY(server.start());
  StopFlag killme;
  QList<bool> emitted;
  LogCapture log;
  QElapsedTimer t;
  t.start();
  check_isOnline(settings_for(server.root(), false), killme, 5.0, [&emitted](bool b) { emitted.append(b); });
  QVERIFY(t.elapsed() < 4000);  // far below one probe pause: it did not wait
  QVERIFY(emitted.isEmpty());
  QCOMPARE(server.total_requests(), 0);
  QVERIFY(log.contains(QStringLiteral("workerN: Unexpected exception(ProxyConfigError)")));
}

QTEST_GUILESS_MAIN(TstOnlineChecker)
#include "tst_online_checker.moc"
