/*
 * Checks the arithmetic on displacement series and the text written from it: a series relative to
 * a reference, its linear trend, number formats, and the long, wide and location CSV tables.
 * Series are lists of optional values in which an empty one is a gap, and times are milliseconds
 * since the epoch. Trends are compared with a second calculation made in the test, tables with
 * literal bytes. The round-trip tests pass exported bytes to LocationModel's own CSV parser, so
 * the writer's quoting and guarding must stay in step with that reader.
 */
#include "location_model.h"
#include "series_analysis.h"
#include "test_main.h"

#include <QTest>

#include <cmath>

using Values = SeriesValues;
// Lets a whole series be a column of a QTest table; it must come before the first use in
// addColumn.
Q_DECLARE_METATYPE(Values)

namespace {

// A year of 365.25 days in milliseconds. Times built as multiples of it make the fitted velocity a
// change per year.
constexpr double YEAR_MS = 365.25 * 86400000.0;

// Builds a series in which NaN stands for a gap and becomes an empty optional. A series that needs
// a real NaN value has to be written out without this helper.
Values vals(std::initializer_list<double> v) {
  Values out;
  for (double x : v) out.push_back(std::isnan(x) ? std::nullopt : std::optional<double>(x));
  return out;
}

// Recognised with isnan, because NaN is not equal even to itself.
const double GAP = std::nan("");

}  // namespace

class TestSeriesAnalysis : public QObject {
  Q_OBJECT
 private slots:
  void relative_and_trend_data();
  void relative_and_trend();
  void number_formats_data();
  void number_formats();
  void export_rows();
  void export_bytes();
  void wide_table();
  void export_names_round_trip_data();
  void export_names_round_trip();
  void locations_file_round_trip_data();
  void locations_file_round_trip();
};

// Dates are whole years after 2000 (t = 30, 31, …), so the closed-form sums below stay on integers.
void TestSeriesAnalysis::relative_and_trend_data() {
  QTest::addColumn<Values>("series");
  QTest::addColumn<Values>("reference");
  QTest::addColumn<Values>("relative");
  // Point by point, series minus reference: 1-0, 3-1, 4-1, 8-2, 9-2.
  QTest::newRow("no gaps") << vals({1, 3, 4, 8, 9}) << vals({0, 1, 1, 2, 2}) << vals({1, 2, 3, 6, 7});
  QTest::newRow("gap in the series") << vals({5, GAP, 4, 8, 2}) << vals({1, 1, 1, 1, 1}) << vals({4, GAP, 3, 7, 1});
  QTest::newRow("gap in the reference") << vals({5, 6, 7, 8, 9}) << vals({0, 0, GAP, 0, 1}) << vals({5, 6, GAP, 8, 8});
  // A gap on either side leaves a gap, so just the third and fifth years remain, enough for a line
  // but not for an error estimate.
  QTest::newRow("both gaps, two points left")
      << vals({GAP, 2, 7, GAP, 3}) << vals({0, GAP, 3, 0, 0}) << vals({GAP, GAP, 4, GAP, 3});
  QTest::newRow("one point: no trend") << vals({GAP, GAP, 7, GAP, GAP}) << vals({0, 0, 0, 0, 0})
                                       << vals({GAP, GAP, 7, GAP, GAP});
  // The result keeps the length of the series; points past the end of the reference become gaps.
  QTest::newRow("short reference") << vals({1, 2, 3, 4, 5}) << vals({0, 0}) << vals({1, 2, GAP, GAP, GAP});
  // A reference measured against itself is zero wherever it has a value, which also tests a flat
  // trend.
  QTest::newRow("reference itself is flat zero")
      << vals({2, 5, GAP, -1, 0}) << vals({2, 5, GAP, -1, 0}) << vals({0, 0, GAP, 0, 0});
}

