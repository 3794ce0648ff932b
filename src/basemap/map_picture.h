#pragma once

#include "tile_location.h"
#include "tile_math.h"

#include <QColor>
#include <QImage>
#include <QStringList>

#include <functional>
#include <vector>

// Map pictures composed from stored web-map tiles. Where the tiles come from (the disk cache, or
// memory while the disk refuses them) is the caller's: it hands in a reader.

// A tile's picture by its path; a null image when there is none to draw.
using TileReader = std::function<QImage(const QString& path)>;

// The paths `draw_tiles` tries for a tile, in order: its own, then for a photo tile (not ".png")
// the no-tile marker beside it.
QStringList tile_candidates(const QString& path);

// Draws each tile at (tile_size x column offset, tile_size x row offset), over what is there
// (transparent parts leave it showing); returns the paths of the tiles that could not be drawn.
QStringList draw_tiles(QImage& image, const std::vector<TileLocation>& locs, const TileReader& read,
                       int tile_size = 256);

struct RenderedMap {
  QImage image;
  TileRange range;
  QStringList missing;
};

// The whole tiles covering a box (`picture_range`, not clamped) on a background.
RenderedMap render_map(const TileSet& set, int zoom, LonLatSpan rlon, LonLatSpan rlat, const TileReader& read,
                       const QColor& background, int tile_size = 256);

struct BoxPicture {
  QImage image;
  QStringList missing;  // empty: complete
  bool blank = false;   // no tile of it could be drawn: the background alone
};

// The picture of exactly a box (clamped to where tiles exist): the rendered tiles cropped to it.
// A box empty after clamping gives one white pixel and nothing missing.
BoxPicture compose_box(const TileSet& set, int zoom, LonLatSpan rlon, LonLatSpan rlat, const TileReader& read,
                       const QColor& background, int tile_size = 256);
