/*
 * Builds the framed pop-up and emits closed after the base class handles a hide.
 */
#include "toolbar_utils.h"

#include <QHideEvent>

ToolPopup::ToolPopup(QWidget* parent) : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint) {
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Raised);
}

void ToolPopup::hideEvent(QHideEvent* event) {
  QFrame::hideEvent(event);
  emit closed();
}
