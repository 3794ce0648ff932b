/*
 * Does the arithmetic on time series (difference to a reference, straight-line trend) and turns
 * series and locations into text and CSV bytes. For the long table, build_export_rows makes sorted
 * rows and format_export_csv writes them; format_wide_csv goes straight from the series to one
 * column per series. The CSV writers share their conventions: a UTF-8 byte-order mark, CR LF line
 * ends, and names passed through guard_csv_text and then csv_field. A missing value stays missing
 * throughout and ends as an empty cell, never as zero. The functions keep no state between calls.
 */
#include "series_analysis.h"

#include "decimal_text.h"
#include "location_model.h"

#include <QDateTime>
#include <QHash>
#include <QStringConverter>

#include <algorithm>
#include <charconv>
#include <cmath>

// Values are paired by index, not by date, so both series must have the same dates. The result is
// as long as `series`, with a gap where either side has none or the reference has ended.
SeriesValues relative_series(const SeriesValues& series, const SeriesValues& reference) {
  SeriesValues out(series.size());
  for (size_t i = 0; i < series.size(); ++i)
    if (series[i] && i < reference.size() && reference[i]) out[i] = *series[i] - *reference[i];
  return out;
}

// A year is 365.25 days here, that is 31 557 600 000 ms; fit_trend's velocity is per such a year.
double ms_to_years(double ms) {
  return ms / (365.25 * 86400000.0);
}

// Least-squares line through the points that have a finite date and value. The line is kept as its
// slope and the mean point it passes through, not as an intercept at the distant epoch.
std::optional<TrendFit> fit_trend(const std::vector<double>& x_ms, const SeriesValues& values) {
  std::vector<std::pair<double, double>> pts;
  for (size_t i = 0; i < x_ms.size() && i < values.size(); ++i)
    if (values[i] && std::isfinite(*values[i]) && std::isfinite(x_ms[i]))
      pts.push_back({ms_to_years(x_ms[i]), *values[i]});
  const int n = int(pts.size());
  if (n < 2) return std::nullopt;
  // Centred sums keep the precision: dates are decades from the epoch but days apart.
  double mt = 0, mv = 0;
  for (const auto& [t, v] : pts) {
    mt += t;
    mv += v;
  }
  mt /= n;
  mv /= n;
  double sxx = 0, sxy = 0;
  for (const auto& [t, v] : pts) {
    sxx += (t - mt) * (t - mt);
    sxy += (t - mt) * (v - mv);
  }
  // Zero when all points share one date, where no slope exists; written as a negation so that a
  // NaN is turned away too.
  if (!(sxx > 0)) return std::nullopt;
  TrendFit f;
  f.points = n;
  f.mean_t = mt;
  f.mean_v = mv;
  // For t = 0, 1, 2 and v = 1, 2, 4 the means are 1 and 2.333, sxy is 3 and sxx is 2, so the
  // velocity is 1.5.
  f.velocity = sxy / sxx;
  // The line itself uses up two degrees of freedom, hence n - 2. In the example above ssr is
  // 0.1667 and the error sqrt(0.1667 / 1 / 2) = 0.289. Two points lie on their line exactly and
  // say nothing about the error, so it becomes NaN, which format_velocity takes as the sign to
  // leave out the ± part.
  if (n > 2) {
    double ssr = 0;
    for (const auto& [t, v] : pts) {
      const double r = v - (mv + f.velocity * (t - mt));
      ssr += r * r;
    }
    f.std_error = std::sqrt(ssr / (n - 2) / sxx);
  } else {
    f.std_error = std::nan("");
  }
  return f;
}

QString format_velocity(const TrendFit& fit) {
  QString s = fixed_text(fit.velocity, 3);
  if (std::isfinite(fit.std_error)) s += QStringLiteral(" ± ") + fixed_text(fit.std_error, 3);
  return s + QStringLiteral(" cm/年");
}

