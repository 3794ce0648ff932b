#include "curl_session.h"

#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  QByteArray body;
  Clock::time_point start;
  Clock::time_point last_rx;
  double read_timeout = 3.0;
  double total_timeout = 0.0;
  std::stop_token stop;
  bool read_timed_out = false;
  bool total_timed_out = false;
  bool cancelled = false;
  bool too_large = false;
  bool connected = false;  // a connection (new or reused) is ready and the request goes out

  // Whether the transfer must end now: the thread was asked to stop, the whole transfer took
  // too long, or the peer fell silent. The read time-out is a limit on silence, not on the
  // whole transfer: a slow but steady tile is fine, a peer that stops talking is not.
  bool must_abort(Clock::time_point now) {
    if (stop.stop_requested())
      cancelled = true;
    else if (total_timeout > 0 && std::chrono::duration<double>(now - start).count() > total_timeout)
      total_timed_out = true;
    else if (!connected)
      last_rx = now;  // still connecting: the connect time-out rules
    else if (std::chrono::duration<double>(now - last_rx).count() > read_timeout)
      read_timed_out = true;
    return cancelled || total_timed_out || read_timed_out;
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_rx = Clock::now();
  if (t->body.size() + qint64(len) > MAX_BODY_BYTES) {
    t->too_large = true;
    return 0;  // makes curl stop reading
  }
  t->body.append(data, qsizetype(len));
  return len;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->last_rx = Clock::now();
  return size * n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->must_abort(Clock::now()) ? 1 : 0;
}

