#pragma once

#include "composition_plan.h"
#include "tifdata.h"

#include <QImage>
#include <QPoint>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace composition {

// The map of one scene tile as the window's map engine gives it: a finished display tile (kept
// from an earlier pass, or of one colour) or else a picture for the job to resample, with the map
// tiles that were missing from it.
struct MapSource {
  QImage tile;
  QImage picture;
  QStringList missing;
};

// Everything a pass needs, as values: nothing of the window is read while the pass runs.
struct PassRequest {
  // The renderings; read by the pool's threads until `run` returns.
  const TifData* layers = nullptr;
  RenderKind kind = RenderKind::White;
  BlendMode blend = BlendMode::None;
  LayerGeometry geometry;
  int tile_size = 256;
  // Layer tiles to make, in the order they are handed back.
  std::vector<QPoint> layer_at;
  // Below zoom 1/2: the scaled layer of an earlier pass when it still holds (null: made afresh).
  QImage scaled_layer;
  // Map tiles, handed back after the layer tiles in this order; `map_source` is asked for each on
  // the thread that runs the job (the map engine's thread) while the layer tiles are being made.
  std::vector<MapTileAt> map_at;
  std::function<MapSource(const MapTileAt&)> map_source;
};

enum class TileLayer { Layer, Map };

// A finished tile of a pass, for the window to place.
struct TileReady {
  QPoint position;
  TileLayer layer = TileLayer::Layer;
  QImage image;
  bool complete = true;  // a map tile with no map tile missing (layer tiles always are)
  QStringList missing;   // map tiles missing from a map tile
  double lon = 0, lat = 0;
};

// One composition pass as a job: the layer tiles are made on the work pool while the map sources
// are asked for on the running thread; map pictures are resampled on the pool. Finished tiles are
// handed to the running thread one by one, so that placing the first ones overlaps with making
// the next. The pixels do not depend on the pool's concurrency: each tile is made by one task,
// and tiles are handed back in the request's order.
class CompositionJob {
 public:
  explicit CompositionJob(PassRequest request);
  // Cancels the job; a running `run` has ended before a job can be destroyed.
  ~CompositionJob();
  CompositionJob(const CompositionJob&) = delete;
  CompositionJob& operator=(const CompositionJob&) = delete;

  // Runs the pass on the calling thread and the pool; every tile goes to `ready` on the calling
  // thread: the layer tiles first, then the map tiles. Returns when all are handed back (true) or
  // the job was cancelled (false); no tile is handed back after a cancel made on the calling
  // thread (from `ready`, say), and at most the one being handed back after a cancel from another
  // thread. A failure (a picture that memory cannot hold, an exception of `ready` or of
  // `map_source`) is rethrown once every task of the job has ended.
  bool run(const std::function<void(TileReady&&)>& ready);
  // Any thread. Work that has not started is dropped; started work stops between tiles.
  void cancel();
  bool cancelled() const { return _cancelled; }

  const PassRequest& request() const { return _r; }
  // The scaled layer of a completed run below zoom 1/2 (null otherwise), for the next pass.
  QImage scaled_layer() const { return _scaled; }

 private:
  void _make_layer_tiles();
  void _publish(QImage tile);
  bool _stopping() const { return _cancelled || _leaving; }

  PassRequest _r;
  std::atomic<bool> _cancelled{false};
  std::atomic<bool> _leaving{false};
  // Finished layer tiles, from the layer task to the running thread.
  std::mutex _mu;
  std::condition_variable _cv;
  std::vector<QImage> _tiles;
  std::size_t _ready = 0;  // _tiles[0 … _ready) are final
  bool _done = false;
  std::exception_ptr _error;
  std::vector<QImage> _map_tiles;  // resampled on the pool, by map position
  QImage _scaled;
};

}  // namespace composition
