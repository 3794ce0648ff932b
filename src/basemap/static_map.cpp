/*
 * Turns a window's requests for map pictures and missing tiles into calls of the free tile
 * functions and entries of the download queue. Pictures are composed through `_read_tile`, which
 * looks in the disk cache and then in memory. `get_missing_tiles` lists what neither holds and can
 * queue it for the worker thread. `_zoom` is shared state: `tile_locs` and `draw` take no zoom and
 * work with the one set last by `ll2xy`, `render` or `orvelmap`.
 */
#include "static_map.h"

#include "log.h"
#include "path_utils.h"
#include "tile_math.h"

#include <QFile>
#include <QFileInfo>

StaticMap::StaticMap(bool debug, const SystemSettings& sysconf, StaticMapOptions options)
    : _debug(debug), _sysconf(sysconf), _opt(std::move(options)) {
  // Trailing slashes are cut, so "/tmp/cache//" becomes "/tmp/cache", while a lone "/" stays.
  _set.root = _opt.cache_dir.isEmpty() ? cfg_temp_dir(QStringLiteral("cache")) : _opt.cache_dir;
  while (_set.root.endsWith(QLatin1Char('/')) && _set.root.size() > 1) _set.root.chop(1);
  _set.server = _sysconf.tile_server();
  _set.kind = QStringLiteral("pale");
  if (_opt.start_worker) _t = std::thread([this] { get_tiles(); });
  set_maptype(QStringLiteral("pale"));
}

StaticMap::~StaticMap() {
  stop();
}

void StaticMap::stop() {
  // The flag must be set before the join, or the worker would have no reason to end. A repeated
  // call, such as the destructor's, finds nothing to join. The worker itself must not call this,
  // as a thread cannot join itself.
  _killme.set();
  if (_t.joinable()) _t.join();
}

void StaticMap::set_online(bool online) {
  if (online)
    _online_event.set();
  else
    _online_event.clear();
}

void StaticMap::set_maptype(const QString& code) {
  if (code == _set.kind) return;
  _set.kind = code;
  // Queued tiles were listed for the previous code and are outdated now.
  invalidate_queue();
}

// Queued entries are not removed; an empty entry behind them marks where the outdated ones end.
// The counter rises first, so a marker is already counted when it can be taken. An empty queue
// needs no marker.
void StaticMap::invalidate_queue() {
  std::lock_guard<std::recursive_mutex> l(_lock);
  if (_missing.empty()) return;
  ++_skip_nones;
  _missing.put(std::nullopt);
}

QString StaticMap::cache_path(int z, long long x, long long y) const {
  return _set.path(z, x, y);
}

QString StaticMap::tile_url(int z, long long x, long long y) const {
  return _set.url(z, x, y);
}

std::optional<StaticMap::Range> StaticMap::ll2xy(int zoom, Span rlon, Span rlat) {
  _zoom = zoom;
  return tile_range(zoom, rlon, rlat);
}

std::vector<TileLocation> StaticMap::tile_locs(int xmin, int xmax, int ymin, int ymax) const {
  return ::tile_locs(_set, _zoom, TileRange{xmin, xmax, ymin, ymax});
}

QImage StaticMap::_read_tile(const QString& path) const {
  QImage tile;
  if (QFileInfo::exists(path)) {
    tile.load(path);
    if (tile.isNull()) {
      // Not a picture (damaged on disk): forget it, so that the next request pass lists the
      // tile as missing and fetches it again.
      MLOG_WARNING(QStringLiteral("cache file does not decode, removed: ") + path);
      QFile::remove(path);
    }
  } else if (const auto bytes = _memory_tile(path)) {
    tile.loadFromData(*bytes);
  }
  return tile;
}

StaticMap::Rendered StaticMap::render(int zoom, Span rlon, Span rlat) {
  _zoom = zoom;
  return render_map(
      _set, zoom, rlon, rlat, [this](const QString& p) { return _read_tile(p); }, _background, tsize);
}

QStringList StaticMap::draw(QImage& image, int xmin, int xmax, int ymin, int ymax) {
  return draw_tiles(
      image, tile_locs(xmin, xmax, ymin, ymax), [this](const QString& p) { return _read_tile(p); }, tsize);
}

std::pair<QImage, QStringList> StaticMap::orvelmap(int zoom, Span rlon, Span rlat) {
  // `render` of the clamped box sets the zoom as well (a box empty after clamping leaves it).
  const TileBox b = clamp_tile_box(rlon, rlat);
  if (!(b.west > b.east || b.south > b.north)) _zoom = zoom;
  BoxPicture pic = compose_box(
      _set, zoom, rlon, rlat, [this](const QString& p) { return _read_tile(p); }, _background, tsize);
  _last_blank = pic.blank;
  return {std::move(pic.image), std::move(pic.missing)};
}

bool StaticMap::any_arrived(const QStringList& missing) const {
  // The same candidates as `draw` looks for.
  for (const QString& path : missing)
    for (const QString& c : tile_candidates(path))
      if (_has_tile(c)) return true;
  return false;
}

std::vector<TileLocation> StaticMap::get_missing_tiles(int zoom, Span rlon, Span rlat, bool req_tiles) {
  const auto range = ll2xy(zoom, rlon, rlat);
  if (!range) return {};
  std::vector<TileLocation> locs = tile_locs(range->xmin, range->xmax, range->ymin, range->ymax);
  // Sorting precedes the filter, which keeps the order, so missing tiles nearest the centre are
  // queued first.
  sort_centre_first(locs, *range);
  std::vector<TileLocation> kept;
  for (auto& l : locs)
    if (!_has_tile(l.path)) kept.push_back(std::move(l));
  if (req_tiles) {
    // Held over the marker and the new tiles together. `invalidate_queue` takes the same mutex
    // again, hence a recursive one. With a and b queued and c and d missing, the queue becomes a,
    // b, empty, c, d.
    std::lock_guard<std::recursive_mutex> l(_lock);
    invalidate_queue();
    for (const auto& t : kept) _missing.put(t);
  }
  return kept;
}
