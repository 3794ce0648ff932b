#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <initializer_list>
#include <utility>

// Blocks the Qt signals of a set of objects for the life of the scope and gives each object back
// the blocking state it had before, on every way out (return, exception). Objects that are null,
// or that are destroyed meanwhile, are skipped.
class SignalsBlockedScope {
 public:
  explicit SignalsBlockedScope(std::initializer_list<QObject*> objects) {
    for (QObject* o : objects) {
      if (!o) continue;
      _saved.append({QPointer<QObject>(o), o->blockSignals(true)});
    }
  }
  ~SignalsBlockedScope() {
    // Restored in reverse, so that an object given twice ends as it started.
    for (auto it = _saved.crbegin(); it != _saved.crend(); ++it)
      if (it->first) it->first->blockSignals(it->second);
  }
  SignalsBlockedScope(const SignalsBlockedScope&) = delete;
  SignalsBlockedScope& operator=(const SignalsBlockedScope&) = delete;

 private:
  QList<std::pair<QPointer<QObject>, bool>> _saved;
};

// `auto guard = signals_blocked({a, b, c});` — the guard must be kept in a variable.
[[nodiscard]] inline SignalsBlockedScope signals_blocked(std::initializer_list<QObject*> objects) {
  return SignalsBlockedScope(objects);
}
