// The proxy-aware HTTP session against real peers on loopback: the test tile server, tinyproxy
// (with and without BasicAuth) and PAC scripts served by the test server.
#include "pac_discovery.h"
#include "pac_script.h"
#include "reconnectable_proxy_session.h"

#include "log_capture.h"
#include "test_main.h"
#include "windows_console.h"
#include "tile_server.h"
#include "tinyproxy_fixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// Lies under /xyz/, the part of the address that routing_pac sends through the proxy.
const QString PROBE = QStringLiteral("/xyz/pale/1/1/1.png");
// Unusual enough that a search through the log cannot hit it by chance.
const QString PASSWORD = QStringLiteral("Zq7-secret-pw");

// Starts from the default settings and replaces only the tile server and the proxy object, so each
// test states just the proxy part it is about.
SystemSettings settings_for(const QString& server, const QJsonObject& proxies) {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), server);
  v.insert(QStringLiteral("proxies"), proxies);
  return SystemSettings(v);
}

// Names the same proxy for both schemes, since the HTTP type needs both entries:
// broken_proxy_settings shows that leaving out https is a configuration error.
QJsonObject fixed(const QString& proxy) {
  return QJsonObject{{"proxy_type", "HTTP"}, {"HTTP", QJsonObject{{"http", proxy}, {"https", proxy}}}};
}

// Takes the object by value, so the caller's copy stays as it was. The credentials are accompanied
// by the with_auth flag; basic_auth covers the case where neither is present.
QJsonObject with_auth(QJsonObject proxies, const QJsonObject& auth) {
  proxies.insert(QStringLiteral("with_auth"), true);
  proxies.insert(QStringLiteral("auth"), auth);
  return proxies;
}

// One second for connecting and one for reading keeps a failing test short; the peers are on the
// same machine.
RequestOptions quick() {
  RequestOptions o;
  o.connect_timeout = 1.0;
  o.read_timeout = 1.0;
  return o;
}

// Tile-server requests go through the proxy, everything else direct.
QByteArray routing_pac(quint16 proxy_port) {
  return QByteArray(
             "function FindProxyForURL(url, host) {\n"
             "  if (host == \"127.0.0.1\" && shExpMatch(url, \"*/xyz/*\")) return \"PROXY 127.0.0.1:") +
         QByteArray::number(proxy_port) + "\";\n  return \"DIRECT\";\n}\n";
}

// Counts messages that contain the fragment, not occurrences; a message that contains it twice
// counts once.
int count(const LogCapture& log, const QString& fragment) {
  return int(log.messages().filter(fragment).size());
}

}  // namespace

class TstProxySession : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  // Runs before every test and before every single row of a table, so request counts and scripted
  // replies start from zero each time.
  void init();
  void cleanup();

  void fixed_proxy_through_tinyproxy();
  void basic_auth_data();
  void basic_auth();
  void pac_routes_through_tinyproxy_data();
  void pac_routes_through_tinyproxy();
  void auto_without_pac_follows_the_environment();

  void one_retry_after_a_connection_failure_data();
  void one_retry_after_a_connection_failure();
  void two_failures_reach_the_caller();
  void failures_that_are_not_retried_data();
  void failures_that_are_not_retried();
  void broken_proxy_settings_data();
  void broken_proxy_settings();
  void close_twice_logs_once();
  void secrets_stay_out_of_errors_and_log();

  void system_discovery_sources_data();
  void system_discovery_sources();
  void pac_helpers_data();
  void pac_helpers();
  void pac_script_reaches_nothing_but_the_helpers();
  void pac_endless_loop_is_interrupted();
  void pac_evaluations_share_one_watchdog();
  void pac_answer_parsing();

 private:
  // Replaced by init() and released by cleanup(); a reference to it must not be kept beyond one
  // test row.
  std::unique_ptr<TileServer> _server;
};

// With proxy_type auto and no PAC file, the session follows the proxy variables. Any set on the
// machine would send the loopback requests elsewhere, so they are removed once for the whole run.
void TstProxySession::initTestCase() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
    qunsetenv(v);
}

void TstProxySession::init() {
  // Answers that there is no PAC file, so the result does not depend on the network the machine is
  // in. Tests that need discovery put their own function in place of this one.
  set_pac_discovery([] { return std::optional<PacFile>(); });
  _server = std::make_unique<TileServer>();
  QVERIFY(_server->start());
  _server->set_default(TileServer::png_reply(TileServer::make_png(Qt::blue)));
}

