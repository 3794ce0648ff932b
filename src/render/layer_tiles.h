#pragma once

#include "tifdata.h"

#include <QImage>
#include <QtGlobal>

#include <functional>
#include <stdexcept>

// The pictures of a composition pass, made from a window's renderings without the window: layer
// tiles at every zoom and the display tile of a map picture. Any thread; they read the renderings
// and write only their own results.
namespace composition {

// A picture of the pass cannot be had: the pass is abandoned (logged), the window lives on.
class OutOfImageMemory : public std::runtime_error {
 public:
  OutOfImageMemory(const char* what, qint64 w, qint64 h);
};

// An image of the pass, allocated only within the bound of one picture, and checked.
QImage checked_image(const char* what, qint64 w, qint64 h, QImage::Format format);

// One layer tile at zoom zi ≥ 1, T × T scene pixels from (ix, iy): scene pixel (sx, sy) shows
// raster pixel (sx div zi, sy div zi) (nearest neighbour), transparent beyond the raster.
// Straight ARGB32.
QImage layer_tile_zoom_in(const TifData& t, RenderKind kind, int ix, int iy, int zi, int T);

// One layer tile at zoom 1/2: the same pixels as the tile's window on the whole scaled picture
// (resampling a part gives the part of the whole), so a zoom to 1/2 renders only the tiles of the
// band, each in a display tile's memory, instead of a picture of a quarter of the raster.
QImage layer_tile_half(const TifData& t, RenderKind kind, int ix, int iy, int T);

// The whole layer, padded to a multiple of k = 1/z and scaled by z (z < 1), as straight ARGB32,
// held padded with transparency to whole display tiles of T. It is made one band of tiles after
// the other; `rows_done(picture, finished rows)` hears of each band as soon as it is finished and
// may throw to stop the making.
QImage scaled_layer(const TifData& t, RenderKind kind, double z, int T,
                    const std::function<void(const QImage&, int)>& rows_done = {});

// The T × T display tile of an (opaque) map picture; `split` shares its rows out over the pool.
QImage map_tile_from_picture(const QImage& picture, int T, bool split);

}  // namespace composition
