#pragma once

#include <QPushButton>

// A checkable push button that says what a click will do: "解除" (release) while the layer is
// multiplied, "乗算" (multiply) while it is not.
class Toggle : public QPushButton {
  Q_OBJECT

 public:
  static inline const QString TEXT_CHECKED = QStringLiteral("解除");
  static inline const QString TEXT_UNCHECKED = QStringLiteral("乗算");

  explicit Toggle(QWidget* parent = nullptr);

 private:
  void _update_text(bool checked);
};
