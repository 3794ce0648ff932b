#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <thread>

class QJSEngine;
class QObject;

// A proxy auto-config script. It runs in a QJSEngine that holds nothing but the standard PAC
// helper functions (no file, network or Qt access), and every evaluation is interrupted when it
// runs longer than the time limit: the script comes from the network and is not trusted.
// The engine is made on first use and kept for the thread that made it (a session is used by
// one thread); a call from another thread, or after an interrupted run, gets a fresh engine.
// One watchdog thread, started on the first evaluation, watches every evaluation of the script
// and ends with it.
class PacScript {
 public:
  static constexpr double DEFAULT_TIME_LIMIT = 2.0;

  PacScript(QString url, QString text, double time_limit_sec = DEFAULT_TIME_LIMIT);
  ~PacScript();
  PacScript(PacScript&&) noexcept;
  PacScript& operator=(PacScript&&) noexcept;

  const QString& url() const { return _url; }
  const QString& text() const { return _text; }

  // The script's answer to FindProxyForURL(url, host), e.g. "PROXY 10.0.0.1:8080; DIRECT".
  // Throws HttpError(PACError) when the script fails, answers no string or runs too long.
  QString find_proxy(const QString& url, const QString& host) const;

  // The entries of an answer as proxy URLs for the HTTP client, in order; "DIRECT" stays
  // "DIRECT". Unknown entries are left out.
  static QStringList parse_answer(const QString& answer);

  // Watchdog threads this script has started: one at most, however many evaluations it ran.
  int watchdog_threads_started() const { return _watchdog_threads; }

 private:
  struct Context;
  class Watchdog;
  Watchdog& _watchdog() const;
  // Loads the script into a new context; throws HttpError(PACError).
  std::unique_ptr<Context> _load() const;
  QString _call(Context& ctx, const QString& url, const QString& host) const;

  QString _url;
  QString _text;
  double _time_limit;
  mutable std::unique_ptr<Context> _ctx;
  mutable std::thread::id _ctx_thread;
  mutable std::unique_ptr<Watchdog> _dog;
  mutable int _watchdog_threads = 0;
};