// Runs after a failed test as well, which is why http_proxy is removed here and not in the test
// that sets it. The empty function brings back the system's own discovery.
void TstProxySession::cleanup() {
  _server.reset();
  set_pac_discovery({});
  qunsetenv("http_proxy");
}

void TstProxySession::fixed_proxy_through_tinyproxy() {
  if (!TinyproxyFixture::available()) QSKIP("/usr/bin/tinyproxy is not installed");
  TinyproxyFixture proxy;
  QVERIFY(proxy.start());
  // Capturing starts before the session is made, so that none of the lines it writes about its
  // proxy are missed.
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), fixed(proxy.url())));
  const HttpResponse r = s.get(_server->root() + PROBE, quick());
  QCOMPARE(r.status, 200L);
  QCOMPARE(r.body, TileServer::make_png(Qt::blue));
  // A client that talks to a proxy puts the full address in the request line. Finding it in
  // tinyproxy's log proves that the request did not go direct, which status 200 alone would not.
  QVERIFY(proxy.log_text().contains(QStringLiteral("GET ") + _server->root() + PROBE));
  const QStringList m = log.messages();
  QVERIFY(m.contains(QStringLiteral("proxy_type='HTTP'")));
  QVERIFY(m.contains(QStringLiteral("proxy http  = ") + proxy.url()));
  QVERIFY(m.contains(QStringLiteral("proxy https = ") + proxy.url()));
  QVERIFY(m.contains(QStringLiteral("session type = Session")));
  QVERIFY(m.contains(
      QStringLiteral("session created: Session trust_env=False proxies={'http': '%1', 'https': '%1'}, with_auth=False")
          .arg(proxy.url())));
}

void TstProxySession::basic_auth_data() {
  // The status column separates the three outcomes: 407 when nothing was sent to a proxy that
  // wants credentials, 401 when they were refused, 200 when they were accepted.
  QTest::addColumn<QJsonObject>("auth");  // empty: with_auth false
  QTest::addColumn<long>("status");
  QTest::addColumn<QString>("with_auth_text");
  QTest::newRow("no credentials") << QJsonObject{} << 407L << "with_auth=False";
  QTest::newRow("credentials") << QJsonObject{{"username", "mirelo"}, {"password", PASSWORD}} << 200L
                               << "with_auth=True";
  // tinyproxy answers a rejected Proxy-Authorization with 401.
  QTest::newRow("wrong password") << QJsonObject{{"username", "mirelo"}, {"password", "nope"}} << 401L
                                  << "with_auth=True";
  // Credentials without a password are treated as none: the session logs with_auth=False and sends
  // no header, so the answer is 407 and not the 401 of a wrong password.
  QTest::newRow("password missing") << QJsonObject{{"username", "mirelo"}} << 407L << "with_auth=False";
}

void TstProxySession::basic_auth() {
  QFETCH(QJsonObject, auth);
  QFETCH(long, status);
  QFETCH(QString, with_auth_text);
  if (!TinyproxyFixture::available()) QSKIP("/usr/bin/tinyproxy is not installed");
  TinyproxyFixture proxy;
  QVERIFY(proxy.start(QStringLiteral("mirelo"), PASSWORD));
  LogCapture log;
  QJsonObject proxies = fixed(proxy.url());
  if (!auth.isEmpty()) proxies = with_auth(proxies, auth);
  {
    // The inner block destroys the session before the log is read. Its closing line is checked at
    // the end, and the search for the password then covers its whole life.
    ReconnectableProxySession s(settings_for(_server->root(), proxies));
    QCOMPARE(s.get(_server->root() + PROBE, quick()).status, status);
  }
  // A request that the proxy refuses must not reach the tile server, so the server counts one
  // request for 200 and none for 401 or 407.
  QCOMPARE(_server->request_count(PROBE), status == 200 ? 1 : 0);
  QCOMPARE(count(log, with_auth_text), 1);
  // The password reaches no log line, neither in clear nor as the header's base64.
  const QString b64 = QString::fromLatin1(("mirelo:" + PASSWORD).toUtf8().toBase64());
  // Basic authentication sends the base64 form of user:password, which anybody can turn back, so
  // that form counts as the password too.
  for (const QString& rec : log.records()) {
    QVERIFY2(!rec.contains(PASSWORD), qPrintable(rec));
    QVERIFY2(!rec.contains(b64), qPrintable(rec));
  }
  QVERIFY(log.contains(QStringLiteral("session closed")));
}

