/*
 * Holds one viewer's locations in two parts: a hash from id text to record, and a list of the ids
 * in order of addition. An id is the coordinates rounded to 7 decimals, so two points that round
 * alike are one location. Additions, removals and clear change the hash and the list together,
 * since entries() looks up each listed id in the hash without checking that it is there. Signals
 * go out after the state has changed, so a directly connected listener can read the result.
 * Coordinates and counts are taken as given: coord_in_range and MAX_LOCATIONS are for the caller
 * to apply.
 */
#include "location_model.h"

#include "code_page_932.h"
#include "log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// ---- LocationId ----------------------------------------------------------------------------------

QString LocationId::round7_text(double v) {
  // glibc's printf rounds the exact binary value, exact ties to even (1/256 = 0.00390625 → 0.0039062).
  char buf[400];
  // The buffer holds even the largest double: 309 digits before the point, a sign, the point, 7
  // decimals and the terminator.
  std::snprintf(buf, sizeof buf, "%.7f", v);
  QString s = QString::fromLatin1(buf);
  // A value that rounds to zero is one location whichever side of zero it came from.
  if (s == QLatin1String("-0.0000000")) s = QStringLiteral("0.0000000");
  return s;
}

// The key is read back from the rounded texts rather than taken from the arguments, so that
// comparing keys and comparing texts agree: 35.12345678 and 35.1234568 both give 35.1234568.
LocationId::LocationId(double lat, double lon) {
  const QString a = round7_text(lat), b = round7_text(lon);
  _text = a + QLatin1Char(',') + b;
  _key = {std::strtod(a.toLatin1().constData(), nullptr), std::strtod(b.toLatin1().constData(), nullptr)};
}

// ---- LocationModel -------------------------------------------------------------------------------

LocationModel::LocationModel(QObject* parent) : QObject(parent) {}

const QList<QColor>& LocationModel::color_palette() {
  static const QList<QColor> p = [] {
    QList<QColor> c;
    for (const char* n :
         {"#FF0000", "#FFAA00", "#00FF00", "#00B5FF", "#a47ad2", "#FF2A00", "#FFD400", "#00FF55", "#0070FF", "#d42aa2",
          "#FF5500", "#FFFF00", "#00FFAA", "#0030FF", "#FF8000", "#80FF00", "#00FFFF", "#0000FF"})
      c.append(QColor(QLatin1String(n)));
    return c;
  }();
  return p;
}

const QList<MarkerShape>& LocationModel::marker_shape_palette() {
  static const QList<MarkerShape> p = {MarkerShape::Circle, MarkerShape::Triangle, MarkerShape::Rectangle,
                                       MarkerShape::Star};
  return p;
}

void LocationModel::set_data_dir(const std::optional<QString>& folder) {
  _datadir = folder;
}

void LocationModel::set_main_data_path(const std::optional<QString>& path) {
  main_data_path = path;
}

// The map is ordered by the date text, which for eight digits of year, month and day is also the
// order of time.
QMap<QString, QString> LocationModel::get_real_dates() const {
  QMap<QString, QString> out;
  if (!_datadir) return out;
  const QDir dir(*_datadir);
  const QFileInfoList files =
      dir.entryInfoList({QStringLiteral("*.ts.cm.data.geo.tif")}, QDir::Files | QDir::Hidden, QDir::Name);
  for (const QFileInfo& f : files) {
    const QString name = f.fileName();
    if (name.size() < 17) continue;
    // For 20200101_20200113.ts.cm.data.geo.tif this takes 20200113. The text is not checked to be
    // a date, and of two files with the same text the later by name stays, since insert replaces.
    out.insert(name.mid(9, 8), f.filePath());
  }
  return out;
}

// The limits themselves are inside; a NaN fails the comparison and so counts as out of range.
bool LocationModel::coord_in_range(double lat, double lon) {
  return std::abs(lat) <= 90.0 && std::abs(lon) <= 180.0;
}

bool LocationModel::has_coord(double lat, double lon) const {
  return _entries_by_id.contains(LocationId(lat, lon).text());
}

// The pointer leads into the hash, where an insertion or removal can move records: look it up
// again after either instead of keeping it.
LocationEntry* LocationModel::get(const QString& id) {
  auto it = _entries_by_id.find(id);
  return it == _entries_by_id.end() ? nullptr : &*it;
}

const LocationEntry* LocationModel::get(const QString& id) const {
  auto it = _entries_by_id.constFind(id);
  return it == _entries_by_id.cend() ? nullptr : &*it;
}

QList<LocationEntry*> LocationModel::entries() {
  QList<LocationEntry*> out;
  out.reserve(_order.size());
  // The [] would insert a blank record for an unknown id, which could also move the records
  // already pointed to; it doesn't as long as each id in the order has its record.
  for (const QString& id : std::as_const(_order)) out.append(&_entries_by_id[id]);
  return out;
}

QList<const LocationEntry*> LocationModel::entries() const {
  QList<const LocationEntry*> out;
  out.reserve(_order.size());
  for (const QString& id : _order) out.append(&*_entries_by_id.constFind(id));
  return out;
}

