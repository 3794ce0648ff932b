#pragma once

#include <QString>

#include <optional>

// A decimal integer as the program's text files write it: optional surrounding blanks, an optional
// sign, digits only. Anything else, or a value beyond 64 bits, is no number.
std::optional<qint64> parse_decimal_int(const QString& text);
