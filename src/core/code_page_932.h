#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Code page 932 (Windows' Shift_JIS) for the CSV files that Japanese Windows programs write. Qt
// decodes it through ICU or iconv, which Qt on Windows may be built without (the converter is then
// invalid); Windows' own converter has it on every system.
namespace code_page_932 {

// The text, or nothing when a byte sequence is not code page 932 or no converter is at hand.
std::optional<QString> decode(const QByteArray& bytes);

}  // namespace code_page_932
