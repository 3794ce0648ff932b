/*
 * Passes entries between threads under one mutex, with put waking a single waiter in get. The
 * accessors take the same mutex, so each answer is only a momentary view.
 */
#include "tile_queue.h"

#include <chrono>

void TileQueue::put(Entry e) {
  {
    std::lock_guard<std::mutex> l(_m);
    _q.push_back(std::move(e));
  }
  _cv.notify_one();
}

bool TileQueue::get(Entry& out, double seconds, std::stop_token stop) {
  std::unique_lock<std::mutex> l(_m);
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // The wait releases the mutex, which lets waiting() see this count meanwhile.
  ++_waiting;
  // An entry already queued is handed out even when stop is requested or the time is zero.
  const bool arrived = _cv.wait_for(l, stop, d, [this] { return !_q.empty(); });
  --_waiting;
  if (!arrived) return false;
  out = std::move(_q.front());
  _q.pop_front();
  return true;
}

bool TileQueue::empty() const {
  std::lock_guard<std::mutex> l(_m);
  return _q.empty();
}

std::size_t TileQueue::size() const {
  std::lock_guard<std::mutex> l(_m);
  return _q.size();
}

std::vector<TileQueue::Entry> TileQueue::snapshot() const {
  std::lock_guard<std::mutex> l(_m);
  return {_q.begin(), _q.end()};
}

int TileQueue::waiting() const {
  std::lock_guard<std::mutex> l(_m);
  return _waiting;
}
