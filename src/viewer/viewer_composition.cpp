// Viewer window: composing the view from layer tiles and background-map tiles, the tile poll,
// the cache clean-up, and the centring operations the composition serves.
#include "viewer.h"

#include "composition_job.h"
#include "image_pool.h"
#include "image_viewer.h"
#include "layer_tiles.h"
#include "location_registration_controller.h"
#include "log.h"
#include "path_utils.h"
#include "static_map.h"
#include "tile_cache.h"

#include <QFileInfo>
#include <QGraphicsPathItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QListWidget>
#include <QPainterPath>
#include <QScrollBar>
#include <QSet>

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

using composition::BlendMode;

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

// ---- a composition pass -------------------------------------------------------------------------
//
// A pass is driven from the GUI thread: everything that touches the canvas, the window's fields,
// the map engine and the signals stays here, in the order of the pass. The pixel work is a
// `CompositionJob` of the render layer on the shared work pool: the layer tiles (rendering rows,
// block averages, bicubic resampling) and the resampling of each map picture to a display tile,
// which on a large raster are most of a pass's time and would otherwise hold the window for
// seconds. The map pictures are composed from the disk cache here, by the map engine's own
// thread, while the pool makes the layer tiles; the job hands every finished tile back to this
// thread, and the window only places it. The job reads the renderings of `tifdata`, which do not
// change here until it has ended.

int Viewer::map_level(double dx) {
  return composition::map_level(dx);
}

