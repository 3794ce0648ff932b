#pragma once

#include <QString>

#include <optional>

// A decimal integer as the program's text files write it: optional surrounding blanks, an optional
// sign, digits only. Anything else, or a value beyond 64 bits, is no number.
std::optional<qint64> parse_decimal_int(const QString& text);

// A decimal number as a user types it: optional surrounding blanks, an optional sign, digits with
// at most one decimal point (at least one digit on either side of it). No exponent, no thousands
// separator, no locale: "1,5" and "nan" are no numbers, nor is anything that is not finite.
std::optional<double> parse_decimal_number(const QString& text);

// The shortest fixed-point text (no exponent) that reads back to the same double, without
// trailing zeros; "-0" reads "0".
QString decimal_text(double value);

// `value` in fixed notation with `decimals` digits after the point, correctly rounded, as the
// program prints every rounded number: a value that rounds to zero has no sign ("0.000", never
// "-0.000"); "nan", "inf" and "-inf" for the values that have no digits.
QString fixed_text(double value, int decimals);

// As fixed_text, but a value that is not zero and would read as zero there is written with an
// exponent and decimals - 1 digits after the point ("-2.30000e-30" for 6 decimals): a reading of
// a tiny value must not claim a zero.
QString nonzero_fixed_text(double value, int decimals);

// `value` with at most `digits` significant digits, exponent where it is shorter (Qt's 'g'
// form); zero has no sign.
QString significant_text(double value, int digits);
