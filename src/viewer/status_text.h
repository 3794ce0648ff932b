#pragma once

#include <QString>

#include <optional>

// The texts of a viewer window's status bar: where the cursor is and the value read there.
namespace status_text {

// The value of the layer under the cursor.
struct Reading {
  QString label;  // "PHS" or "AMP"
  double value;   // NaN for a pixel without data
  QString unit;   // "rad", "cm", "cm/year" ...; empty for a value without unit (amplitude)
};

// The message of a window before the cursor has been over a layer.
QString initial();

// A value with six decimals, whatever its size ("1098099.000000"); a value that is not zero but
// would read 0.000000 with an exponent ("1.00000e-09"); "なし" for a pixel without data.
QString value(double v);

// "緯度: {lat} 経度: {lon} X,Y:({tx},{ty}) " followed by "値({label}) {value}" for a reading, or
// by "値:---" where there is none (outside the raster, or no layer switched on). Latitude and
// longitude with three decimals. Other windows and tools compare this text exactly, so the unit
// is not part of it: it is shown beside it (`unit`).
QString read_out(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading);

// The unit shown beside the read-out: the reading's unit, empty without a reading, for a pixel
// without data, and for a value without unit (amplitude).
QString unit(const std::optional<Reading>& reading);

// Decimals that name a pixel of `pixel_deg` degrees: the printed position lies within a tenth of
// a pixel of the true one; never fewer than the 7 of a location id.
int position_decimals(double pixel_deg);

// The shortest text that reads back to the same value: as a single-precision number when the
// value is one (a float band), else as a double.
QString exact_value(double v);

// The point under the cursor for the clipboard, tab-separated: latitude, longitude (`decimals`
// each), the file's column and row, the value in full and its unit, the file's name and its date.
// Without a reading the value is "---", for a pixel without data "なし"; the unit is then empty.
QString copy_line(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading,
                  int decimals, const QString& file = QString(), const QString& date = QString());

// The date a file's name gives its layer, as yyyy-MM-dd: the observation date (the last date in the
// name) for a layer of one date, else every date in the name joined by "/" (an interferogram's
// pair); empty for a name without dates.
QString layer_date(const QString& file_name, bool observation);

}  // namespace status_text
