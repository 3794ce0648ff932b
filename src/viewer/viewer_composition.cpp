// Viewer window: composing the view from layer tiles and background-map tiles, the tile poll,
// the cache clean-up, and the centring operations the composition serves.
#include "viewer.h"

#include "composition_plan.h"
#include "image_pool.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "log.h"
#include "path_utils.h"
#include "resample.h"
#include "static_map.h"
#include "tile_cache.h"
#include "work_pool.h"

#include <QListWidget>
#include <QScrollBar>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

using composition::BlendMode;

namespace {

// A picture of the pass cannot be had: the pass is abandoned (logged), the window lives on.
class OutOfImageMemory : public std::runtime_error {
 public:
  OutOfImageMemory(const char* what, qint64 w, qint64 h)
      : std::runtime_error(QStringLiteral("No memory for the %1 of %2 x %3 pixels; the view is not composed")
                               .arg(QLatin1String(what))
                               .arg(w)
                               .arg(h)
                               .toStdString()) {}
};

// An image of the pass, allocated only within the bound of one picture, and checked.
QImage checked_image(const char* what, qint64 w, qint64 h, QImage::Format format) {
  if (!composition::image_fits(w, h)) throw OutOfImageMemory(what, w, h);
  QImage img = image_pool::make(int(w), int(h), format);
  if (img.isNull() && w > 0 && h > 0) throw OutOfImageMemory(what, w, h);
  return img;
}

QImage checked(QImage img, const char* what, qint64 w, qint64 h) {
  if (img.isNull() && w > 0 && h > 0) throw OutOfImageMemory(what, w, h);
  return img;
}

// Makes the pixels of a 32-bit picture outside its top-left w × h transparent (the padding up to
// whole display tiles); `bits` is the picture's own, taken once so that it cannot detach.
void clear_beyond(const QImage& img, uchar* bits, int w, int h) {
  const qsizetype bpl = img.bytesPerLine();
  for (int y = 0; y < img.height(); ++y)
    if (y >= h)
      std::memset(bits + y * bpl, 0, std::size_t(bpl));
    else if (img.width() > w)
      std::memset(bits + y * bpl + qsizetype(w) * 4, 0, std::size_t(img.width() - w) * 4);
}

// The layer task stops between tiles once the pass is being left.
struct PassCancelled {};

// Work of a pass on the shared pool. Leaving the pass, by its end or by a failure, drops what has
// not started and waits for what has: every piece refers to the pass's own frame.
class PassTasks {
 public:
  PassTasks() = default;
  PassTasks(const PassTasks&) = delete;
  PassTasks& operator=(const PassTasks&) = delete;
  ~PassTasks() {
    for (const WorkPool::Task& t : _tasks) {
      if (t.cancel()) continue;
      try {
        t.wait();
      } catch (...) {  // the pass is being left; its own failure is the one reported
      }
    }
  }
  WorkPool::Task add(WorkPool::Task t) {
    _tasks.push_back(t);
    return t;
  }

 private:
  std::vector<WorkPool::Task> _tasks;
};

// One rendered row (columns col0 … col0 + count) as premultiplied 0xAARRGGBB words, rendered in
// place. Renderings are opaque or fully transparent, which a branch-free (vectorised) byte swap
// handles; a row with half-transparent pixels is mended afterwards.
void premultiplied_row(const TifData& t, RenderKind kind, int row, int col0, int count, uint32_t* out) {
  t.render_row(kind, row, col0, count, reinterpret_cast<uint8_t*>(out));
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGBA bytes read as one word");
  uint32_t partial = 0;
  for (int x = 0; x < count; ++x) {
    const uint32_t v = out[x];  // bytes R, G, B, A
    const uint32_t a = v >> 24;
    const uint32_t argb = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
    out[x] = a ? argb : 0u;
    partial |= uint32_t(a - 1u < 254u);
  }
  if (!partial) return;
  for (int x = 0; x < count; ++x) {
    const uint32_t v = out[x], a = v >> 24;
    if (a != 0 && a != 255)
      out[x] = (a << 24) | ((((v >> 16) & 0xff) * a / 255) << 16) | ((((v >> 8) & 0xff) * a / 255) << 8) |
               ((v & 0xff) * a / 255);
  }
}

}  // namespace

size_t qHash(const Viewer::MapTileKey& k, size_t seed) {
  return qHashMulti(seed, k.code, k.level, k.lon, k.lat, k.dx, k.dy, k.t);
}

// ---- the layer image and blend mode -------------------------------------------------------------

