#pragma once

#include <QColor>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// Reader B of the palette file: the lenient reader behind the colour bar and the palette choices
// of the settings dialogs. Loaded once, on first use; bad lines are skipped and an unreadable file
// leaves the store empty. Class-level only (no instances).
class PaletteStore {
 public:
  PaletteStore() = delete;

  // Palette names in ascending code-point order.
  static QStringList names();
  // Colours of the palette with exactly this name (ascending index, complete colours only), or empty.
  static QList<QColor> colors(const QString& name);

  static void _ensure_loaded();
  // The parser: palette name → colours, in the order the names first occurred.
  static QList<QPair<QString, QList<QColor>>> _parse_file(const QString& path);
  // The parser over text already read: the fuzz target and tests give it text with no file behind it.
  static QList<QPair<QString, QList<QColor>>> parse_text(const QString& text);

  // Forgets the loaded table, so that the next call reads the resource file again: the store is
  // loaded once per run, and a caller that points the resource folder elsewhere (tests) needs the
  // new folder's file read.
  static void forget_loaded();
};