// Colour and shape advance together but wrap at 18 and 4, so a pair comes back only after 36
// styles: index 4 is the fifth colour with a circle again, index 18 the first colour with a
// rectangle.
std::pair<QColor, MarkerShape> LocationModel::_alloc_style() {
  const int i = _next_style_index++;
  return {color_palette()[i % color_palette().size()], marker_shape_palette()[i % marker_shape_palette().size()]};
}

// Returns the new id, or nothing when the rounded coordinates are registered already, in which
// case the existing record and the style cycle stay untouched. The record keeps the coordinates
// unrounded; only the id is rounded.
std::optional<QString> LocationModel::add_location(double lat, double lon, const std::optional<QString>& name,
                                                   const AddOptions& options) {
  const LocationId lid(lat, lon);
  const QString id = lid.text();
  if (_entries_by_id.contains(id)) return std::nullopt;
  QString nm = name.value_or(QString());
  // The number is the count after this addition, not a unique one: with three locations, removing
  // the first and adding another gives 地点3 a second time.
  if (nm.trimmed().isEmpty()) nm = QStringLiteral("地点%1").arg(_order.size() + 1);
  QColor color;
  MarkerShape shape = MarkerShape::Circle;
  // One style is used up even if only the colour or only the shape is missing; with both given,
  // the cycle does not move.
  if (!options.color || !options.marker_shape) std::tie(color, shape) = _alloc_style();
  if (options.color) color = *options.color;
  if (options.marker_shape) shape = *options.marker_shape;
  _entries_by_id.insert(id, LocationEntry{lid, lat, lon, nm, color, shape, options.visible});
  _order.append(id);
  if (options.emit_signal) {
    emit location_added(id);
    emit location_visibility_changed(id, options.visible);
  }
  return id;
}

// Each row is registered before the next is looked at, which is how a repeat within the rows is
// caught by the same check as an existing location.
QStringList LocationModel::add_locations(const QList<CsvLocation>& rows) {
  QStringList added;
  added.reserve(rows.size());
  for (const CsvLocation& r : rows)
    if (auto id = add_location(r.lat, r.lon, r.name, AddOptions{.emit_signal = false})) added.append(*id);
  if (!added.isEmpty()) emit locations_added(added);
  return added;
}

// An id given twice is removed from the hash the first time and not found the second, so `gone`
// holds just the ids that were registered.
void LocationModel::remove_locations(const QStringList& ids) {
  QSet<QString> gone;
  for (const QString& id : ids)
    if (_entries_by_id.remove(id)) gone.insert(id);
  if (gone.isEmpty()) return;
  // One pass over the order, not one search per id.
  _order.removeIf([&](const QString& id) { return gone.contains(id); });
  // The signal names the ids in the caller's order, each once, because taking an id out of `gone`
  // succeeds only the first time: b, a, b gives b, a.
  QStringList removed;
  for (const QString& id : ids)
    if (gone.remove(id)) removed.append(id);
  emit locations_removed(removed);
}

void LocationModel::remove_location(const QString& id, bool emit_signal) {
  if (!_entries_by_id.remove(id)) return;
  _order.removeOne(id);
  if (emit_signal) emit location_removed(id);
}

// A blank name is ignored rather than stored, and values equal to the present ones raise no
// signal. The id stays, as coordinates cannot be changed here.
void LocationModel::update_location(const QString& id, const UpdateOptions& options) {
  LocationEntry* e = get(id);
  if (!e) return;
  bool changed = false;
  if (options.name && !options.name->trimmed().isEmpty() && *options.name != e->name) {
    e->name = *options.name;
    changed = true;
  }
  if (options.color && *options.color != e->color) {
    e->color = *options.color;
    changed = true;
  }
  if (options.marker_shape && *options.marker_shape != e->marker_shape) {
    e->marker_shape = *options.marker_shape;
    changed = true;
  }
  if (changed && options.emit_signal) emit location_updated(id);
}

void LocationModel::set_visible(const QString& id, bool visible, bool emit_signal) {
  LocationEntry* e = get(id);
  if (!e || e->visible == visible) return;
  e->visible = visible;
  if (emit_signal) emit location_visibility_changed(id, visible);
}

void LocationModel::set_all_visible(bool visible, bool emit_signal) {
  // A copy: a listener may change the model while we walk it.
  const QStringList order = _order;
  // An id that a listener has removed meanwhile is passed over, since set_visible does nothing for
  // an unknown one.
  for (const QString& id : order) set_visible(id, visible, emit_signal);
}

// With reset_style false the next location continues the colour cycle instead of starting at the
// first style. The signal is sent even if the model was empty.
void LocationModel::clear(bool emit_signal, bool reset_style) {
  _entries_by_id.clear();
  _order.clear();
  if (reset_style) _next_style_index = 0;
  if (emit_signal) emit reset();
}

// Only reads: the rows are not registered until they are given to add_locations, and a
// LocationCsvError passes through to the caller.
QList<CsvLocation> LocationModel::read_locations_from_csv(const QString& path) {
  return read_location_csv(path);
}

QList<CsvLocation> LocationModel::parse_locations_csv(const QByteArray& bytes) {
  return parse_location_csv(bytes);
}
