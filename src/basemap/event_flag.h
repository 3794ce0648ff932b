#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

// A flag that one thread sets and others test or wait on (the on-line state). A wait may also
// carry a stop token: asking the thread to stop ends the wait at once.
class EventFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set, the time is up or `stop` is requested; returns whether it is set.
  bool wait(double seconds, std::stop_token stop = {}) const;
  // Threads waiting on the flag now: a test waits for this before it checks what ends a wait.
  int waiting() const;

 private:
  mutable std::mutex _m;
  mutable std::condition_variable_any _cv;
  bool _flag = false;
  mutable int _waiting = 0;
};

// The stop request of a background thread: set once, never cleared. Its token goes into every
// wait and transfer of that thread, so that setting the flag ends them at once instead of at
// their next time-out.
class StopFlag {
 public:
  void set() { _source.request_stop(); }
  bool is_set() const { return _source.stop_requested(); }
  // Waits until the flag is set or the time is up; returns whether it is set.
  bool wait(double seconds) const;
  std::stop_token token() const { return _source.get_token(); }
  // Threads in `wait` now.
  int waiting() const;

 private:
  std::stop_source _source;
  mutable std::mutex _m;
  mutable std::condition_variable_any _cv;
  mutable int _waiting = 0;
};

namespace event_flag_detail {
inline std::chrono::nanoseconds to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}
}  // namespace event_flag_detail
