/*
 * Computes where a top-level window goes so that it lies with its frame in a screen's available
 * area, and applies the result. fit() and area_for() are pure geometry; place() and
 * keep_on_screen() measure the window, pass them rectangles and frame margins, and turn the answer
 * into a resize and a move. place() finds the screen by an anchor or a point, keep_on_screen() by
 * the window's own position.
 */
#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace window_placement {

// For example, a client of 400 × 300 at (1500, 100) with margins 4, 28, 4, 4 in an area of 1600 ×
// 900 at (0, 0): inner starts at (4, 28) and is 1592 × 868, so x becomes 4 + 1592 − 400 = 1196 and
// y stays 100.
QRect fit(const QRect& wanted, const QMargins& frame, const QRect& available) {
  if (!available.isValid()) return wanted;
  const QRect inner = available.marginsRemoved(frame);
  const int w = std::clamp(wanted.width(), 1, std::max(1, inner.width()));
  // The max() keeps the bounds in the order std::clamp requires when the frame alone is larger
  // than the area.
  const int h = std::clamp(wanted.height(), 1, std::max(1, inner.height()));
  // The frame's left/top edge goes right/down of the area's, its right/bottom edge inside it.
  const int x = std::clamp(wanted.x(), inner.left(), std::max(inner.left(), inner.left() + inner.width() - w));
  const int y = std::clamp(wanted.y(), inner.top(), std::max(inner.top(), inner.top() + inner.height() - h));
  return QRect(x, y, w, h);
}

QRect area_for(const QRect& frame_rect, const QList<QRect>& areas) {
  QRect best;
  qint64 best_overlap = 0;
  qint64 best_distance = -1;
  for (const QRect& a : areas) {
    if (!a.isValid()) continue;
    const QRect common = a.intersected(frame_rect);
    const qint64 overlap = common.isValid() ? qint64(common.width()) * common.height() : 0;
    // How far the frame lies outside the area, along each axis.
    const auto gap = [](int lo, int hi, int a_lo, int a_hi) -> qint64 {
      // QRect edges are inclusive, so directly adjacent rectangles have a gap of 1, and 0 means
      // they share a coordinate on this axis.
      return hi < a_lo ? qint64(a_lo) - hi : lo > a_hi ? qint64(lo) - a_hi : 0;
    };
    const qint64 distance = gap(frame_rect.left(), frame_rect.right(), a.left(), a.right()) +
                            gap(frame_rect.top(), frame_rect.bottom(), a.top(), a.bottom());
    // Distance counts while nothing overlaps: gaps of 50 and then 20 choose the second area, and a
    // later one with an overlap of 10 beats both. On a tie the earlier area stays.
    const bool better = overlap > best_overlap ||
                        (best_overlap == 0 && overlap == 0 && (best_distance < 0 || distance < best_distance));
    if (better) {
      best = a;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  return best;
}

QScreen* screen_for(const QWidget* anchor, const std::optional<QPoint>& point) {
  if (anchor && anchor->window() && anchor->window()->screen()) return anchor->window()->screen();
  if (point)
    if (QScreen* s = QGuiApplication::screenAt(*point)) return s;
  // Null when the application has no screen, which place() checks.
  return QGuiApplication::primaryScreen();
}

namespace {

QMargins frame_of(const QWidget* window) {
  if (window->isVisible()) {
    const QRect f = window->frameGeometry(), g = window->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom());
  }
  // Not shown yet, the window has no frame to measure: a title bar and thin borders.
  const int bar = window->style() ? window->style()->pixelMetric(QStyle::PM_TitleBarHeight) : 24;
  return QMargins(4, std::max(bar, 24) + 4, 4, 4);
}

}  // namespace

void place(QWidget* window, const QWidget* anchor, const std::optional<QPoint>& top_left) {
  if (!window) return;
  const QMargins frame = frame_of(window);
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

void keep_on_screen(QWidget* window) {
  if (!window || (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
  QList<QRect> areas;
  for (const QScreen* s : QGuiApplication::screens()) areas << s->availableGeometry();
  const QMargins frame = frame_of(window);
  const QRect client = window->geometry();
  // The choice goes by the outer rectangle, while fit() takes the client and makes room for the
  // frame itself.
  const QRect area = area_for(client.marginsAdded(frame), areas);
  if (!area.isValid()) return;
  const QRect r = fit(client, frame, area);
  if (r == client) return;
  if (r.size() != window->size()) window->resize(r.size());
  window->move(r.topLeft() - QPoint(frame.left(), frame.top()));
}

}  // namespace window_placement
