#pragma once

#include "log.h"

#include <QMutex>
#include <QStringList>

// Collects log records ("LEVEL file:line message") while alive.
class LogCapture {
 public:
  LogCapture() {
    mlog::set_observer([this](mlog::Level level, const QString& record) {
      QMutexLocker l(&_m);
      _records.append(record);
      if (level == mlog::Level::Error) ++_errors;
    });
  }
  ~LogCapture() { mlog::set_observer({}); }
  QStringList records() const {
    QMutexLocker l(&_m);
    return _records;
  }
  // Messages only (the part after "LEVEL file:line ").
  QStringList messages() const;
  bool contains(const QString& fragment) const;
  int errors() const {
    QMutexLocker l(&_m);
    return _errors;
  }

 private:
  mutable QMutex _m;
  QStringList _records;
  int _errors = 0;
};
