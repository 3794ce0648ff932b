#pragma once

#include "http_types.h"
#include "pac_script.h"

#include <QMap>
#include <QString>

#include <memory>
#include <optional>

// One HTTP client session on libcurl: one easy handle (so connections are reused), used by one
// thread only. It decides the proxy of each request in one of three ways: a fixed scheme ->
// proxy table, the environment (http_proxy, https_proxy, no_proxy, ...), or a PAC script.
class CurlSession {
 public:
  enum class Kind { Plain, PAC };

  // Plain session: with `trust_env` the proxy comes from the environment, else from `proxies`
  // (scheme -> proxy URL; a scheme without entry goes direct).
  static std::unique_ptr<CurlSession> plain(bool trust_env, QMap<QString, QString> proxies);
  // PAC session; without a usable script it behaves like a plain session that trusts the
  // environment.
  static std::unique_ptr<CurlSession> pac(std::optional<PacScript> script, QString pac_url);

  ~CurlSession();
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  Kind kind() const { return _kind; }
  QString kind_name() const;
  bool trust_env() const { return _trust_env; }
  const QMap<QString, QString>& proxies() const { return _proxies; }
  const std::optional<PacScript>& pac_script() const { return _pac; }
  const QString& pac_url() const { return _pac_url; }

  // Proxy credentials sent to whatever proxy a request goes through.
  void set_proxy_auth(std::optional<ProxyCredentials> creds) { _proxy_auth = std::move(creds); }
  const std::optional<ProxyCredentials>& proxy_auth() const { return _proxy_auth; }

  // One GET. Throws HttpError on any failure of the client; an HTTP status is no failure.
  HttpResponse get(const QString& url, const RequestOptions& options);

  void close();

 private:
  CurlSession(Kind kind, bool trust_env, QMap<QString, QString> proxies, std::optional<PacScript> pac, QString pac_url);
  // The proxy for `url`: "" for none, or nothing when the environment decides.
  std::optional<QString> _proxy_for(const QString& url) const;

  Kind _kind;
  bool _trust_env;
  QMap<QString, QString> _proxies;
  std::optional<PacScript> _pac;
  QString _pac_url;
  std::optional<ProxyCredentials> _proxy_auth;
  void* _curl = nullptr;
  void* _multi = nullptr;  // owns the connection pool; lets a stop request wake the transfer
};

// Reads a PAC script (http, https or file URL) directly, without any proxy. Nothing when it
// cannot be had within the time limit or is larger than 1 MB.
std::optional<QString> fetch_pac_text(const QString& url, double timeout_sec = 5.0);
