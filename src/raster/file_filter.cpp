/*
 * Sorts raster files into product kinds by file name and judges whether a name keeps its kind's
 * rule. The patterns feed the dialog filter text, the lookup from that text back to the kind, the
 * listing test and, for the dated kinds, the expected length. classify_name has its own prefix and
 * suffix tests instead, so a changed pattern must be carried over there by hand. checkname
 * combines the two sides: it classifies the name, then checks length and dates.
 */
#include "file_filter.h"

#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>

namespace file_filter {

// Feeds the filter table and is_product_name, so a kind left out of this list is missing from
// both.
const QList<FileFilter>& all() {
  static const QList<FileFilter> kinds{FileFilter::DIF, FileFilter::UNW, FileFilter::TS, FileFilter::AR,
                                       FileFilter::DR,  FileFilter::QE,  FileFilter::QU, FileFilter::OTHER_TIF};
  return kinds;
}

QString label(FileFilter f) {
  switch (f) {
    case FileFilter::DIF:
      return QStringLiteral("干渉画像データ");
    case FileFilter::UNW:
      return QStringLiteral("アンラップ画像データ");
    case FileFilter::TS:
      return QStringLiteral("観測日の変動量データ");
    case FileFilter::AR:
      return QStringLiteral("変位速度画像データ(北行)");
    case FileFilter::DR:
      return QStringLiteral("変位速度画像データ(南行)");
    case FileFilter::QE:
      return QStringLiteral("変位速度画像データ(準東西)");
    case FileFilter::QU:
      return QStringLiteral("変位速度画像データ(準上下)");
    case FileFilter::OTHER_TIF:
      return QStringLiteral("その他の画像データ");
  }
  return {};
}

QStringList patterns(FileFilter f) {
  switch (f) {
    case FileFilter::DIF:
      return {QStringLiteral("dif_*-*.data.geo.tif")};
    case FileFilter::UNW:
      return {QStringLiteral("unw_*-*.data.geo.tif")};
    case FileFilter::TS:
      return {QStringLiteral("*_*.ts.cm.data.geo.tif")};
    case FileFilter::AR:
      return {QStringLiteral("*_ar.data.tif")};
    case FileFilter::DR:
      return {QStringLiteral("*_dr.data.tif")};
    case FileFilter::QE:
      return {QStringLiteral("*_qe.data.tif")};
    case FileFilter::QU:
      return {QStringLiteral("*_qu.data.tif")};
    case FileFilter::OTHER_TIF:
      return {QStringLiteral("*.tif")};
  }
  return {};
}

// The result doubles as the key of QT_FILTER_TO_ENUM, so a changed label or pattern changes the
// key too.
QString qt_name_filter(FileFilter f) {
  return label(f) + QStringLiteral(" (") + patterns(f).join(QLatin1Char(' ')) + QLatin1Char(')');
}

int pathlen(FileFilter f) {
  // Each of the two wildcards of these patterns stands for an 8-character date.
  switch (f) {
    case FileFilter::DIF:
    case FileFilter::UNW:
    case FileFilter::TS:
      // Each wildcard already counts as one character, so a date adds 7: the DIF pattern has 20
      // characters, a valid name 20 + 14 = 34.
      return int(patterns(f).first().size()) + 14;
    default:
      return -1;
  }
}

QString name(FileFilter f) {
  switch (f) {
    case FileFilter::DIF:
      return QStringLiteral("DIF");
    case FileFilter::UNW:
      return QStringLiteral("UNW");
    case FileFilter::TS:
      return QStringLiteral("TS");
    case FileFilter::AR:
      return QStringLiteral("AR");
    case FileFilter::DR:
      return QStringLiteral("DR");
    case FileFilter::QE:
      return QStringLiteral("QE");
    case FileFilter::QU:
      return QStringLiteral("QU");
    case FileFilter::OTHER_TIF:
      return QStringLiteral("OTHER_TIF");
  }
  return {};
}

}  // namespace file_filter

// Test for the key before using it: value() on an unknown text gives the zero enumerator, which is
// DIF.
const QHash<QString, FileFilter>& QT_FILTER_TO_ENUM() {
  static const QHash<QString, FileFilter> table = [] {
    QHash<QString, FileFilter> t;
    for (FileFilter f : file_filter::all()) t.insert(file_filter::qt_name_filter(f), f);
    return t;
  }();
  return table;
}

// Prefixes are tested before suffixes, so "dif_x_ar.data.tif" is DIF, not AR.
FileFilter classify_name(const QString& n) {
  if (n.startsWith(QLatin1String("dif"))) return FileFilter::DIF;
  if (n.startsWith(QLatin1String("unw"))) return FileFilter::UNW;
  if (n.endsWith(QLatin1String(".ts.cm.data.geo.tif"))) return FileFilter::TS;
  // No leading separator: "polar.data.tif" is a northbound velocity file as well.
  if (n.endsWith(QLatin1String("ar.data.tif"))) return FileFilter::AR;
  if (n.endsWith(QLatin1String("dr.data.tif"))) return FileFilter::DR;
  if (n.endsWith(QLatin1String("qe.data.tif"))) return FileFilter::QE;
  if (n.endsWith(QLatin1String("qu.data.tif"))) return FileFilter::QU;
  return FileFilter::OTHER_TIF;
}

// Expects a bare file name, since Qt's wildcard * does not match a slash. The expressions are
// compiled once, on the first call.
bool is_product_name(const QString& filename) {
  static const QList<QRegularExpression> res = [] {
    QList<QRegularExpression> out;
    for (FileFilter f : file_filter::all())
      for (const QString& p : file_filter::patterns(f))
        out << QRegularExpression(QRegularExpression::wildcardToRegularExpression(p),
                                  QRegularExpression::CaseInsensitiveOption);
    return out;
  }();
  for (const QRegularExpression& re : res)
    if (re.match(filename).hasMatch()) return true;
  return false;
}

namespace {

// YYYYMMDD with four-digit year and a real calendar date; anything else is no date.
std::optional<QDate> parse_date(QStringView s) {
  if (s.size() != 8) return std::nullopt;
  // toInt would also take signs, so without this test "2020+1+2" would pass as 2 January 2020.
  for (QChar c : s)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  const int y = s.mid(0, 4).toInt();
  const int m = s.mid(4, 2).toInt();
  const int d = s.mid(6, 2).toInt();
  if (!QDate::isValid(y, m, d)) return std::nullopt;
  return QDate(y, m, d);
}

// Equal dates count as in order; a part that is no real date makes the result false.
bool dates_in_order(QStringView name, int first, int second) {
  const auto d1 = parse_date(name.mid(first, 8));
  const auto d2 = parse_date(name.mid(second, 8));
  return d1 && d2 && *d1 <= *d2;
}

}  // namespace

std::pair<bool, FileFilter> checkname(const QString& path, std::optional<FileFilter>) {
  const QString n = QFileInfo(path).fileName();
  const FileFilter kind = classify_name(n);
  const int len = file_filter::pathlen(kind);
  if (len < 0) return {true, kind};
  // Has to precede the date checks: the exact length guarantees that their fixed offsets lie
  // inside the name.
  if (n.size() != len) return {false, kind};
  if (kind == FileFilter::TS) return {dates_in_order(n, 0, 9), kind};
  // The four-character prefix puts the first date at 4 to 11; one separator follows at 12, so the
  // second starts at 13.
  return {dates_in_order(n, 4, 13), kind};
}
