#include "static_map.h"

#include "log.h"
#include "path_utils.h"
#include "tile_math.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

constexpr double MAX_LAT = 85.0;
constexpr double MAX_LON = 179.999;

struct Box {
  double west, east, south, north;
};

Box clamp_box(StaticMap::Span rlon, StaticMap::Span rlat) {
  return Box{std::max(rlon.first, -MAX_LON), std::min(rlon.second, MAX_LON), std::max(rlat.first, -MAX_LAT),
             std::min(rlat.second, MAX_LAT)};
}

int ifloor(double v) {
  return int(std::floor(v));
}

}  // namespace

StaticMap::StaticMap(bool debug, const SystemSettings& sysconf, StaticMapOptions options)
    : _debug(debug), _sysconf(sysconf), _opt(std::move(options)) {
  _cache_dir = _opt.cache_dir.isEmpty() ? cfg_temp_dir(QStringLiteral("cache")) : _opt.cache_dir;
  while (_cache_dir.endsWith(QLatin1Char('/')) && _cache_dir.size() > 1) _cache_dir.chop(1);
  _server = _sysconf.tile_server();
  _tcurr = QStringLiteral("pale");
  if (_opt.start_worker) _t = std::thread([this] { get_tiles(); });
  set_maptype(QStringLiteral("pale"));
}

StaticMap::~StaticMap() {
  stop();
}

void StaticMap::stop() {
  _killme.set();
  if (_t.joinable()) _t.join();
}

void StaticMap::set_online(bool online) {
  if (online)
    _online_event.set();
  else
    _online_event.clear();
}

QString StaticMap::extension_for(const QString& code) {
  return code == QLatin1String("seamlessphoto") ? QStringLiteral(".jpg") : QStringLiteral(".png");
}

void StaticMap::set_maptype(const QString& code) {
  _ext = extension_for(code);
  _path_template = _cache_dir + QLatin1Char('/') + code + QStringLiteral("/%1/%2/%3") + _ext;
  _url_template = _server + QStringLiteral("/xyz/") + code + QStringLiteral("/%1/%2/%3") + _ext;
  if (code != _tcurr) {
    _tcurr = code;
    invalidate_queue();
  }
}

void StaticMap::invalidate_queue() {
  std::lock_guard<std::recursive_mutex> l(_lock);
  if (_missing.empty()) return;
  ++_skip_nones;
  _missing.put(std::nullopt);
}

QString StaticMap::cache_path(int z, long long x, long long y) const {
  return _path_template.arg(z).arg(x).arg(y);
}

QString StaticMap::tile_url(int z, long long x, long long y) const {
  return _url_template.arg(z).arg(x).arg(y);
}

void StaticMap::_set_zoom(int zoom) {
  _zoom = zoom;
  _tmax = 1LL << std::clamp(zoom, 0, 40);
}

std::optional<StaticMap::Range> StaticMap::ll2xy(int zoom, Span rlon, Span rlat) {
  _set_zoom(zoom);
  const Box b = clamp_box(rlon, rlat);
  if (b.south >= b.north || b.west >= b.east) return std::nullopt;
  return Range{ifloor(lon2x(b.west, zoom)), ifloor(lon2x(b.east, zoom)), ifloor(lat2y(b.north, zoom)),
               ifloor(lat2y(b.south, zoom))};
}

std::vector<TileLocation> StaticMap::tile_locs(int xmin, int xmax, int ymin, int ymax) const {
  std::vector<TileLocation> out;
  if (xmax < xmin || ymax < ymin) return out;
  out.reserve(std::size_t(xmax - xmin + 1) * std::size_t(ymax - ymin + 1));
  for (int x = xmin; x <= xmax; ++x) {
    for (int y = ymin; y <= ymax; ++y) {
      const long long tx = floor_mod((long long)x, _tmax), ty = floor_mod((long long)y, _tmax);
      out.push_back(TileLocation{x - xmin, y - ymin, cache_path(_zoom, tx, ty), tile_url(_zoom, tx, ty)});
    }
  }
  return out;
}