// ---- CSV export ----------------------------------------------------------------------------------

QString format_shortest(double v) {
  if (std::isnan(v)) return QStringLiteral("nan");
  if (std::isinf(v)) return v > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
  // The shortest round-trip digits and their exponent, then laid out as Python's repr does.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double;
  // format_locations_csv relies on this to keep the ids. 0.00125 comes as 1.25e-03, which is split
  // into the digits 125 and the exponent -3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp10 = std::stoi(sci.substr(e + 1));
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (v == 0) return QStringLiteral("0.0");  // either zero: a sign would say nothing
  if (exp10 >= -4 && exp10 < 16) {
    // Fixed: digits with the point after exp10 + 1 of them.
    const int point = exp10 + 1;
    // 0.00125 has its point at -2, so two zeros go before the digits.
    if (point <= 0) {
      out = "0." + std::string(size_t(-point), '0') + digits;
    } else if (point >= int(digits.size())) {
      // 1200 has the digits 12 and its point at 4: two zeros are filled in and .0 is added, giving
      // 1200.0.
      out = digits + std::string(size_t(point) - digits.size(), '0') + ".0";
    } else {
      // 35.5 has the digits 355 and its point at 2, which falls inside them.
      out = digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
    }
  } else {
    // Outside the fixed range the exponent has a sign and at least two digits: 1e+16, 1.5e-07.
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ex[16];
    std::snprintf(ex, sizeof ex, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += ex;
  }
  if (neg || std::signbit(v)) out = "-" + out;
  return QString::fromLatin1(out.data(), qsizetype(out.size()));
}

QString format_value3(const std::optional<double>& v) {
  if (!v) return QString();
  return fixed_text(*v, 3);
}

// Quotes are added only where a comma, a quote or a line break needs them, and inner quotes are
// doubled. Guarding has to come before this, so that the apostrophe lands inside the quotes.
QString csv_field(const QString& text) {
  if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
      !text.contains(QLatin1Char('\r')))
    return text;
  QString q = text;
  q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + q + QLatin1Char('"');
}

bool less_by_code_point(const QString& a, const QString& b) {
  // UTF-16 order differs from code-point order only where a surrogate meets U+E000…U+FFFF: at the
  // first differing unit, lift surrogates above that range (ICU's code-point-order fix-up).
  const qsizetype n = std::min(a.size(), b.size());
  for (qsizetype i = 0; i < n; ++i) {
    char16_t x = a[i].unicode(), y = b[i].unicode();
    if (x == y) continue;
    auto fix = [](char16_t u) -> char16_t {
      // Moves U+E000…U+FFFF down to D800…F7FF and the surrogates up to F800…FFFF, so the two
      // ranges swap without overlapping: FF21 becomes F721 and sorts before D83D, which becomes
      // F83D.
      if (u >= 0xE000) return char16_t(u - 0x800);
      if (u >= 0xD800) return char16_t(u + 0x2000);
      return u;
    };
    return fix(x) < fix(y);
  }
  return a.size() < b.size();
}

QList<ExportRow> build_export_rows(const QList<ExportSeries>& series) {
  QList<ExportRow> rows;
  // Every series has the same dates: each is turned into local time once.
  QHash<qint64, QString> date_text;
  for (const ExportSeries& s : series) {
    const QString lat = s.lat ? format_shortest(*s.lat) : QString();
    const QString lon = s.lon ? format_shortest(*s.lon) : QString();
    for (size_t i = 0; i < s.x_ms.size(); ++i) {
      // Rounded to whole milliseconds so that the date can serve as an exact hash key.
      const qint64 ms = qint64(std::nearbyint(s.x_ms[i]));
      auto it = date_text.find(ms);
      if (it == date_text.end())
        it = date_text.insert(ms, QDateTime::fromMSecsSinceEpoch(ms).date().toString(QStringLiteral("yyyy-MM-dd")));
      const std::optional<double> v = i < s.values.size() ? s.values[i] : std::nullopt;
      rows.append({lat, lon, s.name, *it, format_value3(v)});
    }
  }
  // The date text is year first, so its text order is the order of time. Being stable, the sort
  // keeps the order of the series for rows equal in name and date, as when two locations share a
  // name.
  std::stable_sort(rows.begin(), rows.end(), [](const ExportRow& a, const ExportRow& b) {
    if (a.name != b.name) return less_by_code_point(a.name, b.name);
    return less_by_code_point(a.date, b.date);
  });
  return rows;
}

