#include "status_text.h"

#include "decimal_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace status_text {

QString initial() {
  return QStringLiteral("緯度: *** 経度: *** X,Y:(*,*) 値:***");
}

QString value(double v) {
  if (std::isnan(v)) return QStringLiteral("なし");
  // Values near the float range (a fill value that is not declared as no-data) would print as
  // forty digits and push the colour bar off the status bar.
  const QString fixed = nonzero_fixed_text(v, 6);
  const int limit = v < 0 ? 13 : 12;
  if (fixed.size() <= limit || !std::isfinite(v)) return fixed;
  return QString::number(v, 'e', 5);
}

QString read_out(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading) {
  const QString where = QStringLiteral("緯度: %1 経度: %2 X,Y:(%3,%4) ")
                            .arg(fixed_text(lat, 3), fixed_text(lon, 3), QString::number(tx), QString::number(ty));
  if (!reading) return where + QStringLiteral("値:---");
  return where + QStringLiteral("値(%1) %2").arg(reading->label, value(reading->value));
}

QString unit(const std::optional<Reading>& reading) {
  // A pixel without data has no value for a unit to qualify.
  if (!reading || std::isnan(reading->value)) return QString();
  return reading->unit;
}

int position_decimals(double pixel_deg) {
  const double step = std::fabs(pixel_deg);
  if (!std::isfinite(step) || step <= 0) return 7;
  return std::clamp(int(std::ceil(-std::log10(step / 10))), 7, 15);
}

QString exact_value(double v) {
  if (std::isnan(v)) return QStringLiteral("nan");
  if (v == 0) return QStringLiteral("0");  // either zero: a sign would say nothing
  char buf[64];
  const float f = static_cast<float>(v);
  const auto r = double(f) == v ? std::to_chars(buf, buf + sizeof buf, f) : std::to_chars(buf, buf + sizeof buf, v);
  return QString::fromLatin1(buf, int(r.ptr - buf));
}

QString copy_line(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading,
                  int decimals) {
  QString val = QStringLiteral("---"), unit;
  if (reading && std::isnan(reading->value)) {
    val = QStringLiteral("なし");
  } else if (reading) {
    val = exact_value(reading->value);
    unit = reading->unit;
  }
  return QStringList{
      fixed_text(lat, decimals), fixed_text(lon, decimals), QString::number(tx), QString::number(ty), val, unit}
      .join(QLatin1Char('\t'));
}

}  // namespace status_text