composition::Choice Viewer::tif_orvel_choice() const {
  composition::LayerState s;
  s.rendered = tifdata.has_render();
  if (!s.rendered) return {};
  const SpecialMenu::Status st = menu1->status();
  s.phase_loaded = _is_phase_loaded();
  s.phase_on = st.phase.on;
  s.phase_multiplied = st.phase.multiplied;
  s.amp_loaded = _is_amp_loaded();
  s.amp_on = st.amp.on;
  s.amp_multiplied = st.amp.multiplied;
  s.map_on = st.orvel;
  return composition::choose(s);
}

std::pair<QImage, QString> Viewer::get_tif_orvel() const {
  const composition::Choice c = tif_orvel_choice();
  if (!c.kind) return {QImage(), QString()};
  return {tifdata.render_image(*c.kind), composition::blend_mode_name(c.blend)};
}

// ---- layer pictures -----------------------------------------------------------------------------

// The whole layer, padded to a multiple of k = 1/z and scaled by z (z < 1), as straight ARGB32.
// Large shrink factors first average (k/2) × (k/2) blocks while the rows are rendered. The rows
// are rendered, averaged and resampled in one stream on both cores, so neither the
// full-resolution picture nor the averaged one is ever held in memory.
QImage Viewer::_scaled_layer(RenderKind kind, double z, const std::function<void(const QImage&, int)>& rows_done) {
  const int k = int(std::lround(1.0 / z));
  if (_scaled.gen == _render_gen && _scaled.kind == kind && _scaled.k == k && !_scaled.image.isNull()) {
    if (rows_done) rows_done(_scaled.image, _scaled.image.height());
    return _scaled.image;
  }
  const auto [th, tw] = tifdata.shape();
  const int pw = tw + k - (tw % k), ph = th + k - (th % k);
  const int sw = int(std::nearbyint(pw * z)), sh = int(std::nearbyint(ph * z));
  // Blocks of at most 256 rows keep the column sums within 16 bits.
  const int f = k >= 4 ? std::min(k / 2, 256) : 1;
  resample::Rows rows;
  rows.width = pw / f;
  rows.height = ph / f;
  const TifData* t = &tifdata;
  rows.row = [t, kind, tw, th, f, ow = rows.width](int oy, uint32_t* out) -> const uint32_t* {
    thread_local std::vector<uint32_t> line;
    thread_local std::vector<uint16_t> acc;
    if (f == 1) {
      std::fill(out, out + ow, 0u);  // padding stays transparent
      if (oy < th) premultiplied_row(*t, kind, oy, 0, tw, out);
      return out;
    }
    const int y0 = oy * f, y1 = std::min(y0 + f, th);
    if (y0 >= th) {
      std::fill(out, out + ow, 0u);
      return out;
    }
    // Columns past the raster's blocks are padding and stay transparent.
    std::fill(out + std::min(ow, (tw + f - 1) / f), out + ow, 0u);
    // Column sums of the block rows first (contiguous, vectorised; f ≤ 257 rows fit 16 bits),
    // then the sums across each block's columns.
    line.resize(std::size_t(tw));
    acc.resize(std::size_t(tw) * 4);
    uint16_t* a = acc.data();
    for (int y = y0; y < y1; ++y) {
      premultiplied_row(*t, kind, y, 0, tw, line.data());
      const auto* b = reinterpret_cast<const uint8_t*>(line.data());
      const std::size_t n = std::size_t(tw) * 4;
      if (y == y0)
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i];
      else
        for (std::size_t i = 0; i < n; ++i) a[i] = uint16_t(a[i] + b[i]);
    }
    const uint32_t div = uint32_t(f) * uint32_t(f), half = div / 2;
    // The zoom levels are powers of two, and so are the block areas: a shift, not a division.
    const int shift = (div & (div - 1)) == 0 ? std::countr_zero(div) : -1;
    for (int ox = 0, x = 0; ox < ow && x < tw; ++ox) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (const int x1 = std::min(x + f, tw); x < x1; ++x)
        for (int c = 0; c < 4; ++c) sum[c] += a[std::size_t(x) * 4 + std::size_t(c)];
      uint8_t px[4];
      for (int c = 0; c < 4; ++c) px[c] = uint8_t(shift >= 0 ? (sum[c] + half) >> shift : (sum[c] + half) / div);
      std::memcpy(out + ox, px, 4);
    }
    return out;
  };
  // The picture is held padded with transparency to whole display tiles, so that every tile is a
  // window on it rather than a copy. It is made one band of tiles after the other, and each band
  // is announced to `rows_done` (with the number of finished rows) as soon as it is finished.
  const int T = tsize;
  QImage scaled =
      checked_image("scaled layer", (sw + T - 1) / T * qint64(T), (sh + T - 1) / T * qint64(T), QImage::Format_ARGB32);
  uchar* bits = scaled.bits();  // once: copies handed out below must not make it detach
  const qsizetype bpl = scaled.bytesPerLine();
  clear_beyond(scaled, bits, sw, sh);
  for (int y0 = 0; y0 < sh; y0 += T) {
    const QRect band(0, y0, sw, std::min(T, sh - y0));
    resample::scale_into(rows, QRectF(0, 0, rows.width, rows.height), QSize(sw, sh), band, bits + y0 * bpl, bpl,
                         resample::Output::Straight);
    if (rows_done) rows_done(scaled, band.bottom() + 1);
  }
  if (rows_done && sh <= 0) rows_done(scaled, 0);
  _scaled = ScaledCache{_render_gen, kind, k, scaled};
  return scaled;
}

