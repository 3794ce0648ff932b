/*
 * Exercises LocationModel and LocationId: how coordinates become an id, which name and style a new
 * location gets, which signals each change sends, and how the dates folder and the location CSV
 * are read. A slot ending in _data fills a table, and Qt Test then runs the slot of the same name
 * once per row. The model tests build a fresh model and, where signals matter, attach a Recorder
 * to compare the whole sequence at once. The CSV tests write raw bytes into a temporary directory
 * and read them back through the static reader, so they need no model.
 */
#include "location_model.h"
#include "test_main.h"
#include "windows_console.h"

#include <QSignalSpy>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

// Lets QTest store a MarkerShape in a data column and fetch it again. It has to stand at global
// scope, ahead of the first addColumn that uses the type.
Q_DECLARE_METATYPE(MarkerShape)

namespace {

// Every signal of the model in arrival order, as "name(args)".
class Recorder {
 public:
  // The lambdas capture this and name no context object, so the connections last as long as the
  // model. A Recorder must therefore stay at one address, and the model must send nothing after
  // the Recorder is gone.
  explicit Recorder(LocationModel& m) {
    QObject::connect(&m, &LocationModel::location_added, [this](const QString& id) { log << "added(" + id + ")"; });
    QObject::connect(&m, &LocationModel::location_removed, [this](const QString& id) { log << "removed(" + id + ")"; });
    QObject::connect(&m, &LocationModel::location_updated, [this](const QString& id) { log << "updated(" + id + ")"; });
    QObject::connect(&m, &LocationModel::location_visibility_changed, [this](const QString& id, bool v) {
      log << QStringLiteral("visible(%1,%2)").arg(id, v ? "true" : "false");
    });
    QObject::connect(&m, &LocationModel::reset, [this] { log << QStringLiteral("reset"); });
  }
  // Tests clear this after their setup, so that a comparison sees just the signals of the step
  // under test.
  QStringList log;
};

// Writes the bytes unchanged: without the Text flag Windows does not turn LF into CRLF, which the
// line-ending rows depend on. The QFile closes on return, so the content is flushed before the
// caller opens the path. A name with a subfolder needs that folder to exist already.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  const QString p = dir.filePath(name);
  QFile f(p);
  f.open(QIODevice::WriteOnly);
  f.write(bytes);
  return p;
}

}  // namespace

class TestLocationModel : public QObject {
  Q_OBJECT
 private slots:
  void id_text_data();
  void id_text();
  void duplicates_and_names();
  void style_cycle_data();
  void style_cycle();
  void style_reset_and_removal();
  void signal_order();
  void update_and_visibility();
  void real_dates();
  void csv_rows_data();
  void csv_rows();
  void csv_failures_data();
  void csv_failures();
  void csv_encodings();
};

void TestLocationModel::id_text_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<double>("lon");
  QTest::addColumn<QString>("text");
  // The eighth decimal decides: 35.6812344|9 goes up to 35.6812345.
  QTest::newRow("example") << 35.68123449 << 139.7671250 << "35.6812345,139.7671250";
  QTest::newRow("negative") << -34.1929166575 << -150.92875 << "-34.1929167,-150.9287500";
  // 1/256 = 0.00390625 exactly: a true tie at the 7th decimal goes to the even digit.
  QTest::newRow("exact tie down") << 0.00390625 << 0.01171875 << "0.0039062,0.0117188";
  // 0.15 is slightly below 0.15 in binary; the exact value decides, not the decimal literal.
  QTest::newRow("binary below half") << 1.00000015 << 0.0 << "1.0000001,0.0000000";
  // -0.00000001 rounds to zero at seven decimals and the minus sign is dropped, so points just
  // either side of zero share one id.
  QTest::newRow("negative zero is zero") << -0.00000001 << -0.0 << "0.0000000,0.0000000";
}

void TestLocationModel::id_text() {
  QFETCH(double, lat);
  QFETCH(double, lon);
  QFETCH(QString, text);
  const LocationId id(lat, lon);
  QCOMPARE(id.text(), text);
  // The key holds the rounded coordinates, not the ones passed in; otherwise nearby inputs with
  // the same text would be different locations.
  QCOMPARE(id.key().first, text.section(',', 0, 0).toDouble());
  // An id rebuilt from its own text is equal to the first one, so the text can stand in for the
  // coordinates.
  QVERIFY(id == LocationId(text.section(',', 0, 0).toDouble(), text.section(',', 1, 1).toDouble()));
}

