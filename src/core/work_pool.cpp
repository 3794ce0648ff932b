/*
 * Runs submitted functions on a fixed set of threads and on the threads that wait for them. Each
 * piece of work is a State shared by the queue and its Task handles: claim moves it from Pending
 * to Running for exactly one thread, then _run or cancel moves it to Done and wakes the waiters. A
 * State claimed through its Task stays queued until it is popped, so whoever pops one must claim
 * it before running it. The pool's mutex guards the queue and the stop flag, a State's own mutex
 * its phase and error.
 */
#include "work_pool.h"

#include <algorithm>
#include <atomic>

struct WorkPool::State {
  enum class Phase { Pending, Running, Done };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  std::function<void()> fn;
  std::exception_ptr error;

  // Takes the work for the calling thread; false when another thread has it.
  bool claim() {
    std::lock_guard<std::mutex> l(mu);
    if (phase != Phase::Pending) return false;
    phase = Phase::Running;
    return true;
  }
};

void WorkPool::_run(State& s) {
  std::exception_ptr error;
  try {
    // Called without the lock: the claim made this thread the only one to touch fn, and the work
    // may itself wait for other tasks.
    s.fn();
  } catch (...) {
    error = std::current_exception();
  }
  std::function<void()> done_with;
  {
    std::lock_guard<std::mutex> l(s.mu);
    done_with = std::move(s.fn);  // captures are released outside the lock
    s.error = error;
    s.phase = State::Phase::Done;
  }
  s.cv.notify_all();
}

bool WorkPool::Task::run_if_pending() const {
  if (!_s) return true;
  if (_s->claim()) {
    _run(*_s);
    return true;
  }
  std::lock_guard<std::mutex> l(_s->mu);
  return _s->phase == State::Phase::Done;
}

bool WorkPool::Task::cancel() const {
  if (!_s || !_s->claim()) return false;
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> l(_s->mu);
    dropped = std::move(_s->fn);
    // Dropped work ends as Done without an error, so a later wait returns normally.
    _s->phase = State::Phase::Done;
  }
  _s->cv.notify_all();
  return true;
}

void WorkPool::Task::wait() const {
  if (!_s) return;
  // A failed claim means that the work is running or done elsewhere; the wait below covers both.
  // The error stays stored, so a second wait rethrows it again.
  if (_s->claim()) _run(*_s);
  std::unique_lock<std::mutex> l(_s->mu);
  _s->cv.wait(l, [this] { return _s->phase == State::Phase::Done; });
  if (_s->error) std::rethrow_exception(_s->error);
}

WorkPool::WorkPool(int concurrency) {
  // The waiting caller counts as one: concurrency 4 starts 3 threads, 1 or less starts none.
  const int threads = std::max(1, concurrency) - 1;
  _threads.reserve(std::size_t(threads));
  for (int i = 0; i < threads; ++i) _threads.emplace_back([this] { _loop(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> l(_mu);
    _stop = true;
  }
  _cv.notify_all();
  for (auto& t : _threads) t.join();
  // Work still queued was never waited for: run it, so that no waiter is left hanging.
  for (auto& s : _queue)
    if (s->claim()) _run(*s);
}

void WorkPool::_loop() {
  for (;;) {
    std::shared_ptr<State> s;
    {
      std::unique_lock<std::mutex> l(_mu);
      _cv.wait(l, [this] { return _stop || !_queue.empty(); });
      // Stopping alone does not end the loop: entries still queued are taken first.
      if (_queue.empty()) return;
      s = std::move(_queue.front());
      _queue.pop_front();
    }
    // Work that its waiter took meanwhile is skipped.
    if (s->claim()) _run(*s);
  }
}

bool WorkPool::run_pending() {
  for (;;) {
    std::shared_ptr<State> s;
    {
      std::lock_guard<std::mutex> l(_mu);
      if (_queue.empty()) return false;
      s = std::move(_queue.front());
      _queue.pop_front();
    }
    if (s->claim()) {
      _run(*s);
      return true;
    }
  }
}

WorkPool::Task WorkPool::submit(std::function<void()> fn) {
  auto s = std::make_shared<State>();
  s->fn = std::move(fn);
  if (_threads.empty()) return Task(s);  // nobody but the waiter will run it
  {
    std::lock_guard<std::mutex> l(_mu);
    _queue.push_back(s);
  }
  _cv.notify_one();
  return Task(s);
}

void WorkPool::parallel_for(int count, const std::function<void(int)>& fn) {
  if (count <= 0) return;
  std::vector<Task> tasks;
  tasks.reserve(std::size_t(count - 1));
  for (int i = 1; i < count; ++i) tasks.push_back(submit([&fn, i] { fn(i); }));
  std::exception_ptr error;
  try {
    // Part 0 runs here; with count 4, parts 1 to 3 were submitted before it.
    fn(0);
  } catch (...) {
    error = std::current_exception();
  }
  // Every part must end before returning: they refer to the caller's frame.
  for (const Task& t : tasks) {
    try {
      t.wait();
    } catch (...) {
      // Tasks are waited for in index order, so the failure kept is the one with the lowest index,
      // not the earliest in time.
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

namespace {

std::mutex shared_mu;
std::unique_ptr<WorkPool> shared_pool;
std::atomic<WorkPool*> shared_ptr_fast{nullptr};

}  // namespace

int WorkPool::default_concurrency() {
  // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1.
  return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

WorkPool& WorkPool::shared() {
  // The acquire pairs with the release stores below: a thread that sees the pointer also sees the
  // finished pool, without taking the mutex.
  if (WorkPool* p = shared_ptr_fast.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> l(shared_mu);
  if (!shared_pool) {
    shared_pool = std::make_unique<WorkPool>(default_concurrency());
    shared_ptr_fast.store(shared_pool.get(), std::memory_order_release);
  }
  return *shared_pool;
}

void WorkPool::set_shared_concurrency(int concurrency) {
  std::lock_guard<std::mutex> l(shared_mu);
  // Cleared before the old pool goes, so that a concurrent shared() falls through to the mutex and
  // waits for the new pool.
  shared_ptr_fast.store(nullptr, std::memory_order_release);
  shared_pool.reset();
  shared_pool = std::make_unique<WorkPool>(concurrency);
  shared_ptr_fast.store(shared_pool.get(), std::memory_order_release);
}