// One layer tile at zoom zi ≥ 1: n = T div zi raster pixels from (ix div zi, iy div zi), padded
// to n × n with transparency and scaled to T × T.
QImage Viewer::_layer_tile_zoom_in(RenderKind kind, int ix, int iy, int zi) {
  const auto [th, tw] = tifdata.shape();
  const int n = std::max(1, tsize / zi);
  const int c0 = ix / zi, r0 = iy / zi;
  const int c1 = std::min(c0 + n, tw), r1 = std::min(r0 + n, th);
  resample::Rows rows;
  rows.width = rows.height = n;
  const TifData* t = &tifdata;
  rows.row = [t, kind, n, c0, c1, r0, r1](int y, uint32_t* out) -> const uint32_t* {
    std::fill(out, out + n, 0u);
    if (c1 > c0 && r0 + y < r1) premultiplied_row(*t, kind, r0 + y, c0, c1 - c0, out);
    return out;
  };
  if (n == tsize) {
    // Opaque or transparent pixels only: the premultiplied words are the straight ones.
    QImage square = checked_image("layer tile", n, n, QImage::Format_ARGB32);
    for (int y = 0; y < n; ++y) rows.row(y, reinterpret_cast<uint32_t*>(square.scanLine(y)));
    return square;
  }
  return checked(resample::scale(rows, QRectF(0, 0, n, n), QSize(tsize, tsize), QRect(0, 0, tsize, tsize),
                                 resample::Output::Straight),
                 "layer tile", tsize, tsize);
}

// One layer tile at zoom 1/2, the same pixels as the tile's window on the whole scaled picture
// (resampling a part gives the part of the whole): made tile by tile, a zoom to 1/2 renders only
// the tiles of the band, and each tile's memory is a display tile's, which the passes reuse,
// instead of a picture of a quarter of the raster made afresh.
QImage Viewer::_layer_tile_half(RenderKind kind, int ix, int iy) {
  const auto [th, tw] = tifdata.shape();
  constexpr int k = 2;
  const int pw = tw + k - (tw % k), ph = th + k - (th % k);
  const QSize out(int(std::nearbyint(pw * 0.5)), int(std::nearbyint(ph * 0.5)));
  const int T = tsize;
  const QRect part = QRect(ix, iy, T, T).intersected(QRect(QPoint(0, 0), out));
  QImage tile = checked_image("layer tile", T, T, QImage::Format_ARGB32);
  uchar* bits = tile.bits();
  const qsizetype bpl = tile.bytesPerLine();
  clear_beyond(tile, bits, part.width(), part.height());
  if (part.isEmpty()) return tile;
  // Only the source columns under the tile, with room for the kernel's reach (a few pixels at a
  // shrink of 2); the resampler reads no others.
  constexpr int REACH = 16;
  const int c0 = std::max(0, part.x() * k - REACH), c1 = std::min(tw, (part.right() + 1) * k + REACH);
  resample::Rows rows;
  rows.width = pw;
  rows.height = ph;
  const TifData* t = &tifdata;
  rows.row = [t, kind, th, c0, c1, pw](int y, uint32_t* scratch) -> const uint32_t* {
    std::fill(scratch, scratch + pw, 0u);
    if (y < th && c1 > c0) premultiplied_row(*t, kind, y, c0, c1 - c0, scratch + c0);
    return scratch;
  };
  resample::scale_into(rows, QRectF(0, 0, pw, ph), out, part, bits, bpl, resample::Output::Straight);
  return tile;
}