// Called once the connection is made (or taken from the pool), before the request is sent.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_rx = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Runs the prepared transfer on the multi handle until it is done or aborted.
CURLcode perform(CURL* c, CURLM* m, Transfer& t) {
  // The multi interface, so that a stop request from another thread wakes the wait for the
  // socket at once (curl_multi_wakeup is safe from any thread); the progress callback alone
  // runs only about once a second while the peer is silent.
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  {
    std::stop_callback wake(t.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      if (t.must_abort(Clock::now())) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The time-outs are checked at least every POLL_MS while the peer is silent.
      constexpr int POLL_MS = 50;
      curl_multi_poll(m, nullptr, 0, POLL_MS, nullptr);
    }
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

bool env_proxy_set(const QString& scheme) {
  for (const QString& name : {scheme + QStringLiteral("_proxy"), scheme.toUpper() + QStringLiteral("_PROXY"),
                              QStringLiteral("all_proxy"), QStringLiteral("ALL_PROXY")})
    if (!qEnvironmentVariable(name.toLocal8Bit().constData()).isEmpty()) return true;
  return false;
}

QString num(double seconds) {
  return QString::number(seconds, 'g', 6);
}

}  // namespace

CurlSession::CurlSession(Kind kind, bool trust_env, QMap<QString, QString> proxies, std::optional<PacScript> pac,
                         QString pac_url)
    : _kind(kind),
      _trust_env(trust_env),
      _proxies(std::move(proxies)),
      _pac(std::move(pac)),
      _pac_url(std::move(pac_url)) {
  global_init();
  _curl = curl_easy_init();
  _multi = curl_multi_init();
  if (!_curl || !_multi) {
    close();
    throw HttpError(HttpError::Kind::RequestException, QStringLiteral("cannot create an HTTP client"));
  }
}

std::unique_ptr<CurlSession> CurlSession::plain(bool trust_env, QMap<QString, QString> proxies) {
  return std::unique_ptr<CurlSession>(new CurlSession(Kind::Plain, trust_env, std::move(proxies), std::nullopt, {}));
}

std::unique_ptr<CurlSession> CurlSession::pac(std::optional<PacScript> script, QString pac_url) {
  // Without a script the PAC session falls back to the environment, as a browser would.
  return std::unique_ptr<CurlSession>(new CurlSession(Kind::PAC, true, {}, std::move(script), std::move(pac_url)));
}

CurlSession::~CurlSession() {
  close();
}

void CurlSession::close() {
  if (_curl) curl_easy_cleanup(static_cast<CURL*>(_curl));
  _curl = nullptr;
  if (_multi) curl_multi_cleanup(static_cast<CURLM*>(_multi));
  _multi = nullptr;
}

QString CurlSession::kind_name() const {
  return _kind == Kind::PAC ? QStringLiteral("PACSession") : QStringLiteral("Session");
}

std::optional<QString> CurlSession::_proxy_for(const QString& url) const {
  const QUrl u(url);
  const QString scheme = u.scheme().toLower();
  if (_kind == Kind::PAC && _pac) {
    const QStringList entries = PacScript::parse_answer(_pac->find_proxy(url, u.host()));
    if (entries.isEmpty())
      throw HttpError(HttpError::Kind::PACError, QStringLiteral("the PAC script gave no usable proxy entry"));
    // The first entry wins; the client has no failover between entries.
    return entries.first() == QLatin1String("DIRECT") ? QString() : entries.first();
  }
  if (_trust_env) return std::nullopt;
  return _proxies.value(scheme, QString());
}

HttpResponse CurlSession::get(const QString& url, const RequestOptions& options) {
  if (!_curl) throw HttpError(HttpError::Kind::RequestException, QStringLiteral("the session is closed"));
  CURL* c = static_cast<CURL*>(_curl);
  const std::optional<QString> proxy = _proxy_for(url);
  const QString scheme = QUrl(url).scheme().toLower();
  const bool via_proxy = proxy ? !proxy->isEmpty() : env_proxy_set(scheme);
  const std::optional<ProxyCredentials> creds = options.proxy_auth ? options.proxy_auth : _proxy_auth;

  curl_easy_reset(c);
  Transfer t;
  t.read_timeout = options.read_timeout;
  t.total_timeout = options.total_timeout;
  t.stop = options.stop;
  t.start = t.last_rx = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const QByteArray url8 = url.toUtf8();
  curl_easy_setopt(c, CURLOPT_URL, url8.constData());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout * 1000.0 + 0.5));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Certificates are always checked, against the system's store.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
  QByteArray proxy8;
  if (proxy) {
    // An explicit (possibly empty) proxy, and no host exempted by no_proxy: the environment
    // must not change what the configuration decided.
    proxy8 = proxy->toUtf8();
    curl_easy_setopt(c, CURLOPT_PROXY, proxy8.constData());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  }
  QByteArray user8, pass8;
  if (creds && via_proxy) {
    user8 = creds->username.toUtf8();
    pass8 = creds->password.toUtf8();
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user8.constData());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, pass8.constData());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
  }

  const CURLcode rc = perform(c, static_cast<CURLM*>(_multi), t);
  // The handle keeps pointers to our buffers until the next reset; drop the secrets now.
  curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, nullptr);
  pass8.fill('\0');

  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(t.body), via_proxy};
  }

  const QString detail = scrub_secrets(QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(rc)), creds);
  long connect_code = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  using K = HttpError::Kind;
  if (t.cancelled) throw HttpError(K::Cancelled, QStringLiteral("the transfer was stopped"));
  if (t.total_timed_out)
    throw HttpError(K::ReadTimeout,
                    QStringLiteral("Transfer not done in time. (total timeout=%1)").arg(num(options.total_timeout)));
  if (t.too_large)
    throw HttpError(K::InvalidResponse, QStringLiteral("answer body larger than %1 bytes").arg(MAX_BODY_BYTES));
  if (t.read_timed_out)
    throw HttpError(K::ReadTimeout, QStringLiteral("Read timed out. (read timeout=%1)").arg(num(options.read_timeout)));
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected)
        throw HttpError(
            K::ConnectTimeout,
            QStringLiteral("Connection timed out. (connect timeout=%1): %2").arg(num(options.connect_timeout), detail));
      throw HttpError(K::ReadTimeout,
                      QStringLiteral("Read timed out. (read timeout=%1)").arg(num(options.read_timeout)));
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      throw HttpError(K::ProxyError, detail);
    case CURLE_COULDNT_CONNECT:
      throw HttpError(via_proxy ? K::ProxyError : K::ConnectionError, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      throw HttpError(K::ConnectionError, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw HttpError(K::SSLError, detail);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      if (via_proxy && connect_code >= 300) throw HttpError(K::ProxyError, detail, connect_code);
      throw HttpError(K::ConnectionError, detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw HttpError(K::InvalidURL, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      throw HttpError(K::TooManyRedirects, detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      throw HttpError(K::InvalidResponse, detail);
    default:
      throw HttpError(K::RequestException, detail);
  }
}

std::optional<QString> fetch_pac_text(const QString& url, double timeout_sec) {
  const QUrl u(url);
  constexpr qint64 MAX_PAC_BYTES = 1024 * 1024;
  if (u.isLocalFile()) {
    QFile f(u.toLocalFile());
    if (!f.open(QIODevice::ReadOnly) || f.size() > MAX_PAC_BYTES) return std::nullopt;
    return QString::fromUtf8(f.readAll());
  }
  const QString scheme = u.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
  try {
    auto direct = CurlSession::plain(false, {});
    RequestOptions o;
    o.connect_timeout = timeout_sec;
    o.read_timeout = timeout_sec;
    const HttpResponse r = direct->get(url, o);
    if (r.status != 200 || r.body.size() > MAX_PAC_BYTES) return std::nullopt;
    return QString::fromUtf8(r.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
