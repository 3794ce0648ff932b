#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>
#include <stop_token>

// Proxy credentials. Never logged, never put into a URL or an error message.
struct ProxyCredentials {
  QString username;
  QString password;
};

// Options of one GET. Time-outs in seconds: connecting (to the server or the proxy), the longest
// silence while waiting for the answer, and the whole transfer (0: no limit), so that an answer
// that drips one byte now and then cannot hold a thread for ever. A stop request on `stop`
// aborts the transfer at once.
struct RequestOptions {
  double connect_timeout = 3.0;
  double read_timeout = 3.0;
  double total_timeout = 0.0;
  std::stop_token stop;
  // Credentials that this request brings itself; they win over the session's.
  std::optional<ProxyCredentials> proxy_auth;
};

struct HttpResponse {
  long status = 0;
  QByteArray body;
  bool via_proxy = false;  // the request went through a proxy (which may have answered itself)
};

// Largest answer body we accept; anything longer is not a tile.
constexpr qint64 MAX_BODY_BYTES = 5 * 1024 * 1024;

// A failure of the HTTP client, classified the way the callers decide on retries and log lines.
class HttpError : public std::runtime_error {
 public:
  enum class Kind {
    ConnectionError,
    ProxyError,
    ConnectTimeout,
    ReadTimeout,
    SSLError,
    InvalidResponse,
    InvalidURL,
    TooManyRedirects,
    PACError,
    RequestException,
    Cancelled,  // the caller's thread was asked to stop
  };
  // `proxy_status`: the proxy's answer to a CONNECT that it refused (for example 407), else 0.
  HttpError(Kind kind, const QString& message, long proxy_status = 0);
  Kind kind() const { return _kind; }
  long proxy_status() const { return _proxy_status; }
  QString kind_name() const;
  QString message() const { return QString::fromUtf8(what()); }
  // Failures at the connection level, which a fresh session may overcome.
  bool is_connection_level() const;

 private:
  Kind _kind;
  long _proxy_status = 0;
};

// A proxy configuration that cannot give a session (missing members, no `proxies` at all).
class ProxyConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind of any failure, for the "(kind): message" part of log lines.
QString failure_kind(const std::exception& e);

// Removes the password (and user:password pairs, and user info in URLs) from a text that may
// echo a proxy address or a client message.
QString scrub_secrets(QString text, const std::optional<ProxyCredentials>& creds);
// A proxy URL fit for the log: user info replaced by "***".
QString redact_url(const QString& url);
