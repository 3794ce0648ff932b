#include "image_viewer.h"

#include "drop_overlay.h"
#include "log.h"
#include "pixel_blend.h"
#include "path_utils.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>
#include <QRubberBand>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QUrl>
#include <QWheelEvent>
#include <QtMath>

#include <cmath>
#include <cstdint>

namespace {

// A plain drawn marker for when the icon cannot be read, so that synchronised cursors still show.
QPixmap drawn_crosshair(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(220, 0, 0), 2));
  const double c = size / 2.0;
  p.drawLine(QPointF(c, 2), QPointF(c, size - 2));
  p.drawLine(QPointF(2, c), QPointF(size - 2, c));
  p.drawEllipse(QPointF(c, c), size / 4.0, size / 4.0);
  p.end();
  return QPixmap::fromImage(img);
}

QString dragged_path(const QMimeData* mime) {
  if (!mime || !mime->hasUrls()) return QString();
  const QList<QUrl> urls = mime->urls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return QString();
  return urls.first().toLocalFile();
}

}  // namespace

ImageViewer::ImageViewer(QWidget* parent) : QGraphicsView(parent) {
  setScene(new QGraphicsScene(this));
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setViewportUpdateMode(QGraphicsView::FullViewportUpdate);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, &ImageViewer::check_scrolled);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ImageViewer::check_scrolled);

  _overlay = new DropOverlay(viewport());
  _place_overlay();
  _update_overlay();
}

ImageViewer::~ImageViewer() = default;

// ---- tiles -------------------------------------------------------------------------------------

void ImageViewer::add_image(QImage tile, int x, int y, double z, bool tif, bool only_add) {
  const QPoint key(x, y);
  pixel_blend::LayerOperand op;
  if (tif && !only_add) {
    // A kept mask belongs to the tile first shown here; one of another size cannot be it.
    op = pixel_blend::layer_operand(tile, _unused.value(key));
    if (op.whitened.isNull() && !tile.isNull()) {
      MLOG_ERROR(QStringLiteral("No memory to keep the layer tile at %1,%2 for blending").arg(x).arg(y));
      _unused.remove(key);
      _tiles.remove(key);
      op = {};
    }
  }
  // An opaque tile is shown through its whitened picture, which shares its pixels: the pixmap
  // then needs neither a copy nor a conversion. Otherwise the pixmap may take the tile over.
  QPixmap pixmap = op.same_as_tile    ? QPixmap::fromImage(op.whitened)
                   : only_add || !tif ? QPixmap::fromImage(tile)
                                      : QPixmap::fromImage(std::move(tile));
  auto* item = scene()->addPixmap(pixmap);
  item->setZValue(z);
  item->setPos(x, y);
  if (auto* old = _pixmaps.value(key, nullptr)) {
    scene()->removeItem(old);
    delete old;
  }
  _pixmaps.insert(key, item);
  _update_overlay();
  if (only_add) return;

  if (tif) {
    if (op.whitened.isNull()) return;
    _unused.insert(key, op.mask);
    _tiles.insert(key, op.whitened);
  } else {
    _orveltiles.insert(key, tile);
  }
}

