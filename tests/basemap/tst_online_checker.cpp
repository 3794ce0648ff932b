// The on-line probe body against the loopback tile server.
#include "online_checker.h"
#include "pac_discovery.h"

#include "log_capture.h"
#include "test_main.h"
#include "tile_server.h"
#include "tinyproxy_fixture.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

#include <mutex>
#include <thread>

namespace {

// Builds probe settings on top of the defaults. Passing false for with_proxies leaves the
// "proxies" key out altogether, which the loop treats as a configuration error and not as "no
// proxy".
SystemSettings checker_settings(const QString& server, bool with_proxies = true) {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server);
  if (with_proxies)
    v.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("auto")}});
  return SystemSettings(v);
}

// Runs the probe loop on its own thread, as the controller does, and records what it emits.
// With `stop_after`, the loop is asked to stop as its probe of that number reports, so that no
// probe is in flight when it ends.
class ProbeThread {
 public:
  // The timeout is the pause between two probes, while read_timeout bounds the silence within one.
  // A stop_after of 0 means the loop runs until stop() or the destructor ends it.
  ProbeThread(const SystemSettings& s, double timeout, double read_timeout = 2.0, int stop_after = 0) {
    // Started in the constructor body and not in an initializer, so the flag, the mutex and both
    // lists exist before the loop can touch them.
    _t = std::thread([this, s, timeout, read_timeout, stop_after] {
      check_isOnline(
          s, killme, timeout,
          [this, stop_after](bool online) {
            // The loop's thread appends while the test polls emitted() from its own, so both sides
            // take the same mutex.
            std::lock_guard<std::mutex> l(_m);
            _emitted.append(online);
            // The size is read after the append: with stop_after 3 the flag is set while the third
            // answer is being reported, before the loop can begin a fourth probe.
            if (stop_after > 0 && _emitted.size() >= stop_after) killme.set();
          },
          read_timeout,
          [this](const NetworkStatus& status) {
            std::lock_guard<std::mutex> l(_m);
            _statuses.append(status);
          });
    });
  }
  // Hands out a copy made under the lock, so a caller can go through it while the loop keeps
  // appending.
  QList<NetworkStatus> statuses() const {
    std::lock_guard<std::mutex> l(_m);
    return _statuses;
  }
  // A failed check returns from the test early. Joining here keeps the thread from outliving the
  // members it uses, and destroying a joinable std::thread would terminate the program.
  ~ProbeThread() { stop(); }
  void stop() {
    // The flag has to be set before the join, or the join would wait for a loop nobody told to
    // end. A second call finds the thread no longer joinable and does nothing more.
    killme.set();
    if (_t.joinable()) _t.join();
  }
  QList<bool> emitted() const {
    std::lock_guard<std::mutex> l(_m);
    return _emitted;
  }
  // Public so that a test can ask waiting() whether the loop is sitting in its pause.
  StopFlag killme;

 private:
  mutable std::mutex _m;
  QList<bool> _emitted;
  QList<NetworkStatus> _statuses;
  std::thread _t;
};

}  // namespace

// Most tests here run the loop in a ProbeThread, wait until it has reported, stop it and only then
// compare the recorded answers with the server's request counts and the captured log. Stopping
// first matters: until the join, lists, counts and log can still grow.
class TstOnlineChecker : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // With proxy_type "auto" and no PAC file the session follows the environment, so a proxy set
    // on the machine would otherwise take the loopback requests.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      qunsetenv(v);
    set_pac_discovery([] { return std::optional<PacFile>(); });
  }
  // The limiter is shared by the whole program. Without the reset, an error logged in one row
  // would silence the single line the next row counts.
  void init() { config_error_log().reset(); }
  void probe_answers_data();
  void probe_answers();
  void probes_again_until_stopped();
  void without_proxies_ends_at_once();
  void stop_ends_a_probe_at_once_data();
  void stop_ends_a_probe_at_once();
  void configuration_error_is_logged_once_data();
  void configuration_error_is_logged_once();
  void proxy_refusing_credentials_is_offline_data();
  void proxy_refusing_credentials_is_offline();
  void log_limiter_lets_one_line_an_interval();
};

