/*
 * Lets a person set the chart's limits by hand or leave each axis to the automatic range. The
 * constructor builds one group per axis from the values in force, and from then on every click on
 * a mode button goes through _set_mode, which keeps the flags, the enabled state and the shown
 * limits in step. The fields themselves hold the limits: values() reads them back with the two
 * flags, and accept() lets the dialog close only when both axes are in order.
 */
#include "axis_range_dialog.h"

#include "qtutils.h"

#include <QButtonGroup>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QVBoxLayout>

// `automatic` is the range to show in automatic mode; without it both groups are disabled and the
// fields keep the limits of `current`.
AxisRangeDialog::AxisRangeDialog(QWidget* parent, const Values& current, const std::optional<DataRange>& automatic)
    : QDialog(parent), _auto(automatic), _auto_x(current.auto_x), _auto_y(current.auto_y) {
  setModal(true);
  setWindowTitle(QStringLiteral("ズーム"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  auto make_group = [&](const QString& title, QButtonGroup*& mode, QWidget* max_field, QWidget* min_field) {
    auto* box = new QGroupBox(title, this);
    auto* v = new QVBoxLayout(box);
    auto* radios = new QHBoxLayout();
    mode = new QButtonGroup(box);
    mode->setExclusive(true);
    auto* a = new QRadioButton(QStringLiteral("自動"), box);
    auto* m = new QRadioButton(QStringLiteral("手動"), box);
    mode->addButton(a, 0);
    mode->addButton(m, 1);
    radios->addWidget(a);
    radios->addWidget(m);
    v->addLayout(radios);
    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("最大"), max_field);
    form->addRow(QStringLiteral("最小"), min_field);
    v->addLayout(form);
    layout->addWidget(box);
    return box;
  };
  auto date_edit = [&](const QDateTime& t) {
    auto* e = new QDateTimeEdit(t, this);
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return e;
  };
  auto value_edit = [&](double v) {
    auto* e = new QDoubleSpinBox(this);
    e->setDecimals(6);
    // Set before the value: a spin box starts with the range 0 to 99.99 and would clamp a limit
    // such as -5 to 0.
    e->setRange(-1e308, 1e308);
    e->setValue(v);
    return e;
  };
  _x_min = date_edit(current.xmin);
  _x_max = date_edit(current.xmax);
  _y_min = value_edit(current.ymin);
  _y_max = value_edit(current.ymax);
  // The fields must exist by now, since make_group puts them into its form as they are.
  _x_group = make_group(QStringLiteral("X軸"), _x_mode, _x_max, _x_min);
  _y_group = make_group(QStringLiteral("Y軸"), _y_mode, _y_max, _y_min);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &AxisRangeDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);

  _x_mode->button(_auto_x ? 0 : 1)->setChecked(true);
  _y_mode->button(_auto_y ? 0 : 1)->setChecked(true);
  // Checking a button from code does not emit idClicked, so the first state of the fields is set
  // by hand.
  _set_mode(true, _auto_x ? 0 : 1);
  _set_mode(false, _auto_y ? 0 : 1);
  connect(_x_mode, &QButtonGroup::idClicked, this, [this](int id) { _set_mode(true, id); });
  connect(_y_mode, &QButtonGroup::idClicked, this, [this](int id) { _set_mode(false, id); });
  if (!_auto) {
    _x_group->setEnabled(false);
    _y_group->setEnabled(false);
  }
}

// Going automatic overwrites the axis's limits with the automatic ones; going manual only unlocks
// the fields, so editing starts from the numbers last shown.
void AxisRangeDialog::_set_mode(bool x, int id) {
  const bool automatic = id == 0;
  (x ? _auto_x : _auto_y) = automatic;
  if (x) {
    _x_min->setEnabled(!automatic);
    _x_max->setEnabled(!automatic);
    if (automatic && _auto) {
      _x_min->setDateTime(_auto->xmin);
      _x_max->setDateTime(_auto->xmax);
    }
  } else {
    _y_min->setEnabled(!automatic);
    _y_max->setEnabled(!automatic);
    if (automatic && _auto) {
      _y_min->setValue(_auto->ymin);
      _y_max->setValue(_auto->ymax);
    }
  }
}

AxisRangeDialog::Values AxisRangeDialog::values() const {
  return {_x_min->dateTime(), _x_max->dateTime(), _y_min->value(), _y_max->value(), _auto_x, _auto_y};
}

// Both axes are checked whatever their mode, X first. Equal limits are refused too, and a refusal
// leaves the dialog open with its entries.
void AxisRangeDialog::accept() {
  if (!(_x_min->dateTime() < _x_max->dateTime())) {
    show_warning(this, QStringLiteral("入力エラー"), QStringLiteral("X軸の最小は最大より前の時刻にしてください．"));
    return;
  }
  if (!(_y_min->value() < _y_max->value())) {
    show_warning(this, QStringLiteral("入力エラー"), QStringLiteral("Y軸の最小は最大より小さくしてください．"));
    return;
  }
  QDialog::accept();
}
