#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The one bounded pool on which the pixel work of the program runs: rendering rows, resampling
// and the off-GUI-thread part of a composition pass. A pool of concurrency n keeps n − 1 threads:
// the thread that waits for work always takes part in it, so concurrency 1 runs everything on the
// caller, in order.
//
// A task that no thread has started yet is run by whoever waits for it. So work may be nested
// (a task of the pool waits for tasks it queued) without ever waiting for a free thread: nothing
// deadlocks, whatever the concurrency. Its own mutex and condition variable (not Qt's) keep every
// hand-over visible to ThreadSanitizer.
class WorkPool {
  struct State;

 public:
  // A queued piece of work. Waiting runs it on the waiting thread when no pool thread has started
  // it, so `wait` never blocks on a busy pool; an exception of the work is rethrown by `wait`.
  class Task {
   public:
    Task() = default;
    // Runs the work here unless a pool thread has it already; then waits for it to end.
    void wait() const;
    // Runs the work here if no thread has started it; true when it is finished (here or there).
    bool run_if_pending() const;
    // Drops the work if no thread has started it (it then never runs); true when it was dropped.
    bool cancel() const;
    bool valid() const { return bool(_s); }

   private:
    friend class WorkPool;
    explicit Task(std::shared_ptr<State> s) : _s(std::move(s)) {}
    std::shared_ptr<State> _s;
  };

  explicit WorkPool(int concurrency);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Threads that work at once: the pool's threads plus the waiting caller.
  int concurrency() const { return int(_threads.size()) + 1; }

  // Queues fn for the pool's threads (first in, first out).
  Task submit(std::function<void()> fn);

  // Runs the oldest queued work that no thread has started, on the calling thread; false when
  // there is none. A thread that waits for something else helps with this meanwhile.
  bool run_pending();

  // fn(i) for every i in [0, count), spread over the pool and the calling thread; returns when all
  // are done. The first exception thrown is rethrown after every part has ended.
  void parallel_for(int count, const std::function<void(int)>& fn);

  // The pool of the program. Its concurrency defaults to the cores (at most 8).
  static WorkPool& shared();
  // Replaces the shared pool by one of the given concurrency (tests and benchmarks vary it, the
  // program may bound it). Only while no work runs on the shared pool.
  static void set_shared_concurrency(int concurrency);
  static int default_concurrency();

 private:
  void _loop();
  static void _run(State& s);

  std::mutex _mu;
  std::condition_variable _cv;
  std::deque<std::shared_ptr<State>> _queue;
  bool _stop = false;
  std::vector<std::thread> _threads;
};