void TstProxySession::pac_routes_through_tinyproxy_data() {
  QTest::addColumn<bool>("discovered");
  QTest::newRow("proxy_type PAC") << false;
  QTest::newRow("discovered PAC") << true;
}

void TstProxySession::pac_routes_through_tinyproxy() {
  QFETCH(bool, discovered);
  if (!TinyproxyFixture::available()) QSKIP("/usr/bin/tinyproxy is not installed");
  TinyproxyFixture proxy;
  QVERIFY(proxy.start());
  const QByteArray pac = routing_pac(proxy.port());
  _server->set_reply(QStringLiteral("/proxy.pac"), TileServer::Reply{200, "application/x-ns-proxy-autoconfig", pac});
  const QString pac_url = _server->root() + QStringLiteral("/proxy.pac");
  QJsonObject proxies{{"proxy_type", discovered ? "auto" : "PAC"}, {"PAC", QJsonObject{{"pac", pac_url}}}};
  // Takes the configured address away, so the script can only come from discovery. The discovered
  // file carries its text along with its address.
  if (discovered) {
    proxies.remove(QStringLiteral("PAC"));
    set_pac_discovery([pac_url, pac] { return std::optional<PacFile>(PacFile{pac_url, QString::fromUtf8(pac)}); });
  }
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), proxies));
  QCOMPARE(s.get(_server->root() + PROBE, quick()).status, 200L);
  // Same server and port under another name, so the script answers DIRECT for it.
  const QString other = QStringLiteral("http://localhost:%1/other.png").arg(_server->port());
  QCOMPARE(s.get(other, quick()).status, 200L);
  QCOMPARE(_server->request_count(QStringLiteral("/other.png")), 1);
  const QString tp = proxy.log_text();
  // The two checks belong together: the first path must appear in the proxy's log and the second
  // must not. A session that sent everything one way would fail one of them.
  QVERIFY(tp.contains(QStringLiteral("GET ") + _server->root() + PROBE));
  QVERIFY(!tp.contains(QStringLiteral("/other.png")));

  const QStringList m = log.messages();
  // Computed from the same bytes that the server sends, so the logged checksum and size show that
  // the script arrived unchanged.
  const QString sha = QString::fromLatin1(QCryptographicHash::hash(pac, QCryptographicHash::Sha256).toHex());
  QVERIFY(m.contains(QStringLiteral("proxy pac_url = ") + pac_url));
  QVERIFY(m.contains(QStringLiteral("PAC file: FOUND, sha256=%1, size=%2").arg(sha).arg(pac.size())));
  QVERIFY(m.contains(
      QStringLiteral("PAC decision for %1 : PROXY 127.0.0.1:%2").arg(_server->root() + PROBE).arg(proxy.port())));
  QVERIFY(m.contains(QStringLiteral("session type = PACSession")));
  // Both requests share one client session; the script is asked for each address without building
  // a new one.
  QCOMPARE(count(log, QStringLiteral("session created: PACSession")), 1);
}

void TstProxySession::auto_without_pac_follows_the_environment() {
  if (!TinyproxyFixture::available()) QSKIP("/usr/bin/tinyproxy is not installed");
  TinyproxyFixture proxy;
  QVERIFY(proxy.start());
  // Set before the session exists, so the variable is in place whenever the session reads it.
  qputenv("http_proxy", proxy.url().toUtf8());
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), QJsonObject{{"proxy_type", "auto"}}));
  QCOMPARE(s.get(_server->root() + PROBE, quick()).status, 200L);
  QVERIFY(proxy.log_text().contains(QStringLiteral("GET ") + _server->root() + PROBE));
  const QStringList m = log.messages();
  QVERIFY(m.contains(QStringLiteral("proxy_type='auto'")));
  QVERIFY(m.contains(QStringLiteral("session type = Session")));
  // The proxy list is empty and trust_env is True: the proxy comes from the environment, whereas a
  // fixed proxy is logged with trust_env=False.
  QVERIFY(m.contains(QStringLiteral("session created: Session trust_env=True proxies={}, with_auth=False")));
}

