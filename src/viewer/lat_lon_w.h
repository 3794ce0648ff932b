#pragma once

#include <QDialog>

#include <utility>

class QDoubleSpinBox;

// The range dialog of a region save: minimum and maximum latitude and longitude. The ranges are
// set before the values, so a value beyond its range shows its nearest bound. The dialog does not
// check that a minimum lies below its maximum; the save does.
class LatLonW : public QDialog {
  Q_OBJECT

 public:
  // Seven decimals: 1 cm on the ground, finer than any pixel of the products, so that a typed
  // bound is kept as typed and a shown one names its pixel (two decimals were a kilometre).
  static constexpr int DECIMALS = 7;

  LatLonW(double latmin, double latmax, double lonmin, double lonmax, QWidget* parent = nullptr);

  // ((minimum latitude, maximum latitude), (minimum longitude, maximum longitude)) as shown.
  std::pair<std::pair<double, double>, std::pair<double, double>> get_latlon() const;

  QDoubleSpinBox* lat_min_box = nullptr;
  QDoubleSpinBox* lat_max_box = nullptr;
  QDoubleSpinBox* lon_min_box = nullptr;
  QDoubleSpinBox* lon_max_box = nullptr;
};
