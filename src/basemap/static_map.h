#pragma once

#include "event_flag.h"
#include "http_types.h"
#include "map_picture.h"
#include "network_status.h"
#include "system_settings.h"
#include "tile_location.h"
#include "tile_math.h"
#include "tile_queue.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <QHash>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class ReconnectableProxySession;

// Tuning of a StaticMap; the defaults are the program's. Tests shorten the waits.
struct StaticMapOptions {
  QString cache_dir;             // empty: the per-user folder "cache"
  double request_timeout = 3.0;  // connect and read (silence) time-out of one tile download
  double transfer_limit = 10.0;  // the whole of one tile download, however steadily it drips
  double wait_step = 1.0;        // the worker's waits for the queue and for the on-line flag
  double store_pause = 60.0;     // after a failed cache write, keep tiles in memory this long
  bool start_worker = true;      // false: no thread (tests drive `work_once` themselves)
};

// The background map of one viewer window: the queue of tiles to fetch, a worker thread that
// downloads the tiles of the latest request into the shared disk cache while the window knows the
// server to be reachable, and the tiles kept in memory while the disk refuses them. The tile
// maths (tile_math.h) and the composition of pictures (map_picture.h) are free functions; the
// geometry and composition operations here call them with the current tile set, the cache and
// the memory store.
class StaticMap {
 public:
  using Span = LonLatSpan;
  using Range = TileRange;
  using Rendered = RenderedMap;

  static constexpr int tsize = 256;

  StaticMap(bool debug, const SystemSettings& sysconf, StaticMapOptions options = {});
  ~StaticMap();  // stops the worker
  StaticMap(const StaticMap&) = delete;
  StaticMap& operator=(const StaticMap&) = delete;

  // --- geometry and composition (GUI thread) ---
  std::optional<Range> ll2xy(int zoom, Span rlon, Span rlat);
  std::vector<TileLocation> tile_locs(int xmin, int xmax, int ymin, int ymax) const;
  Rendered render(int zoom, Span rlon, Span rlat);
  QStringList draw(QImage& image, int xmin, int xmax, int ymin, int ymax);
  // The map picture of a box: complete when the missing list is empty.
  std::pair<QImage, QStringList> orvelmap(int zoom, Span rlon, Span rlat);
  // Whether the last picture of `orvelmap` is the background colour alone (no tile of it could be
  // drawn), which a caller may then stand for with one shared picture.
  bool last_orvelmap_blank() const { return _last_blank; }
  QColor background() const { return _background; }
  // Whether a tile of this list (the missing list of a picture composed earlier) can now be
  // drawn: until one can, composing that picture again gives the same pixels.
  bool any_arrived(const QStringList& missing) const;

  // --- tile set and requests (GUI thread) ---
  void set_maptype(const QString& code);
  void invalidate_queue();
  std::vector<TileLocation> get_missing_tiles(int zoom, Span rlon, Span rlat, bool req_tiles);

  // Called on the worker thread with a tile's cache path once the tile has been stored (as
  // itself or as the no-tile image), so that a window can draw it without waiting for its poll.
  // Replacing or clearing the callback waits for a call in progress: once cleared, it is never
  // called again.
  using TileStored = std::function<void(const QString& cache_path)>;
  void set_tile_stored(TileStored callback);

  // --- flags ---
  // Set while the tile server is reachable (from the controller's online_event).
  EventFlag& online_event() { return _online_event; }
  void set_online(bool online);
  StopFlag& killme() { return _killme; }
  // Sets killme and waits for the worker to end. Its waits and a download in flight end at once.
  void stop();

  // --- worker ---
  // One GET through the session; failures are logged and give (200, nothing).
  std::pair<long, std::optional<QByteArray>> try_get(ReconnectableProxySession& session, const QString& url,
                                                     const RequestOptions& options);
  // The worker's loop (runs on the thread) and one turn of it.
  void get_tiles();
  void work_once(ReconnectableProxySession& session);

  // --- inspection ---
  const QString& tcurr() const { return _set.kind; }
  QString ext() const { return tile_extension(_set.kind); }
  const QString& cache_dir() const { return _set.root; }
  const TileSet& tile_set() const { return _set; }
  int zoom() const { return _zoom; }
  int skip_nones() const { return _skip_nones.load(); }
  std::vector<TileQueue::Entry> queue_snapshot() const { return _missing.snapshot(); }
  // Whether the worker sits in one of its waits (for the on-line flag or for the queue).
  bool worker_waiting() const { return _online_event.waiting() + _missing.waiting() > 0; }
  QString cache_path(int z, long long x, long long y) const;
  // Tiles that could not be stored (disk full) and are drawn from memory meanwhile.
  int memory_tile_count() const;
  QString tile_url(int z, long long x, long long y) const;

  // Failed cache writes (a full disk fails every tile) reach the log once a minute, whichever
  // window's worker meets them.
  static LogLimiter& write_error_log();

  // The extension of a tile set: ".jpg" for the photo set, ".png" for every other code.
  static QString extension_for(const QString& code) { return tile_extension(code); }

 private:
  // A stored tile's picture for the composition: from the cache (a file that does not decode is
  // removed) or from memory; null when there is none.
  QImage _read_tile(const QString& path) const;
  bool _store_notile(const QString& cache_path);  // false: no no-tile image to store
  // Stores a tile in the cache, or in memory while the disk refuses it.
  void _store(const QString& path, const QByteArray& bytes);
  bool _write_file(const QString& path, const QByteArray& bytes);
  bool _has_tile(const QString& path) const;
  std::optional<QByteArray> _memory_tile(const QString& path) const;
  void _announce_stored(const QString& cache_path);

  bool _debug;
  SystemSettings _sysconf;
  StaticMapOptions _opt;
  TileSet _set;  // cache folder, server and the current tile-set code
  QColor _background{255, 255, 255};
  bool _last_blank = false;
  int _zoom = 0;  // of the last geometry request, for `tile_locs`

  TileQueue _missing;
  std::atomic<int> _skip_nones{0};
  std::recursive_mutex _lock;
  EventFlag _online_event;
  StopFlag _killme;
  bool _notile_error_logged = false;                          // worker thread only
  std::chrono::steady_clock::time_point _store_paused_until;  // worker thread only

  // Tiles held in memory while the cache cannot be written; oldest dropped first beyond a limit.
  mutable std::mutex _memory_m;
  QHash<QString, QByteArray> _memory;
  std::deque<QString> _memory_order;
  qint64 _memory_bytes = 0;
  std::mutex _tile_stored_m;
  TileStored _tile_stored;
  std::thread _t;
};