void TstProxySession::one_retry_after_a_connection_failure_data() {
  QTest::addColumn<QString>("first");
  QTest::addColumn<QString>("kind");
  QTest::newRow("proxy refuses, then direct") << "dead proxy"
                                              << "ProxyError";
  QTest::newRow("server refuses, then answers") << "refused"
                                                << "ConnectionError";
  QTest::newRow("connection reset, then answer") << "reset"
                                                 << "ConnectionError";
}

void TstProxySession::one_retry_after_a_connection_failure() {
  QFETCH(QString, first);
  QFETCH(QString, kind);
  QJsonObject proxies{{"proxy_type", "auto"}};
  QString url = _server->root() + PROBE;
  // Counts how often discovery is asked. The callbacks use it to tell the first client session
  // from the one made for the retry.
  std::atomic<int> discoveries{0};
  // Declared outside the callback so that the server started there lives until the end of the test
  // and can still answer the retry.
  std::unique_ptr<TileServer> late;
  if (first == QLatin1String("dead proxy")) {
    // Each new client session asks discovery again: the first script names a proxy that is
    // not there, the second goes direct.
    const QString dead = QStringLiteral("PROXY 127.0.0.1:%1").arg(free_loopback_port());
    set_pac_discovery([&discoveries, dead] {
      // The increment comes after the comparison: the first call sees 0 and names the dead proxy,
      // the second sees 1 and answers DIRECT.
      const QString answer = discoveries++ == 0 ? dead : QStringLiteral("DIRECT");
      return std::optional<PacFile>(
          PacFile{QString(), QStringLiteral("function FindProxyForURL(u, h) { return '%1'; }").arg(answer)});
    });
  } else if (first == QLatin1String("refused")) {
    // Nothing listens on the port at the first attempt; the server comes up there while the
    // second client session is made.
    const quint16 port = free_loopback_port();
    url = QStringLiteral("http://127.0.0.1:%1").arg(port) + PROBE;
    set_pac_discovery([&discoveries, &late, port] {
      // The value 1 means the second call, which comes between the failed attempt and the retry.
      // Starting the server any earlier would let the first attempt succeed.
      if (discoveries++ == 1) {
        late = std::make_unique<TileServer>();
        late->set_default(TileServer::png_reply(TileServer::make_png(Qt::blue)));
        late->start(port);
      }
      return std::optional<PacFile>();
    });
  } else {
    TileServer::Reply reset;
    reset.behaviour = TileServer::Behaviour::Reset;
    // Only the next request is reset; after that the server falls back to the default picture set
    // in init().
    _server->push_reply_once(PROBE, reset);
  }
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), proxies));
  const HttpResponse r = s.get(url, quick());
  QCOMPARE(r.status, 200L);
  QCOMPARE(r.body, TileServer::make_png(Qt::blue));
  QCOMPARE(count(log, QStringLiteral("session error. recreate and retry once (") + kind + QStringLiteral("): ")), 1);
  // The pattern is tied to the start of the message, so this counts error lines of any kind.
  // Together with the line above it shows that there was one failure and that it had the expected
  // kind.
  QCOMPARE(log.messages().filter(QRegularExpression(QStringLiteral("^session error"))).size(), 1);
  QCOMPARE(count(log, QStringLiteral("session created: ")), 2);
}

void TstProxySession::two_failures_reach_the_caller() {
  TileServer::Reply reset;
  reset.behaviour = TileServer::Behaviour::Reset;
  // As the default reply, the reset hits every request, so the retry fails like the first attempt.
  _server->set_default(reset);
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), QJsonObject{{"proxy_type", "auto"}}));
  try {
    s.get(_server->root() + PROBE, quick());
    QFAIL("the second failure must reach the caller");
  } catch (const HttpError& e) {
    QCOMPARE(e.kind(), HttpError::Kind::ConnectionError);
  }
  // Two requests are the first attempt and its single retry. A third would mean that the retry is
  // itself retried.
  QCOMPARE(_server->request_count(PROBE), 2);
  QCOMPARE(count(log, QStringLiteral("session error. recreate and retry once (ConnectionError)")), 1);
  QCOMPARE(count(log, QStringLiteral("session created: ")), 2);
}

void TstProxySession::failures_that_are_not_retried_data() {
  QTest::addColumn<QString>("case_");
  QTest::addColumn<HttpError::Kind>("kind");
  QTest::newRow("read time-out") << "stall" << HttpError::Kind::ReadTimeout;
  QTest::newRow("body over 5 MB") << "huge" << HttpError::Kind::InvalidResponse;
}

