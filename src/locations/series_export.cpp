/*
 * Turns the charted series of a set into the bytes of a CSV file, either long (a row per location
 * and date) or wide (a column per location). Both paths start at collect_export_series, which
 * copies the shown locations into plain ExportSeries values, so the builders after it no longer
 * need the set. The long path makes sorted text rows first and then bytes; the wide path pivots
 * the values by date. Names pass guard_csv_text before csv_field quotes them, and nothing is kept
 * between calls.
 */
#include "series_export.h"

#include "series_set.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <cmath>

QList<ExportRow> build_export_rows(const QList<ExportSeries>& series) {
  QList<ExportRow> rows;
  // Every series has the same dates: each is turned into local time once.
  QHash<qint64, QString> date_text;
  for (const ExportSeries& s : series) {
    const QString lat = s.lat ? format_shortest(*s.lat) : QString();
    const QString lon = s.lon ? format_shortest(*s.lon) : QString();
    for (size_t i = 0; i < s.x_ms.size(); ++i) {
      // Dates arrive as doubles; a whole millisecond gives an exact key for the hash.
      const qint64 ms = qint64(std::nearbyint(s.x_ms[i]));
      auto it = date_text.find(ms);
      if (it == date_text.end())
        it = date_text.insert(ms, QDateTime::fromMSecsSinceEpoch(ms).date().toString(QStringLiteral("yyyy-MM-dd")));
      // A series with fewer values than dates still gets a row for each date: three dates and two
      // values leave the third cell empty.
      const std::optional<double> v = i < s.values.size() ? s.values[i] : std::nullopt;
      rows.append({lat, lon, s.name, *it, format_value3(v)});
    }
  }
  // Zero-padded year-first dates sort as text in calendar order. Two series that share a name
  // interleave: both rows of the first date, in series order, then both of the second.
  std::stable_sort(rows.begin(), rows.end(), [](const ExportRow& a, const ExportRow& b) {
    if (a.name != b.name) return less_by_code_point(a.name, b.name);
    return less_by_code_point(a.date, b.date);
  });
  return rows;
}

QByteArray format_export_csv(const QList<ExportRow>& rows, const std::optional<QString>& value_header) {
  QString text;
  const QString eol = QStringLiteral("\r\n");
  // Only the value column's title goes through csv_field, since it may carry a location name with
  // a comma or a quote.
  text += QStringLiteral("緯度,経度,地点名,日付,") + csv_field(value_header.value_or(QStringLiteral("変動量"))) + eol;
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
  // unique drops only adjacent equals, so the sort has to come first.
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  if (series.isEmpty() || dates.empty()) return {};
  const QString eol = QStringLiteral("\r\n");
  QString text = QStringLiteral("日付");
  for (const ExportSeries& s : series) text += QLatin1Char(',') + csv_field(guard_csv_text(s.name));
  text += eol;
  // One lookup per series at the series' own index, which keeps the columns in the order of the
  // header cells. A date repeated within a series keeps its last value, because insert replaces.
  std::vector<QHash<qint64, std::optional<double>>> by_date(size_t(series.size()));
  for (qsizetype k = 0; k < series.size(); ++k)
    for (size_t i = 0; i < series[k].x_ms.size(); ++i)
      by_date[size_t(k)].insert(qint64(std::nearbyint(series[k].x_ms[i])),
                                i < series[k].values.size() ? series[k].values[i] : std::nullopt);
  for (qint64 ms : dates) {
    text += QDateTime::fromMSecsSinceEpoch(ms).date().toString(QStringLiteral("yyyy-MM-dd"));
    // A date that this series lacks yields an empty optional, the same as a date without a value.
    // Series with dates {1, 2} and {2, 3} give three rows, the first with an empty second column.
    for (const auto& col : by_date) text += QLatin1Char(',') + csv_field(format_value3(col.value(ms)));
    text += eol;
  }
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QString reference_value_header(const QString& name) {
  // One line, so that the header stays one row wherever the table is read.
  QString n = name;
  // The CR LF pair goes first so that it becomes one blank; replacing the single characters first
  // would leave two.
  n.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\r'), QLatin1Char(' '));
  n.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return QStringLiteral("変動量（基準点: %1）").arg(n);
}

// ---- from the chart's data -------------------------------------------------------------------------

QList<ExportSeries> collect_export_series(const SeriesSet& set) {
  QList<ExportSeries> series;
  const std::vector<double> x = set.date_x_ms();
  for (const QString& id : set.ids()) {
    const LocationEntry* e = set.model().get(id);
    const SeriesSet::Series* s = set.get(id);
    if (!e || !e->visible || !s->read) continue;
    ExportSeries out;
    out.lat = e->lat;
    out.lon = e->lon;
    out.name = e->name;
    const SeriesValues v = set.charted_values(id);
    for (size_t i = 0; i < x.size(); ++i) {
      // The test depends on the date alone, so all exported series end up with the same dates.
      if (!set.reader().usable(int(i))) continue;
      out.x_ms.push_back(x[i]);
      // The value is taken by the original date index, not by the position in the output: if date
      // 1 of 0..2 is left out, the output pairs dates 0 and 2 with v[0] and v[2].
      out.values.push_back(i < v.size() ? v[i] : std::nullopt);
    }
    series.append(out);
  }
  return series;
}

QByteArray series_csv(const SeriesSet& set) {
  const QList<ExportRow> rows = build_export_rows(collect_export_series(set));
  // Without rows the result has no bytes at all, not even a header line.
  if (rows.isEmpty()) return {};
  std::optional<QString> value_header;
  // The default column title stays when no reference is set or the model has no entry for its id.
  if (const auto ref = set.reference_id())
    if (const LocationEntry* r = set.model().get(*ref)) value_header = reference_value_header(r->name);
  return format_export_csv(rows, value_header);
}

QByteArray series_wide_csv(const SeriesSet& set) {
  // These are copies, so the suffix added to the names below does not reach the model.
  QList<ExportSeries> series = collect_export_series(set);
  // Relative values say so in their header, as the long table's value column does.
  if (set.reference_id())
    for (ExportSeries& s : series) s.name += QStringLiteral("（基準点との差）");
  return format_wide_csv(series);
}
