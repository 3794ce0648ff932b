#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A flag set once by one thread and waited on by another, like a threading event.
class EventFlag {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> l(_m);
      _set = true;
    }
    _cv.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> l(_m);
    _set = false;
  }
  bool is_set() const {
    std::lock_guard<std::mutex> l(_m);
    return _set;
  }
  // True when the flag is (or becomes) set within `seconds`.
  bool wait(double seconds) const {
    std::unique_lock<std::mutex> l(_m);
    return _cv.wait_for(l, std::chrono::duration<double>(seconds), [this] { return _set; });
  }

 private:
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  bool _set = false;
};
