/*
 * Keeps one HTTP client session and replaces it when the connection fails. `get` makes the session
 * on demand through `_recreate_session`, which closes the old one, has `_get_proxy_session` build
 * another from the proxy settings and then adds the credentials read by the constructor. A
 * connection-level failure leads to one rebuild and one repeat of the request; other failures go
 * straight to the caller. An empty `_session` means that the next request has to build one, which
 * is also the state after `close` or a failed rebuild.
 */
#include "reconnectable_proxy_session.h"

#include "log.h"
#include "pac_discovery.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QStringConverter>
#include <QUrl>

namespace {

QString str_bool(bool b) {
  return b ? QStringLiteral("True") : QStringLiteral("False");
}

// Formats a proxy table for the log as {'http': '...', 'https': '...'}, with keys in sorted order
// and each address passed through `redact_url`.
QString table_text(const QMap<QString, QString>& t) {
  QStringList parts;
  for (auto it = t.begin(); it != t.end(); ++it)
    parts << QStringLiteral("'%1': '%2'").arg(it.key(), redact_url(it.value()));
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// Used by the constructor and again by every rebuild, so a missing object is reported when the
// session holder is made, before any request.
QJsonObject proxies_of(const SystemSettings& s) {
  const auto p = s.proxies();
  if (!p) throw ProxyConfigError("the system settings have no 'proxies' object");
  return *p;
}

}  // namespace

QString probe_url(const SystemSettings& sysconf) {
  return sysconf.tile_server() + QStringLiteral("/xyz/pale/1/1/1.png");
}

ReconnectableProxySession::ReconnectableProxySession(const SystemSettings& sysconf) : _sysconf(sysconf) {
  const QJsonObject proxies = proxies_of(_sysconf);
  // Only a JSON true switches this on; the text "true" falls back to false.
  if (proxies.value(QStringLiteral("with_auth")).toBool(false)) {
    const QJsonObject auth = proxies.value(QStringLiteral("auth")).toObject();
    const QJsonValue user = auth.value(QStringLiteral("username"));
    const QJsonValue pass = auth.value(QStringLiteral("password"));
    // Both must be strings. Otherwise `_auth` stays empty and sessions are made without
    // credentials, with no error raised.
    if (user.isString() && pass.isString()) _auth = ProxyCredentials{user.toString(), pass.toString()};
  }
}

ReconnectableProxySession::~ReconnectableProxySession() {
  close();
}

std::unique_ptr<ReconnectableProxySession> get_proxy_session(const SystemSettings& sysconf) {
  return std::make_unique<ReconnectableProxySession>(sysconf);
}

// May be called repeatedly, and a later `get` opens a new session. Exceptions from the client are
// swallowed because the destructor comes through here, where one escaping would end the program.
void ReconnectableProxySession::close() {
  if (!_session) return;
  try {
    _session->close();
  } catch (...) {
  }
  _session.reset();
  MLOG_INFO(QStringLiteral("session closed"));
}

HttpResponse ReconnectableProxySession::get(const QString& url, const RequestOptions& options) {
  if (!_session) _recreate_session();
  try {
    return _session->get(url, options);
  } catch (const HttpError& e) {
    // Errors that are not connection-level would not be helped by a new session and keep their
    // original exception.
    if (!e.is_connection_level()) throw;
    MLOG_WARNING(QStringLiteral("session error. recreate and retry once (%1): %2").arg(e.kind_name(), e.message()));
  }
  // Placed after the handler, so whatever the second attempt throws reaches the caller and there
  // is no third. The rebuild runs discovery or the script download again, so a changed system
  // proxy takes effect here.
  _recreate_session();
  return _session->get(url, options);
}

void ReconnectableProxySession::_recreate_session() {
  if (_session) {
    try {
      _session->close();
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("failed to close old session"), e);
    }
    // Dropped before the new one is built: if building throws, no closed session is left behind
    // for the next `get` to use.
    _session.reset();
  }
  _session = _get_proxy_session();
  // A PAC session gives the credentials to whatever proxy the script picks; a plain session
  // sends them to the proxy of its table or of the environment. Either way they travel only as
  // proxy basic authentication, and a request's own credentials win.
  if (_auth) _session->set_proxy_auth(_auth);
  MLOG_INFO(QStringLiteral("session created: %1 trust_env=%2 proxies=%3, with_auth=%4")
                .arg(_session->kind_name(), str_bool(_session->trust_env()), table_text(_session->proxies()),
                     str_bool(bool(_auth))));
}

