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
  std::snprintf(buf, sizeof buf, "%.7f", v);
  QString s = QString::fromLatin1(buf);
  // A value that rounds to zero is one location whichever side of zero it came from.
  if (s == QLatin1String("-0.0000000")) s = QStringLiteral("0.0000000");
  return s;
}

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

QMap<QString, QString> LocationModel::get_real_dates() const {
  QMap<QString, QString> out;
  if (!_datadir) return out;
  const QDir dir(*_datadir);
  const QFileInfoList files =
      dir.entryInfoList({QStringLiteral("*.ts.cm.data.geo.tif")}, QDir::Files | QDir::Hidden, QDir::Name);
  for (const QFileInfo& f : files) {
    const QString name = f.fileName();
    if (name.size() < 17) continue;
    out.insert(name.mid(9, 8), f.filePath());
  }
  return out;
}

bool LocationModel::coord_in_range(double lat, double lon) {
  return std::abs(lat) <= 90.0 && std::abs(lon) <= 180.0;
}

bool LocationModel::has_coord(double lat, double lon) const {
  return _entries_by_id.contains(LocationId(lat, lon).text());
}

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
  for (const QString& id : std::as_const(_order)) out.append(&_entries_by_id[id]);
  return out;
}

QList<const LocationEntry*> LocationModel::entries() const {
  QList<const LocationEntry*> out;
  out.reserve(_order.size());
  for (const QString& id : _order) out.append(&*_entries_by_id.constFind(id));
  return out;
}

std::pair<QColor, MarkerShape> LocationModel::_alloc_style() {
  const int i = _next_style_index++;
  return {color_palette()[i % color_palette().size()], marker_shape_palette()[i % marker_shape_palette().size()]};
}