// An HTTP answer of whatever status listed here counts as on-line, even 503, because it shows the
// network was reached. Only the refused connection is off-line, and 404 is the one answer that
// leaves no log line.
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
  // Starts out as an address where nothing listens, which the "refused" row keeps. The other rows
  // replace it with the running server's root.
  QString root = QStringLiteral("http://127.0.0.1:%1").arg(free_loopback_port());
  if (status) {
    QVERIFY(server.start());
    server.set_reply(QStringLiteral("/xyz/pale/1/1/1.png"), TileServer::text_reply(status, "probe\n"));
    root = server.root();
  }
  // Declared outside the block of the probe, so it still captures what the loop logs while ending.
  LogCapture log;
  {
    ProbeThread probe(checker_settings(root), 0.5);
    QTRY_VERIFY_WITH_TIMEOUT(!probe.emitted().isEmpty(), 10000);
    // The join ends the loop before the log is read. With a pause of 0.5 s more than one probe may
    // have run by then, hence first() here and a lower bound on the request count below.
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
  ProbeThread probe(checker_settings(server.root()), 0.1, 2.0, 3);
  QTRY_VERIFY_WITH_TIMEOUT(probe.emitted().size() >= 3, 10000);
  // Asked to stop as the third probe reported, between probes: the loop ends without another.
  probe.stop();
  QCOMPARE(probe.emitted().size(), 3);
  // Answers and requests must agree: a fourth request would mean that a probe began after the flag
  // was set.
  QCOMPARE(server.request_count(QStringLiteral("/xyz/pale/1/1/1.png")), 3);
  QVERIFY(!probe.emitted().contains(false));
  QCOMPARE(server.total_requests(), 3);
}

void TstOnlineChecker::without_proxies_ends_at_once() {
  TileServer server;
  QVERIFY(server.start());
  StopFlag killme;
  QList<bool> emitted;
  LogCapture log;
  QElapsedTimer t;
  t.start();
  // Runs on the test's own thread with a flag nobody sets, so it returns only because the loop
  // gives up by itself. The limit below must stay under the pause of 5.0 s given here.
  check_isOnline(checker_settings(server.root(), false), killme, 5.0, [&emitted](bool b) { emitted.append(b); });
  QVERIFY(t.elapsed() < 4000);  // far below one probe pause: it did not wait
  QVERIFY(emitted.isEmpty());
  QCOMPARE(server.total_requests(), 0);
  // The exception ends up in the log and does not reach the caller; the test has no try block
  // around the call.
  QVERIFY(log.contains(QStringLiteral("workerN: Unexpected exception(ProxyConfigError)")));
}

void TstOnlineChecker::stop_ends_a_probe_at_once_data() {
  QTest::addColumn<int>("behaviour");  // TileServer::Behaviour of the probe's answer
  QTest::newRow("between probes") << int(TileServer::Behaviour::Normal);
  QTest::newRow("probe stalls") << int(TileServer::Behaviour::StallAfterHeaders);
  QTest::newRow("probe drips") << int(TileServer::Behaviour::Drip);
}

void TstOnlineChecker::stop_ends_a_probe_at_once() {
  QFETCH(int, behaviour);
  TileServer server;
  QVERIFY(server.start());
  TileServer::Reply reply = TileServer::text_reply(404, "none\n");
  reply.behaviour = TileServer::Behaviour(behaviour);
  server.set_default(reply);
  // A minute between probes and a minute of silence: a stop that sat either out would take a
  // minute, far beyond the loose bound below, however loaded the machine.
  ProbeThread probe(checker_settings(server.root()), 60.0, 60.0);
  // Once the server has seen the request, the stalling and dripping rows have a probe under way.
  // Stopping earlier could hit the loop before it connected and prove nothing about aborting a
  // transfer.
  QTRY_VERIFY_WITH_TIMEOUT(server.total_requests() >= 1, 10000);
  // Between probes: the loop has reported and sits in its pause.
  if (reply.behaviour == TileServer::Behaviour::Normal)
    QTRY_VERIFY_WITH_TIMEOUT(!probe.emitted().isEmpty() && probe.killme.waiting() > 0, 10000);
  QElapsedTimer t;
  // The clock starts after the wanted state is reached, so only the stop itself is measured.
  t.start();
  probe.stop();
  const qint64 ms = t.elapsed();
  qInfo("stop took %lld ms", ms);
  QVERIFY2(ms < 10000, qPrintable(QString::number(ms)));
  // An aborted probe reports nothing: the program is ending, not going off-line.
  if (reply.behaviour != TileServer::Behaviour::Normal) QVERIFY(probe.emitted().isEmpty());
}

void TstOnlineChecker::configuration_error_is_logged_once_data() {
  QTest::addColumn<QJsonValue>("proxies");  // undefined: no "proxies" at all (unreadable system.json)
  QTest::addColumn<QString>("reason");
  QTest::addColumn<bool>("keeps_probing");
  QTest::newRow("HTTP without addresses")
      << QJsonValue(QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")}})
      << "proxy_type 'HTTP' needs an 'HTTP' object" << true;
  QTest::newRow("PAC without an address")
      << QJsonValue(QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("PAC")}})
      << "proxy_type 'PAC' needs a 'PAC' object" << true;
  // The two rows above have a "proxies" object with a part missing, and the loop goes on reporting
  // it. Without the object there is no session to probe with, so it reports once and ends.
  QTest::newRow("no proxies object") << QJsonValue(QJsonValue::Undefined) << "no 'proxies' object" << false;
}

