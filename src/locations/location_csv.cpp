/*
 * Reads and writes the CSV of locations: latitude, longitude and an optional name. Reading goes
 * from bytes through decode() to numbered lines, then through parse_record() to cells that are
 * checked one row at a time; the first fault throws a LocationCsvError and no partial list is
 * returned. Writing puts a guard before names that a spreadsheet could take for a formula, and
 * reading removes it, so that such names survive the round trip.
 */
#include "location_csv.h"

#include "location_model.h"
#ifdef _WIN32
#include "code_page_932.h"
#endif
#include "series_analysis.h"

#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// The apostrophe is in the set because it is the guard itself: a name that already starts with one
// needs a second, or reading would strip a character of its own.
bool guarded_start(QChar c) {
  return c == QLatin1Char('=') || c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('@') ||
         c == QLatin1Char('\'');
}

}  // namespace

// "=A1" becomes "'=A1" and "'-x" becomes "''-x"; a name like "Tokyo" is left alone.
QString guard_csv_text(const QString& text) {
  return !text.isEmpty() && guarded_start(text.front()) ? QLatin1Char('\'') + text : text;
}

// Undoes guard_csv_text exactly. An apostrophe goes only when a guarded character follows, so
// "'=A1" gives "=A1", while "'abc" from a hand-written file keeps its apostrophe.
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
  // A quote opens a quoted field only as the field's first character; in 5"x it is plain text. The
  // record a,"b,""c""",d gives the three fields a, b,"c" and d.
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
  // The last field has no comma after it, so it is added here; a trailing comma therefore gives an
  // empty last field.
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
  // from_chars ignores the locale, so the decimal point is a point on every system. The whole text
  // must be used up: "35.6N" is refused, and so are an empty cell and a value too large for a
  // double.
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
    // UTF-8 goes first because its rules are strict and Japanese text in code page 932 rarely
    // satisfies them; the other way round, UTF-8 bytes could pass as wrong characters.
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
    // Which names exist depends on how Qt was built. The first one known decides; the others are
    // aliases and are not tried after it fails.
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

QList<CsvLocation> read_location_csv(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．") + f.errorString());
  // Read one byte past the limit: the size of a pipe or a special file is not known beforehand.
  const QByteArray bytes = f.read(LocationModel::MAX_CSV_BYTES + 1);
  // A read error can come after part of the data, so it is checked before parsing; otherwise a
  // cut-off file would pass as a shorter list.
  if (f.error() != QFileDevice::NoError)
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．") + f.errorString());
  return parse_location_csv(bytes);
}

QList<CsvLocation> parse_location_csv(const QByteArray& bytes) {
  // read_location_csv reads at most one byte above the limit, and that byte is enough to be
  // refused here.
  if (bytes.size() > LocationModel::MAX_CSV_BYTES)
    throw LocationCsvError(QStringLiteral("CSV の読み込みに失敗しました．ファイルが大きすぎます（上限 %1 MiB）．")
                               .arg(LocationModel::MAX_CSV_BYTES >> 20));
  // The lines below are views into this string, so it has to live unchanged until the last row is
  // parsed.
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
    // Drops blank lines and those starting with #, but the count goes on past them, so an error
    // names the line that an editor shows. Lines are cut before quotes are looked at, so a quoted
    // field cannot span two lines.
    auto keep = [&](qsizetype end) {
      const QStringView l = all.sliced(start, end - start);
      const QStringView t = l.trimmed();
      if (!t.isEmpty() && !t.startsWith(QLatin1Char('#'))) kept.append({number, l});
    };
    for (qsizetype i = 0; i < all.size(); ++i) {
      const QChar c = all[i];
      if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
      keep(i);
      // CRLF is skipped as one line end; counted as two, it would double the line numbers.
      if (c == QLatin1Char('\r') && i + 1 < all.size() && all[i + 1] == QLatin1Char('\n')) ++i;
      start = i + 1;
      ++number;
    }
    if (start < all.size()) keep(all.size());
  }
  // A file with nothing but blanks and comments is an empty list, not a missing header.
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
  // Columns are found by name, so their order is free and others are ignored. The check above
  // ensures that none of these is -1.
  const qsizetype ilat = header.indexOf(LAT), ilon = header.indexOf(LON), iname = header.indexOf(NAME);

  QList<CsvLocation> out;
  out.reserve(kept.size() - 1);
  for (qsizetype k = 1; k < kept.size(); ++k) {
    const Line& line = kept[k];
    const QStringList cells = parse_record(line.text);
    // Tells a row too short for the column (nullopt) from an empty cell (empty text). For a
    // coordinate both end in the error below.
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
    // The limits themselves are allowed: 90 and -180 pass, 90.1 as a latitude does not. Swapped
    // columns are caught here when the longitude exceeds 90.
    for (int c = 0; c < 2; ++c)
      if (std::abs(coords[c]) > limits[c])
        throw LocationCsvError(
            QStringLiteral("ファイル%1行目の読み込みに失敗しました\n「%2」列の値「%3」が範囲外です（-%4 から %4 まで）")
                .arg(line.number)
                .arg(*cols[c].second, cell(cols[c].first).value_or(QString()))
                .arg(limits[c]));
    std::optional<QString> name = cell(iname);
    // The guard comes off after parse_record has removed the quotes, the reverse of the order used
    // in writing.
    if (name) name = unguard_csv_text(*name);
    if (name && name->isEmpty()) name.reset();
    out.append({coords[0], coords[1], name});
  }
  return out;
}

QByteArray format_locations_csv(const QList<LocationEntry>& entries) {
  const QString eol = QStringLiteral("\r\n");
  QString text = QStringLiteral("緯度,経度,地点名") + eol;
  for (const LocationEntry& e : entries) {
    QString name = e.name;
    // The reader would take a line break inside a name for the end of the record. CRLF is replaced
    // first so that it leaves one space and not two.
    name.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\r'), QLatin1Char(' '));
    name.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text += format_shortest(e.lat) + QLatin1Char(',') + format_shortest(e.lon) + QLatin1Char(',') +
            csv_field(guard_csv_text(name)) + eol;
  }
  // The byte-order mark lets spreadsheets recognise UTF-8; decode() drops it again on reading.
  return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

QByteArray locations_csv(const LocationModel& model) {
  QList<LocationEntry> entries;
  for (const LocationEntry* e : model.entries()) entries.append(*e);
  // No entries give no bytes at all, whereas format_locations_csv would still write the header
  // line.
  if (entries.isEmpty()) return {};
  return format_locations_csv(entries);
}
