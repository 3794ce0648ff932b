/*
 * Turns a cursor position and an optional reading into display and clipboard text, keeping no
 * state between calls. The status bar path runs from read_out through value at fixed precision,
 * while copy_line goes through exact_value so that no digits are lost. Both tell a missing reading
 * from a NaN one.
 */
#include "status_text.h"

#include "decimal_text.h"

#include <QDate>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace status_text {

QString initial() {
  return QStringLiteral("緯度: *** 経度: *** X,Y:(*,*) 値:***");
}

QString value(double v) {
  if (std::isnan(v)) return QStringLiteral("なし");
  // Six decimals whatever the size, so that every reading of a layer compares digit by digit.
  return nonzero_fixed_text(v, 6);
}

QString read_out(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading) {
  const QString where = QStringLiteral("緯度: %1 経度: %2 X,Y:(%3,%4) ")
                            .arg(fixed_text(lat, 3), fixed_text(lon, 3), QString::number(tx), QString::number(ty));
  if (!reading) return where + QStringLiteral("値:---");
  // The two-argument arg() substitutes in one pass, so a "%2" inside a label stays literal.
  return where + QStringLiteral("値(%1) %2").arg(reading->label, value(reading->value));
}

QString unit(const std::optional<Reading>& reading) {
  // A pixel without data has no value for a unit to qualify.
  if (!reading || std::isnan(reading->value)) return QString();
  return reading->unit;
}

int position_decimals(double pixel_deg) {
  const double step = std::fabs(pixel_deg);
  // Zero, infinity or NaN would give a logarithm that cannot be converted to int.
  if (!std::isfinite(step) || step <= 0) return 7;
  // For 2.5e-8 degrees, a tenth is 2.5e-9, -log10 gives about 8.6, and ceil makes 9 decimals.
  return std::clamp(int(std::ceil(-std::log10(step / 10))), 7, 15);
}

QString exact_value(double v) {
  // copy_line catches NaN earlier and writes its own word, so this text reaches direct callers
  // only.
  if (std::isnan(v)) return QStringLiteral("nan");
  if (v == 0) return QStringLiteral("0");  // either zero: a sign would say nothing
  char buf[64];
  const float f = static_cast<float>(v);
  // A float 0.1 widened to double would print as 0.10000000149011612; formatted as float it stays
  // "0.1".
  const auto r = double(f) == v ? std::to_chars(buf, buf + sizeof buf, f) : std::to_chars(buf, buf + sizeof buf, v);
  return QString::fromLatin1(buf, int(r.ptr - buf));
}

QString copy_line(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading,
                  int decimals, const QString& file, const QString& date) {
  QString val = QStringLiteral("---"), unit;
  if (reading && std::isnan(reading->value)) {
    val = QStringLiteral("なし");
  } else if (reading) {
    val = exact_value(reading->value);
    unit = reading->unit;
  }
  // Empty texts still take their place, so a line has eight columns in every case.
  return QStringList{fixed_text(lat, decimals),
                     fixed_text(lon, decimals),
                     QString::number(tx),
                     QString::number(ty),
                     val,
                     unit,
                     file,
                     date}
      .join(QLatin1Char('\t'));
}

QString layer_date(const QString& file_name, bool observation) {
  // The lookarounds reject eight digits cut from a longer run, such as a nine-digit number.
  static const QRegularExpression eight(QStringLiteral("(?<!\\d)(\\d{8})(?!\\d)"));
  QStringList dates;
  for (auto it = eight.globalMatch(file_name); it.hasNext();) {
    const QDate d = QDate::fromString(it.next().captured(1), QStringLiteral("yyyyMMdd"));
    // Eight digits that form no calendar date, such as 20201345, are dropped.
    if (d.isValid()) dates << d.toString(QStringLiteral("yyyy-MM-dd"));
  }
  // Last means last in the name; the dates are not sorted.
  if (observation && !dates.isEmpty()) return dates.last();
  return dates.join(QLatin1Char('/'));
}

}  // namespace status_text
