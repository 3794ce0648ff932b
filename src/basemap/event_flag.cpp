#include "event_flag.h"

#include <chrono>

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

bool EventFlag::wait(double seconds) const {
  std::unique_lock<std::mutex> l(_m);
  if (seconds <= 0) return _flag;
  const auto d = std::chrono::duration<double>(seconds);
  return _cv.wait_for(l, std::chrono::duration_cast<std::chrono::nanoseconds>(d), [this] { return _flag; });
}
