/*
 * Draws the switch by style sheet alone: the check box keeps its own state and signals, and only
 * the indicator's picture follows them.
 */
#include "switch.h"

#include "path_utils.h"

namespace {

QString icon_url(const QString& name) {
  return QStringLiteral("url(\"%1\")").arg(const_rc_path(QStringLiteral("icons/") + name));
}

}  // namespace

Switch::Switch(QWidget* parent) : QCheckBox(parent) {
  // Each arg call fills the lowest markers left: width %1, height %2, then the three icons
  // together %3 to %5.
  setStyleSheet(QStringLiteral("QCheckBox::indicator { width: %1px; height: %2px; }"
                               "QCheckBox::indicator:checked:enabled { image: %3; }"
                               "QCheckBox::indicator:unchecked:enabled { image: %4; }"
                               "QCheckBox::indicator:disabled { image: %5; }")
                    .arg(INDICATOR_WIDTH)
                    .arg(INDICATOR_HEIGHT)
                    .arg(icon_url(QStringLiteral("11a_slide_sw_on.svg")),
                         icon_url(QStringLiteral("11b_slide_sw_off.svg")),
                         icon_url(QStringLiteral("11c_slide_sw_disabled.svg"))));
}