void TestSeriesAnalysis::relative_and_trend() {
  QFETCH(Values, series);
  QFETCH(Values, reference);
  QFETCH(Values, relative);
  const Values rel = relative_series(series, reference);
  QCOMPARE(rel, relative);

  std::vector<double> x;
  for (size_t i = 0; i < rel.size(); ++i) x.push_back((30 + double(i)) * YEAR_MS);
  // Independent closed form: b = (nΣty − ΣtΣy) / (nΣt² − (Σt)²), on integer t and values.
  long long n = 0, st = 0, sy = 0, stt = 0, sty = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    // A gap is skipped but i still advances, so later points keep their true year.
    if (!rel[i]) continue;
    // Rounding recovers the whole number exactly, which holds only while the table's values are
    // whole. A row with fractions would make this check disagree with the fit.
    const long long t = 30 + (long long)i, y = std::llround(*rel[i]);
    ++n, st += t, sy += y, stt += t * t, sty += t * y;
  }
  const auto fit = fit_trend(x, rel);
  // One point gives no slope: the denominator n·Σt² − (Σt)² is t² − t² = 0. The fit must then be
  // absent, not a zero trend.
  if (n < 2) {
    QVERIFY(!fit);
    return;
  }
  QVERIFY(fit);
  QCOMPARE(fit->points, int(n));
  // For the row without gaps: n = 5, Σt = 160, Σt² = 5130, Σy = 19, Σty = 624. The denominator is
  // 25650 − 25600 = 50 and the slope (3120 − 3040) / 50 = 1.6.
  const double den = double(n * stt - st * st);
  const double b = double(n * sty - st * sy) / den;
  const double a = (double(sy) - b * double(st)) / double(n);
  QVERIFY2(std::abs(fit->velocity - b) < 1e-9,
           qPrintable(QString::number(fit->velocity) + " vs " + QString::number(b)));
  // value_at takes milliseconds, while the intercept here is in years. In the row without gaps,
  // −47.4 + 1.6 · 32 = 3.8, the mean of the values.
  QVERIFY(std::abs(fit->value_at(32 * YEAR_MS) - (a + b * 32)) < 1e-9);
  // Two points always lie on their line, and n − 2 = 0 leaves nothing to estimate an error from.
  // The error is then NaN and the text must leave out the ± part.
  if (n == 2) {
    QVERIFY(std::isnan(fit->std_error));
    QVERIFY(!format_velocity(*fit).contains(QStringLiteral("±")));
  } else {
    double ssr = 0;
    for (size_t i = 0; i < rel.size(); ++i)
      if (rel[i]) ssr += std::pow(*rel[i] - (a + b * double(30 + i)), 2);
    // Standard error of the slope: the residual sum over n − 2, divided by the spread of t, under
    // a root. The row without gaps has residuals of 1.2 in squares and a spread of 10, so sqrt(1.2
    // / 3 / 10) = 0.2.
    const double se = std::sqrt(ssr / double(n - 2) / ((double(stt) - double(st) * st / double(n))));
    QVERIFY2(std::abs(fit->std_error - se) < 1e-9,
             qPrintable(QString::number(fit->std_error) + " vs " + QString::number(se)));
  }
}

void TestSeriesAnalysis::number_formats_data() {
  // "short" picks the shortest text that reads back to the same double; "3" picks three decimals.
  QTest::addColumn<QString>("kind");
  QTest::addColumn<double>("value");
  QTest::addColumn<QString>("text");
  QTest::newRow("whole degrees keep .0") << "short" << 35.0 << "35.0";
  // This row and the next sit on either side of the switch to exponent form, which starts below
  // 1e-4.
  QTest::newRow("below 1e-4: exponent") << "short" << 0.00005 << "5e-05";
  QTest::newRow("1e-4 stays fixed") << "short" << 0.0001 << "0.0001";
  QTest::newRow("negative longitude") << "short" << -139.767125 << "-139.767125";
  // In binary the sum is not the double nearest to 0.3, so all 17 digits are needed to tell them
  // apart.
  QTest::newRow("shortest round trip") << "short" << 0.1 + 0.2 << "0.30000000000000004";
  QTest::newRow("large: exponent from 1e16") << "short" << 1e16 << "1e+16";
  QTest::newRow("below 1e16 fixed") << "short" << 1234567890123456.0 << "1234567890123456.0";
  QTest::newRow("zero") << "short" << 0.0 << "0.0";
  // A value that rounds to zero has no sign: "-0.000" would read as a value below zero.
  QTest::newRow("tiny negative rounds to 0.000") << "3" << -0.0001 << "0.000";
  QTest::newRow("negative zero") << "3" << -0.0 << "0.000";
  // Just past half of the last decimal, so it becomes −0.001 and keeps its sign, unlike the values
  // that round to zero.
  QTest::newRow("negative, rounds away from zero") << "3" << -0.0005001 << "-0.001";
  QTest::newRow("negative zero, shortest") << "short" << -0.0 << "0.0";
  // The smallest negative double is still not zero, so in shortest form it keeps its sign.
  QTest::newRow("tiny negative, shortest") << "short" << -5e-324 << "-5e-324";
  // 0.0625 is exactly 1/16, a true tie between 0.062 and 0.063; the even last digit wins.
  QTest::newRow("exact tie to even") << "3" << 0.0625 << "0.062";
  QTest::newRow("binary below the tie") << "3" << 1.0005 << "1.000";
  QTest::newRow("plain") << "3" << 12.3456 << "12.346";
  // A NaN value is written as a word, which keeps it apart from a gap's empty cell.
  QTest::newRow("nan") << "3" << std::nan("") << "nan";
}

