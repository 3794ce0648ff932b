#pragma once

#include <QString>

class ColorBar;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class RadioPairWithText;

// The controls of one product-kind row of the common settings dialog. The interferogram row has
// no value pairs: a dash label stands in each value column instead.
struct RowWidgets {
  QString layer_key;
  QLabel* label = nullptr;
  QComboBox* combo = nullptr;
  QCheckBox* check = nullptr;
  RadioPairWithText* min_pair = nullptr;
  RadioPairWithText* max_pair = nullptr;
  ColorBar* color_bar = nullptr;
  QPushButton* reset_button = nullptr;
  QLabel* min_dash = nullptr;
  QLabel* max_dash = nullptr;
};
