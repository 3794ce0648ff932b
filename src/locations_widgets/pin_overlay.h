#pragma once

#include "location_model.h"

#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QGraphicsPixmapItem;
class QGraphicsScene;
class QSvgRenderer;

// A pin position in the layer's pixel grid.
struct PixelPoint {
  int x = 0;  // column
  int y = 0;  // row
  bool operator==(const PixelPoint&) const = default;
};

// Pin images tinted in a location's colour, made once per (colour, height) from one SVG icon.
class PinPixmapFactory {
 public:
  // A relative icon path is taken relative to the program's resource folder.
  explicit PinPixmapFactory(const QString& icon_path, int pin_height = 34);
  ~PinPixmapFactory();

  // Never null; the height is clamped to 10–256. A missing or broken icon gives a drawn marker.
  QPixmap get_pixmap(const QColor& color, std::optional<int> height = std::nullopt);

  // Pixmaps made so far (each made once per key).
  int pixmaps_made() const { return _made; }

 private:
  QString _icon_path;
  int _pin_height;
  std::unique_ptr<QSvgRenderer> _renderer;
  QHash<std::pair<QString, int>, QPixmap> _cache;
  int _made = 0;
};

using LonLatToPixelFn = std::function<std::optional<std::pair<double, double>>(double lon, double lat)>;

// The pins of one canvas: one pixmap item per location, brought in step with the model by
// differential updates (a zoom or scroll only moves pins; a change of one location touches only
// its pin).
class PinOverlay {
 public:
  static constexpr double PIN_Z = 1e9;
  static inline const QString DEFAULT_ICON = QStringLiteral("icons/06a_loc_pin_active.svg");

  explicit PinOverlay(int pin_height = 34, const QString& icon_path = QString());
  ~PinOverlay();

  void clear(QGraphicsScene* scene);
  // `pixel_cache` gains the rounded position of every entry that had none and could be placed.
  void sync(QGraphicsScene* scene, const QList<const LocationEntry*>& entries, QHash<QString, PixelPoint>& pixel_cache,
            const LonLatToPixelFn& lonlat_to_pixel_fn, double scene_scale, const QSet<QString>* dirty_ids = nullptr,
            const QSet<QString>* dirty_style_ids = nullptr, const QSet<QString>* removed_ids = nullptr,
            bool full_rebuild = false);

  // The pin of a location, or null (tests).
  QGraphicsPixmapItem* item(const QString& id) const;
  int item_count() const { return int(_items.size()); }
  int items_made() const { return _items_made; }
  PinPixmapFactory& factory() { return _factory; }

 private:
  struct Tracked {
    QGraphicsPixmapItem* item = nullptr;
    QPointer<QGraphicsScene> scene;  // where the item lives; null once that scene is gone
  };
  void _drop(const QString& id);
  QGraphicsPixmapItem* _create_or_reuse_item(const QString& id, QGraphicsScene* scene, const QPixmap& pixmap);
  static void _set_pixmap(QGraphicsPixmapItem* item, const QPixmap& pixmap);

  int _pin_height;
  PinPixmapFactory _factory;
  QHash<QString, Tracked> _items;
  QHash<QString, std::pair<QString, int>> _pix_keys;
  int _items_made = 0;
};
