#pragma once

#include "series_set.h"

#include <QDateTime>
#include <QDialog>

#include <optional>

class QButtonGroup;
class QDateTimeEdit;
class QDoubleSpinBox;
class QGroupBox;

// The range dialog of the chart: automatic or manual limits for each axis.
class AxisRangeDialog : public QDialog {
  Q_OBJECT

 public:
  struct Values {
    QDateTime xmin, xmax;
    double ymin = 0, ymax = 0;
    bool auto_x = true, auto_y = true;
  };

  AxisRangeDialog(QWidget* parent, const Values& current, const std::optional<DataRange>& automatic);

  Values values() const;

  // The fields a person works, per axis: its group (disabled while nothing is charted), the
  // automatic (id 0) / manual (id 1) choice, and the limits.
  QGroupBox* x_group() const { return _x_group; }
  QGroupBox* y_group() const { return _y_group; }
  QButtonGroup* x_mode() const { return _x_mode; }
  QButtonGroup* y_mode() const { return _y_mode; }
  QDateTimeEdit* x_min() const { return _x_min; }
  QDateTimeEdit* x_max() const { return _x_max; }
  QDoubleSpinBox* y_min() const { return _y_min; }
  QDoubleSpinBox* y_max() const { return _y_max; }

 public slots:
  void accept() override;

 private:
  void _set_mode(bool x, int id);
  QGroupBox* _x_group = nullptr;
  QGroupBox* _y_group = nullptr;
  QButtonGroup* _x_mode = nullptr;
  QButtonGroup* _y_mode = nullptr;
  QDateTimeEdit* _x_min = nullptr;
  QDateTimeEdit* _x_max = nullptr;
  QDoubleSpinBox* _y_min = nullptr;
  QDoubleSpinBox* _y_max = nullptr;
  std::optional<DataRange> _auto;
  bool _auto_x = true, _auto_y = true;
};
