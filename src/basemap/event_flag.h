#pragma once

#include <condition_variable>
#include <mutex>

// A flag that one thread sets and others test or wait on (stop requests, the on-line state).
class EventFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or the time is up; returns whether it is set.
  bool wait(double seconds) const;

 private:
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  bool _flag = false;
};

// The stop request of a background thread: set once, never cleared.
using StopFlag = EventFlag;
