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

  QGroupBox* x_group = nullptr;
  QGroupBox* y_group = nullptr;
  QButtonGroup* x_mode = nullptr;
  QButtonGroup* y_mode = nullptr;
  QDateTimeEdit* x_min = nullptr;
  QDateTimeEdit* x_max = nullptr;
  QDoubleSpinBox* y_min = nullptr;
  QDoubleSpinBox* y_max = nullptr;

 public slots:
  void accept() override;

 private:
  void _set_mode(bool x, int id);
  std::optional<DataRange> _auto;
  bool _auto_x = true, _auto_y = true;
};
