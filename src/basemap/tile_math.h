#pragma once

#include "tile_location.h"

#include <QRect>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

// Spherical-Mercator tile coordinates (continuous; the tile number is the floor).
// Longitudes are wrapped into [-180, 180) first, so 180 is tile column 0. Latitudes must stay
// within +-85: the projection is not defined at the poles.
double lon2x(double lon, int zoom);
double x2lon(double x, int zoom);
double lat2y(double lat, int zoom);
double y2lat(double y, int zoom);

// Modulo whose result takes the divisor's sign (floor division).
double floor_mod(double a, double b);
long long floor_mod(long long a, long long b);

// The same cache path with the extension ".png": where a photo tile's no-tile marker is kept.
QString tile_png_path(const QString& path);

// ---- ranges of tiles ----

using LonLatSpan = std::pair<double, double>;  // (west, east) or (south, north), degrees

// Tile numbers of a request, both ends inclusive; a range past the east or south edge stands for
// the tiles wrapped to the other side.
struct TileRange {
  int xmin, xmax, ymin, ymax;
  bool operator==(const TileRange&) const = default;
};

// A box in degrees, clamped to where the tiles are defined.
struct TileBox {
  double west, east, south, north;
  bool operator==(const TileBox&) const = default;
};

// Highest zoom level whose tile numbers fit an int.
constexpr int MAX_TILE_ZOOM = 30;
// The box is kept within these: the projection is not defined at the poles, and 180 is column 0.
constexpr double TILE_MAX_LAT = 85.0;
constexpr double TILE_MAX_LON = 179.999;

// Tiles per side at a zoom level: 2^zoom.
long long tiles_per_side(int zoom);

// South to at least -85, west to at least -179.999, north to at most 85, east to at most 179.999.
TileBox clamp_tile_box(LonLatSpan rlon, LonLatSpan rlat);

// The tiles covering a box, from the clamped box; none when it is empty after clamping.
std::optional<TileRange> tile_range(int zoom, LonLatSpan rlon, LonLatSpan rlat);

// The tiles of a picture of a box as it is given (not clamped): a box across the 180° meridian
// (or with its edges in the wrong order) runs past the east or south edge instead.
TileRange picture_range(int zoom, LonLatSpan rlon, LonLatSpan rlat);

// The part of the picture of `picture_range` (tiles of `tile_size` pixels) that a box covers,
// rounded to whole pixels with ties to even.
QRect tile_crop(int zoom, const TileBox& box, int tile_size);

// ---- tile sets: where a tile lives ----

// The extension of a tile set: ".jpg" for the photo set, ".png" for every other code.
QString tile_extension(const QString& kind);
// `<root>/<kind>/<z>/<x>/<y><ext>`: the cache path under a cache folder.
QString tile_path(const QString& root, const QString& kind, int z, long long x, long long y);
// `<server>/xyz/<kind>/<z>/<x>/<y><ext>`: the tile server's address of a tile.
QString tile_url(const QString& server, const QString& kind, int z, long long x, long long y);

// One tile set of one cache folder and one server.
struct TileSet {
  QString root;    // cache folder
  QString server;  // scheme and host of the tile server
  QString kind;    // tile-set code, e.g. "pale"

  QString path(int z, long long x, long long y) const { return tile_path(root, kind, z, x, y); }
  QString url(int z, long long x, long long y) const { return tile_url(server, kind, z, x, y); }
};

// The tiles of a range, column by column, each column from north to south; numbers past either
// edge wrap to the other side.
std::vector<TileLocation> tile_locs(const TileSet& set, int zoom, const TileRange& range);

// Puts the tiles nearest to the middle of the range first; equal distances keep their order.
void sort_centre_first(std::vector<TileLocation>& locs, const TileRange& range);