void TestLocationModel::duplicates_and_names() {
  LocationModel m;
  Recorder r(m);
  const auto a = m.add_location(35.000000001, 139.0);
  QCOMPARE(a, QStringLiteral("35.0000000,139.0000000"));
  r.log.clear();
  // Same 7-decimal key: refused silently, the style counter does not move.
  QCOMPARE(m.add_location(35.00000004, 139.00000001), std::nullopt);
  QVERIFY(r.log.isEmpty());
  // The lookup rounds as well: 34.99999996 becomes 35.0000000 and finds the entry added as
  // 35.000000001.
  QVERIFY(m.has_coord(34.99999996, 139.0));

  const auto b = m.add_location(1, 1);
  QCOMPARE(m.get(*a)->name, QStringLiteral("地点1"));
  QCOMPARE(m.get(*b)->name, QStringLiteral("地点2"));
  QCOMPARE(m.get(*b)->color, QColor("#FFAA00"));  // the refused duplicate took no style
  m.remove_location(*a);
  // A name of blanks counts as no name. One entry is left after the removal, so the automatic
  // number is 1 + 1 = 2, the same as b's.
  const auto c = m.add_location(2, 2, QStringLiteral("   "));
  QCOMPARE(m.get(*c)->name, QStringLiteral("地点2"));  // counts entries, names need not be unique
  // Spaces around a real name are kept as given; blanks matter just when there is nothing else.
  const auto d = m.add_location(3, 3, QStringLiteral("  港 "));
  QCOMPARE(m.get(*d)->name, QStringLiteral("  港 "));
  QCOMPARE(m.entries().size(), 3);
  // Entries stay in the order they were added, and a removal closes the gap: b moves to index 0.
  QCOMPARE(m.entries()[0]->location_id.text(), *b);
  QCOMPARE(m.entries()[2]->location_id.text(), *d);

  r.log.clear();
  // The id of a removed location is harmless to all three calls: they change nothing and send no
  // signal.
  m.remove_location(*a);
  m.update_location(*a, {.name = QStringLiteral("x")});
  m.set_visible(*a, false);
  QVERIFY(r.log.isEmpty());
}

// The nth location uses step n - 1, taken modulo 18 for the colour and modulo 4 for the shape. The
// 19th is step 18: colour 18 % 18 = 0 is red again, while shape 18 % 4 = 2 is the rectangle. Both
// cycles meet after 36 steps, so the 37th looks like the 1st.
void TestLocationModel::style_cycle_data() {
  QTest::addColumn<int>("nth");
  QTest::addColumn<QColor>("color");
  QTest::addColumn<MarkerShape>("shape");
  QTest::newRow("1st") << 1 << QColor("#FF0000") << MarkerShape::Circle;
  QTest::newRow("2nd") << 2 << QColor("#FFAA00") << MarkerShape::Triangle;
  QTest::newRow("4th") << 4 << QColor("#00B5FF") << MarkerShape::Star;
  QTest::newRow("5th") << 5 << QColor("#a47ad2") << MarkerShape::Circle;
  QTest::newRow("18th") << 18 << QColor("#0000FF") << MarkerShape::Triangle;
  QTest::newRow("19th") << 19 << QColor("#FF0000") << MarkerShape::Rectangle;
  QTest::newRow("37th") << 37 << QColor("#FF0000") << MarkerShape::Circle;
}

void TestLocationModel::style_cycle() {
  QFETCH(int, nth);
  QFETCH(QColor, color);
  QFETCH(MarkerShape, shape);
  LocationModel m;
  std::optional<QString> id;
  // Distinct latitudes keep the additions from being refused as duplicates, which would leave id
  // empty. The last id is the one checked, so nth must be at least 1.
  for (int i = 0; i < nth; ++i) id = m.add_location(i, 0);
  QCOMPARE(m.get(*id)->color, color);
  QCOMPARE(m.get(*id)->marker_shape, shape);
}

