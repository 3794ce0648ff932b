#pragma once

#include "toolbar_help_dialog.h"

#include <QFrame>
#include <QString>

class QLabel;

// The pop-up under a toolbar button: a frameless Qt pop-up (it closes when the user clicks
// outside it) with a raised panel frame. `closed` is emitted every time it is hidden, whatever
// hid it.
class ToolPopup : public QFrame {
  Q_OBJECT

 public:
  explicit ToolPopup(QWidget* parent = nullptr);

 signals:
  void closed();

 protected:
  void hideEvent(QHideEvent* event) override;
};
