#include "lat_lon_w.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QStyle>

#include <algorithm>

namespace {

QDoubleSpinBox* make_box(QWidget* parent, double bound, double value) {
  auto* box = new QDoubleSpinBox(parent);
  box->setDecimals(LatLonW::DECIMALS);
  box->setSingleStep(0.01);
  box->setRange(-bound, bound);
  box->setValue(value);
  return box;
}

}  // namespace

LatLonW::LatLonW(double latmin, double latmax, double lonmin, double lonmax, QWidget* parent) : QDialog(parent) {
  setModal(true);
  setWindowTitle(QStringLiteral("保存画像の範囲指定"));
  auto* grid = new QGridLayout(this);
  lat_min_box = make_box(this, 85.0, latmin);
  lat_max_box = make_box(this, 85.0, latmax);
  lon_min_box = make_box(this, 180.0, lonmin);
  lon_max_box = make_box(this, 180.0, lonmax);
  grid->addWidget(new QLabel(QStringLiteral("緯度"), this), 0, 0);
  grid->addWidget(lat_min_box, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("-"), this), 0, 2);
  grid->addWidget(lat_max_box, 0, 3);
  grid->addWidget(new QLabel(QStringLiteral("経度"), this), 1, 0);
  grid->addWidget(lon_min_box, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("-"), this), 1, 2);
  grid->addWidget(lon_max_box, 1, 3);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  grid->addWidget(buttons, 3, 0, 1, 4);
  // The title bar shows the title beside the window's icon and up to three buttons, each about two
  // bars wide, often in a larger font than the dialog's; a dialog only as wide as its fields cut
  // the title short.
  const int bar = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this), fontMetrics().height());
  const int title = fontMetrics().horizontalAdvance(windowTitle()) * 5 / 4;
  setMinimumWidth(std::max(minimumSizeHint().width(), title + 7 * bar));
}

std::pair<std::pair<double, double>, std::pair<double, double>> LatLonW::get_latlon() const {
  return {{lat_min_box->value(), lat_max_box->value()}, {lon_min_box->value(), lon_max_box->value()}};
}
