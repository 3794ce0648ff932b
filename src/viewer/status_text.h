#pragma once

#include <QString>

#include <optional>

// The texts of a viewer window's status bar: where the cursor is and the value read there.
namespace status_text {

// The value of the layer under the cursor.
struct Reading {
  QString label;  // "PHS" or "AMP"
  double value;   // NaN for a pixel without data
};

// The message of a window before the cursor has been over a layer.
QString initial();

// A value in at most 12 characters, 13 with a minus sign: six decimals while they fit, else six
// significant digits with an exponent ("3.40282e+38"); "なし" for a pixel without data.
QString value(double v);

// "緯度: {lat} 経度: {lon} X,Y:({tx},{ty}) " followed by "値({label}) {value}" for a reading, or
// by "値:---" where there is none (outside the raster, or no layer switched on). Latitude and
// longitude with three decimals.
QString read_out(double lon, double lat, long long tx, long long ty, const std::optional<Reading>& reading);

}  // namespace status_text
