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
