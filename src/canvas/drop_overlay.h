#pragma once

#include <QFrame>
#include <QString>

class QLabel;

// The drop hint laid over an empty canvas: a rounded frame with one centred line of text that
// tells whether the file being dragged can be opened. It never takes mouse input, so the canvas
// underneath keeps receiving the drag.
class DropOverlay : public QFrame {
  Q_OBJECT

 public:
  static inline const QString STATE_IDLE = QStringLiteral("idle");
  static inline const QString STATE_OK = QStringLiteral("ok");
  static inline const QString STATE_NG = QStringLiteral("ng");
  static constexpr int EDGE_INSET = 6;

  explicit DropOverlay(QWidget* parent = nullptr);

  // Restyles frame and label; unknown states look like "idle". Same state again: no work.
  void set_state(const QString& state);
  QString state() const { return _state; }
  QLabel* label() const { return _label; }

  // "rgba(R,G,B,A)" as the style sheets want it.
  static QString rgba(const QColor& colour, int alpha);

 private:
  QString _state;
  QLabel* _label = nullptr;
};
