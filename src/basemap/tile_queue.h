#pragma once

#include "tile_location.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

// Unbounded FIFO of tile requests shared by the GUI thread and a tile worker. An entry is a
// tile or a null sentinel (std::nullopt) that marks where an outdated request pass ends.
class TileQueue {
 public:
  using Entry = std::optional<TileLocation>;

  void put(Entry e);
  // Takes the head, waiting at most `seconds`; false when nothing arrived in time or `stop` was
  // requested.
  bool get(Entry& out, double seconds, std::stop_token stop = {});
  bool empty() const;
  std::size_t size() const;
  std::vector<Entry> snapshot() const;
  // Threads waiting in `get` now.
  int waiting() const;

 private:
  mutable std::mutex _m;
  std::condition_variable_any _cv;
  std::deque<Entry> _q;
  int _waiting = 0;
};