QByteArray format_export_csv(const QList<ExportRow>& rows, const std::optional<QString>& value_header) {
  QString text;
  const QString eol = QStringLiteral("\r\n");
  text += QStringLiteral("緯度,経度,地点名,日付,") + csv_field(value_header.value_or(QStringLiteral("変動量"))) + eol;
  // Only the name is guarded: a negative number starts with - and would get an apostrophe, making
  // it text in a spreadsheet.
  for (const ExportRow& r : rows)
    text += csv_field(r.lat) + QLatin1Char(',') + csv_field(r.lon) + QLatin1Char(',') +
            csv_field(guard_csv_text(r.name)) + QLatin1Char(',') + csv_field(r.date) + QLatin1Char(',') +
            csv_field(r.value) + eol;
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QByteArray format_wide_csv(const QList<ExportSeries>& series) {
  // Every series normally has the same dates; the union keeps a table whole if one has fewer.
  std::vector<qint64> dates;
  for (const ExportSeries& s : series)
    for (double x : s.x_ms) dates.push_back(qint64(std::nearbyint(x)));
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  // No series or no dates gives empty bytes, without even a header.
  if (series.isEmpty() || dates.empty()) return {};
  const QString eol = QStringLiteral("\r\n");
  QString text = QStringLiteral("日付");
  for (const ExportSeries& s : series) text += QLatin1Char(',') + csv_field(guard_csv_text(s.name));
  text += eol;
  // One lookup per column, so a series is matched by date and not by index; if a series repeats a
  // date, its last value counts.
  std::vector<QHash<qint64, std::optional<double>>> by_date(size_t(series.size()));
  for (qsizetype k = 0; k < series.size(); ++k)
    for (size_t i = 0; i < series[k].x_ms.size(); ++i)
      by_date[size_t(k)].insert(qint64(std::nearbyint(series[k].x_ms[i])),
                                i < series[k].values.size() ? series[k].values[i] : std::nullopt);
  for (qint64 ms : dates) {
    text += QDateTime::fromMSecsSinceEpoch(ms).date().toString(QStringLiteral("yyyy-MM-dd"));
    // value() gives an absent optional for a date the series lacks, which becomes an empty cell
    // and keeps the later columns in place.
    for (const auto& col : by_date) text += QLatin1Char(',') + csv_field(format_value3(col.value(ms)));
    text += eol;
  }
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QByteArray format_locations_csv(const QList<LocationEntry>& entries) {
  const QString eol = QStringLiteral("\r\n");
  QString text = QStringLiteral("緯度,経度,地点名") + eol;
  for (const LocationEntry& e : entries) {
    QString name = e.name;
    // The pair CR LF is replaced before the single characters; the other way round it would leave
    // two blanks.
    name.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\r'), QLatin1Char(' '));
    name.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text += format_shortest(e.lat) + QLatin1Char(',') + format_shortest(e.lon) + QLatin1Char(',') +
            csv_field(guard_csv_text(name)) + eol;
  }
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QString reference_value_header(const QString& name) {
  // One line, so that the header stays one row wherever the table is read.
  QString n = name;
  n.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\r'), QLatin1Char(' '));
  n.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // The name is put in by a single arg call, so a %1 inside the name itself stays as text.
  return QStringLiteral("変動量（基準点: %1）").arg(n);
}
