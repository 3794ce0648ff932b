#pragma once

#include <QCheckBox>

// A check box drawn as a slide switch: an 80 x 40 indicator showing the "on", "off" or
// "disabled" slide icon.
class Switch : public QCheckBox {
  Q_OBJECT

 public:
  static constexpr int INDICATOR_WIDTH = 80;
  static constexpr int INDICATOR_HEIGHT = 40;

  explicit Switch(QWidget* parent = nullptr);
};