void TestLocationModel::style_reset_and_removal() {
  LocationModel m;
  // A given colour still takes one style step for the missing shape.
  const auto a = m.add_location(0, 0, std::nullopt, {.color = QColor(Qt::black)});
  QCOMPARE(m.get(*a)->color, QColor(Qt::black));
  QCOMPARE(m.get(*a)->marker_shape, MarkerShape::Circle);
  // Both given: no step.
  m.add_location(1, 0, std::nullopt, {.color = QColor(Qt::black), .marker_shape = MarkerShape::Star});
  // Second step of the cycle: the first location used one step for its shape and the second used
  // none.
  const auto b = m.add_location(2, 0);
  QCOMPARE(m.get(*b)->color, QColor("#FFAA00"));
  m.remove_location(*b);
  // The third colour, although the location that held the second has gone. The inner optional is
  // dereferenced directly, so the coordinates must not be present already.
  QCOMPARE(m.get(*m.add_location(3, 0))->color, QColor("#00FF00"));  // removal does not rewind
  m.clear(true, false);
  QCOMPARE(m.get(*m.add_location(3, 0))->color, QColor("#00B5FF"));  // neither does clear without reset
  // The default clear also restarts the style cycle, so the next location is a red circle. Its
  // name starts again at 1 because the number follows the entry count.
  m.clear();
  const auto c = m.add_location(4, 0);
  QCOMPARE(m.get(*c)->color, QColor("#FF0000"));
  QCOMPARE(m.get(*c)->marker_shape, MarkerShape::Circle);
  QCOMPARE(m.get(*c)->name, QStringLiteral("地点1"));
}

void TestLocationModel::signal_order() {
  LocationModel m;
  Recorder r(m);
  // The listener of `location_added` already sees the entry.
  bool seen = false;
  connect(&m, &LocationModel::location_added, this, [&](const QString& id) { seen = m.get(id) != nullptr; });
  const auto a = m.add_location(1, 2, std::nullopt, {.visible = false});
  QVERIFY(seen);
  const auto b = m.add_location(3, 4);
  // With emit_signal off, neither the added nor the visibility signal goes out, so this location
  // is absent from the expected log.
  m.add_location(5, 6, std::nullopt, {.emit_signal = false});
  m.remove_location(*a);
  // Two locations are still present here, yet a single reset is expected and no removed signal for
  // either. Listeners must drop all they hold on reset.
  m.clear();
  // Each announced addition is followed by its visibility, even when it is the default true, so a
  // listener needs no separate query.
  QCOMPARE(r.log, QStringList({"added(" + *a + ")", "visible(" + *a + ",false)", "added(" + *b + ")",
                               "visible(" + *b + ",true)", "removed(" + *a + ")", "reset"}));
  QCOMPARE(m.size(), 0);
}

void TestLocationModel::update_and_visibility() {
  LocationModel m;
  const auto a = m.add_location(1, 1), b = m.add_location(2, 2), c = m.add_location(3, 3);
  // Attached after the three additions, so their signals are not in the log.
  Recorder r(m);
  m.update_location(*a, {.name = QString(), .color = QColor(Qt::blue)});  // empty name: colour only, once
  QCOMPARE(m.get(*a)->name, QStringLiteral("地点1"));
  QCOMPARE(m.get(*a)->color, QColor(Qt::blue));
  m.update_location(*a, {.name = QStringLiteral("地点1"), .color = QColor(Qt::blue)});  // nothing differs
  // Options left unset keep their present values: this call changes the shape alone.
  m.update_location(*a, {.marker_shape = MarkerShape::Star, .emit_signal = false});
  QCOMPARE(m.get(*a)->marker_shape, MarkerShape::Star);
  m.set_visible(*b, false);
  m.set_visible(*b, false);  // equal value: silent
  // Drops the signals of the updates above; what follows must come from set_all_visible alone.
  r.log.clear();
  m.set_all_visible(false);  // one already hidden: two signals
  QCOMPARE(r.log, QStringList({"visible(" + *a + ",false)", "visible(" + *c + ",false)"}));
}

void TestLocationModel::real_dates() {
  QTemporaryDir dir;
  for (const char* n : {"20200101_20200113.ts.cm.data.geo.tif", "20200101_20200125.ts.cm.data.geo.tif",
                        "x0200101_20200125.ts.cm.data.geo.tif", "20200101_20200125.unw.tif", "notes.txt"})
    write_file(dir, QString::fromLatin1(n), "x");
  QDir(dir.path()).mkdir(QStringLiteral("sub"));
  write_file(dir, QStringLiteral("sub/20200101_20200206.ts.cm.data.geo.tif"), "x");
  LocationModel m;
  // Without a data directory the result is empty rather than an error.
  QVERIFY(m.get_real_dates().isEmpty());
  m.set_data_dir(dir.path());
  const auto dates = m.get_real_dates();
  // The key is the second date of the name: 20200101_20200113 gives 20200113. The .unw.tif and the
  // text file do not match, and the subfolder is not searched, so 20200206 is missing.
  QCOMPARE(dates.keys(), QStringList({"20200113", "20200125"}));
  // Same key twice: the one listed later (by name) wins.
  QCOMPARE(QFileInfo(dates["20200125"]).fileName(), QStringLiteral("x0200101_20200125.ts.cm.data.geo.tif"));
}

