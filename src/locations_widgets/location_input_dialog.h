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

  // The fields a person types into.
  QLineEdit* lat_edit() const { return _lat_edit; }
  QLineEdit* lon_edit() const { return _lon_edit; }
  QLineEdit* name_edit() const { return _name_edit; }

 private:
  QLineEdit* _lat_edit = nullptr;
  QLineEdit* _lon_edit = nullptr;
  QLineEdit* _name_edit = nullptr;
};
