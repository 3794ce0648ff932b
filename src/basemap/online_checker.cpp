#include "online_checker.h"

#include "log.h"
#include "reconnectable_proxy_session.h"

namespace {

void log_unexpected_probe(const std::exception& e) {
  // A broken configuration fails the same way at every probe: say so once, not every few seconds.
  if (dynamic_cast<const ProxyConfigError*>(&e) && !config_error_log().allow()) return;
  MLOG_EXCEPTION(
      QStringLiteral("workerN: Unexpected exception(%1): %2").arg(failure_kind(e), QString::fromUtf8(e.what())), e);
}

}  // namespace

void check_isOnline(const SystemSettings& sysconf, StopFlag& killme, double network_timeoutSec,
                    const std::function<void(bool)>& emit_online, double read_timeoutSec,
                    const std::function<void(const NetworkStatus&)>& report_status) {
  const auto report = [&](const NetworkStatus& s) {
    if (report_status) report_status(s);
  };
  std::unique_ptr<ReconnectableProxySession> session;
  try {
    session = get_proxy_session(sysconf);
  } catch (const std::exception& e) {
    log_unexpected_probe(e);
    report(probe_failure_status(e));
    return;
  }
  const QString url = probe_url(sysconf);
  RequestOptions o;
  o.connect_timeout = network_timeoutSec;
  o.read_timeout = read_timeoutSec;
  // A server that drips its answer must not hold the probe beyond its two time-outs.
  o.total_timeout = network_timeoutSec + read_timeoutSec;
  o.stop = killme.token();
  do {
    bool online = false;
    NetworkStatus status;
    try {
      const HttpResponse r = session->get(url, o);
      if (r.status != 404) MLOG_INFO(QStringLiteral("workerN: res status_code: %1").arg(r.status));
      status = probe_answer_status(r.status, r.via_proxy);
      // A proxy that refuses our credentials answers, but no tile will come through it.
      online = status.state == NetworkStatus::State::Online;
    } catch (const HttpError& e) {
      if (e.kind() == HttpError::Kind::Cancelled) break;  // stop was asked during the probe
      MLOG_INFO(QStringLiteral("workerN: network error(%1): %2").arg(e.kind_name(), e.message()));
      status = probe_failure_status(e);
    } catch (const std::exception& e) {
      log_unexpected_probe(e);
      status = probe_failure_status(e);
    }
    emit_online(online);
    report(status);
  } while (!killme.wait(network_timeoutSec));
  session->close();
}
