#pragma once

#include <QDialog>

#include <utility>

class QDoubleSpinBox;

// The range dialog of a region save: minimum and maximum latitude and longitude, two decimals.
// The ranges are set before the values, so a value beyond its range shows its nearest bound. The
// dialog does not check that a minimum lies below its maximum; the save does.
class LatLonW : public QDialog {
  Q_OBJECT

 public:
  LatLonW(double latmin, double latmax, double lonmin, double lonmax, QWidget* parent = nullptr);

  // ((minimum latitude, maximum latitude), (minimum longitude, maximum longitude)) as shown.
  std::pair<std::pair<double, double>, std::pair<double, double>> get_latlon() const;

  QDoubleSpinBox* lat_min_box = nullptr;
  QDoubleSpinBox* lat_max_box = nullptr;
  QDoubleSpinBox* lon_min_box = nullptr;
  QDoubleSpinBox* lon_max_box = nullptr;
};
