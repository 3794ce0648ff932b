/*
 * Converts degrees to tile numbers and back, turns boxes into tile ranges and pixel crops, and
 * lists the tiles of a range with their cache paths and addresses. A range from tile_range or
 * picture_range goes into tile_locs, and the resulting list with the same range into
 * sort_centre_first. Row numbers grow southward, so the north edge gives ymin.
 */
#include "tile_math.h"

#include <algorithm>
#include <cmath>
#include <numbers>

double floor_mod(double a, double b) {
  double r = std::fmod(a, b);
  // fmod keeps the sign of a: for -10 and 360 it gives -10, and adding b makes 350.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

long long floor_mod(long long a, long long b) {
  long long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double lon2x(double lon, int zoom) {
  // 190 becomes 370, then 10, then -170.
  lon = floor_mod(lon + 180.0, 360.0) - 180.0;
  return (lon + 180.0) / 360.0 * std::ldexp(1.0, zoom);
}

double x2lon(double x, int zoom) {
  return x / std::ldexp(1.0, zoom) * 360.0 - 180.0;
}

double lat2y(double lat, int zoom) {
  lat = floor_mod(lat + 90.0, 180.0) - 90.0;
  const double phi = lat * std::numbers::pi / 180.0;
  // The logarithm is 0 at the equator, which puts y at half the tiles per side; y2lat undoes this
  // with sinh and atan.
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * std::ldexp(1.0, zoom);
}

double y2lat(double y, int zoom) {
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, zoom)))) * 180.0 / std::numbers::pi;
}

QString tile_png_path(const QString& path) {
  const int dot = path.lastIndexOf(QLatin1Char('.'));
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  // A dot before the last slash belongs to a folder name, so "a.b/12" becomes "a.b/12.png".
  return (dot > slash ? path.left(dot) : path) + QStringLiteral(".png");
}

namespace {

int ifloor(double v) {
  return int(std::floor(v));
}

}  // namespace

long long tiles_per_side(int zoom) {
  return 1LL << std::clamp(zoom, 0, 40);
}

TileBox clamp_tile_box(LonLatSpan rlon, LonLatSpan rlat) {
  return TileBox{std::max(rlon.first, -TILE_MAX_LON), std::min(rlon.second, TILE_MAX_LON),
                 std::max(rlat.first, -TILE_MAX_LAT), std::min(rlat.second, TILE_MAX_LAT)};
}

std::optional<TileRange> tile_range(int zoom, LonLatSpan rlon, LonLatSpan rlat) {
  const TileBox b = clamp_tile_box(rlon, rlat);
  // A box whose west lies east of its east edge ends here too; picture_range is the one that
  // wraps.
  if (b.south >= b.north || b.west >= b.east) return std::nullopt;
  return TileRange{ifloor(lon2x(b.west, zoom)), ifloor(lon2x(b.east, zoom)), ifloor(lat2y(b.north, zoom)),
                   ifloor(lat2y(b.south, zoom))};
}

TileRange picture_range(int zoom, LonLatSpan rlon, LonLatSpan rlat) {
  const int n = int(tiles_per_side(zoom));
  TileRange r{ifloor(lon2x(rlon.first, zoom)), ifloor(lon2x(rlon.second, zoom)), ifloor(lat2y(rlat.second, zoom)),
              ifloor(lat2y(rlat.first, zoom))};
  // At zoom 3, 170 to -170 degrees gives columns 7 and 0; adding 8 makes the range 7 to 8.
  if (r.xmax < r.xmin) r.xmax += n;
  if (r.ymax < r.ymin) r.ymax += n;
  return r;
}

QRect tile_crop(int zoom, const TileBox& box, int tile_size) {
  const double x0 = lon2x(box.west, zoom), x1 = lon2x(box.east, zoom);
  const double y0 = lat2y(box.south, zoom), y1 = lat2y(box.north, zoom);
  // nearbyint rounds ties to even in the default rounding mode.
  const int cx = int(std::nearbyint(tile_size * (x0 - std::floor(x0))));
  // y1 is the north edge, so this offset runs down from the top of its tile: 3.25 with 256-pixel
  // tiles gives 64.
  const int cy = int(std::nearbyint(tile_size * (y1 - std::floor(y1))));
  const int wx = int(std::nearbyint(tile_size * (x1 - x0)));
  const int wy = int(std::nearbyint(tile_size * (y0 - y1)));
  return QRect(cx, cy, wx, wy);
}

QString tile_extension(const QString& kind) {
  return kind == QLatin1String("seamlessphoto") ? QStringLiteral(".jpg") : QStringLiteral(".png");
}

namespace {

// Joined, not filled in with arg(): a folder name may hold a '%'.
QString zxy(const QString& kind, int z, long long x, long long y) {
  const QChar slash = QLatin1Char('/');
  return kind + slash + QString::number(z) + slash + QString::number(x) + slash + QString::number(y) +
         tile_extension(kind);
}

}  // namespace

QString tile_path(const QString& root, const QString& kind, int z, long long x, long long y) {
  return root + QLatin1Char('/') + zxy(kind, z, x, y);
}

QString tile_url(const QString& server, const QString& kind, int z, long long x, long long y) {
  return server + QStringLiteral("/xyz/") + zxy(kind, z, x, y);
}

std::vector<TileLocation> tile_locs(const TileSet& set, int zoom, const TileRange& range) {
  std::vector<TileLocation> out;
  // An inverted range must not reach reserve, where a negative count would turn into a huge size.
  if (range.xmax < range.xmin || range.ymax < range.ymin) return out;
  const long long n = tiles_per_side(zoom);
  out.reserve(std::size_t(range.xmax - range.xmin + 1) * std::size_t(range.ymax - range.ymin + 1));
  for (int x = range.xmin; x <= range.xmax; ++x) {
    for (int y = range.ymin; y <= range.ymax; ++y) {
      // Only the path and address use the wrapped numbers; col and row keep the unwrapped offset.
      // At zoom 3, column 8 of a range from 7 fetches tile 0 but sits at col 1.
      const long long tx = floor_mod((long long)x, n), ty = floor_mod((long long)y, n);
      out.push_back(TileLocation{x - range.xmin, y - range.ymin, set.path(zoom, tx, ty), set.url(zoom, tx, ty)});
    }
  }
  return out;
}

void sort_centre_first(std::vector<TileLocation>& locs, const TileRange& range) {
  // Columns 0 to 3 have their middle at 1.5, so 1 and 2 tie ahead of 0 and 3.
  const double cx = (range.xmax - range.xmin) / 2.0, cy = (range.ymax - range.ymin) / 2.0;
  std::stable_sort(locs.begin(), locs.end(), [cx, cy](const TileLocation& a, const TileLocation& b) {
    const double da = (a.col - cx) * (a.col - cx) + (a.row - cy) * (a.row - cy);
    const double db = (b.col - cx) * (b.col - cx) + (b.row - cy) * (b.row - cy);
    return da < db;
  });
}
