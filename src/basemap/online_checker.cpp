#include "online_checker.h"

#include "log.h"
#include "reconnectable_proxy_session.h"

void check_isOnline(const SystemSettings& sysconf, StopFlag& killme, double network_timeoutSec,
                    const std::function<void(bool)>& emit_online, double read_timeoutSec) {
  std::unique_ptr<ReconnectableProxySession> session;
  try {
    session = get_proxy_session(sysconf);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(
        QStringLiteral("workerN: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
    return;
  }
  const QString url = probe_url(sysconf);
  RequestOptions o;
  o.connect_timeout = network_timeoutSec;
  o.read_timeout = read_timeoutSec;
  do {
    bool online = false;
    try {
      const HttpResponse r = session->get(url, o);
      if (r.status != 404) MLOG_INFO(QStringLiteral("workerN: res status_code: %1").arg(r.status));
      online = true;
    } catch (const HttpError& e) {
      MLOG_INFO(QStringLiteral("workerN: network error(%1): %2").arg(e.kind_name(), e.message()));
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(
          QStringLiteral("workerN: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
    }
    emit_online(online);
  } while (!killme.wait(network_timeoutSec));
  session->close();
}
