/*
 * Reads a sectioned key=value text into named colour lists and keeps the result in one static
 * table for the process. names() and colors() both go through _ensure_loaded(), which parses the
 * file on first use; forget_loaded() empties the table so that the next call parses again.
 * parse_text() works in two passes: it gathers channel values by palette and index, then builds
 * colours from the complete ones.
 */
#include "palette_store.h"

#include "load_color.h"
#include "path_utils.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct StoreState {
  bool loaded = false;
  QList<QPair<QString, QList<QColor>>> palettes;
};

StoreState& store_state() {
  static StoreState s;
  return s;
}

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Channel values of one palette by colour index; -1 marks a channel not given.
using Channels = std::map<quint64, std::array<int, 3>>;

// QString's own < compares UTF-16 units, which would put characters above U+FFFF (surrogate pairs)
// before U+E000 to U+FFFF; comparing UCS-4 avoids that.
bool code_point_less(const QString& x, const QString& y) {
  return x.toUcs4() < y.toUcs4();
}

}  // namespace

QList<QPair<QString, QList<QColor>>> PaletteStore::parse_text(const QString& text) {
  static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
  static const QRegularExpression key_re(QStringLiteral("^cycle_color_([0-9]+)_([rgb])$"));
  static const QRegularExpression int_re(QStringLiteral("^[+-]?[0-9]+$"));

  QStringList order;
  QMap<QString, Channels> by_name;
  std::optional<QString> current;
  for (const QString& raw : text.split(line_break)) {
    const QString line = raw.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')) && line.size() >= 2) {
      const QString title = line.mid(1, line.size() - 2).trimmed();
      if (title.startsWith(QLatin1String("COLOR_PALETTE_"))) {
        current = title.mid(14);
        // A repeated title continues the palette read before.
        if (!by_name.contains(*current)) {
          order << *current;
          by_name.insert(*current, Channels{});
        }
      } else {
        // Any other section ends the palette, so its keys are not added to the one before.
        current.reset();
      }
      continue;
    }
    if (!current) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const auto km = key_re.match(line.left(eq).trimmed());
    if (!km.hasMatch()) continue;
    const QString value_text = line.mid(eq + 1).trimmed();
    // Must come before the conversion: text such as "abc" would fail there too and be taken for an
    // overlong number, giving 255.
    if (!int_re.match(value_text).hasMatch()) continue;
    bool ok = false;
    const quint64 index = km.captured(1).toULongLong(&ok);
    if (!ok) continue;  // an index beyond 64 bits names no colour a palette could hold
    // Values beyond the 8-bit range are clamped; very long digit strings clamp by their sign.
    qint64 value = value_text.toLongLong(&ok);
    if (!ok) value = value_text.startsWith(QLatin1Char('-')) ? 0 : 255;
    value = std::clamp<qint64>(value, 0, 255);
    const int ch = km.captured(2) == QLatin1String("r") ? 0 : km.captured(2) == QLatin1String("g") ? 1 : 2;
    auto& channels = by_name[*current];
    auto it = channels.find(index);
    if (it == channels.end()) it = channels.emplace(index, std::array<int, 3>{-1, -1, -1}).first;
    // A channel given twice keeps its last value, also across repeated sections.
    it->second[size_t(ch)] = int(value);
  }

  QList<QPair<QString, QList<QColor>>> result;
  for (const QString& name : order) {
    QList<QColor> colors;
    // The map runs by number, whatever the order in the text, and gaps close up: indices 2 and 10
    // become positions 0 and 1.
    for (const auto& [index, rgb] : by_name[name]) {
      if (rgb[0] < 0 || rgb[1] < 0 || rgb[2] < 0) continue;
      colors.append(QColor(rgb[0], rgb[1], rgb[2]));
    }
    // A palette without one complete colour is left out, so its name is not offered either.
    if (!colors.isEmpty()) result.append({name, colors});
  }
  return result;
}

QList<QPair<QString, QList<QColor>>> PaletteStore::_parse_file(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return parse_text(QString::fromUtf8(f.readAll()));
}

void PaletteStore::_ensure_loaded() {
  std::lock_guard lock(store_mutex());
  StoreState& s = store_state();
  if (s.loaded) return;
  s.palettes = _parse_file(const_rc_path(QString::fromLatin1(load_color::PALETTE_FILE_NAME)));
  // Set even when the file gave nothing, so a failed read is not tried again until
  // forget_loaded().
  s.loaded = true;
}

QStringList PaletteStore::names() {
  _ensure_loaded();
  QStringList n;
  for (const auto& p : store_state().palettes) n << p.first;
  // Sorts the copy; the table keeps the order of the file.
  std::sort(n.begin(), n.end(), code_point_less);
  return n;
}

QList<QColor> PaletteStore::colors(const QString& name) {
  _ensure_loaded();
  for (const auto& p : store_state().palettes)
    if (p.first == name) return p.second;
  return {};
}

void PaletteStore::forget_loaded() {
  std::lock_guard lock(store_mutex());
  store_state() = StoreState{};
}
