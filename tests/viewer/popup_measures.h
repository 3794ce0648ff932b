// Measures of the tool pop-up as a user sees it: what its frame adds around the page it shows, and
// the height at which a list of it shows every row at its own height without scrolling.
#pragma once

#include "toolbar_utils.h"

#include <QLayout>
#include <QListWidget>

inline QSize popup_overhead(const ToolPopup* popup) {
  const QMargins m = popup->layout()->contentsMargins();
  const int fw = popup->frameWidth();
  return QSize(m.left() + m.right() + 2 * fw, m.top() + m.bottom() + 2 * fw);
}

inline int every_row_height(const QListWidget* list) {
  return list->count() == 0 ? 0 : list->sizeHintForRow(0) * list->count() + 2 * list->frameWidth() + 2;
}
