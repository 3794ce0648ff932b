#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;

// How the chart is drawn as a figure for a report: its printed size and resolution, a title above
// it, and the legend inside the plot (with each series' velocity) when asked.
struct ChartFigureOptions {
  double width_cm = 16;
  double height_cm = 10;
  int dpi = 300;
  QString title;
  bool legend_inside = true;
  bool legend_velocities = true;
  // Pixels of the raster picture: the printed size at the resolution, rounded (16 × 10 cm at
  // 300 dpi is 1890 × 1181).
  QSize pixel_size() const;
};

// Asks for the figure's options.
class ChartFigureDialog : public QDialog {
  Q_OBJECT

 public:
  ChartFigureDialog(QWidget* parent, const ChartFigureOptions& initial);
  ChartFigureOptions values() const;

  QDoubleSpinBox* width_cm = nullptr;
  QDoubleSpinBox* height_cm = nullptr;
  QSpinBox* dpi = nullptr;
  QLabel* pixels = nullptr;
  QLineEdit* title = nullptr;
  QCheckBox* legend_inside = nullptr;
  QCheckBox* legend_velocities = nullptr;

 private:
  void _update_pixels();
};
