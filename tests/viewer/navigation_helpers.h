// Helpers shared by the navigation and synchronisation tests: windows that never touch the
// network, real mouse and wheel events on the canvas, and geographic read-outs of the view.
#pragma once

#include "coordinate_transform.h"
#include "image_viewer.h"
#include "system_settings.h"
#include "viewer.h"

#include <QApplication>
#include <QCursor>
#include <QJsonObject>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <optional>

namespace nav_test {

// Small tiles, no debug outlines, no proxy and a tile server nobody answers on. Files open at 1:1,
// where the cases are measured, unless `fit_on_open` (an opt-in setting) is asked for.
inline SystemSettings offline_settings(bool fit_on_open = false) {
  QJsonObject o = DEFAULT_SYSTEM_SETTINGS();
  o.insert(QStringLiteral("fit_on_open"), fit_on_open ? QStringLiteral("1") : QStringLiteral("0"));
  o.insert(QStringLiteral("tilesize"), QStringLiteral("256"));
  o.insert(QStringLiteral("debug"), QStringLiteral("0"));
  o.insert(QStringLiteral("tile_server"), QStringLiteral("http://127.0.0.1:9"));
  o.insert(QStringLiteral("proxies"), QJsonObject{{QStringLiteral("proxy_type"), QStringLiteral("none")}});
  return SystemSettings(o);
}

inline QPoint viewport_centre(const Viewer& v) {
  const QWidget* vp = v.widgets().canvas->viewport();
  return QPoint(vp->width() / 2, vp->height() / 2);
}

// Raster pixel position under a viewport point, at the window's current zoom.
inline QPointF pixel_under(const Viewer& v, const QPoint& vp_pos) {
  const QPointF s = v.widgets().canvas->mapToScene(vp_pos);
  return QPointF(s.x() / v.zoom(), s.y() / v.zoom());
}

// Geographic position under a viewport point, through the window's own geotransform.
inline LonLat lonlat_under(const Viewer& v, const QPoint& vp_pos) {
  const QPointF p = pixel_under(v, vp_pos);
  return pixel_to_lonlat(p.x(), p.y(), *v.layers().aff).value_or(LonLat{-999, -999});
}

// Degrees spanned by one scene pixel in longitude and latitude.
inline std::pair<double, double> degrees_per_scene_pixel(const Viewer& v) {
  const auto [rx, ry] = v.layers().resolution();
  return {std::fabs(rx) / v.zoom(), std::fabs(ry) / v.zoom()};
}

// The canvas's scroll bars are shown as its scene needs them, and the viewport has taken the room
// they leave (their arrival shrinks it once, with a pass of its own).
inline bool viewport_settled(const Viewer& v) {
  const ImageViewer* c = v.widgets().canvas;
  const QScrollBar* h = c->horizontalScrollBar();
  const QScrollBar* vb = c->verticalScrollBar();
  if ((h->maximum() > h->minimum()) != h->isVisible() || (vb->maximum() > vb->minimum()) != vb->isVisible())
    return false;
  QSize room = c->contentsRect().size();
  if (vb->isVisible()) room.rwidth() -= vb->parentWidget()->width();
  if (h->isVisible()) room.rheight() -= h->parentWidget()->height();
  return c->viewport()->size() == room;
}

// Delivers what input left for the next turn of the event loop (the pass of a wheel or key zoom).
inline void settle() {
  QCoreApplication::sendPostedEvents();
}

// A wheel turn of `notches` (+ inward, − outward) over a viewport point, with the cursor there;
// sent at once, or with `queued` left in the event queue as input that arrives during a pass.
inline void wheel_turn(Viewer& v, const QPoint& vp_pos, int notches, bool queued = false) {
  QWidget* vp = v.widgets().canvas->viewport();
  const QPoint global = vp->mapToGlobal(vp_pos);
  QCursor::setPos(global);
  auto* ev = new QWheelEvent(QPointF(vp_pos), QPointF(global), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                             Qt::NoModifier, Qt::NoScrollPhase, false);
  if (queued) {
    QCoreApplication::postEvent(vp, ev);
    return;
  }
  QApplication::sendEvent(vp, ev);
  delete ev;
}

// A wheel turn and the view it asks for.
inline void wheel(Viewer& v, const QPoint& vp_pos, int notches) {
  wheel_turn(v, vp_pos, notches);
  settle();
}

inline void mouse(QWidget* vp, QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                  Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QMouseEvent ev(type, QPointF(pos), QPointF(vp->mapToGlobal(pos)), button, buttons, modifiers);
  QApplication::sendEvent(vp, &ev);
}

// The cursor moves over the canvas without a button.
inline void hover(Viewer& v, const QPoint& vp_pos) {
  mouse(v.widgets().canvas->viewport(), QEvent::MouseMove, vp_pos, Qt::NoButton, Qt::NoButton);
}

// A left-button drag on the canvas from `from` to `to` in viewport pixels, in one move.
inline void drag(Viewer& v, const QPoint& from, const QPoint& to) {
  QWidget* vp = v.widgets().canvas->viewport();
  mouse(vp, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  mouse(vp, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  mouse(vp, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

}  // namespace nav_test
