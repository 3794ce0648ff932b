#pragma once

#include "location_model.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

// Pure arithmetic on charted series: values relative to a reference location, the least-squares
// velocity of a series, and the rows and bytes of the time-series CSV export. No widgets, so that
// all of it can be checked against hand-computed tables.

// One value per observation date; absent where the date has no value (outside the file, nodata).
using SeriesValues = std::vector<std::optional<double>>;

// `series` minus `reference` date by date; absent where either is absent. A shorter reference
// leaves the remaining dates absent.
SeriesValues relative_series(const SeriesValues& series, const SeriesValues& reference);

// Milliseconds since the epoch as years (Julian years of 365.25 days), the time unit of velocities.
double ms_to_years(double ms);

// A straight line fitted by least squares to the dated values of one series.
struct TrendFit {
  double velocity = 0;   // slope in value units per year (cm/year for time-series files)
  double std_error = 0;  // standard error of the slope; NaN with exactly two points (no residual freedom)
  int points = 0;        // dates used in the fit
  double mean_t = 0;     // mean date of the fit, years since the epoch
  double mean_v = 0;     // mean value of the fit
  // The fitted value at a date (milliseconds since the epoch).
  double value_at(double x_ms) const { return mean_v + velocity * (ms_to_years(x_ms) - mean_t); }
};

// Fits the values against their dates; dates without a value, or with a value that is not finite,
// are left out. Absent with fewer than two usable points or when every usable date is the same.
std::optional<TrendFit> fit_trend(const std::vector<double>& x_ms, const SeriesValues& values);

// "1.234 ± 0.056 cm/年" (or without the error when it is undefined).
QString format_velocity(const TrendFit& fit);

// ---- CSV export ----------------------------------------------------------------------------------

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

// The location file that the location CSV import reads: UTF-8 with a byte-order mark, CR LF line
// ends, the header 緯度,経度,地点名, then one row per location in the given order. Coordinates are
// written in the shortest form that reads back to the same double, so the import registers the
// same ids; a name is guarded as in the tables and its line breaks become blanks (the import reads
// one record per line, and trims the name).
QByteArray format_locations_csv(const QList<LocationEntry>& entries);

// The value column's name while a reference location is set: 変動量（基準点: name）.
QString reference_value_header(const QString& name);

// The shortest decimal that reads back to the same double, always with a point and a digit after it
// (35 → "35.0"); magnitudes below 0.0001 or from 1e16 on in exponent form (0.00005 → "5e-05").
QString format_shortest(double v);
// Fixed notation with exactly three decimals, correctly rounded ("nan" for not-a-number, "" when absent).
QString format_value3(const std::optional<double>& v);
// A CSV field, quoted only when it holds a comma, a double quote or a line break.
QString csv_field(const QString& text);
// Compares two texts by Unicode code point.
bool less_by_code_point(const QString& a, const QString& b);
