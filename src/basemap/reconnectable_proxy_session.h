#pragma once

#include "curl_session.h"
#include "http_types.h"
#include "system_settings.h"

#include <memory>
#include <optional>

// The HTTP session of one thread, built from the `proxies` object of the system settings: a
// fixed proxy table ("HTTP"), a PAC script at a given address ("PAC"), or whatever the system
// offers (any other proxy_type: a discovered PAC script, else the environment). The client
// session is made on the first request and made anew, with one retry, when a request fails at
// the connection level. Not to be shared between threads. Closing on destruction makes the
// object a scope guard.
class ReconnectableProxySession {
 public:
  // Throws ProxyConfigError when the settings have no `proxies` object.
  explicit ReconnectableProxySession(const SystemSettings& sysconf);
  ~ReconnectableProxySession();
  ReconnectableProxySession(const ReconnectableProxySession&) = delete;
  ReconnectableProxySession& operator=(const ReconnectableProxySession&) = delete;

  // Throws HttpError (after the one retry) or ProxyConfigError (broken proxy settings).
  HttpResponse get(const QString& url, const RequestOptions& options);
  void close();

  bool has_session() const { return bool(_session); }
  bool has_credentials() const { return bool(_auth); }
  // The current client session, for inspection.
  const CurlSession* session() const { return _session.get(); }

 private:
  void _recreate_session();
  std::unique_ptr<CurlSession> _get_proxy_session();

  SystemSettings _sysconf;
  std::unique_ptr<CurlSession> _session;
  std::optional<ProxyCredentials> _auth;
};

std::unique_ptr<ReconnectableProxySession> get_proxy_session(const SystemSettings& sysconf);

// The on-line probe: tile z=1, x=1, y=1 of the set "pale" below the server root.
QString probe_url(const SystemSettings& sysconf);
