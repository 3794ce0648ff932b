#include "startup_trace.h"

#include "log_debug.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace startup_trace {
namespace {

struct Clock {
  QElapsedTimer since_start;
  qint64 last = 0;
  bool done = false;  // the first window is shown: later windows are no part of the start
};

Clock& clock() {
  static Clock c;
  return c;
}

// Milliseconds since the first mark and since the previous one.
std::pair<qint64, qint64> step_times() {
  Clock& c = clock();
  if (!c.since_start.isValid()) c.since_start.start();
  const qint64 now = c.since_start.elapsed();
  const qint64 step = now - c.last;
  c.last = now;
  return {now, step};
}

}  // namespace

void mark(const char* step) {
  if (clock().done) return;
  const auto [total, delta] = step_times();
  MLOG_DEBUG(QStringLiteral("start-up: %1 at %2 ms (+%3 ms)").arg(QLatin1String(step)).arg(total).arg(delta));
}

void first_window() {
  if (clock().done) return;
  clock().done = true;
  const auto [total, delta] = step_times();
  MLOG_DEBUG(QStringLiteral("start-up: first window shown at %1 ms (+%2 ms), epoch ms %3")
                 .arg(total)
                 .arg(delta)
                 .arg(QDateTime::currentMSecsSinceEpoch()));
}

}  // namespace startup_trace
