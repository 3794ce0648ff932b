#pragma once

#include <QColor>
#include <QGraphicsView>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QSet>
#include <QString>

class DropOverlay;
class QGraphicsPixmapItem;
class QGraphicsRectItem;
class QRubberBand;

// The drawing area of a viewer window. It knows nothing of layers, zoom or maps: the window hands
// it square tiles of the rendered layer and of the background map keyed by the scene position of
// their top-left corner; the canvas keeps them, blends map and layer per tile and shows the result.
// One scene unit is one screen pixel: the view's transform is never scaled (zooming re-renders).
// Mouse, wheel and drag-and-drop input leave as signals.
class ImageViewer : public QGraphicsView {
  Q_OBJECT

 public:
  static inline const QString MODE_VIEW = QStringLiteral("view");
  static inline const QString MODE_RB = QStringLiteral("rb");

  static constexpr double Z_TILE = 0;
  static constexpr double Z_RECT = 100;
  static constexpr double Z_CROSSHAIR = 1000;
  static constexpr int CROSSHAIR_SIZE = 32;

  explicit ImageViewer(QWidget* parent = nullptr);
  ~ImageViewer() override;

  // Shows `tile` at scene position (x, y), replacing whatever item was there. A layer tile (`tif`)
  // also keeps its opaque, whitened copy and its mask of fully transparent pixels for blending; a
  // map tile is kept as the map of that position. `only_add` shows the tile and keeps nothing.
  void add_image(QImage tile, int x, int y, double z = Z_TILE, bool tif = true, bool only_add = false);
  // Blends a map tile with the layer tile at (x, y): where the layer was transparent the map shows,
  // elsewhere the product L·M div 255 (`mult`) or the layer itself (underlay). Without a layer tile
  // the map tile is shown alone. `complete` false marks the position for another try.
  void mod_image(const QImage& orvel_tile, int x, int y, bool mult = false, bool complete = true);
  bool has_tile(int x, int y) const;
  bool has_completetile(int x, int y) const;

  // Takes the map away: layer positions show their opaque layer tile again, map-only positions
  // become empty. The incomplete marks stay.
  void clear_orvel();
  // Removes the tile at (x, y) with its blending state and mark, as clear_images does for all.
  void remove_tile(int x, int y);
  // Bytes of the pictures kept for the position: shown, layer, map and mask, each buffer once.
  qint64 tile_bytes(int x, int y) const;
  // Removes every tile and all blending state; rectangles, crosshair and pins stay.
  void clear_images();
  // clear_images and clear_rects.
  void clear_all();

  QGraphicsRectItem* addRect(double x, double y, double w, double h, const QColor& color, double z = Z_RECT);
  void clear_rects();
  // Sets the scene's rectangle (the extent over which the view scrolls). Hides QGraphicsView's
  // own setSceneRect on purpose: the view must follow the scene.
  void setSceneRect(double x, double y, double w, double h);

  void gen_crosshair(double sx, double sy);
  void move_crosshair(double sx, double sy);
  void del_crosshair();

  // The scene point at the viewport's middle pixel (width div 2, height div 2).
  QPointF vpcenter() const;
  void center_on(double x, double y);

  // The next left press starts a rubber-band selection.
  void rb_mode();

  void set_image_loaded(bool loaded);
  bool is_image_loaded() const { return _image_loaded; }

  // Read access to the canvas's tables, keyed by the scene position of the tile's top-left corner.
  const QHash<QPoint, QGraphicsPixmapItem*>& pixmaps() const { return _pixmaps; }
  // The layer tiles made opaque (transparent pixels white), the operands of blending.
  const QHash<QPoint, QImage>& tiles() const { return _tiles; }
  const QHash<QPoint, QImage>& orveltiles() const { return _orveltiles; }
  // Per layer tile: Format_Grayscale8, 255 where the layer tile was fully transparent.
  const QHash<QPoint, QImage>& unused() const { return _unused; }
  const QSet<QPoint>& incomplete() const { return _incomplete; }
  const QList<QGraphicsRectItem*>& rects() const { return _rects; }
  QGraphicsPixmapItem* crosshair() const { return _crosshair; }
  const QString& mode() const { return _mode; }
  DropOverlay* drop_overlay() const { return _overlay; }
  QRubberBand* rubber_band() const { return _rubber_band; }

  // While true, scroll-bar changes are not reported; the window sets it during a view update.
  bool block_scroll_notify = false;

  // Whether `path` names an existing file ending in .tif or .tiff (any case).
  static bool is_supported_drop(const QString& path);

 public slots:
  void check_scrolled();

 signals:
  void mouseMoveLoc(int x, int y);
  void mousePressLoc(int x, int y);
  void mouseReleaseLoc(int x, int y);
  void leftctrlLoc(int x, int y);
  void leftshft();
  void selLocR(const QString& mode);
  void selXYWH(int x, int y, int w, int h);
  void zoomChanged(double steps);
  void resized_image();
  void dragged_image();
  void scrolled_image();
  void dropped_file(const QString& path);

 protected:
  bool event(QEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPoint _scene_pos(const QPoint& viewport_pos) const;
  QPixmap _crosshair_pixmap() const;
  void _update_overlay();
  void _place_overlay();
  void _drag_enter_move(QDragMoveEvent* event);
  void _drag_leave(QDragLeaveEvent* event);
  void _drop(QDropEvent* event);
  bool _overlay_shown() const;

  QHash<QPoint, QGraphicsPixmapItem*> _pixmaps;
  QHash<QPoint, QImage> _tiles;
  QHash<QPoint, QImage> _orveltiles;
  QHash<QPoint, QImage> _unused;
  QSet<QPoint> _incomplete;
  QList<QGraphicsRectItem*> _rects;
  QGraphicsPixmapItem* _crosshair = nullptr;
  QString _mode = MODE_VIEW;
  bool _image_loaded = false;
  DropOverlay* _overlay = nullptr;
  QRubberBand* _rubber_band = nullptr;

  QPoint _pan_last;  // viewport position of the last pan step
  bool _pan_active = false;
  QPoint _rb_start_view;   // rubber band start, viewport position
  QPoint _rb_start_scene;  // rubber band start, scene position
  bool _rb_started = false;
};
