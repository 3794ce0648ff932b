#pragma once

#include "location_csv.h"
#include "series_analysis.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

// The time-series tables: the long table (one row per location and date) and the wide one (one
// column per location), as rows and as the bytes of the file.

// One exported series: where it is (absent when the location has gone), its name, and its values
// on the given dates.
struct ExportSeries {
  std::optional<double> lat, lon;
  QString name;
  std::vector<double> x_ms;
  SeriesValues values;
};

// One row of the table, every cell already written as text.
struct ExportRow {
  QString lat, lon, name, date, value;
  bool operator==(const ExportRow&) const = default;
};

// One row per date of every series, ordered by name then date (both compared as texts by code
// point); the order is stable, so equal names and dates keep the series order. Missing values give
// an empty value cell.
QList<ExportRow> build_export_rows(const QList<ExportSeries>& series);

// The file: UTF-8 with a byte-order mark, CR LF line ends, the header 緯度,経度,地点名,日付,変動量
// first (the value column named `value_header` when given), then the rows. The file stays a plain
// table that a spreadsheet takes with its header row. A name that a spreadsheet would run as a
// formula is written guarded (guard_csv_text).
QByteArray format_export_csv(const QList<ExportRow>& rows, const std::optional<QString>& value_header = std::nullopt);

// The wide table for spreadsheets: one row per date (yyyy-MM-dd, local time, ascending) and one
// column per series, headed by its name (guarded as in the long table); a date without a value is
// an empty cell. The first header cell is 日付. UTF-8 with a byte-order mark, CR LF line ends.
// Empty when there is no series or no date.
QByteArray format_wide_csv(const QList<ExportSeries>& series);

// The value column's name while a reference location is set: 変動量（基準点: name）.
QString reference_value_header(const QString& name);

// ---- from the chart's data -------------------------------------------------------------------------

class SeriesSet;

// The series that a chart shows, as the tables write them: every read location that the model
// shows, in the set's order, with the model's coordinates and name; dates left out for every series
// are not rows, and a date without a value is an empty cell.
QList<ExportSeries> collect_export_series(const SeriesSet& set);

// The long table of the shown series, its value column naming the reference while one is set;
// empty when there is no row.
QByteArray series_csv(const SeriesSet& set);
// The wide table of the shown series, each column saying so while a reference is set; empty when
// there is no series or no date.
QByteArray series_wide_csv(const SeriesSet& set);