void TstProxySession::failures_that_are_not_retried() {
  QFETCH(QString, case_);
  QFETCH(HttpError::Kind, kind);
  TileServer::Reply reply;
  if (case_ == QLatin1String("stall")) {
    reply.behaviour = TileServer::Behaviour::StallAfterHeaders;
  } else {
    // Ten bytes above the limit, so the row follows when the limit changes.
    reply.body = QByteArray(MAX_BODY_BYTES + 10, 'x');
  }
  _server->set_reply(PROBE, reply);
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), QJsonObject{{"proxy_type", "auto"}}));
  RequestOptions o = quick();
  // The stalled reply runs into this limit, so the row takes about 0.4 seconds.
  o.read_timeout = 0.4;
  try {
    s.get(_server->root() + PROBE, o);
    QFAIL("must fail");
  } catch (const HttpError& e) {
    QCOMPARE(e.kind(), kind);
  }
  // A connection was made in both rows, so the failure does not call for a new client session: the
  // address is asked once and no retry line is written.
  QCOMPARE(_server->request_count(PROBE), 1);
  QCOMPARE(count(log, QStringLiteral("session error")), 0);
}

void TstProxySession::broken_proxy_settings_data() {
  QTest::addColumn<QJsonObject>("proxies");
  QTest::newRow("HTTP without https") << QJsonObject{{"proxy_type", "HTTP"},
                                                     {"HTTP", QJsonObject{{"http", "http://p:1"}}}};
  QTest::newRow("HTTP without the object") << QJsonObject{{"proxy_type", "HTTP"}};
  QTest::newRow("PAC without pac") << QJsonObject{{"proxy_type", "PAC"}, {"PAC", QJsonObject{}}};
}

void TstProxySession::broken_proxy_settings() {
  QFETCH(QJsonObject, proxies);
  ReconnectableProxySession s(settings_for(_server->root(), proxies));
  // Making the session object does not fail, although its settings are incomplete; the error comes
  // with the first request, before anything is sent.
  QVERIFY_THROWS_EXCEPTION(ProxyConfigError, s.get(_server->root() + PROBE, quick()));
  QCOMPARE(_server->total_requests(), 0);
  // And no settings at all: no session object.
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  QVERIFY_THROWS_EXCEPTION(ProxyConfigError, get_proxy_session(SystemSettings(v)));
}

void TstProxySession::close_twice_logs_once() {
  LogCapture log;
  ReconnectableProxySession s(settings_for(_server->root(), QJsonObject{{"proxy_type", "auto"}}));
  s.close();  // nothing to close yet
  // Closing before the first request writes nothing, because the client session is made only when
  // a request needs it.
  QCOMPARE(count(log, QStringLiteral("session closed")), 0);
  QCOMPARE(s.get(_server->root() + PROBE, quick()).status, 200L);
  s.close();
  s.close();
  QCOMPARE(count(log, QStringLiteral("session closed")), 1);
  QVERIFY(!s.has_session());
  // A later request makes a new client session.
  QCOMPARE(s.get(_server->root() + PROBE, quick()).status, 200L);
  // close() is not final: it drops the client session, and the next request builds a second one.
  QCOMPARE(count(log, QStringLiteral("session created: ")), 2);
}

void TstProxySession::secrets_stay_out_of_errors_and_log() {
  // A proxy that is not there, named with user info in the URL, plus configured credentials.
  const QString dead = QStringLiteral("http://mirelo:%1@127.0.0.1:%2").arg(PASSWORD).arg(free_loopback_port());
  LogCapture log;
  ReconnectableProxySession s(settings_for(
      _server->root(), with_auth(fixed(dead), QJsonObject{{"username", "mirelo"}, {"password", PASSWORD}})));
  try {
    s.get(_server->root() + PROBE, quick());
    QFAIL("the proxy is not there");
  } catch (const HttpError& e) {
    // The kind shows that the failure was put down to the proxy, so the message checked next is
    // one that deals with the proxy's address, where the password is written.
    QCOMPARE(e.kind(), HttpError::Kind::ProxyError);
    QVERIFY2(!e.message().contains(PASSWORD), qPrintable(e.message()));
  }
  // The user info is replaced as a whole, name included, while host and port stay readable for a
  // diagnosis.
  QVERIFY(log.contains(QStringLiteral("proxy http  = http://***@127.0.0.1:")));
  for (const QString& rec : log.records()) QVERIFY2(!rec.contains(PASSWORD), qPrintable(rec));
}

