#pragma once

#include "coordinate_transform.h"
#include "pixel_blend.h"
#include "tifdata.h"

#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <vector>

// The decisions of a composition pass, without a window: which rendering the view shows and how
// it meets the map, which scene band is prepared, where its layer and map tiles go, the map level,
// and whether a picture of the pass may be allocated at all.
namespace composition {

using pixel_blend::BlendMode;

// "multiply", "underlay", "none": the names the blend modes carry in signals and results.
QString blend_mode_name(BlendMode mode);
std::optional<BlendMode> blend_mode_from_name(const QString& name);

// What the layer switch panel and the loaded layers say. A layer counts as shown when it is loaded
// and its switch is on.
struct LayerState {
  bool rendered = false;  // the layers have renderings (the white image exists)
  bool phase_loaded = false, phase_on = false, phase_multiplied = false;
  bool amp_loaded = false, amp_on = false, amp_multiplied = false;
  bool map_on = true;
};

struct Choice {
  std::optional<RenderKind> kind;  // absent when nothing is rendered
  BlendMode blend = BlendMode::None;
};

// The first matching row of the blend table; with the map off the mode is None in every row.
Choice choose(const LayerState& s);

// Division rounding toward minus infinity (b > 0).
long long floor_div(long long a, long long b);

// The scene band of a pass: [x0, x1) × [y0, y1), every edge a multiple of the tile size.
struct Band {
  long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  QRect rect() const { return QRect(int(x0), int(y0), int(x1 - x0), int(y1 - y0)); }
};

// The band from the scene points under the viewport's extended corners: each coordinate taken to
// the nearest integer, the top-left moved down and the bottom-right up to a multiple of T.
Band band_of(QPointF top_left, QPointF bottom_right, long long T);

// The layer picture at a zoom: at 1 or more, the integer zoom zi and n = T div zi raster pixels per
// tile side; below 1, k = 1 ÷ z (2 … 256) and the padded picture of (tw + k − tw mod k) ×
// (th + k − th mod k) pixels scaled by z. (sw, sh) is the scaled picture's size either way.
struct LayerGeometry {
  int zi = 0;  // 0 below zoom 1
  int k = 0;   // 0 at zoom 1 or more
  double z = 1;
  long long sw = 0, sh = 0;
};
LayerGeometry layer_geometry(double zoom, int tw, int th);

// Top-left corners of the layer tiles of the band inside the scaled picture (from max(0, x0) while
// below min(sw, x1), likewise for rows), columns outer, rows inner.
std::vector<QPoint> layer_tile_positions(const Band& band, const LayerGeometry& g, long long T);
// Top-left corners of every tile of the band (the map covers it all), columns outer, rows inner.
std::vector<QPoint> band_tile_positions(const Band& band, long long T);

// The map level at which one pixel of a 256-pixel map tile spans at most one scene pixel of dx
// degrees, made one level coarser.
int map_level(double dx);

// A wheel zoom's anchor: the raster point (px, py) that was under the mouse at (ax, ay) in the
// viewport.
struct WheelAnchor {
  double px = 0, py = 0;
  double ax = 0, ay = 0;
};

// The scene point a pass centres the viewport (of `viewport` pixels) on before it composes, at
// zoom z: a wheel anchor wins and puts its point back under the mouse; otherwise a pending centre
// pixel goes to the centre; with neither the view stays where it is (absent).
std::optional<QPointF> pending_view_centre(const std::optional<WheelAnchor>& anchor,
                                           const std::optional<QPointF>& centre_pixel, double z, QSize viewport);

// A scene tile that the map covers, with the geographic position of its top-left corner.
struct MapTileAt {
  QPoint at;
  double lon = 0, lat = 0;
};

// The map of a pass over a band at zoom z, for a raster of `resolution` degrees per pixel:
// degrees per scene pixel (dx, dy), the map level, the band's area (west, east, south, north;
// absent where the geotransform gives none) and the geographic top-left of every tile of the band
// (columns outer, rows inner; positions without one are left out). Corners are taken at raster
// pixels floored, as the layer's own pixels are.
struct MapPlan {
  double dx = 0, dy = 0;
  int level = 0;
  struct Area {
    double west = 0, east = 0, south = 0, north = 0;
  };
  std::optional<Area> area;
  std::vector<MapTileAt> at;
};
MapPlan map_plan(const Band& band, double z, std::pair<double, double> resolution, const GeoTransform& aff,
                 long long T);

// The largest picture a pass allocates; beyond it (a tile size no screen needs) the pass is not
// attempted. Far below what fails on a 64-bit machine, far above any sane setting.
inline constexpr qint64 MAX_IMAGE_BYTES = qint64(1) << 31;
bool image_fits(qint64 width, qint64 height, int bytes_per_pixel = 4);

}  // namespace composition
