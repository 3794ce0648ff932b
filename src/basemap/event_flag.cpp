/*
 * Mutex-guarded flags for waiting threads, where a set, a time-out or a stop token ends the wait
 * and the count of waiters changes only under the mutex.
 */
#include "event_flag.h"

void EventFlag::set() {
  {
    std::lock_guard<std::mutex> l(_m);
    _flag = true;
  }
  _cv.notify_all();
}

void EventFlag::clear() {
  std::lock_guard<std::mutex> l(_m);
  _flag = false;
}

bool EventFlag::is_set() const {
  std::lock_guard<std::mutex> l(_m);
  return _flag;
}

bool EventFlag::wait(double seconds, std::stop_token stop) const {
  std::unique_lock<std::mutex> l(_m);
  if (seconds <= 0 || stop.stop_requested()) return _flag;
  ++_waiting;
  // The wait releases the mutex, so set() can get in meanwhile.
  const bool set = _cv.wait_for(l, stop, event_flag_detail::to_duration(seconds), [this] { return _flag; });
  --_waiting;
  return set;
}

int EventFlag::waiting() const {
  std::lock_guard<std::mutex> l(_m);
  return _waiting;
}

int StopFlag::waiting() const {
  std::lock_guard<std::mutex> l(_m);
  return _waiting;
}

bool StopFlag::wait(double seconds) const {
  std::unique_lock<std::mutex> l(_m);
  const std::stop_token stop = _source.get_token();
  if (seconds > 0) {
    ++_waiting;
    // The predicate never holds, so just the time-out or the stop token ends this wait.
    _cv.wait_for(l, stop, event_flag_detail::to_duration(seconds), [] { return false; });
    --_waiting;
  }
  return stop.stop_requested();
}
