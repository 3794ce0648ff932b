/*
 * Turns text into numbers and back without regard to the user's locale; both parsers trim, scan
 * every character by hand and only then let Qt convert, so Qt's laxer forms never get through.
 */
#include "decimal_text.h"

#include <QLocale>

#include <cmath>

std::optional<qint64> parse_decimal_int(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  int i = 0;
  if (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) i = 1;
  if (i == t.size()) return std::nullopt;
  // Checked by hand: toLongLong alone would also take forms the files never hold.
  for (int k = i; k < t.size(); ++k)
    if (t[k] < QLatin1Char('0') || t[k] > QLatin1Char('9')) return std::nullopt;
  bool ok = false;
  const qint64 v = t.toLongLong(&ok);
  // The scan does not limit length, so overflow shows up only here: 9223372036854775808, one above
  // the largest qint64, is refused.
  if (!ok) return std::nullopt;
  return v;
}

std::optional<double> parse_decimal_number(const QString& text) {
  const QString t = text.trimmed();
  qsizetype i = 0;
  if (!t.isEmpty() && (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-'))) i = 1;
  int digits = 0;
  int points = 0;
  // Checked by hand: toDouble alone would also take exponents, "nan" and "inf".
  for (qsizetype k = i; k < t.size(); ++k) {
    if (t[k] == QLatin1Char('.')) {
      if (++points > 1) return std::nullopt;
    } else if (t[k] >= QLatin1Char('0') && t[k] <= QLatin1Char('9')) {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // Empty text, a lone sign and "." all pass the scan and stop here, while "5." and ".5" go on.
  if (digits == 0) return std::nullopt;
  bool ok = false;
  const double v = QLocale::c().toDouble(t, &ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

QString decimal_text(double value) {
  // Negative zero compares equal to 0.0, so it loses its sign here.
  if (value == 0.0) return QStringLiteral("0");
  return QString::number(value, 'f', QLocale::FloatingPointShortest);
}
