/*
 * Turns a drag state into the look of the drop hint: one state string picks border, background and
 * message, which are then written as style sheets to the frame and its label. The constructor
 * builds the label first and then applies the idle look through the same path that later state
 * changes take.
 */
#include "drop_overlay.h"

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

DropOverlay::DropOverlay(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("dropOverlay"));
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _label = new QLabel(this);
  _label->setAlignment(Qt::AlignCenter);
  _label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  layout->addStretch(1);
  layout->addWidget(_label);
  layout->addStretch(1);
  // Runs the full styling because _state is still empty here and so differs from "idle"; the label
  // must already exist.
  set_state(STATE_IDLE);
}

QString DropOverlay::rgba(const QColor& colour, int alpha) {
  // The colour's own alpha is ignored: opaque black with alpha 200 gives "rgba(0,0,0,200)".
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(colour.red()).arg(colour.green()).arg(colour.blue()).arg(alpha);
}

void DropOverlay::set_state(const QString& state) {
  if (state == _state) return;
  _state = state;

  // Colours are read only on a state change, so a new palette shows at the next one.
  const QPalette pal = palette();
  const QColor text = pal.color(QPalette::Text);
  QString border_style;
  QString border_color;
  QString bg_color;
  QString message;
  if (state == STATE_OK) {
    border_style = QStringLiteral("solid");
    border_color = rgba(pal.color(QPalette::Highlight), 200);
    bg_color = rgba(pal.color(QPalette::Highlight), 100);
    message = QStringLiteral("ドロップして開く");
  } else if (state == STATE_NG) {
    border_style = QStringLiteral("solid");
    border_color = rgba(text, 200);
    bg_color = rgba(text, 50);
    message = QStringLiteral("GeoTIFF以外のファイルには対応していません");
  } else {
    border_style = QStringLiteral("dashed");
    border_color = rgba(text, 200);
    // Alpha 0 leaves the canvas fully visible behind the idle hint.
    bg_color = rgba(pal.color(QPalette::Base), 0);
    message = QStringLiteral("GeoTIFFをドラッグ＆ドロップ");
  }
  // The selector names this object because QLabel is a QFrame too and would otherwise get the
  // border as well.
  setStyleSheet(QStringLiteral("QFrame#dropOverlay {border: 2px %1 %2;border-radius: 10px;background-color: %3;}")
                    .arg(border_style, border_color, bg_color));
  _label->setStyleSheet(QStringLiteral("QLabel {color: %1;font-weight: 600;font-size: 16px;}").arg(rgba(text, 220)));
  _label->setText(message);
}
