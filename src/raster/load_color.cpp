/*
 * Parses palette text into a table of 16-entry palettes keyed by section name. main decodes the
 * file and hands it to parse_text, which walks the lines while remembering the section last
 * opened. The first malformed line throws LoadError, so a caller gets a full table or none.
 */
#include "load_color.h"

#include "decimal_text.h"

#include <QFile>
#include <QRegularExpression>

namespace load_color {

LoadError::LoadError(const QString& why_, int line_no_, const QString& line_)
    : std::runtime_error(why_.toStdString()), why(why_), line_no(line_no_), line(line_) {}

namespace {}  // namespace

PaletteTable parse_text(const QString& text) {
  // "\r\n" comes first so that a Windows line end counts once and line_no stays right.
  static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
  const QStringList lines = text.split(line_break);
  PaletteTable table;
  QString current;
  bool have_current = false;
  int line_no = 0;
  for (const QString& raw : lines) {
    ++line_no;
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1String("[COLOR_PALETTE"))) {
      // Position 15 is the first character after "[COLOR_PALETTE_"; the last is the bracket.
      const QString name = line.size() > 16 ? line.mid(15, line.size() - 16) : QString();
      // A repeated section name replaces the earlier palette, so its old entries are lost.
      table.insert(name, Palette16{});
      current = name;
      have_current = true;
      continue;
    }
    if (line.count(QLatin1Char('=')) != 1)
      throw LoadError(QStringLiteral("entry line needs exactly one '='"), line_no, raw);
    const int eq = int(line.indexOf(QLatin1Char('=')));
    // The first two parts are not compared with anything: "a_b_3_r=255" sets channel r of colour 3
    // to 255.
    const QStringList parts = line.left(eq).split(QLatin1Char('_'));
    if (parts.size() != 4) throw LoadError(QStringLiteral("key must have four '_'-separated parts"), line_no, raw);
    const auto index = parse_decimal_int(parts[2]);
    if (!index) throw LoadError(QStringLiteral("colour index is not an integer"), line_no, raw);
    const auto value = parse_decimal_int(line.mid(eq + 1));
    if (!value) throw LoadError(QStringLiteral("value is not an integer"), line_no, raw);
    if (*index < 0 || *index > 15) throw LoadError(QStringLiteral("colour index outside 0-15"), line_no, raw);
    if (!have_current) throw LoadError(QStringLiteral("entry before the first palette section"), line_no, raw);
    // The range check above keeps this index inside the array; a repeated channel overwrites its
    // earlier value.
    table[current][size_t(*index)].channels.insert(parts[3], *value);
  }
  return table;
}

PaletteTable main(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw LoadError(QStringLiteral("cannot read: ") + f.errorString(), 0, QString());
  return parse_text(QString::fromLocal8Bit(f.readAll()));
}

}  // namespace load_color
