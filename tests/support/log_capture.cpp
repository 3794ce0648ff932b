/*
 * Searches copies of the records taken by records(), so the lock is not held during the search.
 */
#include "log_capture.h"

QStringList LogCapture::messages() const {
  QStringList out;
  for (const QString& r : records()) {
    const int a = r.indexOf(QLatin1Char(' '));
    const int b = a < 0 ? -1 : r.indexOf(QLatin1Char(' '), a + 1);
    // "WARN a.cpp:12 disk full" gives "disk full"; a record with fewer than two spaces is kept
    // whole.
    out << (b < 0 ? r : r.mid(b + 1));
  }
  return out;
}

bool LogCapture::contains(const QString& fragment) const {
  for (const QString& r : records())
    if (r.contains(fragment)) return true;
  return false;
}