std::unique_ptr<CurlSession> ReconnectableProxySession::_get_proxy_session() {
  const QJsonObject proxies = proxies_of(_sysconf);
  // A missing or non-string type becomes "auto", which takes the last branch below, as does any
  // value other than exactly "HTTP" or "PAC".
  const QString type = proxies.value(QStringLiteral("proxy_type")).toString(QStringLiteral("auto"));
  MLOG_INFO(QStringLiteral("proxy_type='%1'").arg(type));

  std::unique_ptr<CurlSession> session;
  bool found_without_text = false;
  if (type == QLatin1String("HTTP")) {
    const QJsonValue http = proxies.value(QStringLiteral("HTTP"));
    const QJsonObject table = http.toObject();
    if (!http.isObject() || !table.value(QStringLiteral("http")).isString() ||
        !table.value(QStringLiteral("https")).isString())
      throw ProxyConfigError("proxy_type 'HTTP' needs an 'HTTP' object with 'http' and 'https' members");
    MLOG_INFO(QStringLiteral("proxy http  = ") + redact_url(table.value(QStringLiteral("http")).toString()));
    MLOG_INFO(QStringLiteral("proxy https = ") + redact_url(table.value(QStringLiteral("https")).toString()));
    // The table takes over every string member, not just the two required ones; members of other
    // types are left out.
    QMap<QString, QString> map;
    for (auto it = table.begin(); it != table.end(); ++it)
      if (it.value().isString()) map.insert(it.key(), it.value().toString());
    session = CurlSession::plain(false, map);
  } else if (type == QLatin1String("PAC")) {
    // `toObject` on a missing or wrongly typed value gives an empty object, so the one check below
    // covers a missing "PAC" object as well as a missing "pac" member.
    const QJsonValue pac = proxies.value(QStringLiteral("PAC")).toObject().value(QStringLiteral("pac"));
    if (!pac.isString() || pac.toString().isEmpty())
      throw ProxyConfigError("proxy_type 'PAC' needs a 'PAC' object with a 'pac' member");
    const QString pac_url = pac.toString();
    MLOG_INFO(QStringLiteral("proxy pac_url = ") + redact_url(pac_url));
    // A failed download leaves the script empty but still gives a PAC session, which is logged as
    // not found further down.
    std::optional<PacScript> script;
    if (auto text = fetch_pac_text(pac_url)) script.emplace(pac_url, *text);
    session = CurlSession::pac(std::move(script), pac_url);
  } else {
    // Discovery has three results: a script with its text, an address without text, or nothing.
    // Only the last gives a plain session, with an empty table and the environment in charge.
    if (auto found = discover_pac()) {
      MLOG_INFO(QStringLiteral("proxy pac_url = ") +
                (found->url.isEmpty() ? QStringLiteral("(unknown)") : redact_url(found->url)));
      std::optional<PacScript> script;
      if (found->text) script.emplace(found->url, *found->text);
      session = CurlSession::pac(std::move(script), found->url);
      found_without_text = !found->text;
    } else {
      session = CurlSession::plain(true, {});
    }
  }

  // From here on nothing changes the choice of session; the block logs which script was found and
  // what it decides for a sample address.
  if (session->kind() == CurlSession::Kind::PAC) {
    const auto& script = session->pac_script();
    if (script) {
      auto enc = QStringEncoder(QStringConverter::Utf8);
      // Lone surrogates cannot be encoded and are dropped, as the digest is of the encoded text.
      QString clean;
      clean.reserve(script->text().size());
      for (qsizetype i = 0; i < script->text().size(); ++i) {
        const QChar ch = script->text().at(i);
        // A surrogate pair is copied whole and `++i` steps over its second half, which would
        // otherwise be met again as a lone one.
        if (ch.isHighSurrogate() && i + 1 < script->text().size() && script->text().at(i + 1).isLowSurrogate()) {
          clean += ch;
          clean += script->text().at(++i);
        } else if (!ch.isSurrogate()) {
          clean += ch;
        }
      }
      const QByteArray utf8 = enc.encode(clean);
      const QString sha = QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
      // The size counts characters (code points), not UTF-16 units.
      MLOG_INFO(QStringLiteral("PAC file: FOUND, sha256=%1, size=%2").arg(sha).arg(script->text().toUcs4().size()));
      const QString url = probe_url(_sysconf);
      // A trial run, so that a broken script shows in the log at once. Its failure is not passed
      // on and the session is still returned. On success the engine loaded here stays with the
      // session's script for later calls on this thread.
      try {
        MLOG_INFO(QStringLiteral("PAC decision for %1 : %2").arg(url, script->find_proxy(url, QUrl(url).host())));
      } catch (const std::exception& e) {
        MLOG_INFO(QStringLiteral("PAC decision failed for %1 : %2(%3)")
                      .arg(url, failure_kind(e), QString::fromUtf8(e.what())));
      }
    } else if (found_without_text) {
      MLOG_INFO(QStringLiteral("PAC file: FOUND, js unavailable"));
    } else {
      MLOG_INFO(QStringLiteral("PAC proxy: NOT FOUND"));
    }
  }
  MLOG_INFO(QStringLiteral("session type = ") + session->kind_name());
  return session;
}
