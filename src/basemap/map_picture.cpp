/*
 * Composes a map picture by drawing tiles from a reader onto a background and, for a box, cropping
 * the result. compose_box() clamps the box, render_map() sizes an image for whole tiles, and
 * draw_tiles() paints them and collects the paths that failed. That list travels back up and also
 * decides whether the picture is blank.
 */
#include "map_picture.h"

#include <QPainter>

QStringList tile_candidates(const QString& path) {
  QStringList out{path};
  if (!path.endsWith(QLatin1String(".png"))) out << tile_png_path(path);
  return out;
}

QStringList draw_tiles(QImage& image, const std::vector<TileLocation>& locs, const TileReader& read, int tile_size) {
  QStringList missing;
  QPainter p(&image);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  for (const TileLocation& loc : locs) {
    bool drawn = false;
    for (const QString& c : tile_candidates(loc.path)) {
      const QImage tile = read(c);
      if (tile.isNull()) continue;
      p.drawImage(QPoint(tile_size * loc.col, tile_size * loc.row),
                  tile.convertToFormat(QImage::Format_ARGB32_Premultiplied));
      drawn = true;
      break;
    }
    // Just the tile's own path is listed, even if the marker was tried as well.
    if (!drawn) missing << loc.path;
  }
  return missing;
}

RenderedMap render_map(const TileSet& set, int zoom, LonLatSpan rlon, LonLatSpan rlat, const TileReader& read,
                       const QColor& background, int tile_size) {
  const TileRange r = picture_range(zoom, rlon, rlat);
  // The range includes both ends: xmin 3 and xmax 5 at 256 pixels give 256 * 3 = 768 pixels.
  QImage img(tile_size * (r.xmax - r.xmin + 1), tile_size * (r.ymax - r.ymin + 1), QImage::Format_RGB32);
  img.fill(background);
  QStringList missing = draw_tiles(img, tile_locs(set, zoom, r), read, tile_size);
  return RenderedMap{std::move(img), r, std::move(missing)};
}

BoxPicture compose_box(const TileSet& set, int zoom, LonLatSpan rlon, LonLatSpan rlat, const TileReader& read,
                       const QColor& background, int tile_size) {
  const TileBox b = clamp_tile_box(rlon, rlat);
  if (b.west > b.east || b.south > b.north) {
    QImage white(1, 1, QImage::Format_ARGB32);
    white.fill(Qt::white);
    return BoxPicture{white, {}, false};
  }
  RenderedMap r = render_map(set, zoom, {b.west, b.east}, {b.south, b.north}, read, background, tile_size);
  // Each undrawn tile adds one path, so a range of 3 x 2 tiles is blank at 6 missing. This is
  // counted before the list is moved out below.
  const bool blank =
      r.missing.size() == qsizetype(r.range.xmax - r.range.xmin + 1) * qsizetype(r.range.ymax - r.range.ymin + 1);
  return BoxPicture{r.image.copy(tile_crop(zoom, b, tile_size)), std::move(r.missing), blank};
}
