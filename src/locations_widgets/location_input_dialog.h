#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <tuple>

class QLineEdit;

// The latitude / longitude / name dialog of a location registered by hand.
class LocationInputDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LocationInputDialog(QWidget* parent = nullptr);

  // (latitude, longitude, trimmed name); absent when either coordinate is not a number.
  std::optional<std::tuple<double, double, QString>> values() const;

  QLineEdit* lat_edit = nullptr;
  QLineEdit* lon_edit = nullptr;
  QLineEdit* name_edit = nullptr;
};