void TstProxySession::system_discovery_sources_data() {
  QTest::addColumn<QString>("source");
  QTest::newRow("auto_proxy variable") << "auto_proxy";
  QTest::newRow("KDE setting") << "kde";
  QTest::newRow("WPAD") << "wpad";
  QTest::newRow("nothing") << "none";
  QTest::newRow("Windows Internet Settings") << "windows";
}

void TstProxySession::system_discovery_sources() {
  QFETCH(QString, source);
#ifdef _WIN32
  // Windows asks WinHTTP: the user's Internet Settings, then WPAD through DHCP and DNS, which no
  // test can point at a loopback server.
  if (source == QLatin1String("wpad")) QSKIP("WinHTTP finds WPAD through DHCP and DNS, not at a loopback server");
  if (source != QLatin1String("windows") && source != QLatin1String("none"))
    QSKIP("a source of Linux desktops; Windows discovers through WinHTTP");
  // Changes a setting of the current user, so the earlier values are kept and written back below.
  // For the row without a source the address is left empty.
  const auto earlier_settings = set_internet_autoconfig_url(
      source == QLatin1String("windows") ? _server->root() + QStringLiteral("/auto.pac") : QString());
#else
  if (source == QLatin1String("windows")) QSKIP("the Internet Settings of Windows (WinHTTP)");
#endif
  set_pac_discovery({});  // the system's own discovery
  const QByteArray pac = "function FindProxyForURL(u, h) { return 'DIRECT'; }\n";
  // Both addresses are served in every row. What decides is which of them a source points to, so a
  // row that finds the wrong one fails on the address.
  _server->set_reply(QStringLiteral("/auto.pac"), TileServer::Reply{200, "application/x-ns-proxy-autoconfig", pac});
  _server->set_reply(QStringLiteral("/wpad.dat"), TileServer::Reply{200, "application/x-ns-proxy-autoconfig", pac});
  QTemporaryDir config;
  // The configuration folder is redirected to an empty one, so a KDE setting of the user who runs
  // the tests cannot be found.
  const QByteArray old_config = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  qunsetenv("auto_proxy");
  // WPAD goes to a port where nothing listens unless this row is about WPAD.
  qputenv("MIRELO_WPAD_URL", QStringLiteral("http://127.0.0.1:%1/wpad.dat").arg(free_loopback_port()).toUtf8());
  QString expected_url;
  if (source == QLatin1String("auto_proxy")) {
    expected_url = _server->root() + QStringLiteral("/auto.pac");
    qputenv("auto_proxy", expected_url.toUtf8());
  } else if (source == QLatin1String("kde")) {
    expected_url = _server->root() + QStringLiteral("/auto.pac");
    QFile rc(config.filePath(QStringLiteral("kioslaverc")));
    QVERIFY(rc.open(QIODevice::WriteOnly));
    // In KDE's file, type 2 selects a proxy script at a given address. Both lines are written,
    // since an address alone does not select it.
    rc.write("[Proxy Settings]\nProxyType=2\nProxy Config Script=" + expected_url.toUtf8() + "\n");
  } else if (source == QLatin1String("wpad")) {
    expected_url = _server->root() + QStringLiteral("/wpad.dat");
    qputenv("MIRELO_WPAD_URL", expected_url.toUtf8());
  } else if (source == QLatin1String("windows")) {
    expected_url = _server->root() + QStringLiteral("/auto.pac");
  }
  // Discovery runs here, and the checks wait until the environment is restored: a failing QCOMPARE
  // returns from the function at once and would leave the changed settings behind.
  const std::optional<PacFile> found = discover_pac();
#ifdef _WIN32
  restore_internet_settings(earlier_settings);
#endif
  qunsetenv("auto_proxy");
  qunsetenv("MIRELO_WPAD_URL");
  if (old_config.isEmpty())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", old_config);
  // Only the row without a source expects nothing; in the others a missing result counts as a
  // failure too.
  QCOMPARE(found.has_value(), !expected_url.isEmpty());
  if (found) {
    QCOMPARE(found->url, expected_url);
    QCOMPARE(found->text.value_or(QString()), QString::fromUtf8(pac));
  }
}

