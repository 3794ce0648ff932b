/*
 * Converts numbers to and from text without regard to the user's locale. Both parsers trim, skip
 * one sign and check every remaining character before Qt converts, and a failure at any stage
 * yields nothing instead of a partial value. On the way out, fixed_text does the rounding that
 * nonzero_fixed_text then inspects, and it shares the texts for non-finite values with
 * significant_text.
 */
#include "decimal_text.h"

#include <QLocale>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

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
  // Only the range can still fail here: 9223372036854775808 is all digits but one past the largest
  // qint64.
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
  // Turns away an empty text, a lone sign and a lone point, which all pass the loop.
  if (digits == 0) return std::nullopt;
  bool ok = false;
  const double v = QLocale::c().toDouble(t, &ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

QString decimal_text(double value) {
  if (value == 0.0) return QStringLiteral("0");
  return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

namespace {

// A text of digits that reads as zero, with the sign it had; the sign of a zero says nothing.
QString unsigned_zero(QString text) {
  if (!text.startsWith(QLatin1Char('-'))) return text;
  for (qsizetype i = 1; i < text.size(); ++i) {
    const QChar c = text[i];
    // "-0.001" returns unchanged at its 1, while "-0.000" runs through and loses the sign.
    if (c != QLatin1Char('0') && c != QLatin1Char('.')) return text;
  }
  return text.mid(1);
}

QString no_digits(double value) {
  if (std::isnan(value)) return QStringLiteral("nan");
  return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
}

}  // namespace

QString fixed_text(double value, int decimals) {
  if (!std::isfinite(value)) return no_digits(value);
  decimals = std::clamp(decimals, 0, 340);
  // The largest double has 309 digits before the point.
  std::string buf(size_t(312 + decimals), '\0');
  // A sign, 309 digits, the point and the decimals need at most 311 + decimals characters, so the
  // buffer always suffices.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  return unsigned_zero(QString::fromLatin1(buf.data(), qsizetype(res.ptr - buf.data())));
}

QString nonzero_fixed_text(double value, int decimals) {
  const QString fixed = fixed_text(value, decimals);
  if (value == 0 || !std::isfinite(value)) return fixed;
  // A digit from 1 to 9 shows that the value survived rounding. 0.0004 with 3 decimals gives
  // "0.000", has none, and becomes "4.00e-04".
  for (const QChar c : fixed)
    if (c >= QLatin1Char('1') && c <= QLatin1Char('9')) return fixed;
  return QString::number(value, 'e', std::max(decimals - 1, 0));
}

QString significant_text(double value, int digits) {
  if (!std::isfinite(value)) return no_digits(value);
  if (value == 0) return QStringLiteral("0");
  return QString::number(value, 'g', std::max(digits, 1));
}