void TestSeriesAnalysis::number_formats() {
  QFETCH(QString, kind);
  QFETCH(double, value);
  QFETCH(QString, text);
  QCOMPARE(kind == "short" ? format_shortest(value) : format_value3(value), text);
}

void TestSeriesAnalysis::export_rows() {
  // Times are local midnights, and the export must show them as the same calendar day.
  const double d1 = QDate(2023, 2, 1).startOfDay().toMSecsSinceEpoch();
  const double d2 = QDate(2023, 2, 2).startOfDay().toMSecsSinceEpoch();
  const double d3 = QDate(2023, 2, 3).startOfDay().toMSecsSinceEpoch();
  // Two series named 地点1 interleave by date, each date in series order; a gap is an empty cell;
  // a location that has gone has empty coordinates.
  const QList<ExportSeries> series = {
      {35.0, 139.5, QStringLiteral("地点1"), {d1, d2, d3}, vals({1, GAP, 3})},
      {std::nullopt, std::nullopt, QStringLiteral("B"), {d1, d2}, vals({9, 8})},
      {36.25, 140.0, QStringLiteral("地点1"), {d3, d1, d2}, vals({30, 10, 20})},
  };
  // Rows are ordered by name, then date, then place in the list. B (U+0042) comes before 地
  // (U+5730). The third series has unsorted dates, and its values must move with them: 30, 10, 20
  // comes out as 10, 20, 30.
  const QList<ExportRow> rows = build_export_rows(series);
  const QList<ExportRow> expected = {
      {"", "", "B", "2023-02-01", "9.000"},
      {"", "", "B", "2023-02-02", "8.000"},
      {"35.0", "139.5", "地点1", "2023-02-01", "1.000"},
      {"36.25", "140.0", "地点1", "2023-02-01", "10.000"},
      {"35.0", "139.5", "地点1", "2023-02-02", ""},
      {"36.25", "140.0", "地点1", "2023-02-02", "20.000"},
      {"35.0", "139.5", "地点1", "2023-02-03", "3.000"},
      {"36.25", "140.0", "地点1", "2023-02-03", "30.000"},
  };
  QCOMPARE(rows, expected);
  // Code-point order: U+FF01 comes before U+1F600 (UTF-16 order would put the emoji first).
  const QList<ExportRow> cp = build_export_rows({{0.0, 0.0, QString::fromUcs4(U"\U0001F600"), {d1}, vals({1})},
                                                 {0.0, 0.0, QString::fromUcs4(U"\uFF01"), {d1}, vals({2})}});
  // The value 2.000 belongs to the series given second, so finding it first shows that the rows
  // were reordered.
  QCOMPARE(cp[0].value, QStringLiteral("2.000"));
  QVERIFY(less_by_code_point(QString::fromUcs4(U"\uFF01"), QString::fromUcs4(U"\U0001F600")));
}

