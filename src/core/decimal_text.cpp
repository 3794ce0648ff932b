#include "decimal_text.h"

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
  if (!ok) return std::nullopt;
  return v;
}
