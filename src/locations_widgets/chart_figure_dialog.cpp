/*
 * Turns a figure's printed size and resolution into pixels and asks for these options in a dialog.
 * The pixel count shown in the dialog and the size check both go through pixel_size(), so they
 * agree on the rounding. The dialog's widgets are its only state: values() reads them afresh each
 * time, also for the live pixel label.
 */
#include "chart_figure_dialog.h"

#include "qtutils.h"
#include "region_save.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

// Centimetres to inches to dots, each side rounded by itself: 2 cm at 50 dpi is 39.37, so 39
// pixels.
QSize ChartFigureOptions::pixel_size() const {
  return QSize(int(std::lround(width_cm / 2.54 * dpi)), int(std::lround(height_cm / 2.54 * dpi)));
}

// A figure within the limit returns false without any box, so a caller can go straight on.
bool refuse_too_large_figure(QWidget* parent, const ChartFigureOptions& options) {
  const QSize px = options.pixel_size();
  if (!region_save::picture_too_large(px.width(), px.height())) return false;
  show_warning(parent, QStringLiteral("注意"),
               region_save::too_large_text(px.width(), px.height()) +
                   QStringLiteral("図の大きさか解像度を小さくしてください．"));
  return true;
}

ChartFigureDialog::ChartFigureDialog(QWidget* parent, const ChartFigureOptions& initial) : QDialog(parent) {
  setModal(true);
  setWindowTitle(QStringLiteral("図の書き出し"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  auto* form = new QFormLayout();
  // The range comes before the value, so an initial size outside 2 to 100 cm is clamped: 150
  // becomes 100, and values() then returns 100.
  auto cm = [&](double v) {
    auto* e = new QDoubleSpinBox(this);
    e->setDecimals(1);
    e->setRange(2, 100);
    e->setSingleStep(0.5);
    e->setValue(v);
    return e;
  };
  width_cm = cm(initial.width_cm);
  height_cm = cm(initial.height_cm);
  dpi = new QSpinBox(this);
  dpi->setRange(50, 1200);
  dpi->setSingleStep(50);
  dpi->setValue(initial.dpi);
  pixels = new QLabel(this);
  title = new QLineEdit(initial.title, this);
  legend_inside = new QCheckBox(QStringLiteral("凡例を図の中に入れる"), this);
  legend_inside->setChecked(initial.legend_inside);
  legend_velocities = new QCheckBox(QStringLiteral("凡例に速度を入れる"), this);
  legend_velocities->setChecked(initial.legend_velocities);
  form->addRow(QStringLiteral("幅 [cm]"), width_cm);
  form->addRow(QStringLiteral("高さ [cm]"), height_cm);
  form->addRow(QStringLiteral("解像度 [dpi]"), dpi);
  form->addRow(QStringLiteral("画素数"), pixels);
  form->addRow(QStringLiteral("タイトル"), title);
  layout->addLayout(form);
  layout->addWidget(legend_inside);
  layout->addWidget(legend_velocities);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
  connect(width_cm, &QDoubleSpinBox::valueChanged, this, &ChartFigureDialog::_update_pixels);
  connect(height_cm, &QDoubleSpinBox::valueChanged, this, &ChartFigureDialog::_update_pixels);
  connect(dpi, &QSpinBox::valueChanged, this, &ChartFigureDialog::_update_pixels);
  // The velocities belong to the inside legend, so the box is greyed without it. Its tick stays as
  // it was, and values() reports it even while greyed.
  connect(legend_inside, &QCheckBox::toggled, legend_velocities, &QWidget::setEnabled);
  // toggled fires only on a change, so the starting state has to be set here.
  legend_velocities->setEnabled(initial.legend_inside);
  // The fields got their values before the signals were connected; this fills the label the first
  // time.
  _update_pixels();
}

// Filled by position: the order must follow the members of ChartFigureOptions.
ChartFigureOptions ChartFigureDialog::values() const {
  return {width_cm->value(), height_cm->value(),         dpi->value(),
          title->text(),     legend_inside->isChecked(), legend_velocities->isChecked()};
}

void ChartFigureDialog::_update_pixels() {
  const QSize px = values().pixel_size();
  pixels->setText(QStringLiteral("%1 × %2（PNG）").arg(px.width()).arg(px.height()));
}