void TestSeriesAnalysis::export_bytes() {
  const QList<ExportRow> rows = {{"35.0", "139.5", "a,b", "2023-02-01", "1.000"},
                                 {"35.0", "139.5", "say \"hi\"\r\nnow", "2023-02-01", ""}};
  const QByteArray plain = format_export_csv(rows);
  // A comma, a quote or a line break puts the name in quotes, and inner quotes are doubled. A row
  // without a value still ends with its comma, so the column count stays the same.
  QCOMPARE(plain, QByteArray("\xEF\xBB\xBF") + QStringLiteral("緯度,経度,地点名,日付,変動量\r\n"
                                                              "35.0,139.5,\"a,b\",2023-02-01,1.000\r\n"
                                                              "35.0,139.5,\"say \"\"hi\"\"\r\nnow\",2023-02-01,\r\n")
                                                   .toUtf8());
  // With a reference the file stays a plain table: the header first, the reference in the value
  // column's name.
  const QByteArray with = format_export_csv(rows, reference_value_header(QStringLiteral("基準\n点")));
  QVERIFY(with.startsWith(QByteArray("\xEF\xBB\xBF緯度,経度,地点名,日付,")));
  // The first CRLF ends the header only because the line break inside the reference's name is
  // replaced by a space.
  const qsizetype eol = with.indexOf("\r\n");
  // Skips the three bytes of the byte order mark.
  QCOMPARE(QString::fromUtf8(with.mid(3, eol - 3)), QStringLiteral("緯度,経度,地点名,日付,変動量（基準点: 基準 点）"));
  // From the end of the header on, the bytes must be the same with and without a reference.
  QCOMPARE(with.mid(eol), plain.mid(plain.indexOf("\r\n")));
}

// One row per date in date order and one column per series in series order; a series without a
// date, a gap and a nodata value are empty or nan cells; names are quoted and guarded as in the
// long table.
void TestSeriesAnalysis::wide_table() {
  const double d1 = QDate(2023, 2, 1).startOfDay().toMSecsSinceEpoch();
  const double d2 = QDate(2023, 2, 2).startOfDay().toMSecsSinceEpoch();
  const double d3 = QDate(2023, 2, 3).startOfDay().toMSecsSinceEpoch();
  // The second series spells out its optionals because vals would turn its NaN into a gap. Its
  // −0.0001 must come out as 0.000 without a sign.
  const QList<ExportSeries> series = {
      {35.0, 139.5, QStringLiteral("地点1"), {d3, d1, d2}, vals({3, 1, GAP})},
      {std::nullopt, std::nullopt, QStringLiteral("a,b"), {d1, d2}, {std::optional<double>(-0.0001), std::nan("")}},
      {36.0, 140.0, QStringLiteral("=1+1"), {d1, d2, d3}, vals({10, 20, 30.25})},
  };
  // The first series lists 3 February first, yet its 3.000 lands in the last row. The second has
  // no such date, so its cell there is empty.
  QCOMPARE(format_wide_csv(series), QByteArray("\xEF\xBB\xBF") + QStringLiteral("日付,地点1,\"a,b\",'=1+1\r\n"
                                                                                "2023-02-01,1.000,0.000,10.000\r\n"
                                                                                "2023-02-02,,nan,20.000\r\n"
                                                                                "2023-02-03,3.000,,30.250\r\n")
                                                                     .toUtf8());
  // With no series, or none with a date, the result has no bytes at all, not even the byte order
  // mark or a header.
  QVERIFY(format_wide_csv({}).isEmpty());
  QVERIFY(format_wide_csv({{35.0, 139.5, QStringLiteral("x"), {}, {}}}).isEmpty());
}

// Names that a spreadsheet would run as formulas are written guarded, and our own location import
// reads every name back as it was; coordinates read back to the same doubles.
void TestSeriesAnalysis::export_names_round_trip_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("cell");  // as written in the file
  // The guard is an apostrophe before the name, placed inside the quotes when the cell needs them.
  QTest::newRow("formula") << "=HYPERLINK(\"x\")"
                           << "\"'=HYPERLINK(\"\"x\"\")\"";
  QTest::newRow("plus") << "+1"
                        << "'+1";
  QTest::newRow("minus") << "-2+3"
                         << "'-2+3";
  QTest::newRow("at") << "@SUM(A1)"
                      << "'@SUM(A1)";
  // A name that already starts with an apostrophe gets another. Written as it is, '=1 would be the
  // same cell as a guarded =1, and the reader could not tell which name was meant.
  QTest::newRow("apostrophe then formula") << "'=1"
                                           << "''=1";
  QTest::newRow("apostrophe then text") << "'abc"
                                        << "''abc";
  QTest::newRow("plain") << "地点1"
                         << "地点1";
  // Only the first character matters, so an equals sign further in gets no guard.
  QTest::newRow("inner equals") << "a=b"
                                << "a=b";
}