void Viewer::update_view(bool req_tiles) {
  _begin_pass();
  const composition::Choice choice = tif_orvel_choice();
  if (!choice.kind || !tifdata.aff) {
    // Nothing is drawn, and the pending positions have nothing to apply to.
    _pending_center_pixel.reset();
    _pending_zoom_anchor.reset();
    _end_pass();
    return;
  }
  try {
    if (choice.blend == BlendMode::None) {
      viewer->clear_orvel();
      _blended.clear();
    }
    _forget_unshown_map_tiles();
    _set_scene_rect(*tifdata.aff);
    if (debug) {
      const auto [th, tw] = tifdata.shape();
      viewer->addRect(-2, -2, tw * zoomlevel + 4, th * zoomlevel + 4, QColor(Qt::red), 100);
    }
    _apply_pending_positions();
    _compose_band(*choice.kind, choice.blend, _pass_band(), req_tiles);
    _drop_far_tiles();
    _show_unreadable();
  } catch (const composition::OutOfImageMemory& e) {
    MLOG_ERROR(QString::fromStdString(e.what()));
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
  if (uvagain) {
    // A resize, drag or scroll came during the pass: one more, now that this one is placed.
    uvagain = false;
    update_center();
    update_view();
  }
  MLOG_STEP(if (locreg) locreg->schedule_redraw());
  _end_pass();
}

void Viewer::_show_unreadable() {
  const std::vector<TifData::UnreadablePart> parts = tifdata.unreadable_parts();
  QStringList names;
  QPainterPath outline;
  const double z = zoomlevel;
  for (const TifData::UnreadablePart& p : parts) {
    names << QFileInfo(p.path).fileName();
    if (!_unreadable_logged.contains(p.path)) {
      _unreadable_logged.insert(p.path);
      MLOG_WARNING(QStringLiteral("Part of the file cannot be read, shown as no data: %1").arg(p.path));
    }
    for (const QRect& r : p.blocks) outline.addRect(QRectF(r.x() * z, r.y() * z, r.width() * z, r.height() * z));
  }
  if (_unreadable_mark) {
    _unreadable_mark->setText(
        names.isEmpty() ? QString()
                        : QStringLiteral("ファイルの一部が読めません: %1").arg(names.join(QStringLiteral(", "))));
    _unreadable_mark->setVisible(!names.isEmpty());
  }
  if (_unreadable_outline) {
    viewer->scene()->removeItem(_unreadable_outline);
    delete _unreadable_outline;
    _unreadable_outline = nullptr;
  }
  if (outline.isEmpty()) return;
  // A hatch in screen pixels and a cosmetic pen: as clear at 1/256 as at 32, over any map or palette.
  QPen pen(QColor(220, 0, 0));
  pen.setCosmetic(true);
  pen.setWidth(2);
  _unreadable_outline =
      viewer->scene()->addPath(outline.simplified(), pen, QBrush(QColor(220, 0, 0), Qt::BDiagPattern));
  _unreadable_outline->setZValue(ImageViewer::Z_RECT + 1);
  _unreadable_outline->setData(0, QStringLiteral("unreadable"));
}

void Viewer::_begin_pass() {
  need_update = false;
  last_update = QDateTime::currentDateTime();
  uv = true;
  // Centring the canvas during the pass must not start another pass.
  viewer->block_scroll_notify = true;
}

void Viewer::_end_pass() {
  viewer->block_scroll_notify = false;
  uv = false;
  _last_pass.owes_pass = need_update;
  emit pass_finished(_last_pass);
}

// Incomplete map tiles are kept only while the canvas shows them: after a clearing they would
// hold their memory through the pass that replaces them.
void Viewer::_forget_unshown_map_tiles() {
  if (_partial_map_tiles.isEmpty()) return;
  QSet<qint64> shown;
  for (const QImage& t : viewer->orveltiles()) shown.insert(t.cacheKey());
  _partial_map_tiles.removeIf([&](const auto& it) { return !shown.contains(it.value().first.cacheKey()); });
}

// The scene spans all longitudes and the latitudes from −85 to 85 at the current scale, far beyond
// the raster, so that the user can scroll over the whole map.
void Viewer::_set_scene_rect(const GeoTransform& aff) {
  const double z = zoomlevel;
  const auto p0 = lonlat_to_pixel(-179.99999, 85, aff);
  const auto p1 = lonlat_to_pixel(179.99999, -85, aff);
  if (p0 && p1)
    viewer->setSceneRect(z * p0->first, z * p0->second, z * (p1->first - p0->first), z * (p1->second - p0->second));
}

// A wheel anchor puts its raster point back under the mouse; otherwise a pending centre pixel is
// put at the viewport's centre. Both are used up; a failure here costs the centring, not the pass.
void Viewer::_apply_pending_positions() {
  try {
    std::optional<composition::WheelAnchor> anchor;
    if (const auto& a = _pending_zoom_anchor) anchor = composition::WheelAnchor{a->px, a->py, a->ax, a->ay};
    const auto centre =
        composition::pending_view_centre(anchor, _pending_center_pixel, zoomlevel, viewer->viewport()->size());
    if (centre) viewer->center_on(centre->x(), centre->y());
    if (anchor) {
      update_center();
      _pending_zoom_anchor.reset();
    }
    _pending_center_pixel.reset();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

// The band to prepare: `vpfactor` viewports beyond the viewport on every side, in whole tiles.
composition::Band Viewer::_pass_band() {
  const int vw = viewer->viewport()->width(), vh = viewer->viewport()->height();
  const double f = vpfactor;
  const composition::Band band =
      composition::band_of(viewer->mapToScene(QPointF(-f * vw, -f * vh).toPoint()),
                           viewer->mapToScene(QPointF((1 + f) * vw, (1 + f) * vh).toPoint()), tsize);
  _last_pass.band = band.rect();
  return band;
}

// The layer tiles of the band that the canvas does not hold yet (inside the scaled raster only),
// and the map over the whole band unless the mode is None: made by the pass's job, placed here.
void Viewer::_compose_band(RenderKind kind, BlendMode blend, const composition::Band& band, bool req_tiles) {
  const auto [th, tw] = tifdata.shape();
  const composition::LayerGeometry geom = composition::layer_geometry(zoomlevel, tw, th);
  _last_pass.scaled_size = QSize(int(geom.sw), int(geom.sh));
  if (!composition::image_fits(tsize, tsize)) throw composition::OutOfImageMemory("display tile", tsize, tsize);
  composition::PassRequest r;
  r.layers = &tifdata;
  r.kind = kind;
  r.blend = blend;
  r.geometry = geom;
  r.tile_size = tsize;
  for (const QPoint& p : composition::layer_tile_positions(band, geom, tsize))
    if (!viewer->has_tile(p.x(), p.y())) r.layer_at.push_back(p);
  if (_scaled.gen == _render_gen && _scaled.kind == kind && _scaled.k == geom.k) r.scaled_layer = _scaled.image;
  composition::MapPlan plan;
  if (blend != BlendMode::None && map && !band.rect().isEmpty()) {
    plan = composition::map_plan(band, geom.z, tifdata.resolution(), *tifdata.aff, tsize);
    _queue_missing_map(plan, req_tiles);
    r.map_at = plan.at;
    r.map_source = [this, &plan](const composition::MapTileAt& at) {
      return gen_orveltile(at.lon, at.lat, plan.dx, plan.dy);
    };
  }
  const std::shared_ptr<composition::CompositionJob> job = _pass_series.begin(std::move(r));
  job->run([&](composition::TileReady&& t) { _place_tile(std::move(t), plan, blend); });
  if (!job->scaled_layer().isNull()) _scaled = ScaledCache{_render_gen, kind, geom.k, job->scaled_layer()};
}

// The map tiles of the band's area that are not cached; with `req_tiles` they replace the
// download queue. The view needs composing again while any is missing.
void Viewer::_queue_missing_map(const composition::MapPlan& plan, bool req_tiles) {
  if (!plan.area) return;
  const auto missing = map->get_missing_tiles(plan.level, {plan.area->west, plan.area->east},
                                              {plan.area->south, plan.area->north}, req_tiles);
  need_update = !missing.empty();
  _last_pass.missing.clear();
  _last_missing_set.clear();
  for (const TileLocation& t : missing) {
    _last_pass.missing << t.path;
    _last_missing_set.insert(t.path);
  }
}

void Viewer::_place_tile(composition::TileReady&& t, const composition::MapPlan& plan, BlendMode blend) {
  const QPoint p = t.position;
  if (t.layer == composition::TileLayer::Layer) {
    viewer->add_image(std::move(t.image), p.x(), p.y());
    if (debug) viewer->addRect(p.x(), p.y(), tsize, tsize, QColor(Qt::blue));
    return;
  }
  update_orvel(blend, std::move(t), plan.dx, plan.dy);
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

// The map of one display tile, for the pass's job: a kept tile, a tile of one colour, or the
// picture for the job to resample. A kept incomplete tile is checked against the cache once per
// pass, here.
composition::MapSource Viewer::gen_orveltile(double lon, double lat, double dx, double dy) {
  const MapTileKey key{map ? map->tcurr() : QString(), map_level(dx), lon, lat, dx, dy, tsize};
  if (const auto it = _map_tiles.constFind(key); it != _map_tiles.constEnd()) return {it.value(), {}, {}};
  if (_partial_map_tile_holds(key)) {
    const auto kept = _partial_map_tiles.value(key);
    return {kept.first, {}, kept.second};
  }
  auto [pic, missing] = _map_picture(lon, lat, dx, dy);
  if (pic.isNull()) throw composition::OutOfImageMemory("map picture of a display tile", tsize, tsize);
  if (QImage uniform = _uniform_map_tile(pic); !uniform.isNull()) return {uniform, {}, missing};
  return {{}, pic, missing};
}

void Viewer::_remember_map_tile(const MapTileKey& key, const QImage& tile, const QStringList& missing) {
  if (_map_tiles.contains(key)) {
    _map_tiles_order.removeOne(key);
    _map_tiles_order.append(key);
    return;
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
}

bool Viewer::_partial_map_tile_holds(const MapTileKey& key) {
  const auto it = _partial_map_tiles.constFind(key);
  if (it == _partial_map_tiles.constEnd()) return false;
  if (map && !map->any_arrived(it->second)) return true;
  _partial_map_tiles.erase(it);
  return false;
}

void Viewer::update_orvel(BlendMode blend, composition::TileReady&& t, double dx, double dy) {
  const QPoint p = t.position;
  _remember_map_tile(MapTileKey{map ? map->tcurr() : QString(), map_level(dx), t.lon, t.lat, dx, dy, tsize}, t.image,
                     t.missing);
  _place_map_tile(p, t.image, t.complete, blend);
  // Listeners hear of every map tile of the pass, in the names the blend modes have outside.
  emit calcorvel(composition::blend_mode_name(blend), p.x(), p.y(), t.lon, t.lat, dx, dy);
}

void Viewer::_place_map_tile(QPoint pos, const QImage& tile, bool complete, BlendMode blend) {
  const bool mult = blend == BlendMode::Multiply;
  const qint64 layer_key = viewer->tiles().contains(pos) ? viewer->tiles().value(pos).cacheKey() : 0;
  // Blending the same map with the same layer tile in the same mode gives the same pixels; a kept
  // incomplete map tile comes back with its missing list, so the mark stays as it is too.
  if (viewer->has_tile(pos.x(), pos.y()) && viewer->has_completetile(pos.x(), pos.y()) == complete) {
    const auto it = _blended.constFind(pos);
    if (it != _blended.constEnd() && it->layer_key == layer_key && it->mult == mult &&
        viewer->orveltiles().value(pos).cacheKey() == tile.cacheKey() && it->map_key == tile.cacheKey())
      return;
  }
  viewer->mod_image(tile, pos.x(), pos.y(), mult, complete);
  _blended.insert(pos, Blended{layer_key, tile.cacheKey(), mult});
}

void Viewer::_drop_far_tiles() {
  const QRect band = _last_pass.band;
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

void Viewer::drop_composition_caches() {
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
  _set_zoom_selected_name(zoom_name_of(zoom));
}