void ImageViewer::mod_image(const QImage& orvel_tile, int x, int y, bool mult, bool complete) {
  const QPoint key(x, y);
  if (complete)
    _incomplete.remove(key);
  else
    _incomplete.insert(key);

  const auto layer_it = _tiles.constFind(key);
  if (layer_it == _tiles.constEnd()) {
    add_image(orvel_tile, x, y, Z_TILE, false);
    return;
  }
  _orveltiles.insert(key, orvel_tile);

  const QImage& layer = layer_it.value();
  // Map pictures are composed at the display tile size; a stray size must not read past a row.
  const QImage map = orvel_tile.size() == layer.size()
                         ? orvel_tile
                         : orvel_tile.scaled(layer.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage blended = pixel_blend::blend(layer, map, _unused.value(key),
                                      mult ? pixel_blend::BlendMode::Multiply : pixel_blend::BlendMode::Underlay);
  if (blended.isNull()) {
    MLOG_ERROR(QStringLiteral("No memory to blend the tile at %1,%2").arg(x).arg(y));
    return;
  }
  // RGB32: the pixmap takes the blended picture over instead of copying it (unless it is the
  // layer itself, which stays shared).
  const QPixmap result = QPixmap::fromImage(std::move(blended));
  if (auto* item = _pixmaps.value(key, nullptr)) {
    item->setPixmap(result);
  } else {
    auto* shown = scene()->addPixmap(result);
    shown->setZValue(Z_TILE);
    shown->setPos(x, y);
    _pixmaps.insert(key, shown);
    _update_overlay();
  }
}

bool ImageViewer::has_tile(int x, int y) const {
  return _pixmaps.contains(QPoint(x, y));
}

bool ImageViewer::has_completetile(int x, int y) const {
  const QPoint key(x, y);
  return _pixmaps.contains(key) && !_incomplete.contains(key);
}

void ImageViewer::clear_orvel() {
  while (!_orveltiles.isEmpty()) {
    const auto it = _orveltiles.begin();
    const QPoint key = it.key();
    _orveltiles.erase(it);
    if (auto* item = _pixmaps.take(key)) {
      scene()->removeItem(item);
      delete item;
    }
    const auto layer = _tiles.constFind(key);
    if (layer != _tiles.constEnd()) add_image(layer.value(), key.x(), key.y(), Z_TILE, true, true);
  }
}

void ImageViewer::remove_tile(int x, int y) {
  const QPoint key(x, y);
  if (auto* item = _pixmaps.take(key)) {
    scene()->removeItem(item);
    delete item;
  }
  _tiles.remove(key);
  _orveltiles.remove(key);
  _incomplete.remove(key);
  _unused.remove(key);
  _update_overlay();
}

qint64 ImageViewer::tile_bytes(int x, int y) const {
  const QPoint key(x, y);
  QSet<const uchar*> seen;
  qint64 bytes = 0;
  const auto count = [&](const uchar* data, qint64 size) {
    if (data && !seen.contains(data)) {
      seen.insert(data);
      bytes += size;
    }
  };
  for (const QHash<QPoint, QImage>* kept : {&_tiles, &_orveltiles, &_unused})
    if (const auto it = kept->constFind(key); it != kept->constEnd()) count(it->constBits(), it->sizeInBytes());
  // A raster pixmap's image is its own buffer, shared with the picture it was made from.
  if (const auto* item = _pixmaps.value(key, nullptr)) {
    const QImage shown = item->pixmap().toImage();
    count(shown.constBits(), shown.sizeInBytes());
  }
  return bytes;
}

void ImageViewer::clear_images() {
  for (auto* item : std::as_const(_pixmaps)) {
    scene()->removeItem(item);
    delete item;
  }
  _pixmaps.clear();
  _tiles.clear();
  _orveltiles.clear();
  _incomplete.clear();
  _unused.clear();
  _update_overlay();
}

void ImageViewer::clear_all() {
  clear_images();
  clear_rects();
  _update_overlay();
}

QGraphicsRectItem* ImageViewer::addRect(double x, double y, double w, double h, const QColor& color, double z) {
  auto* item = scene()->addRect(QRectF(x, y, w, h), QPen(color));
  item->setZValue(z);
  _rects.append(item);
  return item;
}

void ImageViewer::clear_rects() {
  for (auto* item : std::as_const(_rects)) {
    scene()->removeItem(item);
    delete item;
  }
  _rects.clear();
}

void ImageViewer::setSceneRect(double x, double y, double w, double h) {
  scene()->setSceneRect(x, y, w, h);
}

// ---- crosshair ---------------------------------------------------------------------------------

QPixmap ImageViewer::_crosshair_pixmap() const {
  QSvgRenderer renderer(const_rc_path(QStringLiteral("icons/21_cross_hair.svg")));
  if (!renderer.isValid()) return drawn_crosshair(CROSSHAIR_SIZE);
  // The icon keeps its proportions inside the 32 x 32 box, as an icon's actual size would.
  QSizeF size = renderer.defaultSize();
  if (size.isEmpty()) size = QSizeF(CROSSHAIR_SIZE, CROSSHAIR_SIZE);
  size.scale(CROSSHAIR_SIZE, CROSSHAIR_SIZE, Qt::KeepAspectRatio);
  QImage img(qMax(1, qRound(size.width())), qMax(1, qRound(size.height())), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  renderer.render(&p);
  p.end();
  return QPixmap::fromImage(img);
}

void ImageViewer::gen_crosshair(double sx, double sy) {
  del_crosshair();
  _crosshair = scene()->addPixmap(_crosshair_pixmap());
  _crosshair->setZValue(Z_CROSSHAIR);
  _crosshair->setPos(sx, sy);
}

void ImageViewer::move_crosshair(double sx, double sy) {
  const double half = CROSSHAIR_SIZE / 2;
  if (!_crosshair)
    gen_crosshair(sx - half, sy - half);
  else
    _crosshair->setPos(sx - half, sy - half);
}

void ImageViewer::del_crosshair() {
  if (!_crosshair) return;
  scene()->removeItem(_crosshair);
  delete _crosshair;
  _crosshair = nullptr;
}

// ---- view --------------------------------------------------------------------------------------

QPointF ImageViewer::vpcenter() const {
  return mapToScene(QPoint(viewport()->width() / 2, viewport()->height() / 2));
}

void ImageViewer::center_on(double x, double y) {
  centerOn(x, y);
}

void ImageViewer::rb_mode() {
  _mode = MODE_RB;
}

void ImageViewer::set_image_loaded(bool loaded) {
  _image_loaded = loaded;
  _update_overlay();
}

void ImageViewer::check_scrolled() {
  if (!block_scroll_notify) emit scrolled_image();
}

QPoint ImageViewer::_scene_pos(const QPoint& viewport_pos) const {
  const QPointF p = mapToScene(viewport_pos);
  return QPoint(qFloor(p.x()), qFloor(p.y()));
}

// ---- overlay -----------------------------------------------------------------------------------

bool ImageViewer::_overlay_shown() const {
  return !_overlay->isHidden();
}

void ImageViewer::_update_overlay() {
  _overlay->setVisible(!_image_loaded);
  if (_overlay_shown()) {
    _overlay->set_state(DropOverlay::STATE_IDLE);
    _overlay->raise();
  }
}

void ImageViewer::_place_overlay() {
  const int inset = DropOverlay::EDGE_INSET;
  _overlay->setGeometry(viewport()->rect().adjusted(inset, inset, -inset, -inset));
}

bool ImageViewer::is_supported_drop(const QString& path) {
  if (path.isEmpty() || !QFileInfo::exists(path)) return false;
  return path.endsWith(QStringLiteral(".tif"), Qt::CaseInsensitive) ||
         path.endsWith(QStringLiteral(".tiff"), Qt::CaseInsensitive);
}

// ---- drag and drop -----------------------------------------------------------------------------

void ImageViewer::_drag_enter_move(QDragMoveEvent* event) {
  const bool ok = is_supported_drop(dragged_path(event->mimeData()));
  if (_overlay_shown()) _overlay->set_state(ok ? DropOverlay::STATE_OK : DropOverlay::STATE_NG);
  if (ok) {
    event->acceptProposedAction();
  } else if (event->type() == QEvent::DragEnter) {
    // Qt hands the moves, the leave and the drop of a drag only to the widget that accepted its
    // enter. Refusing the enter would leave the hint stuck at "ng" after the drag has gone, so the
    // enter is taken with no action and the move that follows refuses the drop.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
  } else {
    event->ignore();
  }
}

void ImageViewer::_drag_leave(QDragLeaveEvent* event) {
  if (_overlay_shown()) _overlay->set_state(DropOverlay::STATE_IDLE);
  event->accept();
}

void ImageViewer::_drop(QDropEvent* event) {
  const QString path = dragged_path(event->mimeData());
  if (_overlay_shown()) _overlay->set_state(DropOverlay::STATE_IDLE);
  if (!is_supported_drop(path)) {
    event->ignore();
    return;
  }
  emit dropped_file(path);
  event->acceptProposedAction();
}

bool ImageViewer::viewportEvent(QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
      _drag_enter_move(static_cast<QDragMoveEvent*>(event));
      return true;
    case QEvent::DragLeave:
      _drag_leave(static_cast<QDragLeaveEvent*>(event));
      return true;
    case QEvent::Drop:
      _drop(static_cast<QDropEvent*>(event));
      return true;
    default:
      return QGraphicsView::viewportEvent(event);
  }
}

bool ImageViewer::event(QEvent* event) {
  // The frame and scroll bars around the viewport: a drag entering there must be accepted for a
  // drop to land there; moves over them change nothing.
  switch (event->type()) {
    case QEvent::DragEnter:
      _drag_enter_move(static_cast<QDragEnterEvent*>(event));
      return true;
    case QEvent::DragMove:
      return true;
    case QEvent::Drop:
      _drop(static_cast<QDropEvent*>(event));
      return true;
    default:
      return QGraphicsView::event(event);
  }
}

// ---- mouse, wheel, resize ----------------------------------------------------------------------

void ImageViewer::mousePressEvent(QMouseEvent* event) {
  if (_pixmaps.isEmpty()) return;
  const QPoint vpos = event->position().toPoint();
  const QPoint spos = _scene_pos(vpos);
  emit mousePressLoc(spos.x(), spos.y());
  if (event->buttons() != Qt::LeftButton) {
    QGraphicsView::mousePressEvent(event);
    return;
  }
  if (_mode == MODE_RB) {
    _rb_start_view = vpos;
    _rb_start_scene = spos;
    _rb_started = true;
    setDragMode(QGraphicsView::RubberBandDrag);
    // A child of the viewport, so that its geometry is in the viewport's coordinates.
    if (!_rubber_band) _rubber_band = new QRubberBand(QRubberBand::Rectangle, viewport());
    _rubber_band->setGeometry(QRect(vpos, QSize()));
    _rubber_band->show();
    emit selLocR(_mode);
  } else {
    _pan_last = vpos;
    _pan_active = true;
    viewport()->setCursor(Qt::ClosedHandCursor);
  }
}

void ImageViewer::mouseMoveEvent(QMouseEvent* event) {
  if (_pixmaps.isEmpty()) return;
  const QPoint vpos = event->position().toPoint();
  if (event->buttons() != Qt::LeftButton) {
    const QPoint spos = _scene_pos(vpos);
    emit mouseMoveLoc(spos.x(), spos.y());
    QGraphicsView::mouseMoveEvent(event);
    return;
  }
  if (_mode == MODE_RB) {
    if (_rubber_band) {
      // Both corners inside, whichever way the drag goes.
      _rubber_band->setGeometry(QRect(QPoint(qMin(_rb_start_view.x(), vpos.x()), qMin(_rb_start_view.y(), vpos.y())),
                                      QPoint(qMax(_rb_start_view.x(), vpos.x()), qMax(_rb_start_view.y(), vpos.y()))));
    }
    return;
  }
  const QPoint spos = _scene_pos(vpos);
  // A drag whose press came before the first tile starts here rather than jumping from afar.
  if (!_pan_active) {
    _pan_last = vpos;
    _pan_active = true;
  }
  const QPointF delta = mapToScene(_pan_last) - mapToScene(vpos);
  _pan_last = vpos;
  // The content follows the cursor.
  translate(-delta.x(), -delta.y());
  emit mouseMoveLoc(spos.x(), spos.y());
}

void ImageViewer::mouseReleaseEvent(QMouseEvent* event) {
  if (_pixmaps.isEmpty()) return;
  const QPoint vpos = event->position().toPoint();
  const QPoint spos = _scene_pos(vpos);
  emit mouseReleaseLoc(spos.x(), spos.y());
  if (event->button() != Qt::LeftButton) {
    QGraphicsView::mouseReleaseEvent(event);
    return;
  }
  _pan_active = false;
  const Qt::KeyboardModifiers mods = event->modifiers();
  if (mods & Qt::ControlModifier) {
    emit leftctrlLoc(spos.x(), spos.y());
  } else if (mods & Qt::ShiftModifier) {
    emit leftshft();
  } else if (_mode == MODE_VIEW) {
    emit dragged_image();
    viewport()->setCursor(Qt::ArrowCursor);
  } else if (_mode == MODE_RB) {
    // A release without a press in this mode selects the empty rectangle at the release point.
    const QPoint start = _rb_started ? _rb_start_scene : spos;
    const int x0 = qMin(start.x(), spos.x());
    const int x1 = qMax(start.x(), spos.x());
    const int y0 = qMin(start.y(), spos.y());
    const int y1 = qMax(start.y(), spos.y());
    _rb_started = false;
    emit selXYWH(x0, y0, x1 - x0, y1 - y0);
    setDragMode(QGraphicsView::NoDrag);
    if (_rubber_band) _rubber_band->hide();
    _mode = MODE_VIEW;
  }
}

void ImageViewer::mouseDoubleClickEvent(QMouseEvent* event) {
  if (_pixmaps.isEmpty()) return;
  QGraphicsView::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) {
    const QPointF p = mapToScene(event->position().toPoint());
    centerOn(p);
  }
}

void ImageViewer::wheelEvent(QWheelEvent* event) {
  // Ties go to the even step: half a notch more or less than a full step never tips the zoom.
  const double steps = std::nearbyint(event->angleDelta().y() / 180.0);  // halves to even
  emit zoomChanged(steps == 0 ? 0.0 : steps);
  event->accept();
}

void ImageViewer::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  _place_overlay();
  if (!_pixmaps.isEmpty()) emit resized_image();
}