void TstProxySession::pac_helpers_data() {
  QTest::addColumn<QString>("expr");
  QTest::addColumn<QString>("result");
  QTest::newRow("isPlainHostName yes") << "isPlainHostName('wpad')"
                                       << "true";
  QTest::newRow("isPlainHostName no") << "isPlainHostName('a.example.com')"
                                      << "false";
  QTest::newRow("dnsDomainIs") << "dnsDomainIs('tiles.example.com', '.example.com')"
                               << "true";
  QTest::newRow("dnsDomainIs other") << "dnsDomainIs('example.org', '.example.com')"
                                     << "false";
  QTest::newRow("localHostOrDomainIs short") << "localHostOrDomainIs('www', 'www.example.com')"
                                             << "true";
  QTest::newRow("localHostOrDomainIs other") << "localHostOrDomainIs('www.other.com', 'www.example.com')"
                                             << "false";
  // Counts the dots and not the parts: a.b.example.com has four parts and three dots.
  QTest::newRow("dnsDomainLevels") << "dnsDomainLevels('a.b.example.com')"
                                   << "3";
  QTest::newRow("shExpMatch star") << "shExpMatch('http://t.example.com/xyz/1.png', '*/xyz/*')"
                                   << "true";
  // In a shell pattern the dot stands for itself. Turned into a regular expression without
  // escaping, it would match the x.
  QTest::newRow("shExpMatch dot is literal") << "shExpMatch('axb', 'a.b')"
                                             << "false";
  QTest::newRow("shExpMatch question") << "shExpMatch('a1b', 'a?b')"
                                       << "true";
  QTest::newRow("isInNet literal in") << "isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')"
                                      << "true";
  QTest::newRow("isInNet literal out") << "isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')"
                                       << "false";
  QTest::newRow("dnsResolve literal") << "dnsResolve('127.0.0.1')"
                                      << "127.0.0.1";
  // 1 × 16777216 + 2 × 65536 + 3 × 256 + 4 = 16909060: the first part of the address is the most
  // significant byte.
  QTest::newRow("convert_addr") << "convert_addr('1.2.3.4')"
                                << "16909060";
  QTest::newRow("myIpAddress is IPv4") << "/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(myIpAddress())"
                                       << "true";
  // This and the two rows below span the whole week, day and year, so the result does not depend
  // on when the test runs.
  QTest::newRow("weekdayRange all week") << "weekdayRange('SUN', 'SAT')"
                                         << "true";
  QTest::newRow("timeRange all day") << "timeRange(0, 23)"
                                     << "true";
  QTest::newRow("dateRange all year") << "dateRange('JAN', 'DEC')"
                                      << "true";
}

void TstProxySession::pac_helpers() {
  QFETCH(QString, expr);
  QFETCH(QString, result);
  // String() turns a boolean or a number into text, so one column of strings can hold the expected
  // result of every helper.
  PacScript script(QString(), QStringLiteral("function FindProxyForURL(url, host) { return String(%1); }").arg(expr));
  QCOMPARE(script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("x")), result);
}

void TstProxySession::pac_script_reaches_nothing_but_the_helpers() {
  PacScript script(QString(),
                   QStringLiteral("function FindProxyForURL(url, host) {\n"
                                  "  return [typeof Qt, typeof XMLHttpRequest, typeof __pac_natives, typeof require,\n"
                                  "          typeof console, typeof print, typeof dnsResolve].join(',');\n"
                                  "}\n"));
  // The last entry is the counter-check: dnsResolve must be a function, which shows that the
  // script ran with its helpers and that the other names are really absent.
  QCOMPARE(script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("x")),
           QStringLiteral("undefined,undefined,undefined,undefined,undefined,undefined,function"));
}