void TestSeriesAnalysis::export_names_round_trip() {
  QFETCH(QString, name);
  QFETCH(QString, cell);
  // Both need 17 significant digits, so a writer that rounds to fewer would be caught.
  const double lat = 35.732749999999996, lon = -139.63299999999998;
  const QList<ExportRow> rows =
      build_export_rows({{lat, lon, name, {double(QDate(2023, 2, 1).startOfDay().toMSecsSinceEpoch())}, vals({1})}});
  const QByteArray bytes = format_export_csv(rows);
  const QStringList lines = QString::fromUtf8(bytes.mid(3)).split(QStringLiteral("\r\n"));
  QCOMPARE(lines[1], QStringLiteral("35.732749999999996,-139.63299999999998,%1,2023-02-01,1.000").arg(cell));
  // The exported table has date and value columns that the import does not know; it must pass over
  // them.
  const QList<CsvLocation> back = LocationModel::parse_locations_csv(bytes);
  QCOMPARE(back.size(), 1);
  QCOMPARE(back[0].name, std::optional<QString>(name));
  QCOMPARE(back[0].lat, lat);
  QCOMPARE(back[0].lon, lon);
}

// The location file is what our own import reads: every location comes back with the same id (the
// coordinates bit for bit) and its name, after the other locations of the file.
void TestSeriesAnalysis::locations_file_round_trip_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lon");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("back");  // the name the import gives
  QTest::newRow("plain") << 35.68123449 << 139.767125 << "地点1"
                         << "地点1";
  QTest::newRow("comma and quote") << -33.8688 << 151.2093 << "a,\"b\""
                                   << "a,\"b\"";
  QTest::newRow("formula") << 0.1 << -0.2 << "=SUM(A1)"
                           << "=SUM(A1)";
  // A fixed text of three decimals would turn both coordinates into zero.
  QTest::newRow("tiny coordinates") << 0.00005 << -1e-7 << "x"
                                    << "x";
  QTest::newRow("long digits") << 35.732749999999996 << -179.99999999999997 << "y"
                               << "y";
  // CRLF counts as one break and becomes one space, not two. This is the one row whose name comes
  // back changed.
  QTest::newRow("line breaks") << 10.0 << 20.0 << "a\r\nb\nc"
                               << "a b c";
  // A # begins a comment only at the start of a line; here the coordinates come before it.
  QTest::newRow("hash first") << 1.0 << 2.0 << "#1"
                              << "#1";
}

void TestSeriesAnalysis::locations_file_round_trip() {
  QFETCH(double, lat);
  QFETCH(double, lon);
  QFETCH(QString, name);
  QFETCH(QString, back);
  LocationModel model;
  // A fixed first location makes the tested one the second row, so its place is checked too. The
  // table must not use 1.5, 2.5, since the model would refuse the duplicate.
  model.add_location(1.5, 2.5, QStringLiteral("first"));
  const std::optional<QString> id = model.add_location(lat, lon, name);
  QVERIFY(id);
  QList<LocationEntry> entries;
  // The model hands out pointers to its entries while the writer takes a list of values, so they
  // are copied.
  for (const LocationEntry* e : model.entries()) entries.append(*e);
  const QByteArray bytes = format_locations_csv(entries);
  QVERIFY(bytes.startsWith("\xEF\xBB\xBF\xE7\xB7\xAF\xE5\xBA\xA6,"));  // BOM, 緯度
  const QList<CsvLocation> rows = LocationModel::parse_locations_csv(bytes);
  QCOMPARE(rows.size(), 2);
  QCOMPARE(rows[1].lat, lat);
  QCOMPARE(rows[1].lon, lon);
  QCOMPARE(rows[1].name, std::optional<QString>(back));
  LocationModel again;
  // Adding the parsed rows to an empty model must return the ids the first model had, in file
  // order.
  QCOMPARE(again.add_locations(rows), (QStringList{model.entries()[0]->location_id.text(), *id}));
}

MIRELO_TEST_GUILESS_MAIN(TestSeriesAnalysis)
#include "tst_series_analysis.moc"
