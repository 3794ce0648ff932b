/*
 * Finds a proxy script by asking the system's configuration sources for an address and fetching
 * it. Each source yields an address or an empty string; from_url() turns that into a file with
 * text or into nothing, and the first success ends the search. An override set by
 * set_pac_discovery() takes the place of the whole search, and a mutex guards it.
 */
#include "pac_discovery.h"

#include "curl_session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

namespace {

std::mutex g_mutex;
PacDiscovery g_override;

std::optional<PacFile> from_url(const QString& url) {
  if (url.trimmed().isEmpty()) return std::nullopt;
  auto text = fetch_pac_text(url.trimmed());
  if (!text) return std::nullopt;
  return PacFile{url.trimmed(), std::move(text)};
}

#ifdef _WIN32
QString winhttp_autoconfig_url() {
  QString url;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&cfg)) {
    if (cfg.lpszAutoConfigUrl) url = QString::fromWCharArray(cfg.lpszAutoConfigUrl);
    const bool auto_detect = cfg.fAutoDetect;
    if (cfg.lpszAutoConfigUrl) GlobalFree(cfg.lpszAutoConfigUrl);
    if (cfg.lpszProxy) GlobalFree(cfg.lpszProxy);
    if (cfg.lpszProxyBypass) GlobalFree(cfg.lpszProxyBypass);
    // A configured address wins; detection over DHCP and DNS runs just when there is none.
    if (url.isEmpty() && auto_detect) {
      LPWSTR detected = nullptr;
      if (WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &detected) &&
          detected) {
        url = QString::fromWCharArray(detected);
        GlobalFree(detected);
      }
    }
  }
  return url;
}
#else
QString kde_autoconfig_url() {
  const QString path =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/kioslaverc");
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
  QTextStream in(&f);
  // The two keys may come in either order, so both are collected and judged at the end of the
  // file.
  bool in_section = false, pac_mode = false;
  QString url;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      in_section = line == QLatin1String("[Proxy Settings]");
      continue;
    }
    if (!in_section) continue;
    if (line == QLatin1String("ProxyType=2")) pac_mode = true;
    if (line.startsWith(QLatin1String("Proxy Config Script=")))
      url = line.mid(int(qstrlen("Proxy Config Script="))).trimmed();
  }
  return pac_mode ? url : QString();
}

QString gsettings_get(const QString& key) {
  QProcess p;
  p.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), key});
  // A program that hangs costs about 3 seconds at most before it is killed, plus up to 500 ms to
  // let it end.
  if (!p.waitForStarted(1000) || !p.waitForFinished(2000) || p.exitCode() != 0) {
    p.kill();
    p.waitForFinished(500);
    return {};
  }
  QString v = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  // gsettings prints strings in quotes: 'auto' becomes auto, which the mode test relies on. The
  // size test keeps a lone quote from counting as both ends.
  if (v.size() >= 2 && v.startsWith(QLatin1Char('\'')) && v.endsWith(QLatin1Char('\''))) v = v.mid(1, v.size() - 2);
  return v;
}

QString gnome_autoconfig_url() {
  if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) return {};
  if (gsettings_get(QStringLiteral("mode")) != QLatin1String("auto")) return {};
  return gsettings_get(QStringLiteral("autoconfig-url"));
}
#endif

std::optional<PacFile> system_discovery() {
#ifdef _WIN32
  return from_url(winhttp_autoconfig_url());
#else
  if (auto f = from_url(qEnvironmentVariable("auto_proxy"))) return f;
  if (auto f = from_url(kde_autoconfig_url())) return f;
  if (auto f = from_url(gnome_autoconfig_url())) return f;
  // A variable that is set but empty passes an empty address, which from_url() turns down without
  // a fetch.
  const QString wpad = qEnvironmentVariableIsSet("MIRELO_WPAD_URL") ? qEnvironmentVariable("MIRELO_WPAD_URL")
                                                                    : QStringLiteral("http://wpad/wpad.dat");
  return from_url(wpad);
#endif
}

}  // namespace

std::optional<PacFile> discover_pac() {
  PacDiscovery d;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    // Copied so that the call below runs without the lock; a discovery that itself calls
    // set_pac_discovery() would otherwise deadlock.
    d = g_override;
  }
  return d ? d() : system_discovery();
}

void set_pac_discovery(PacDiscovery discovery) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_override = std::move(discovery);
}
