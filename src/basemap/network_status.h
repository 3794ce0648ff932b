#pragma once

#include <QMetaType>
#include <QString>

#include <chrono>
#include <exception>
#include <mutex>

// What the last on-line probe found, for the mark in a window's status bar.
struct NetworkStatus {
  enum class State { Unknown, Online, Offline, ConfigError };
  State state = State::Unknown;
  QString reason;  // why off-line or what is wrong with the configuration; empty when on-line

  bool operator==(const NetworkStatus&) const = default;
};
Q_DECLARE_METATYPE(NetworkStatus)

// The reason given when a proxy refuses our credentials (or asks for some).
inline const QString PROXY_AUTH_REASON = QStringLiteral("proxy authentication");

// What a probe that got an HTTP answer means: any answer is on-line, except a proxy that wants
// other credentials (407, or 401 from a proxy that answers like a server).
NetworkStatus probe_answer_status(long status, bool via_proxy);
// What a failed probe means: a broken proxy configuration, a proxy refusing the credentials of
// a tunnel, or simply no network.
NetworkStatus probe_failure_status(const std::exception& e);

// The status bar mark (rich text) and its tooltip.
QString network_mark_text(NetworkStatus::State state);
QString network_mark_tooltip(const NetworkStatus& status);

// Lets a recurring failure reach the log once, then at most once per interval, whatever thread
// reports it.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogLimiter(Clock::duration interval) : _interval(interval) {}
  bool allow(Clock::time_point now = Clock::now());
  void reset();

 private:
  std::mutex _m;
  Clock::duration _interval;
  bool _logged = false;
  Clock::time_point _last;
};

// Configuration errors of the network (broken `proxies`): one ERROR line, then one an hour.
LogLimiter& config_error_log();
