#pragma once

#include <QDialog>
#include <QSize>
#include <QString>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QWidget;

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

// Refuses, with the box of a region save too large to make, a raster picture of the figure beyond
// what a save makes (100 × 100 cm at 1200 dpi is 47244² pixels, 8.9 GB); true when refused.
bool refuse_too_large_figure(QWidget* parent, const ChartFigureOptions& options);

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
