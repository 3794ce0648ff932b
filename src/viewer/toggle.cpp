/*
 * Keeps the button's caption in step with its checked state through the toggled signal.
 */
#include "toggle.h"

Toggle::Toggle(QWidget* parent) : QPushButton(parent) {
  setCheckable(true);
  setStyleSheet(
      QStringLiteral("QPushButton:checked:enabled { background-color: #1e64c8; color: white; border: 1px solid "
                     "#1e64c8; border-radius: 3px; padding: 4px 8px; }"));
  connect(this, &QPushButton::toggled, this, &Toggle::_update_text);
  // toggled fires only on a change, so the first caption is set here.
  _update_text(isChecked());
}

void Toggle::_update_text(bool checked) {
  setText(checked ? TEXT_CHECKED : TEXT_UNCHECKED);
}