// ---- a composition pass -------------------------------------------------------------------------
//
// Where the work of a pass leaves the GUI thread, and why. A pass is driven from the GUI thread,
// and everything that touches the canvas, the window's fields, the map engine and the signals
// stays there, in the order of the steps. Only pure pixel work goes to the shared work pool
// (work_pool.h), because on a large raster it is most of a pass's time and would otherwise hold
// the window for seconds:
//  - the layer tiles of step 8 (rendering rows, block averages, bicubic resampling): one task
//    makes them in order and hands each finished tile over, while this thread composes the map
//    pictures of step 9 from the disk cache and then places the tiles as they arrive;
//  - the resampling of each map picture to a display tile (step 9): one task per tile, taken up
//    by `gen_orveltile` when `calcorvel` asks for that tile;
//  - inside both, the rows of a large picture in bands (render_kernels, resample), on the same
//    pool.
// The tasks read the renderings of `tifdata` and the pictures handed to them and write only their
// own results; nothing they read changes on this thread until they are done, since the pass waits
// for every task before it ends, also when it fails. The pool is bounded (one thread per core,
// this one included), so a pass starts no threads; a pool of concurrency 1 runs everything here,
// in order, and gives the same pixels.

int Viewer::map_level(double dx) {
  return composition::map_level(dx);
}

