#include "composition_job.h"

#include "layer_tiles.h"
#include "work_pool.h"

#include <algorithm>

namespace composition {

namespace {

// The layer task stops between tiles once the job is cancelled or being left.
struct Stopped {};

// Work of a run on the pool. Leaving the run, by its end, a cancel or a failure, drops what has
// not started and waits for what has: every piece refers to the job.
class RunTasks {
 public:
  RunTasks() = default;
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;
  ~RunTasks() {
    for (const WorkPool::Task& t : _tasks) {
      if (t.cancel()) continue;
      try {
        t.wait();
      } catch (...) {  // the run is being left; its own failure is the one reported
      }
    }
  }
  WorkPool::Task add(WorkPool::Task t) {
    _tasks.push_back(t);
    return t;
  }

 private:
  std::vector<WorkPool::Task> _tasks;
};

}  // namespace

CompositionJob::CompositionJob(PassRequest request) : _r(std::move(request)) {
  // Below zoom 1 the picture is made band by band from the top: its tiles are taken in that order.
  if (_r.geometry.zi == 0)
    std::sort(_r.layer_at.begin(), _r.layer_at.end(),
              [](QPoint p, QPoint q) { return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x(); });
  if (!_r.map_source) _r.map_at.clear();
}

CompositionJob::~CompositionJob() {
  cancel();
}

void CompositionJob::cancel() {
  _cancelled = true;
  std::lock_guard<std::mutex> l(_mu);
  _cv.notify_all();
}

void CompositionJob::_publish(QImage tile) {
  std::lock_guard<std::mutex> l(_mu);
  _tiles[_ready] = std::move(tile);
  ++_ready;
  _cv.notify_all();
}

void CompositionJob::_make_layer_tiles() {
  const TifData& t = *_r.layers;
  const int T = _r.tile_size;
  const std::vector<QPoint>& at = _r.layer_at;
  try {
    if (_r.geometry.k == 2) {
      for (std::size_t i = 0; i < at.size() && !_stopping(); ++i)
        _publish(layer_tile_half(t, _r.kind, at[i].x(), at[i].y(), T));
    } else if (_r.geometry.zi == 0) {
      const long long sh = _r.geometry.sh;
      std::size_t next = 0;
      const auto rows_done = [&](const QImage& S, int rows) {
        if (_stopping()) throw Stopped();
        std::lock_guard<std::mutex> l(_mu);
        // Read-only windows on the scaled picture (which they keep alive): no copies.
        for (; next < at.size() && std::min<long long>(at[next].y() + T, sh) <= rows; ++next) {
          const QPoint p = at[next];
          _tiles[next] = QImage(
              S.constBits() + qsizetype(p.y()) * S.bytesPerLine() + qsizetype(p.x()) * 4, T, T, S.bytesPerLine(),
              S.format(), [](void* held) { delete static_cast<QImage*>(held); }, new QImage(S));
        }
        _ready = next;
        _cv.notify_all();
      };
      if (!_r.scaled_layer.isNull()) {
        rows_done(_r.scaled_layer, _r.scaled_layer.height());
        _scaled = _r.scaled_layer;
      } else {
        _scaled = composition::scaled_layer(t, _r.kind, _r.geometry.z, T, rows_done);
      }
    } else {
      for (std::size_t i = 0; i < at.size() && !_stopping(); ++i)
        _publish(layer_tile_zoom_in(t, _r.kind, at[i].x(), at[i].y(), _r.geometry.zi, T));
    }
  } catch (const Stopped&) {
    _scaled = QImage();
  } catch (...) {
    std::lock_guard<std::mutex> l(_mu);
    _error = std::current_exception();
  }
  std::lock_guard<std::mutex> l(_mu);
  _done = true;
  _cv.notify_all();
}

bool CompositionJob::run(const std::function<void(TileReady&&)>& ready) {
  const int T = _r.tile_size;
  // Every picture of a pass is at least one display tile: a tile size beyond what memory holds
  // ends the pass before anything is allocated.
  if (!image_fits(T, T)) throw OutOfImageMemory("display tile", T, T);
  {
    std::lock_guard<std::mutex> l(_mu);
    _tiles.assign(_r.layer_at.size(), QImage());
    _ready = 0;
    _done = false;
    _error = nullptr;
  }
  _map_tiles.assign(_r.map_at.size(), QImage());
  _scaled = QImage();
  _leaving = false;

  WorkPool& pool = WorkPool::shared();
  RunTasks tasks;  // before the flag below: leaving raises the flag first, then waits
  struct LeaveOnExit {
    std::atomic<bool>& flag;
    ~LeaveOnExit() { flag = true; }
  } leave_on_exit{_leaving};
  const WorkPool::Task layer_task =
      _r.layer_at.empty() ? WorkPool::Task() : tasks.add(pool.submit([this] { _make_layer_tiles(); }));

  // The map sources, here, while the layer tiles are being made; their pictures are resampled on
  // the pool, several at once, so each in one piece.
  std::vector<MapSource> sources(_r.map_at.size());
  std::vector<WorkPool::Task> resampling(_r.map_at.size());
  for (std::size_t i = 0; i < _r.map_at.size(); ++i) {
    if (_cancelled) return false;
    sources[i] = _r.map_source(_r.map_at[i]);
    if (!sources[i].tile.isNull()) continue;
    if (sources[i].picture.isNull()) throw OutOfImageMemory("map picture of a display tile", T, T);
    resampling[i] = tasks.add(pool.submit(
        [this, i, pic = std::move(sources[i].picture), T] { _map_tiles[i] = map_tile_from_picture(pic, T, false); }));
  }

  // Layer tiles that no pool thread has begun are made here.
  if (layer_task.valid()) layer_task.run_if_pending();
  for (std::size_t i = 0; i < _r.layer_at.size(); ++i) {
    QImage tile;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(_mu);
        if (_ready > i || _done || _cancelled) break;
      }
      // While the tile is being made, resample map tiles here; with nothing left to help with,
      // wait for the tile.
      if (pool.run_pending()) continue;
      std::unique_lock<std::mutex> l(_mu);
      _cv.wait(l, [&] { return _ready > i || _done || _cancelled; });
    }
    {
      std::lock_guard<std::mutex> l(_mu);
      if (_cancelled) return false;
      if (_ready <= i) break;  // the task failed
      tile = std::move(_tiles[i]);
    }
    ready(TileReady{_r.layer_at[i], TileLayer::Layer, std::move(tile), true, {}, 0, 0});
  }
  if (_cancelled) return false;
  if (layer_task.valid()) layer_task.wait();
  if (_error) std::rethrow_exception(_error);

  for (std::size_t i = 0; i < _r.map_at.size(); ++i) {
    if (_cancelled) return false;
    QImage tile = std::move(sources[i].tile);
    if (tile.isNull()) {
      resampling[i].wait();
      tile = std::move(_map_tiles[i]);
      if (tile.isNull()) throw OutOfImageMemory("map tile", T, T);
    }
    const MapTileAt& m = _r.map_at[i];
    const bool complete = sources[i].missing.isEmpty();
    ready(TileReady{m.at, TileLayer::Map, std::move(tile), complete, std::move(sources[i].missing), m.lon, m.lat});
  }
  return !_cancelled;
}

}  // namespace composition
