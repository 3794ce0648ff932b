#pragma once

#include <QList>
#include <QMargins>
#include <QPoint>
#include <QRect>

#include <optional>

class QScreen;
class QWidget;

// Where the program itself puts a new window: never beyond the available area of a screen (a
// chart window at its parent + 40 px reached past the right edge of a 1600-wide screen).
namespace window_placement {

// The client geometry for a window that wants `wanted` (client area, global coordinates) with a
// frame of `frame` around it: shrunk to fit `available` with its frame, then moved, as little as
// possible, so that the frame lies inside `available`.
QRect fit(const QRect& wanted, const QMargins& frame, const QRect& available);

// Of the screens' available areas `areas`, the one for a window whose frame wants `frame_rect`
// (global): the one it overlaps most, else the one nearest to it; invalid when there is none.
QRect area_for(const QRect& frame_rect, const QList<QRect>& areas);

// The screen of `anchor` (its window's), else the screen at `point`, else the primary screen.
QScreen* screen_for(const QWidget* anchor, const std::optional<QPoint>& point = std::nullopt);

// Moves the top-level `window` to `top_left` (its frame's corner, global; where it is now when not
// given) and fits it into the available geometry of the screen of `anchor`. A window not shown yet
// and given no `top_left` is only shrunk to fit: the window system places it.
void place(QWidget* window, const QWidget* anchor, const std::optional<QPoint>& top_left = std::nullopt);

// A top-level window given a remembered geometry (restoreGeometry), which may be of a screen that is
// gone or was larger: unless maximised or full screen, it is moved and shrunk, as little as
// possible, into the available area of the present screen it overlaps most (or lies nearest to).
void keep_on_screen(QWidget* window);

}  // namespace window_placement