void TestLocationModel::csv_rows_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QList<CsvLocation>>("expected");
  // Four rows below write these same two locations in different ways. The second one covers an
  // exponent, a negative value and a missing name.
  const QList<CsvLocation> two = {{35.5, 139.25, QStringLiteral("東京")}, {-1e-3, 2, std::nullopt}};
  QTest::newRow("plain") << QByteArray("緯度,経度,地点名\n35.5,139.25,東京\n-1e-3,2,\n") << two;
  QTest::newRow("bom crlf") << QByteArray("\xEF\xBB\xBF緯度,経度,地点名\r\n35.5,139.25,東京\r\n-1e-3,2,\r\n") << two;
  // A lone CR ends a line, an indented # still starts a comment, and a name cell of blanks reads
  // as no name.
  QTest::newRow("cr only, comments, blanks")
      << QByteArray("# list\r\r  \r緯度,経度,地点名\r  # skip\r35.5,139.25,東京\r-1e-3,2,  \r") << two;
  // Columns are found by their trimmed header names, so order is free. The unknown column and the
  // cell beyond the header are ignored.
  QTest::newRow("column order free, extras")
      << QByteArray(" 地点名 ,備考,経度,緯度\n東京,x,139.25,35.5\n,,2, -1e-3 ,extra\n") << two;
  QTest::newRow("quoted fields") << QByteArray("緯度,経度,地点名\n\"35.5\",139.25,\"A, \"\"B\"\"\"\n")
                                 << QList<CsvLocation>{{35.5, 139.25, QStringLiteral("A, \"B\"")}};
  QTest::newRow("short record: name absent")
      << QByteArray("緯度,経度,地点名\n+1,2\n") << QList<CsvLocation>{{1, 2, std::nullopt}};
  // The reader reports repeated coordinates as they stand; refusing duplicates is left to
  // add_location.
  QTest::newRow("duplicates kept") << QByteArray("緯度,経度,地点名\n1,2,a\n1,2,a\n")
                                   << QList<CsvLocation>{{1, 2, QStringLiteral("a")}, {1, 2, QStringLiteral("a")}};
  // When nothing remains after comments and blank lines, the result is an empty list. The
  // missing-column error needs a first line that is not a proper header.
  QTest::newRow("comments only") << QByteArray("# a\n\n   # b\n") << QList<CsvLocation>{};
  QTest::newRow("empty file") << QByteArray() << QList<CsvLocation>{};
  QTest::newRow("header only") << QByteArray("緯度,経度,地点名\n") << QList<CsvLocation>{};
}

void TestLocationModel::csv_rows() {
  QFETCH(QByteArray, bytes);
  QFETCH(QList<CsvLocation>, expected);
  QTemporaryDir dir;
  QCOMPARE(LocationModel::read_locations_from_csv(write_file(dir, "l.csv", bytes)), expected);
}

