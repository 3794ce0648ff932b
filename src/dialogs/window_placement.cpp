#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace window_placement {

QRect fit(const QRect& wanted, const QMargins& frame, const QRect& available) {
  if (!available.isValid()) return wanted;
  const QRect inner = available.marginsRemoved(frame);
  const int w = std::clamp(wanted.width(), 1, std::max(1, inner.width()));
  const int h = std::clamp(wanted.height(), 1, std::max(1, inner.height()));
  // The frame's left/top edge goes right/down of the area's, its right/bottom edge inside it.
  const int x = std::clamp(wanted.x(), inner.left(), std::max(inner.left(), inner.left() + inner.width() - w));
  const int y = std::clamp(wanted.y(), inner.top(), std::max(inner.top(), inner.top() + inner.height() - h));
  return QRect(x, y, w, h);
}

QScreen* screen_for(const QWidget* anchor, const std::optional<QPoint>& point) {
  if (anchor && anchor->window() && anchor->window()->screen()) return anchor->window()->screen();
  if (point)
    if (QScreen* s = QGuiApplication::screenAt(*point)) return s;
  return QGuiApplication::primaryScreen();
}

void place(QWidget* window, const QWidget* anchor, const std::optional<QPoint>& top_left) {
  if (!window) return;
  QMargins frame;
  if (window->isVisible()) {
    const QRect f = window->frameGeometry(), g = window->geometry();
    frame = QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
  } else {
    // Not shown yet, the window has no frame to measure: a title bar and thin borders.
    const int bar = window->style() ? window->style()->pixelMetric(QStyle::PM_TitleBarHeight) : 24;
    frame = QMargins(4, std::max(bar, 24) + 4, 4, 4);
  }
  const QPoint corner = top_left.value_or(window->frameGeometry().topLeft());
  QScreen* screen = screen_for(anchor, corner);
  if (!screen) return;
  const QRect wanted(corner + QPoint(frame.left(), frame.top()), window->size());
  const QRect r = fit(wanted, frame, screen->availableGeometry());
  if (r.size() != window->size()) window->resize(r.size());
  // A window not shown yet and given no place is placed by the window system; only its size is ours.
  if (!top_left && !window->isVisible()) return;
  // move() places the frame's corner for a top-level window.
  window->move(r.topLeft() - QPoint(frame.left(), frame.top()));
}

}  // namespace window_placement