StaticMap::Rendered StaticMap::render(int zoom, Span rlon, Span rlat) {
  _set_zoom(zoom);
  const int xmin = ifloor(lon2x(rlon.first, zoom));
  int xmax = ifloor(lon2x(rlon.second, zoom));
  if (xmax < xmin) xmax += int(_tmax);
  const int ymin = ifloor(lat2y(rlat.second, zoom));
  int ymax = ifloor(lat2y(rlat.first, zoom));
  if (ymax < ymin) ymax += int(_tmax);
  QImage img(tsize * (xmax - xmin + 1), tsize * (ymax - ymin + 1), QImage::Format_RGB32);
  img.fill(_background);
  QStringList missing = draw(img, xmin, xmax, ymin, ymax);
  return Rendered{std::move(img), Range{xmin, xmax, ymin, ymax}, std::move(missing)};
}

QStringList StaticMap::draw(QImage& image, int xmin, int xmax, int ymin, int ymax) {
  QStringList missing;
  QPainter p(&image);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const auto locs = tile_locs(xmin, xmax, ymin, ymax);
  for (const TileLocation& loc : locs) {
    QStringList candidates{loc.path};
    if (!loc.path.endsWith(QLatin1String(".png"))) candidates << tile_png_path(loc.path);
    bool drawn = false;
    for (const QString& c : candidates) {
      QImage tile;
      if (QFileInfo::exists(c)) {
        tile.load(c);
        if (tile.isNull()) {
          // Not a picture (damaged on disk): forget it, so that the next request pass lists the
          // tile as missing and fetches it again.
          MLOG_WARNING(QStringLiteral("cache file does not decode, removed: ") + c);
          QFile::remove(c);
          continue;
        }
      } else if (const auto bytes = _memory_tile(c)) {
        tile.loadFromData(*bytes);
      }
      if (tile.isNull()) continue;
      p.drawImage(QPoint(tsize * loc.col, tsize * loc.row), tile.convertToFormat(QImage::Format_ARGB32_Premultiplied));
      drawn = true;
      break;
    }
    if (!drawn) missing << loc.path;
  }
  return missing;
}

std::pair<QImage, QStringList> StaticMap::orvelmap(int zoom, Span rlon, Span rlat) {
  const Box b = clamp_box(rlon, rlat);
  if (b.west > b.east || b.south > b.north) {
    QImage white(1, 1, QImage::Format_ARGB32);
    white.fill(Qt::white);
    _last_blank = false;
    return {white, {}};
  }
  Rendered r = render(zoom, {b.west, b.east}, {b.south, b.north});
  _last_blank =
      r.missing.size() == qsizetype(r.range.xmax - r.range.xmin + 1) * qsizetype(r.range.ymax - r.range.ymin + 1);
  const double x0 = lon2x(b.west, zoom), x1 = lon2x(b.east, zoom);
  const double y0 = lat2y(b.south, zoom), y1 = lat2y(b.north, zoom);
  const int cx = int(std::nearbyint(tsize * (x0 - std::floor(x0))));
  const int cy = int(std::nearbyint(tsize * (y1 - std::floor(y1))));
  const int wx = int(std::nearbyint(tsize * (x1 - x0)));
  const int wy = int(std::nearbyint(tsize * (y0 - y1)));
  return {r.image.copy(cx, cy, wx, wy), std::move(r.missing)};
}

bool StaticMap::any_arrived(const QStringList& missing) const {
  // The same candidates as `draw` looks for.
  for (const QString& path : missing)
    if (_has_tile(path) || (!path.endsWith(QLatin1String(".png")) && _has_tile(tile_png_path(path)))) return true;
  return false;
}

std::vector<TileLocation> StaticMap::get_missing_tiles(int zoom, Span rlon, Span rlat, bool req_tiles) {
  const auto range = ll2xy(zoom, rlon, rlat);
  if (!range) return {};
  const double cx = (range->xmax - range->xmin) / 2.0, cy = (range->ymax - range->ymin) / 2.0;
  std::vector<TileLocation> locs = tile_locs(range->xmin, range->xmax, range->ymin, range->ymax);
  std::stable_sort(locs.begin(), locs.end(), [cx, cy](const TileLocation& a, const TileLocation& b) {
    const double da = (a.col - cx) * (a.col - cx) + (a.row - cy) * (a.row - cy);
    const double db = (b.col - cx) * (b.col - cx) + (b.row - cy) * (b.row - cy);
    return da < db;
  });
  std::vector<TileLocation> kept;
  for (auto& l : locs)
    if (!_has_tile(l.path)) kept.push_back(std::move(l));
  if (req_tiles) {
    std::lock_guard<std::recursive_mutex> l(_lock);
    invalidate_queue();
    for (const auto& t : kept) _missing.put(t);
  }
  return kept;
}