void TestLocationModel::csv_failures_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("message");
  // The required and missing names are listed in one fixed order, the actual ones in file order.
  QTest::newRow("english header")
      << QByteArray("lat,lon,name\n1,2,a\n")
      << QStringLiteral(
             "必須列が見つかりません。以下の名称を持つ列名ヘッダ行が記述されているか確認してください\n"
             "必須: ['地点名', '経度', '緯度']\n実際: ['lat', 'lon', 'name']\n不足: ['地点名', '経度', '緯度']");
  QTest::newRow("one missing")
      << QByteArray("経度, 緯度\n")
      << QStringLiteral(
             "必須列が見つかりません。以下の名称を持つ列名ヘッダ行が記述されているか確認してください\n"
             "必須: ['地点名', '経度', '緯度']\n実際: ['経度', '緯度']\n不足: ['地点名']");
  // Line numbers are those of the file, as an editor shows them: comment 1, header 2, good record
  // 3, bad record 4. The value is quoted without its blanks.
  QTest::newRow("bad latitude on line 4")
      << QByteArray("# comment\n緯度,経度,地点名\n1,2,a\n abc ,2,b\n")
      << QStringLiteral("ファイル4行目の読み込みに失敗しました\n「緯度」列の値「abc」が数値ではありません");
  QTest::newRow("bad longitude, blank lines counted")
      << QByteArray("緯度,経度,地点名\n\n\n1,,a\n")
      << QStringLiteral("ファイル4行目の読み込みに失敗しました\n「経度」列の値「」が数値ではありません");
  // A cell the record is too short for is reported like an empty one.
  QTest::newRow("absent cell") << QByteArray("緯度,経度,地点名\n1\n")
                               << QStringLiteral(
                                      "ファイル2行目の読み込みに失敗しました\n「経度」列の値「」が数値ではありません");
  // A number parser may accept "nan", but it is not a usable coordinate.
  QTest::newRow("nan is no coordinate")
      << QByteArray("緯度,経度,地点名\nnan,1,a\n")
      << QStringLiteral("ファイル2行目の読み込みに失敗しました\n「緯度」列の値「nan」が数値ではありません");
  QTest::newRow("latitude beyond 90")
      << QByteArray("緯度,経度,地点名\n90,180,edge\n-90.0000001,0,a\n")
      << QStringLiteral(
             "ファイル3行目の読み込みに失敗しました\n「緯度」列の値「-90.0000001」が範囲外です（-90 から 90 まで）");
  QTest::newRow("longitude beyond 180")
      << QByteArray("地点名,緯度,経度\nb,0,180.5\n")
      << QStringLiteral(
             "ファイル2行目の読み込みに失敗しました\n「経度」列の値「180.5」が範囲外です（-180 から 180 まで）");
  // The header plus a full limit of newlines is over the limit by the header's length. Apart from
  // its size this is a valid file with no records, so only the size check can refuse it.
  QTest::newRow("above the size limit, refused before parsing")
      << (QByteArray("緯度,経度,地点名\n") + QByteArray(LocationModel::MAX_CSV_BYTES, '\n'))
      << QStringLiteral("CSV の読み込みに失敗しました．ファイルが大きすぎます（上限 4 MiB）．");
  QTest::newRow("neither utf-8 nor cp932")
      << QByteArray("緯度,経度,地点名\n1,2,\x80\xFF\n") << QStringLiteral("CSV の読み込みに失敗しました．");
}

void TestLocationModel::csv_failures() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, message);
  QTemporaryDir dir;
  try {
    LocationModel::read_locations_from_csv(write_file(dir, "l.csv", bytes));
    QFAIL("no error");
  } catch (const LocationCsvError& e) {
    // Compares the start only, so a row may leave out a variable ending. On failure the whole
    // message is printed.
    QVERIFY2(e.message.startsWith(message), qPrintable(e.message));
  }
}

// The same text saved as UTF-8 and as Shift_JIS must give equal lists. Half-width katakana are
// single bytes in Shift_JIS, and ｶ (0xB6) cannot begin a UTF-8 character, so the file cannot pass
// as UTF-8.
void TestLocationModel::csv_encodings() {
  const QString text = QStringLiteral("緯度,経度,地点名\n35.1,139.2,東京駅\n35.2,139.3,ｶﾀｶﾅ\n");
#ifdef _WIN32
  // Qt without ICU has no Shift_JIS encoder on Windows: the system's converter makes the file.
  const QByteArray sjis_bytes = windows_cp932_bytes(text);
  QVERIFY(!sjis_bytes.isEmpty());
#else
  QStringEncoder sjis("Shift_JIS");
  // Whether this encoder exists depends on how Qt was built; an invalid one would produce no
  // usable test file.
  QVERIFY(sjis.isValid());
  const QByteArray sjis_bytes = sjis.encode(text);
#endif
  // Makes sure the two files really differ, since otherwise the comparison below would prove
  // nothing.
  QVERIFY(sjis_bytes != text.toUtf8());
  QTemporaryDir dir;
  const auto from_utf8 = LocationModel::read_locations_from_csv(write_file(dir, "u.csv", text.toUtf8()));
  const auto from_sjis = LocationModel::read_locations_from_csv(write_file(dir, "s.csv", sjis_bytes));
  QCOMPARE(from_sjis, from_utf8);
  QCOMPARE(from_utf8.size(), 2);
  QCOMPARE(from_utf8[1].name, QStringLiteral("ｶﾀｶﾅ"));
  // A file that cannot be opened raises the same exception type as bad content, so callers need
  // one handler.
  try {
    LocationModel::read_locations_from_csv(dir.filePath("missing.csv"));
    QFAIL("no error");
  } catch (const LocationCsvError& e) {
    QVERIFY(e.message.startsWith(QStringLiteral("CSV の読み込みに失敗しました．")));
  }
}

MIRELO_TEST_GUILESS_MAIN(TestLocationModel)
#include "tst_location_model.moc"