void Viewer::update_view(bool req_tiles) {
  ++_passes;
  // 1.
  need_update = false;
  last_update = QDateTime::currentDateTime();
  uv = true;
  viewer->block_scroll_notify = true;
  const auto finish = [this] {
    viewer->block_scroll_notify = false;
    uv = false;
  };

  // 2.
  const composition::Choice choice = tif_orvel_choice();
  if (!choice.kind || !tifdata.aff) {
    _pending_center_pixel.reset();
    _pending_zoom_anchor.reset();
    finish();
    return;
  }
  const RenderKind kind = *choice.kind;
  const BlendMode blend = choice.blend;
  const GeoTransform aff = *tifdata.aff;

  try {
    // 3.
    if (blend == BlendMode::None) {
      viewer->clear_orvel();
      _blended.clear();
    }

    // Incomplete map tiles are kept only while the canvas shows them: after a clearing they would
    // hold their memory through the pass that replaces them.
    if (!_partial_map_tiles.isEmpty()) {
      QSet<qint64> shown;
      for (const QImage& t : viewer->orveltiles()) shown.insert(t.cacheKey());
      _partial_map_tiles.removeIf([&](const auto& it) { return !shown.contains(it.value().first.cacheKey()); });
    }

    // 4.
    double z = zoomlevel;
    const auto p0 = lonlat_to_pixel(-179.99999, 85, aff);
    const auto p1 = lonlat_to_pixel(179.99999, -85, aff);
    if (p0 && p1)
      viewer->setSceneRect(z * p0->first, z * p0->second, z * (p1->first - p0->first), z * (p1->second - p0->second));

    // 5.
    const auto [th, tw] = tifdata.shape();
    if (debug) viewer->addRect(-2, -2, tw * z + 4, th * z + 4, QColor(Qt::red), 100);

    // 6.
    const int vw = viewer->viewport()->width(), vh = viewer->viewport()->height();
    try {
      if (_pending_zoom_anchor) {
        const ZoomAnchor a = *_pending_zoom_anchor;
        const auto [sx, sy] = pixel_to_scene(a.px, a.py, QVariant(z));
        viewer->center_on(sx + (vw / 2.0 - a.ax), sy + (vh / 2.0 - a.ay));
        update_center();
        _pending_zoom_anchor.reset();
        _pending_center_pixel.reset();
      } else if (_pending_center_pixel) {
        const auto [sx, sy] = pixel_to_scene(_pending_center_pixel->x(), _pending_center_pixel->y(), QVariant(z));
        viewer->center_on(sx, sy);
        _pending_center_pixel.reset();
      }
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
    }

    // 7.
    const double f = vpfactor;
    const long long T = tsize;
    const composition::Band band =
        composition::band_of(viewer->mapToScene(QPointF(-f * vw, -f * vh).toPoint()),
                             viewer->mapToScene(QPointF((1 + f) * vw, (1 + f) * vh).toPoint()), T);
    _last_band = band.rect();

    // 8. Layer tiles, inside the scaled raster only. They are made on the pool while this thread
    // composes the map pictures of step 9 from the disk cache, and placed after that.
    const composition::LayerGeometry geom = composition::layer_geometry(z, tw, th);
    const int zi = geom.zi;
    z = geom.z;
    const long long sh = geom.sh;
    _last_scaled_size = QSize(int(geom.sw), int(geom.sh));
    // Every picture of a pass is at least one display tile: a tile size beyond what memory holds
    // ends the pass before anything is allocated.
    if (!composition::image_fits(T, T)) throw OutOfImageMemory("display tile", T, T);
    std::vector<QPoint> layer_at;
    for (const QPoint& p : composition::layer_tile_positions(band, geom, T))
      if (!viewer->has_tile(p.x(), p.y())) layer_at.push_back(p);
    // Finished tiles go from the task to this thread one by one, so that placing the first ones
    // on the canvas overlaps with making the next ones.
    struct Handover {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<QImage> tiles;
      std::size_t ready = 0;  // tiles[0 … ready) are final
      bool done = false;
      std::exception_ptr error;
      std::atomic<bool> cancelled{false};
    } hand;
    hand.tiles.resize(layer_at.size());
    // Below zoom 1 the picture is made band by band from the top: take its tiles in that order.
    if (!zi)
      std::sort(layer_at.begin(), layer_at.end(),
                [](QPoint p, QPoint q) { return p.y() != q.y() ? p.y() < q.y() : p.x() < q.x(); });
    const std::vector<QPoint> band_at =
        blend != BlendMode::None && map ? composition::band_tile_positions(band, T) : std::vector<QPoint>();
    std::vector<QImage> map_results(band_at.size());

    WorkPool& pool = WorkPool::shared();
    PassTasks tasks;  // after everything its tasks refer to: leaving waits for them first
    struct CancelOnExit {
      std::atomic<bool>& flag;
      ~CancelOnExit() { flag = true; }
    } cancel_on_exit{hand.cancelled};
    const WorkPool::Task layer_task = tasks.add(pool.submit([&, z] {
      try {
        if (geom.k == 2) {
          for (std::size_t i = 0; i < layer_at.size() && !hand.cancelled; ++i) {
            QImage tile = _layer_tile_half(kind, layer_at[i].x(), layer_at[i].y());
            std::lock_guard<std::mutex> l(hand.mu);
            hand.tiles[i] = std::move(tile);
            hand.ready = i + 1;
            hand.cv.notify_one();
          }
        } else if (!zi) {
          _scaled_layer(kind, z, [&](const QImage& S, int rows) {
            if (hand.cancelled) throw PassCancelled();
            std::lock_guard<std::mutex> l(hand.mu);
            // Read-only windows on the kept picture (which they keep alive): no copies.
            for (; hand.ready < layer_at.size() && std::min<long long>(layer_at[hand.ready].y() + T, sh) <= rows;
                 ++hand.ready) {
              const QPoint p = layer_at[hand.ready];
              hand.tiles[hand.ready] = QImage(
                  S.constBits() + qsizetype(p.y()) * S.bytesPerLine() + qsizetype(p.x()) * 4, int(T), int(T),
                  S.bytesPerLine(), S.format(), [](void* held) { delete static_cast<QImage*>(held); }, new QImage(S));
            }
            hand.cv.notify_one();
          });
        } else {
          for (std::size_t i = 0; i < layer_at.size() && !hand.cancelled; ++i) {
            QImage tile = _layer_tile_zoom_in(kind, layer_at[i].x(), layer_at[i].y(), zi);
            std::lock_guard<std::mutex> l(hand.mu);
            hand.tiles[i] = std::move(tile);
            hand.ready = i + 1;
            hand.cv.notify_one();
          }
        }
      } catch (const PassCancelled&) {
      } catch (...) {
        std::lock_guard<std::mutex> l(hand.mu);
        hand.error = std::current_exception();
      }
      std::lock_guard<std::mutex> l(hand.mu);
      hand.done = true;
      hand.cv.notify_one();
    }));

    // 9. (first half) Map pictures of the band that no kept tile covers, composed here and
    // resampled on the pool; `gen_orveltile` takes them up when `calcorvel` asks for them.
    const auto [rx, ry] = tifdata.resolution();
    const double dx = std::fabs(rx) / z, dy = std::fabs(ry) / z;
    std::vector<std::pair<std::size_t, MapTileKey>> resampling;
    std::vector<WorkPool::Task> resampling_tasks;
    std::vector<QStringList> resampling_missing;
    _prepared_map_tiles.clear();
    if (!band_at.empty()) {
      const int m = map_level(dx);
      const auto g0 = pixel_to_lonlat(std::floor(band.x0 / z), std::floor(band.y0 / z), aff);
      const auto g1 = pixel_to_lonlat(std::floor(band.x1 / z), std::floor(band.y1 / z), aff);
      if (g0 && g1) {
        const auto missing = map->get_missing_tiles(m, {g0->first, g1->first}, {g1->second, g0->second}, req_tiles);
        need_update = !missing.empty();
        _last_missing.clear();
        _last_missing_set.clear();
        for (const TileLocation& t : missing) {
          _last_missing << t.path;
          _last_missing_set.insert(t.path);
        }
      }
      for (std::size_t i = 0; i < band_at.size(); ++i) {
        const auto g = pixel_to_lonlat(std::floor(band_at[i].x() / z), std::floor(band_at[i].y() / z), aff);
        if (!g) continue;
        const MapTileKey key{map->tcurr(), m, g->first, g->second, dx, dy, tsize};
        if (_map_tiles.contains(key)) continue;
        // A kept incomplete tile is checked against the cache once per pass, here.
        if (_partial_map_tile_holds(key)) {
          _prepared_map_tiles.insert(key, _partial_map_tiles.value(key));
          continue;
        }
        auto [pic, missing] = _map_picture(g->first, g->second, dx, dy);
        if (pic.isNull()) throw OutOfImageMemory("map picture of a display tile", T, T);
        if (QImage uniform = _uniform_map_tile(pic); !uniform.isNull()) {
          _prepared_map_tiles.insert(key, {uniform, missing});
          continue;
        }
        resampling.emplace_back(i, key);
        resampling_tasks.push_back(tasks.add(pool.submit(
            [this, &map_results, i, pic = std::move(pic)] { map_results[i] = _map_tile_from_picture(pic, false); })));
        resampling_missing.push_back(std::move(missing));
      }
    }

    // 8. (second half) Tiles that no pool thread has begun are made here.
    layer_task.run_if_pending();
    for (std::size_t i = 0; i < layer_at.size(); ++i) {
      QImage tile;
      for (;;) {
        {
          std::unique_lock<std::mutex> l(hand.mu);
          if (hand.ready > i || hand.done) break;
        }
        // While the tile is being made, resample map tiles of step 9 here; with nothing left to
        // help with, wait for the tile.
        if (pool.run_pending()) continue;
        std::unique_lock<std::mutex> l(hand.mu);
        hand.cv.wait(l, [&] { return hand.ready > i || hand.done; });
      }
      {
        std::lock_guard<std::mutex> l(hand.mu);
        if (hand.ready <= i) break;  // the task failed
        tile = std::move(hand.tiles[i]);
      }
      const QPoint p = layer_at[i];
      viewer->add_image(std::move(tile), p.x(), p.y());
      if (debug) viewer->addRect(p.x(), p.y(), T, T, QColor(Qt::blue));
    }
    layer_task.wait();
    if (hand.error) std::rethrow_exception(hand.error);

    // 9. Map tiles over the whole band.
    for (std::size_t j = 0; j < resampling.size(); ++j) {
      resampling_tasks[j].wait();
      const QImage& tile = map_results[resampling[j].first];
      if (tile.isNull()) throw OutOfImageMemory("map tile", T, T);
      _prepared_map_tiles.insert(resampling[j].second, {tile, resampling_missing[j]});
    }
    const QString blend_name = composition::blend_mode_name(blend);
    for (const QPoint& p : band_at) {
      const auto g = pixel_to_lonlat(std::floor(p.x() / z), std::floor(p.y() / z), aff);
      if (!g) continue;
      emit calcorvel(blend_name, p.x(), p.y(), g->first, g->second, dx, dy);
    }
    _prepared_map_tiles.clear();
    _drop_far_tiles();
  } catch (const OutOfImageMemory& e) {
    _prepared_map_tiles.clear();
    MLOG_ERROR(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    _prepared_map_tiles.clear();
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }

  // 10.
  if (uvagain) {
    uvagain = false;
    update_center();
    update_view();
  }
  // 11.
  MLOG_STEP(if (locreg) locreg->schedule_redraw());
  // 12.
  finish();
}

// ---- map tiles ------------------------------------------------------------------------------------

// The map picture of a display tile's area, composed from the cached map tiles.
std::pair<QImage, QStringList> Viewer::_map_picture(double lon, double lat, double dx, double dy) {
  if (!map) {
    QImage white(1, 1, QImage::Format_RGB32);
    white.fill(Qt::white);
    return {white, {}};
  }
  return map->orvelmap(map_level(dx), {lon, lon + dx * tsize}, {lat - dy * tsize, lat});
}

// The display tile of a map picture; any thread.
QImage Viewer::_map_tile_from_picture(const QImage& pic, bool split) const {
  // The map picture is opaque (RGB32 rows are read in place), and so is the tile.
  return resample::scale(resample::rows_of(pic), QRectF(0, 0, pic.width(), pic.height()), QSize(tsize, tsize),
                         QRect(0, 0, tsize, tsize), resample::Output::Opaque, split);
}

QImage Viewer::_uniform_map_tile(const QImage& pic) {
  // Only pictures known to be of one colour: the map's background where no tile could be drawn,
  // and the single pixel of white that stands for no map. Scanning every picture would cost more
  // on the GUI thread than resampling it costs on the pool.
  QColor colour;
  if (pic.size() == QSize(1, 1))
    colour = pic.pixelColor(0, 0);
  else if (map && map->last_orvelmap_blank())
    colour = map->background();
  else
    return QImage();
  if (colour.alpha() != 255) return QImage();
  const QRgb rgb = colour.rgb();
  if (_uniform_tile.size() != QSize(tsize, tsize) || _uniform_tile.pixel(0, 0) != rgb) {
    QImage tile = image_pool::make(tsize, tsize, QImage::Format_RGB32);
    if (tile.isNull()) return tile;
    tile.fill(rgb);
    _uniform_tile = tile;
  }
  return _uniform_tile;
}

std::pair<QImage, QStringList> Viewer::gen_orveltile(double lon, double lat, double dx, double dy) {
  const int m = map_level(dx);
  const MapTileKey key{map ? map->tcurr() : QString(), m, lon, lat, dx, dy, tsize};
  if (const auto it = _map_tiles.constFind(key); it != _map_tiles.constEnd()) {
    _map_tiles_order.removeOne(key);
    _map_tiles_order.append(key);
    return {it.value(), {}};
  }
  QImage tile;
  QStringList missing;
  if (auto prepared = _prepared_map_tiles.take(key); !prepared.first.isNull()) {
    tile = std::move(prepared.first);
    missing = std::move(prepared.second);
  } else if (_partial_map_tile_holds(key)) {
    return _partial_map_tiles.value(key);
  } else {
    auto [pic, m_missing] = _map_picture(lon, lat, dx, dy);
    if (!pic.isNull()) tile = _uniform_map_tile(pic);
    if (!pic.isNull() && tile.isNull()) tile = _map_tile_from_picture(pic, true);
    missing = std::move(m_missing);
  }
  if (tile.isNull()) {
    MLOG_ERROR(QStringLiteral("No memory for the map tile of %1 x %1 pixels").arg(tsize));
    return {tile, missing};
  }
  if (missing.isEmpty()) {
    // Complete pictures are kept: the same area gives the same pixels until the tile set changes.
    const qint64 budget = 256LL * 1024 * 1024;
    const qint64 per = qint64(tile.sizeInBytes());
    while (!_map_tiles_order.isEmpty() && per * (_map_tiles_order.size() + 1) > budget)
      _map_tiles.remove(_map_tiles_order.takeFirst());
    _map_tiles.insert(key, tile);
    _map_tiles_order.append(key);
    _partial_map_tiles.remove(key);
  } else {
    _partial_map_tiles.insert(key, {tile, missing});
  }
  return {tile, missing};
}

bool Viewer::_partial_map_tile_holds(const MapTileKey& key) {
  const auto it = _partial_map_tiles.constFind(key);
  if (it == _partial_map_tiles.constEnd()) return false;
  if (map && !map->any_arrived(it->second)) return true;
  _partial_map_tiles.erase(it);
  return false;
}

void Viewer::update_orvel(const QString& blend, int x, int y, double lon, double lat, double dx, double dy) {
  auto [tile, missing] = gen_orveltile(lon, lat, dx, dy);
  const bool mult = composition::blend_mode_from_name(blend) == BlendMode::Multiply;
  const bool complete = missing.isEmpty();
  const QPoint pos(x, y);
  const qint64 layer_key = viewer->tiles().contains(pos) ? viewer->tiles().value(pos).cacheKey() : 0;
  // Blending the same map with the same layer tile in the same mode gives the same pixels; a kept
  // incomplete map tile comes back with its missing list, so the mark stays as it is too.
  if (viewer->has_tile(x, y) && viewer->has_completetile(x, y) == complete) {
    const auto it = _blended.constFind(pos);
    if (it != _blended.constEnd() && it->layer_key == layer_key && it->mult == mult &&
        viewer->orveltiles().value(pos).cacheKey() == tile.cacheKey() && it->map_key == tile.cacheKey())
      return;
  }
  viewer->mod_image(tile, x, y, mult, complete);
  _blended.insert(pos, Blended{layer_key, tile.cacheKey(), mult});
}

void Viewer::_drop_far_tiles() {
  const QRect band = _last_band;
  const QPointF mid = QRectF(band).center();
  struct Far {
    double dist2;
    QPoint at;
    qint64 bytes;
  };
  std::vector<Far> far;
  qint64 bytes = 0;
  for (auto it = viewer->pixmaps().cbegin(); it != viewer->pixmaps().cend(); ++it) {
    const QPoint p = it.key();
    if (band.contains(p)) continue;
    const QPointF d = QPointF(p) + QPointF(tsize / 2.0, tsize / 2.0) - mid;
    far.push_back({d.x() * d.x() + d.y() * d.y(), p, viewer->tile_bytes(p.x(), p.y())});
    bytes += far.back().bytes;
  }
  if (bytes <= far_tiles_budget) return;
  std::sort(far.begin(), far.end(), [](const Far& a, const Far& b) { return a.dist2 > b.dist2; });
  for (const Far& f : far) {
    if (bytes <= far_tiles_budget) break;
    bytes -= f.bytes;
    viewer->remove_tile(f.at.x(), f.at.y());
    _blended.remove(f.at);
  }
}

void Viewer::_drop_composition_caches() {
  _scaled = ScaledCache{};
  _map_tiles.clear();
  _map_tiles_order.clear();
  _partial_map_tiles.clear();
  _uniform_tile = QImage();
  _blended.clear();
}

void Viewer::check_for_tiles() {
  if (last_update.msecsTo(QDateTime::currentDateTime()) > 1000 && need_update) update_view(false);
}

void Viewer::tile_stored(const QString& cache_path) {
  if (_closed || !need_update || !_last_missing_set.contains(cache_path)) return;
  if (_arrival_timer->isActive()) return;  // the coming pass draws this one too
  const qint64 since = _since_arrival_pass.isValid() ? _since_arrival_pass.elapsed() : ARRIVAL_GAP_MS;
  _arrival_timer->start(int(std::max<qint64>(0, ARRIVAL_GAP_MS - since)));
}

void Viewer::_compose_arrivals() {
  if (_closed || !need_update) return;
  if (uv) {  // a pass is running (a nested event loop): come back after it
    _arrival_timer->start(ARRIVAL_GAP_MS);
    return;
  }
  update_view(false);
  _since_arrival_pass.start();
}

void Viewer::cleanup_cache() {
  tile_cache::cleanup(cfg_temp_dir(QStringLiteral("cache")));
}

// ---- canvas notifications -------------------------------------------------------------------------

void Viewer::resized_image() {
  if (uv) {
    uvagain = true;
    return;
  }
  update_center();
  update_view();
}

void Viewer::dragged_image() {
  if (uv) {
    uvagain = true;
    return;
  }
  update_center();
  update_view();
  if (sync && vpcenter) emit shiftsync(vid, zoomlevel, vpcenter->second, vpcenter->first);
}

void Viewer::scrolled_image() {
  dragged_image();
}

// ---- centring -------------------------------------------------------------------------------------

void Viewer::update_center() {
  if (!tifdata.aff) return;
  const int vw = viewer->viewport()->width(), vh = viewer->viewport()->height();
  const QPointF s = viewer->mapToScene(QPoint(vw / 2, vh / 2));
  if (auto g = pixel_to_lonlat(s.x() / zoomlevel, s.y() / zoomlevel, *tifdata.aff)) vpcenter = *g;
}

void Viewer::center_on_point(int x, int y) {
  if (!tifdata.aff) return;
  if (auto g = pixel_to_lonlat(x / zoomlevel, y / zoomlevel, *tifdata.aff)) center_on_lonlat(g->first, g->second);
}

void Viewer::center_tif() {
  if (center) center_on_lonlat(center->first, center->second);
}

void Viewer::_clear_canvas() {
  viewer->clear_all();
  // The canvas no longer holds what these remember as blended.
  _blended.clear();
}

void Viewer::set_zoom_level(double zoom) {
  _set_zoom_selected_name(_zoom_name(zoom));
}
