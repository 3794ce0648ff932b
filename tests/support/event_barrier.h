// Waits that end on an event rather than after a fixed time, for checks that something did not
// happen: they return once whatever could have made it happen has had its turn.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace event_barrier {

// Returns once every event and queued call posted to `context`'s thread before this call has
// been delivered (posted events of one thread arrive in the order they were posted).
inline bool posted_delivered(QObject* context, int timeout_ms = 30000) {
  bool reached = false;
  QMetaObject::invokeMethod(
      context, [&reached] { reached = true; }, Qt::QueuedConnection);
  return QTest::qWaitFor([&reached] { return reached; }, timeout_ms);
}

// Returns once a precise timer of just over `ms`, started now, has fired: every timer of at most
// `ms` started before this call is due first and so has fired before it (timers fire in the
// order they are due), with what it ran on this thread.
inline bool timers_fired(int ms, int timeout_ms = 60000) {
  QTimer t;
  t.setSingleShot(true);
  t.setTimerType(Qt::PreciseTimer);
  QSignalSpy fired(&t, &QTimer::timeout);
  t.start(ms + 1);
  return fired.wait(ms + timeout_ms) || !fired.isEmpty();
}

}  // namespace event_barrier