void TstOnlineChecker::configuration_error_is_logged_once() {
  QFETCH(QJsonValue, proxies);
  QFETCH(QString, reason);
  QFETCH(bool, keeps_probing);
  TileServer server;
  QVERIFY(server.start());
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server.root());
  // The undefined value marks the row that needs the key to be absent, so nothing is inserted for
  // it.
  if (!proxies.isUndefined()) v.insert(QStringLiteral("proxies"), proxies);
  LogCapture log;
  // A pause of 0.02 s lets ten probes go by in a fraction of a second, enough to show that repeats
  // are not logged.
  ProbeThread probe{SystemSettings(v), 0.02};
  if (keeps_probing)
    QTRY_VERIFY_WITH_TIMEOUT(probe.statuses().size() >= 10, 10000);
  else
    QTRY_VERIFY_WITH_TIMEOUT(probe.statuses().size() >= 1, 10000);
  probe.stop();
  // Ten probes, one ERROR line; every probe tells the windows what is wrong.
  QCOMPARE(log.errors(), 1);
  // The settings fail before a connection is made, so not even the tile server is asked.
  QCOMPARE(server.total_requests(), 0);
  for (const NetworkStatus& st : probe.statuses()) {
    QCOMPARE(st.state, NetworkStatus::State::ConfigError);
    QVERIFY2(st.reason.contains(reason), qPrintable(st.reason));
  }
  if (keeps_probing)
    QVERIFY(!probe.emitted().contains(true));
  else
    QVERIFY(probe.emitted().isEmpty());  // the thread ended at once, as without a session
}

// Tinyproxy rejects a wrong password with 401, other proxies with 407. Both must count as
// off-line, unlike the 503 in probe_answers(), since the answer came from the proxy and not from
// beyond it.
void TstOnlineChecker::proxy_refusing_credentials_is_offline_data() {
  QTest::addColumn<bool>("tinyproxy");  // false: the test server itself plays a proxy answering 407
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("online");
  QTest::newRow("407 from the proxy") << false << "secret" << false;
  QTest::newRow("tinyproxy, wrong password (401)") << true << "wrong" << false;
  QTest::newRow("tinyproxy, right password") << true << "secret" << true;
}

void TstOnlineChecker::proxy_refusing_credentials_is_offline() {
  QFETCH(bool, tinyproxy);
  QFETCH(QString, password);
  QFETCH(bool, online);
  if (tinyproxy && !TinyproxyFixture::available()) QSKIP("/usr/bin/tinyproxy is not installed");
  TileServer server;
  QVERIFY(server.start());
  server.set_default(TileServer::text_reply(404, "none\n"));
  TinyproxyFixture proxy;
  QString proxy_url = server.root();
  if (tinyproxy) {
    QVERIFY(proxy.start(QStringLiteral("alice"), QStringLiteral("secret")));
    proxy_url = proxy.url();
  } else {
    // The test server is both proxy and tile server in this row, so its default answer is replaced
    // to make the probe meet the 407.
    server.set_default(TileServer::text_reply(407, "authenticate first\n"));
  }
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server.root());
  v.insert(QStringLiteral("proxies"),
           QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("HTTP")},
                       {QStringLiteral("HTTP"),
                        QJsonObject{{QStringLiteral("http"), proxy_url}, {QStringLiteral("https"), proxy_url}}},
                       {QStringLiteral("with_auth"), true},
                       {QStringLiteral("auth"), QJsonObject{{QStringLiteral("username"), QStringLiteral("alice")},
                                                            {QStringLiteral("password"), password}}}});
  ProbeThread probe(SystemSettings(v), 1.0);
  // Waits on the statuses but reads both lists only after the join, when neither can change any
  // more.
  QTRY_VERIFY_WITH_TIMEOUT(!probe.statuses().isEmpty(), 10000);
  probe.stop();
  QCOMPARE(probe.emitted().first(), online);
  const NetworkStatus st = probe.statuses().first();
  QCOMPARE(st.state, online ? NetworkStatus::State::Online : NetworkStatus::State::Offline);
  QCOMPARE(st.reason, online ? QString() : QStringLiteral("proxy authentication"));
}

// Time points are passed in, so an hour's interval is tested without waiting. A line at 0 blocks
// 10 and 3599, and 3600 is allowed because exactly one interval has passed. Refused calls do not
// restart the interval, or the one at 3599 would block 3600. From there 3700 is too early and 7300
// is late enough.
void TstOnlineChecker::log_limiter_lets_one_line_an_interval() {
  using namespace std::chrono;
  LogLimiter limiter(hours(1));
  const LogLimiter::Clock::time_point t0{};
  const QList<std::pair<seconds, bool>> steps = {
      {seconds(0), true},    {seconds(10), false},   {seconds(3599), false},
      {seconds(3600), true}, {seconds(3700), false}, {seconds(7300), true},
  };
  for (const auto& [at, allowed] : steps) QCOMPARE(limiter.allow(t0 + at), allowed);
  limiter.reset();
  // Only one second after the last allowed line, so it passes solely because of the reset.
  QVERIFY(limiter.allow(t0 + seconds(7301)));
}

MIRELO_TEST_GUILESS_MAIN(TstOnlineChecker)
#include "tst_online_checker.moc"