std::optional<QString> LocationModel::add_location(double lat, double lon, const std::optional<QString>& name,
                                                   const AddOptions& options) {
  const LocationId lid(lat, lon);
  const QString id = lid.text();
  if (_entries_by_id.contains(id)) return std::nullopt;
  QString nm = name.value_or(QString());
  if (nm.trimmed().isEmpty()) nm = QStringLiteral("地点%1").arg(_order.size() + 1);
  QColor color;
  MarkerShape shape = MarkerShape::Circle;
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

QStringList LocationModel::add_locations(const QList<CsvLocation>& rows) {
  QStringList added;
  added.reserve(rows.size());
  for (const CsvLocation& r : rows)
    if (auto id = add_location(r.lat, r.lon, r.name, AddOptions{.emit_signal = false})) added.append(*id);
  if (!added.isEmpty()) emit locations_added(added);
  return added;
}

void LocationModel::remove_locations(const QStringList& ids) {
  QSet<QString> gone;
  for (const QString& id : ids)
    if (_entries_by_id.remove(id)) gone.insert(id);
  if (gone.isEmpty()) return;
  // One pass over the order, not one search per id.
  _order.removeIf([&](const QString& id) { return gone.contains(id); });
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
  for (const QString& id : order) set_visible(id, visible, emit_signal);
}

void LocationModel::clear(bool emit_signal, bool reset_style) {
  _entries_by_id.clear();
  _order.clear();
  if (reset_style) _next_style_index = 0;
  if (emit_signal) emit reset();
}

// ---- location CSV --------------------------------------------------------------------------------

namespace {

bool guarded_start(QChar c) {
  return c == QLatin1Char('=') || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('@') ||
         c == QLatin1Char('\'');
}

}  // namespace

QString guard_csv_text(const QString& text) {
  return !text.isEmpty() && guarded_start(text.front()) ? QLatin1Char('\'') + text : text;
}

QString unguard_csv_text(const QString& text) {
  return text.size() >= 2 && text.front() == QLatin1Char('\'') && guarded_start(text[1]) ? text.mid(1) : text;
}

namespace {

const QString LAT = QStringLiteral("緯度");
const QString LON = QStringLiteral("経度");
const QString NAME = QStringLiteral("地点名");

// One comma-separated record: fields may be quoted, a doubled quote inside stands for one quote.
QStringList parse_record(QStringView line) {
  QStringList out;
  QString field;
  bool quoted = false;
  bool at_start = true;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (quoted) {
      if (c == QLatin1Char('"')) {
        if (i + 1 < line.size() && line[i + 1] == QLatin1Char('"')) {
          field += QLatin1Char('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == QLatin1Char(',')) {
      out.append(field);
      field.clear();
      at_start = true;
      continue;
    } else if (c == QLatin1Char('"') && at_start) {
      quoted = true;
    } else {
      field += c;
    }
    at_start = false;
  }
  out.append(field);
  return out;
}

QString quoted_list(QStringList names) {
  for (QString& n : names) n = QLatin1Char('\'') + n + QLatin1Char('\'');
  return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

std::optional<double> parse_number(const QString& text) {
  const QByteArray b = text.toUtf8();
  const char* first = b.constData();
  const char* last = first + b.size();
  if (first != last && *first == '+') ++first;  // a leading plus is a number's sign, not a fault
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  // NaN and infinities are no coordinates: they would make ids that match nothing on the map.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Decodes the whole text: UTF-8 (a leading byte-order mark dropped), else code page 932.
QString decode(const QByteArray& bytes) {
  QString reason;
  {
    QStringDecoder utf8(QStringDecoder::Utf8);  // the default flags drop a leading BOM
    QString s = utf8.decode(bytes);
    if (!utf8.hasError()) return s;
    reason = QStringLiteral("'utf-8' codec can't decode the file");
  }
#ifdef _WIN32
  // Qt on Windows may have no code page 932 of its own (no ICU): the system converts.
  if (auto s = code_page_932::decode(bytes)) return *s;
  reason = QStringLiteral("'cp932' codec can't decode the file");
#else
  for (const char* name : {"windows-31j", "cp932", "Shift_JIS"}) {
    QStringDecoder dec(name);
    if (!dec.isValid()) continue;
    QString s = dec.decode(bytes);
    if (!dec.hasError()) return s;
    reason = QStringLiteral("'cp932' codec can't decode the file");
    break;
  }
#endif
  if (reason.isEmpty()) reason = QStringLiteral("no decoder for code page 932");
  throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．") + reason);
}

}  // namespace

QList<CsvLocation> LocationModel::read_locations_from_csv(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．") + f.errorString());
  // Read one byte past the limit: the size of a pipe or a special file is not known beforehand.
  const QByteArray bytes = f.read(MAX_CSV_BYTES + 1);
  if (f.error() != QFileDevice::NoError)
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．") + f.errorString());
  return parse_locations_csv(bytes);
}

QList<CsvLocation> LocationModel::parse_locations_csv(const QByteArray& bytes) {
  if (bytes.size() > MAX_CSV_BYTES)
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．ファイルが大きすぎます（上限 %1 MiB）．")
                               .arg(MAX_CSV_BYTES >> 20));
  const QString text = decode(bytes);

  // Lines with their 1-based physical numbers; LF, CR and CRLF each end a line.
  struct Line {
    int number;
    QStringView text;
  };
  QList<Line> kept;
  {
    const QStringView all(text);
    qsizetype start = 0;
    int number = 1;
    auto keep = [&](qsizetype end) {
      const QStringView l = all.sliced(start, end - start);
      const QStringView t = l.trimmed();
      if (!t.isEmpty() && !t.startsWith(QLatin1Char('#'))) kept.append({number, l});
    };
    for (qsizetype i = 0; i < all.size(); ++i) {
      const QChar c = all[i];
      if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
      keep(i);
      if (c == QLatin1Char('\r') && i + 1 < all.size() && all[i + 1] == QLatin1Char('\n')) ++i;
      start = i + 1;
      ++number;
    }
    if (start < all.size()) keep(all.size());
  }
  if (kept.isEmpty()) return {};

  QStringList header = parse_record(kept.first().text);
  for (QString& h : header) h = h.trimmed();
  QStringList required = {LAT, LON, NAME};
  std::sort(required.begin(), required.end());
  QStringList missing;
  for (const QString& r : std::as_const(required))
    if (!header.contains(r)) missing.append(r);
  if (!missing.isEmpty())
    throw LocationCsvError(
        QStringLiteral(
            "必須列が見つかりません。以下の名称を持つ列名ヘッダ行が記述されているか確認してください\n必須: %1\n実際: "
            "%2\n不足: %3")
            .arg(quoted_list(required), quoted_list(header), quoted_list(missing)));
  const qsizetype ilat = header.indexOf(LAT), ilon = header.indexOf(LON), iname = header.indexOf(NAME);

  QList<CsvLocation> out;
  out.reserve(kept.size() - 1);
  for (qsizetype k = 1; k < kept.size(); ++k) {
    const Line& line = kept[k];
    const QStringList cells = parse_record(line.text);
    auto cell = [&](qsizetype i) -> std::optional<QString> {
      if (i < cells.size()) return cells[i].trimmed();
      return std::nullopt;
    };
    double coords[2] = {0, 0};
    const std::pair<qsizetype, const QString*> cols[2] = {{ilat, &LAT}, {ilon, &LON}};
    for (int c = 0; c < 2; ++c) {
      const std::optional<QString> v = cell(cols[c].first);
      const std::optional<double> d = v ? parse_number(*v) : std::nullopt;
      if (!d)
        throw LocationCsvError(
            QStringLiteral("ファイル%1行目の読み込みに失敗しました\n「%2」列の値「%3」が数値ではありません")
                .arg(line.number)
                .arg(*cols[c].second, v.value_or(QString())));
      coords[c] = *d;
    }
    // A coordinate off the globe is a mistake in the file, not a place to chart.
    const double limits[2] = {90.0, 180.0};
    for (int c = 0; c < 2; ++c)
      if (std::abs(coords[c]) > limits[c])
        throw LocationCsvError(
            QStringLiteral("ファイル%1行目の読み込みに失敗しました\n「%2」列の値「%3」が範囲外です（-%4 から %4 まで）")
                .arg(line.number)
                .arg(*cols[c].second, cell(cols[c].first).value_or(QString()))
                .arg(limits[c]));
    std::optional<QString> name = cell(iname);
    if (name) name = unguard_csv_text(*name);
    if (name && name->isEmpty()) name.reset();
    out.append({coords[0], coords[1], name});
  }
  return out;
}
