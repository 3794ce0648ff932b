/*
 * Maps the outcome of a probe to a status and the status to display text, and limits how often a
 * recurring failure is logged. An answer and an exception take separate functions, yet both give
 * the same reason when a proxy refuses credentials. The tooltip shows the reason in brackets for
 * the off-line and configuration error states.
 */
#include "network_status.h"

#include "http_types.h"

NetworkStatus probe_answer_status(long status, bool via_proxy) {
  // A 401 without a proxy comes from the server itself, so it still counts as on-line.
  if (status == 407 || (via_proxy && status == 401)) return {NetworkStatus::State::Offline, PROXY_AUTH_REASON};
  return {NetworkStatus::State::Online, {}};
}

NetworkStatus probe_failure_status(const std::exception& e) {
  if (dynamic_cast<const ProxyConfigError*>(&e))
    return {NetworkStatus::State::ConfigError, QString::fromUtf8(e.what())};
  if (auto h = dynamic_cast<const HttpError*>(&e)) {
    if (h->proxy_status() == 407 || h->proxy_status() == 401) return {NetworkStatus::State::Offline, PROXY_AUTH_REASON};
    return {NetworkStatus::State::Offline, h->kind_name() + QStringLiteral(": ") + h->message()};
  }
  return {NetworkStatus::State::Offline, failure_kind(e) + QStringLiteral(": ") + QString::fromUtf8(e.what())};
}

QString network_mark_text(NetworkStatus::State state) {
  switch (state) {
    case NetworkStatus::State::Online:
      return QStringLiteral("<span style=\"color:#2e7d32\">●</span> オンライン");
    case NetworkStatus::State::Offline:
      return QStringLiteral("<span style=\"color:#9e9e9e\">●</span> オフライン");
    case NetworkStatus::State::ConfigError:
      return QStringLiteral("<span style=\"color:#c62828\">●</span> プロキシ設定エラー");
    case NetworkStatus::State::Unknown:
      break;
  }
  return QStringLiteral("<span style=\"color:#9e9e9e\">○</span> 接続確認中");
}

QString network_mark_tooltip(const NetworkStatus& status) {
  switch (status.state) {
    case NetworkStatus::State::Online:
      return QStringLiteral("タイルサーバーに接続できます");
    case NetworkStatus::State::Offline:
      return QStringLiteral("タイルサーバーに接続できません（") + status.reason + QStringLiteral("）");
    case NetworkStatus::State::ConfigError:
      return QStringLiteral("system.json のプロキシ設定に誤りがあります（") + status.reason + QStringLiteral("）");
    case NetworkStatus::State::Unknown:
      break;
  }
  return QStringLiteral("タイルサーバーへの接続を確認しています");
}

bool LogLimiter::allow(Clock::time_point now) {
  std::lock_guard<std::mutex> l(_m);
  // A refused call leaves _last alone: with one hour, a line at 10:00 blocks 10:59 but not 11:00.
  // _logged lets the first call through, whatever the clock reads.
  if (_logged && now - _last < _interval) return false;
  _logged = true;
  _last = now;
  return true;
}

void LogLimiter::reset() {
  std::lock_guard<std::mutex> l(_m);
  _logged = false;
}

LogLimiter& config_error_log() {
  // One limiter shared by all callers, so they use up the same hour.
  static LogLimiter limiter(std::chrono::hours(1));
  return limiter;
}
