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

// ---- CSV cells ---------------------------------------------------------------------------------

// The shortest decimal that reads back to the same double, always with a point and a digit after it
// (35 → "35.0"); magnitudes below 0.0001 or from 1e16 on in exponent form (0.00005 → "5e-05").
QString format_shortest(double v);
// Fixed notation with exactly three decimals, correctly rounded ("nan" for not-a-number, "" when absent).
QString format_value3(const std::optional<double>& v);
// A CSV field, quoted only when it holds a comma, a double quote or a line break.
QString csv_field(const QString& text);
// Compares two texts by Unicode code point.
bool less_by_code_point(const QString& a, const QString& b);
