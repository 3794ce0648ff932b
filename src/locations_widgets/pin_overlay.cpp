/*
 * Draws tinted pin images and keeps one graphics item per placed location on a scene. A sync first
 * forgets items whose scene is gone, then drops removed ids, then walks the entries, resolving
 * each visible one to a pixel, to a scene position and to an image from the factory. Two tables
 * keyed by location id carry state between syncs: the item with its scene, and the colour and
 * height last painted on it. They must change together, because a stale paint key would make a
 * later sync skip a needed repaint.
 */
#include "pin_overlay.h"

#include "coordinate_transform.h"
#include "path_utils.h"

#include <QDir>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace {

// Nearest integer, halves to even.
int round_even(double v) {
  // Follows the current rounding mode, which by default sends halves to the even neighbour: 24.5
  // gives 24 and 25.5 gives 26.
  return int(std::nearbyint(v));
}

}  // namespace

PinPixmapFactory::PinPixmapFactory(const QString& icon_path, int pin_height)
    : _icon_path(QDir::isAbsolutePath(icon_path) ? icon_path : const_rc_path(icon_path)), _pin_height(pin_height) {}

// Defined here, where QSvgRenderer is a complete type; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
PinPixmapFactory::~PinPixmapFactory() = default;

QPixmap PinPixmapFactory::get_pixmap(const QColor& color, std::optional<int> height) {
  // Clamped before the key is built, so requests for 300 and 256 share one cache entry.
  const int h = std::clamp(height.value_or(_pin_height), 10, 256);
  const std::pair<QString, int> key{color.name(QColor::HexRgb), h};
  if (auto it = _cache.constFind(key); it != _cache.cend()) return *it;
  // The SVG is loaded on the first cache miss and the renderer is kept for later colours and
  // sizes.
  if (!_renderer) _renderer = std::make_unique<QSvgRenderer>(_icon_path);

  QImage out;
  if (_renderer->isValid()) {
    const QSize ds = _renderer->defaultSize();
    const double ratio = ds.isValid() ? double(std::max(1, ds.width())) / double(std::max(1, ds.height())) : 1.0;
    // Width follows the icon's own proportions: a 24 by 32 icon at height 34 gives 25.5, rounded
    // to 26.
    const int w = std::max(1, round_even(h * ratio));
    QImage icon(w, h, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
      // The inner scope ends this painter before the icon is used as a source image below.
      QPainter p(&icon);
      p.setRenderHint(QPainter::Antialiasing);
      _renderer->render(&p, QRectF(0, 0, w, h));
    }
    out = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawImage(0, 0, icon);
    // SourceIn keeps the alpha already painted and replaces the colour, so the fill tints only the
    // icon's shape and its soft edges stay soft.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), color);
  } else {
    // Circle and stem: still a pin whose tip stands on the location.
    const int w = std::max(10, round_even(h * 0.75));
    const int hh = std::max(10, h);
    out = QImage(w, hh, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    const int r = std::max(3, round_even(std::min(w, hh) * 0.18));
    p.setPen(QPen(color, 2));
    p.setBrush(color);
    p.drawEllipse(QPointF(w / 2, hh - r - 2), r, r);
    p.drawLine(QPointF(w / 2, hh - 2 * r - 2), QPointF(w / 2, 2));
  }
  QPixmap pm = QPixmap::fromImage(out);
  _cache.insert(key, pm);
  ++_made;
  return pm;
}

PinOverlay::PinOverlay(int pin_height, const QString& icon_path)
    : _pin_height(pin_height), _factory(icon_path.isEmpty() ? DEFAULT_ICON : icon_path, pin_height) {}

PinOverlay::~PinOverlay() {
  // The items belong to their scenes, which may outlive the overlay: take the pins away.
  clear(nullptr);
}

QGraphicsPixmapItem* PinOverlay::item(const QString& id) const {
  auto it = _items.constFind(id);
  return it == _items.cend() || !it->scene ? nullptr : it->item;
}

void PinOverlay::_drop(const QString& id) {
  // An unknown id yields an empty record, so dropping twice or dropping a location without a pin
  // does nothing.
  const Tracked t = _items.take(id);
  _pix_keys.remove(id);
  // A scene that is gone took its items with it.
  if (t.item && t.scene) {
    // removeItem passes ownership from the scene to the caller, hence the delete that follows.
    t.scene->removeItem(t.item);
    delete t.item;
  }
}

void PinOverlay::clear(QGraphicsScene*) {
  // Works on a copy of the keys because each drop changes the table.
  const QStringList ids = _items.keys();
  for (const QString& id : ids) _drop(id);
  _items.clear();
  _pix_keys.clear();
}

void PinOverlay::_set_pixmap(QGraphicsPixmapItem* item, const QPixmap& pixmap) {
  item->setPixmap(pixmap);
  // The middle of the bottom edge stands on the location.
  item->setOffset(-pixmap.width() / 2.0, -pixmap.height());
}

QGraphicsPixmapItem* PinOverlay::_create_or_reuse_item(const QString& id, QGraphicsScene* scene,
                                                       const QPixmap& pixmap) {
  if (_items.contains(id)) _drop(id);
  QGraphicsPixmapItem* item = scene->addPixmap(pixmap);
  if (!item) return nullptr;
  item->setZValue(PIN_Z);
  // The pin keeps its screen size at any zoom; only its anchor point moves with the view.
  item->setFlag(QGraphicsItem::ItemIgnoresTransformations);
  _items.insert(id, {item, scene});
  ++_items_made;
  return item;
}

void PinOverlay::sync(QGraphicsScene* scene, const QList<const LocationEntry*>& entries,
                      QHash<QString, PixelPoint>& pixel_cache, const LonLatToPixelFn& lonlat_to_pixel_fn,
                      double scene_scale, const QSet<QString>* dirty_ids, const QSet<QString>* dirty_style_ids,
                      const QSet<QString>* removed_ids, bool full_rebuild) {
  if (!scene) return;
  const double z = normalize_scene_scale(scene_scale);
  // Items of a scene that is gone are gone too.
  for (auto it = _items.begin(); it != _items.end();) {
    // Only the record is erased here; the item pointer is already dangling and must not be
    // touched.
    if (!it->scene) {
      _pix_keys.remove(it.key());
      it = _items.erase(it);
    } else {
      ++it;
    }
  }
  if (removed_ids)
    for (const QString& id : *removed_ids) _drop(id);
  if (full_rebuild) {
    QSet<QString> present;
    for (const LocationEntry* e : entries) present.insert(e->location_id.text());
    const QStringList tracked = _items.keys();
    for (const QString& id : tracked)
      if (!present.contains(id)) _drop(id);
  }

  for (const LocationEntry* e : entries) {
    const QString id = e->location_id.text();
    if (!e->visible) {
      // A hidden location keeps its item for later. Its paint key stays too, so a colour changed
      // meanwhile is noticed when it is shown again.
      if (QGraphicsPixmapItem* it = item(id)) it->hide();
      continue;
    }
    PixelPoint px;
    // A cached pixel wins over the entry's longitude and latitude, so moved coordinates take
    // effect only once the id has left the cache.
    if (auto c = pixel_cache.constFind(id); c != pixel_cache.cend()) {
      px = *c;
    } else {
      const auto p = lonlat_to_pixel_fn ? lonlat_to_pixel_fn(e->lon, e->lat) : std::nullopt;
      // An entry that cannot be placed is not cached, so the next sync tries again; a pin it
      // already has is left as it was.
      if (!p || !std::isfinite(p->first) || !std::isfinite(p->second)) continue;
      px = {round_even(p->first), round_even(p->second)};
      pixel_cache.insert(id, px);
    }
    const auto [sx, sy] = pixel_to_scene(px.x, px.y, z);
    const QColor color = e->color.isValid() ? e->color : QColor(0xff, 0, 0);
    const std::pair<QString, int> key{color.name(QColor::HexRgb), _pin_height};

    QGraphicsPixmapItem* it = item(id);
    // An item living in another scene counts as missing and is made anew in this one.
    const bool new_item = full_rebuild || (dirty_ids && dirty_ids->contains(id)) || !it || it->scene() != scene;
    // The fallback key has an empty colour name, which matches no real key, so an unrecorded pin
    // is repainted.
    const bool new_pixmap = full_rebuild || (dirty_style_ids && dirty_style_ids->contains(id)) ||
                            _pix_keys.value(id, {QString(), -1}) != key;
    if (new_item) {
      const QPixmap pm = _factory.get_pixmap(color, _pin_height);
      it = _create_or_reuse_item(id, scene, pm);
      if (!it) continue;
      _set_pixmap(it, pm);
      _pix_keys.insert(id, key);
    } else if (new_pixmap) {
      _set_pixmap(it, _factory.get_pixmap(color, _pin_height));
      _pix_keys.insert(id, key);
    }
    it->show();
    // Runs for every placed entry, even when nothing is dirty, which is how a changed scale alone
    // moves the pins.
    it->setPos(sx, sy);
  }
}