void TstProxySession::pac_endless_loop_is_interrupted() {
  // The first script loops when it is called, the second already while it is loaded. Both must be
  // cut off, although the second does not reach its function.
  for (const QString& text : {QStringLiteral("function FindProxyForURL(u, h) { while (true) {} }"),
                              QStringLiteral("while (true) {}\nfunction FindProxyForURL(u, h) { return 'DIRECT'; }")}) {
    PacScript script(QString(), text, 0.3);
    QElapsedTimer t;
    t.start();
    try {
      script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("x"));
      QFAIL("an endless script must not answer");
    } catch (const HttpError& e) {
      QCOMPARE(e.kind(), HttpError::Kind::PACError);
      QVERIFY(e.message().contains(QStringLiteral("interrupted")));
    }
    // The limit is 0.3 seconds; ten seconds allow for a loaded machine and still catch a script
    // that is not stopped.
    QVERIFY(t.elapsed() < 10000);
  }
  // Through a session: the diagnostics line reports the failure, the request fails without retry.
  _server->set_reply(QStringLiteral("/loop.pac"),
                     TileServer::Reply{200, "text/plain", "function FindProxyForURL(u, h) { while (true) {} }"});
  LogCapture log;
  ReconnectableProxySession s(settings_for(
      _server->root(), QJsonObject{{"proxy_type", "PAC"},
                                   {"PAC", QJsonObject{{"pac", _server->root() + QStringLiteral("/loop.pac")}}}}));
  try {
    s.get(_server->root() + PROBE, quick());
    QFAIL("the request cannot be routed");
  } catch (const HttpError& e) {
    QCOMPARE(e.kind(), HttpError::Kind::PACError);
  }
  QCOMPARE(count(log, QStringLiteral("PAC decision failed for ") + _server->root() + PROBE + QStringLiteral(" : ")), 1);
  // Without an answer from the script there is no route, and the session does not fall back to a
  // direct connection.
  QCOMPARE(_server->request_count(PROBE), 0);
}

// A session asks its script once per request: every evaluation is watched by the same thread, and
// that thread still interrupts a runaway evaluation after many quick ones.
void TstProxySession::pac_evaluations_share_one_watchdog() {
  // The counter lives in the script's engine. A rising number shows that the engine is kept
  // between calls, a return to 1 that it was replaced.
  PacScript script(QString(),
                   QStringLiteral("var calls = 0;\n"
                                  "function FindProxyForURL(u, h) {\n"
                                  "  if (h === 'loop') while (true) {}\n"
                                  "  calls += 1;\n"
                                  "  return 'PROXY p:' + calls;\n"
                                  "}\n"),
                   0.3);
  // The watching thread is started by the first evaluation and not by the constructor.
  QCOMPARE(script.watchdog_threads_started(), 0);
  for (int i = 1; i <= 200; ++i)
    QCOMPARE(script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("x")), QStringLiteral("PROXY p:%1").arg(i));
  QCOMPARE(script.watchdog_threads_started(), 1);
  QElapsedTimer t;
  t.start();
  try {
    // The script loops only for this host name, so the same object can give quick answers and run
    // away on request.
    script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("loop"));
    QFAIL("an endless evaluation must not answer");
  } catch (const HttpError& e) {
    QCOMPARE(e.kind(), HttpError::Kind::PACError);
    QVERIFY(e.message().contains(QStringLiteral("interrupted")));
  }
  QVERIFY(t.elapsed() < 10000);  // loose guard: the limit is 0.3 s
  // The interrupted engine is replaced (the script starts over), the watchdog is not.
  QCOMPARE(script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("x")), QStringLiteral("PROXY p:1"));
  // Evaluations on another thread are watched by the same thread too.
  bool interrupted = false;
  // The exception is caught inside the thread, because one that leaves a thread's function ends
  // the process. The plain bool is enough: it is read only after join(), which orders the write
  // before the read.
  std::thread other([&script, &interrupted] {
    try {
      script.find_proxy(QStringLiteral("http://x/"), QStringLiteral("loop"));
    } catch (const HttpError& e) {
      interrupted = e.message().contains(QStringLiteral("interrupted"));
    }
  });
  other.join();
  QVERIFY(interrupted);
  QCOMPARE(script.watchdog_threads_started(), 1);
}

void TstProxySession::pac_answer_parsing() {
  // The order of the answer is kept, as it is the order in which the routes are to be tried.
  // Spaces around the entries are dropped, SOCKS becomes socks5, and the entry with an unknown
  // keyword disappears without making the others invalid.
  QCOMPARE(PacScript::parse_answer(QStringLiteral("PROXY a:1; HTTPS b:2;SOCKS c:3 ; DIRECT; BOGUS d:4")),
           (QStringList{"http://a:1", "https://b:2", "socks5://c:3", "DIRECT"}));
  QVERIFY(PacScript::parse_answer(QStringLiteral("")).isEmpty());
}

// No window is created by these tests, so they run without a graphical platform.
MIRELO_TEST_GUILESS_MAIN(TstProxySession)
#include "tst_proxy_session.moc"
