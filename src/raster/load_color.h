#pragma once

#include <QMap>
#include <QString>

#include <array>
#include <stdexcept>

// Reader A of the palette file: the strict reader whose table colours the layers.
//
// Every entry holds the channels by name; the section sets r, g, b (and, as the format allows,
// possibly other names). Unset channels are 0, so an incomplete palette has black colours.
struct PaletteEntry {
  QMap<QString, qint64> channels;
  qint64 channel(const QString& name) const { return channels.value(name, 0); }
  qint64 r() const { return channel(QStringLiteral("r")); }
  qint64 g() const { return channel(QStringLiteral("g")); }
  qint64 b() const { return channel(QStringLiteral("b")); }
};
using Palette16 = std::array<PaletteEntry, 16>;
using PaletteTable = QMap<QString, Palette16>;

namespace load_color {

// A file that reader A cannot take. `line_no` is 1-based (0 when the file itself could not be read).
class LoadError : public std::runtime_error {
 public:
  LoadError(const QString& why, int line_no, const QString& line);
  QString why;
  int line_no;
  QString line;
};

// Reads the palette file at `path` (platform default encoding). Throws LoadError.
PaletteTable main(const QString& path);
// The parser itself, on text already decoded.
PaletteTable parse_text(const QString& text);

// Name of the shipped palette file in the resource folder.
inline constexpr const char* PALETTE_FILE_NAME = "COLOR_PALETTE_xxxxx.txt";

}  // namespace load_color
