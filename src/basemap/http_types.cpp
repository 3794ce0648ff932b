/*
 * Turns failures into short names for log lines and strips credentials from text. An HttpError
 * carries its kind, which kind_name() spells out; failure_kind() uses that name and falls back on
 * the C++ type for other exceptions. The two text functions share one pattern for user info,
 * anchored in one and free in the other.
 */
#include "http_types.h"

#include <QRegularExpression>

HttpError::HttpError(Kind kind, const QString& message, long proxy_status)
    : std::runtime_error(message.toStdString()), _kind(kind), _proxy_status(proxy_status) {}

QString HttpError::kind_name() const {
  switch (_kind) {
    case Kind::ConnectionError:
      return QStringLiteral("ConnectionError");
    case Kind::ProxyError:
      return QStringLiteral("ProxyError");
    case Kind::ConnectTimeout:
      return QStringLiteral("ConnectTimeout");
    case Kind::ReadTimeout:
      return QStringLiteral("ReadTimeout");
    case Kind::SSLError:
      return QStringLiteral("SSLError");
    case Kind::InvalidResponse:
      return QStringLiteral("InvalidResponse");
    case Kind::InvalidURL:
      return QStringLiteral("InvalidURL");
    case Kind::TooManyRedirects:
      return QStringLiteral("TooManyRedirects");
    case Kind::PACError:
      return QStringLiteral("PACError");
    case Kind::RequestException:
      return QStringLiteral("RequestException");
    case Kind::Cancelled:
      return QStringLiteral("Cancelled");
  }
  return QStringLiteral("RequestException");
}

bool HttpError::is_connection_level() const {
  // A TLS failure is a connection failure too (it happens while the connection is set up).
  return _kind == Kind::ConnectionError || _kind == Kind::ProxyError || _kind == Kind::ConnectTimeout ||
         _kind == Kind::SSLError;
}

QString failure_kind(const std::exception& e) {
  // Derived types come first: HttpError and ProxyConfigError are runtime_errors too and would
  // otherwise be reported as such.
  if (auto h = dynamic_cast<const HttpError*>(&e)) return h->kind_name();
  if (dynamic_cast<const ProxyConfigError*>(&e)) return QStringLiteral("ProxyConfigError");
  if (dynamic_cast<const std::invalid_argument*>(&e)) return QStringLiteral("invalid_argument");
  if (dynamic_cast<const std::bad_alloc*>(&e)) return QStringLiteral("bad_alloc");
  if (dynamic_cast<const std::runtime_error*>(&e)) return QStringLiteral("runtime_error");
  return QStringLiteral("exception");
}

QString redact_url(const QString& url) {
  // Anchored, for a text that is itself a URL: after the scheme, bob:pw@proxy:8080 becomes
  // ***@proxy:8080.
  static const QRegularExpression userinfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/@\\s]*@"));
  QString out = url;
  out.replace(userinfo, QStringLiteral("\\1***@"));
  return out;
}

QString scrub_secrets(QString text, const std::optional<ProxyCredentials>& creds) {
  static const QRegularExpression userinfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/@\\s]*@"));
  text.replace(userinfo, QStringLiteral("\\1***@"));
  // An empty password is skipped, since an empty search string matches at every position and would
  // fill the text with asterisks.
  if (creds && !creds->password.isEmpty()) text.replace(creds->password, QStringLiteral("***"));
  return text;
}
