// The session file of a data folder: written and read back whole, private, named by the folder;
// a file that cannot be taken (truncated by a crash, not ours, too large, too many locations) is
// moved aside byte for byte with one warning, never lost and never half-applied.
#include "atomic_file.h"
#include "file_tree.h"
#include "log_capture.h"
#include "session_file.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <filesystem>

namespace {

// Besides filling a Session, this supplies the text that several rows of
// broken_files_moved_aside_data() edit: "pentagon", "#ff0000", "lat": 0.1 and "reversed": true
// must stay in it. QByteArray::replace() leaves the bytes alone when it finds no match, so the
// file would then still be good and load() would accept it.
Session sample(const QString& data_dir) {
  Session s;
  s.data_dir = data_dir;
  // Values that are easy to lose in text: eight decimals, negative coordinates, a name with comma,
  // quotes and newline, an empty name, a half-transparent colour and a hidden location.
  s.locations = {
      {35.68123449, 139.767125, QStringLiteral("東京"), QColor(0xFF, 0, 0), MarkerShape::Circle, true},
      {-33.8688, 151.2093, QStringLiteral("a,\"b\"\n"), QColor(0, 0x70, 0xFF, 128), MarkerShape::Pentagon, false},
      {0.1, -0.2, QString(), QColor(0xd4, 0x2a, 0xa2), MarkerShape::RotatedRectangle, true},
  };
  // The reference is held as the id text of a location, so these coordinates must equal those of
  // the second entry above.
  s.reference_id = LocationId(-33.8688, 151.2093).text();
  s.model.kind = SeriesModelKind::Seasonal;
  s.model.step_ms = double(QDate(2023, 3, 14).startOfDay().toMSecsSinceEpoch());
  SettingRowValues ts;
  ts.palette = QStringLiteral("bcyr2");
  ts.reversed = true;
  ts.min_value = -5;
  ts.max_value = 7;
  s.overrides.insert(QStringLiteral("ts"), ts);
  return s;
}

// The marker for a file that cannot be opened differs from empty bytes; otherwise the "empty" row
// could not tell a missing file from one kept with nothing in it.
QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// Qt Test runs the private slots and pairs a test with its rows by name alone: X_data() feeds X().
// Renaming one without the other leaves the test without its rows.
class TestSessionFile : public QObject {
  Q_OBJECT
 private slots:
  void round_trip();
  void named_by_folder();
  void broken_files_moved_aside_data();
  void broken_files_moved_aside();
  void other_folders_session_is_left_alone();
  void merge_keeps_other_windows_changes_data();
  void merge_keeps_other_windows_changes();
  void stale_temporaries_data();
  void stale_temporaries();
};

void TestSessionFile::round_trip() {
  QTemporaryDir dir;
  const QString data = dir.filePath(QStringLiteral("stack"));
  QVERIFY(QDir().mkpath(data));
  const Session s = sample(data);
  // Text alone first, without the disk, so a failure here lies in the format and not in saving or
  // loading.
  QCOMPARE(session_file::parse_text(session_file::to_text(s)), s);
  // Written into a folder that does not exist yet: both the user's alone.
  const QString folder = dir.filePath(QStringLiteral("user/sessions"));
  const QString path = session_file::path_for(folder, data);
  QString error;
  QVERIFY2(session_file::save(s, path, &error), qPrintable(error));
#ifndef _WIN32
  // Group and others get nothing: the user's bits are 0x0700 of Qt's flags, theirs 0x0077.
  // (Windows has no file mode: the per-user folder's access list does that there.)
  QCOMPARE(int(QFileInfo(folder).permissions()) & 0x0777, 0x0700);
  // Read and write for the user, 0x0400 + 0x0200; the folder above also needs 0x0100 to be
  // entered. The mask drops Qt's separate owner bits, 0x7000.
  QCOMPARE(int(QFileInfo(path).permissions()) & 0x0777, 0x0600);
#endif
  // Temporaries start with a dot, so only a listing with QDir::Hidden proves that save() left none
  // behind.
  QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(path).fileName()});
  QCOMPARE(session_file::load(path, data), std::optional<Session>(s));
  // An empty session (every location removed) is a session too.
  Session empty;
  empty.data_dir = data;
  // This save goes over the file written above, so it also checks that an existing session is
  // replaced whole.
  QVERIFY(session_file::save(empty, path));
  // The trailing slash still names the same folder, and the session comes back with data_dir as it
  // was saved, without the slash.
  QCOMPARE(session_file::load(path, data + QStringLiteral("/")), std::optional<Session>(empty));
}

void TestSessionFile::named_by_folder() {
  QTemporaryDir dir;
  QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("a/b"))));
  const QString p = session_file::path_for(QStringLiteral("/s"), dir.filePath(QStringLiteral("a/b")));
  // Other spellings of one folder, through "..", with a slash at the end or by a symbolic link,
  // must give one file name; otherwise the same data would have several sessions.
  QCOMPARE(session_file::path_for(QStringLiteral("/s"), dir.filePath(QStringLiteral("a/../a/b/"))), p);
  SYMLINK_OR_SKIP(dir.filePath(QStringLiteral("a/b")), dir.filePath(QStringLiteral("link")));
  QCOMPARE(session_file::path_for(QStringLiteral("/s"), dir.filePath(QStringLiteral("link"))), p);
  QVERIFY(session_file::path_for(QStringLiteral("/s"), dir.filePath(QStringLiteral("a"))) != p);
  QVERIFY(QFileInfo(p).fileName().contains(QRegularExpression(QStringLiteral("^[0-9a-f]{64}\\.json$"))));
}

// Apart from the empty, PNG and array rows, each starts from a session that load() would take and
// spoils one thing, so a row fails for its own reason. data_dir is "/d", the folder the test asks
// for: with another one the file would be left in place instead of moved aside.
void TestSessionFile::broken_files_moved_aside_data() {
  QTest::addColumn<QByteArray>("bytes");
  const QByteArray good = session_file::to_text(sample(QStringLiteral("/d")));
  QTest::newRow("truncated by a crash") << good.left(good.size() / 2);
  // This relies on to_text() ending with the brace itself. With a newline after it, chopped(1)
  // would take only the newline and leave valid JSON.
  QTest::newRow("cut before the last brace") << good.chopped(1);
  QTest::newRow("empty") << QByteArray();
  QTest::newRow("not JSON") << QByteArray("\x89PNG\r\n");
  QTest::newRow("array") << QByteArray("[]");
  // replace() edits in place, so each row works on its own copy of the good bytes.
  QTest::newRow("unknown version") << QByteArray(good).replace("\"version\": 1", "\"version\": 9");
  QTest::newRow("unknown marker") << QByteArray(good).replace("\"pentagon\"", "\"hexagon\"");
  QTest::newRow("bad colour") << QByteArray(good).replace("\"#ff0000\"", "\"#ff00\"");
  QTest::newRow("latitude as text") << QByteArray(good).replace("\"lat\": 0.1", "\"lat\": \"0.1\"");
  QTest::newRow("off the globe") << QByteArray(good).replace("\"lat\": 0.1", "\"lat\": 91.0");
  QTest::newRow("bad override") << QByteArray(good).replace("\"reversed\": true", "\"reversed\": 1");
  QByteArray many =
      "{\"version\": 1, \"data_dir\": \"/d\", \"model\": {\"kind\": \"linear\", \"step_date\": null}, "
      "\"reference\": null, \"overrides\": {}, \"locations\": [";
  // The <= makes MAX_LOCATIONS + 1 entries. Each has its own latitude (i = 123 gives 1.23), so
  // only the count is at fault, not a repeated place; the latitudes stay within 90 as long as the
  // limit is at most 9000.
  for (int i = 0; i <= LocationModel::MAX_LOCATIONS; ++i)
    many += QByteArray(i ? "," : "") + "{\"lat\": " + QByteArray::number(i * 0.01) +
            ", \"lon\": 1.0, \"name\": \"x\", \"color\": \"#ff0000\", \"marker\": \"circle\", \"visible\": true}";
  many += "]}";
  QTest::newRow("one location over the limit") << many;
  // Spaces after the last brace are still valid JSON, so only the size can get this file refused.
  QTest::newRow("over 4 MiB") << good + QByteArray(session_file::MAX_BYTES, ' ');
}

void TestSessionFile::broken_files_moved_aside() {
  QFETCH(QByteArray, bytes);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("s.json"));
  {
    // The inner block closes the file before load() runs: the bytes are flushed by then, and on
    // Windows an open handle could prevent the rename.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
  }
  LogCapture log;
  QCOMPARE(session_file::load(path, QStringLiteral("/d")), std::optional<Session>());
  QVERIFY(!QFile::exists(path));
  const QStringList aside = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
  QCOMPARE(aside.size(), 1);
  QVERIFY(aside[0].startsWith(QStringLiteral("s.json.broken_")));
  QVERIFY(read_all(dir.filePath(aside[0])) == bytes);
  const QStringList records = log.records();
  // Two counts together: one record is a warning, and there is no other record of any level.
  QCOMPARE(records.filter(QRegularExpression(QStringLiteral("^WARNING"))).size(), 1);
  QCOMPARE(records.size(), 1);
  QVERIFY(records[0].contains(aside[0]));
  // The next look finds no session and moves nothing more.
  QCOMPARE(session_file::load(path, QStringLiteral("/d")), std::optional<Session>());
  QCOMPARE(log.records().size(), 1);
}

// The counterpart of the broken files: this one is sound but belongs to another folder, so load()
// gives nothing, yet neither moves the file nor logs.
void TestSessionFile::other_folders_session_is_left_alone() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("s.json"));
  QVERIFY(session_file::save(sample(QStringLiteral("/elsewhere")), path));
  const QByteArray before = read_all(path);
  LogCapture log;
  QCOMPARE(session_file::load(path, QStringLiteral("/d")), std::optional<Session>());
  QCOMPARE(read_all(path), before);
  QVERIFY(log.records().isEmpty());
}

namespace {

// Sessions spelt as letters: "A B* c" holds A, B (the reference) and c, whose name is lower case as
// a sign of a rename; a location per upper-case letter, at its own place.
Session spelt(const QString& text) {
  Session s;
  s.data_dir = QStringLiteral("/d");
  // Empty text gives a session without locations, which serves as the base of a window that has
  // not read or written yet.
  for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // The star is cut off before the word becomes a name, so "B*" and "B" give the same location
    // and differ only in the reference.
    if (word.endsWith(QLatin1Char('*'))) {
      word.chop(1);
      s.reference_id = LocationId(word[0].toUpper().unicode(), 100).text();
    }
    if (word.startsWith(QLatin1Char('!'))) {
      s.model.kind = SeriesModelKind::Seasonal;
      continue;
    }
    // The letter's code is the latitude: "A" and "a" both lie at (65, 100) and differ in name
    // only, which is what makes a rename. 'Z' is 90, the last latitude on the globe.
    s.locations.append({double(word[0].toUpper().unicode()), 100, word, QColor(Qt::red), MarkerShape::Circle, true});
  }
  return s;
}

}  // namespace

// The base tells an addition from a removal. A location in stored but not in base was added by
// another window and stays; one in base but not in mine was removed here and goes. With stored "A
// B C", base "A B" and mine "B", A goes and C stays, giving "B C".
void TestSessionFile::merge_keeps_other_windows_changes_data() {
  // What the file holds now, what this window last read or wrote, what it holds now; the result.
  QTest::addColumn<QString>("stored");
  QTest::addColumn<QString>("base");
  QTest::addColumn<QString>("mine");
  QTest::addColumn<QString>("merged");
  QTest::newRow("first write beside another window's") << "A B"
                                                       << ""
                                                       << "C D"
                                                       << "A B C D";
  QTest::newRow("nothing changed here") << "A B"
                                        << "A"
                                        << "A"
                                        << "A B";
  QTest::newRow("removed here") << "A B C"
                                << "A B"
                                << "B"
                                << "B C";
  // A is the same in base and mine, so this window has nothing to say about it and the other
  // window's removal stands.
  QTest::newRow("removed by another window") << "B"
                                             << "A B"
                                             << "A B"
                                             << "B";
  QTest::newRow("renamed here, in place") << "A B C"
                                          << "A B"
                                          << "a B"
                                          << "a B C";
  QTest::newRow("renamed by another window") << "a B"
                                             << "A B"
                                             << "A B"
                                             << "a B";
  // A change made here outweighs a removal elsewhere. The location has lost its place in the
  // stored order, so it comes back at the end.
  QTest::newRow("renamed after another window removed it") << "B"
                                                           << "A B"
                                                           << "a B"
                                                           << "B a";
  QTest::newRow("the reference set here") << "A B C"
                                          << "A B"
                                          << "A B*"
                                          << "A B* C";
  QTest::newRow("the reference set elsewhere stays") << "A B C*"
                                                     << "A B"
                                                     << "A B"
                                                     << "A B C*";
  // C is in base but not in mine, so it was removed here; the stored reference to it must go too,
  // or it would name a location the session no longer holds.
  QTest::newRow("the reference removed here goes") << "A B C*"
                                                   << "A B C*"
                                                   << "A B"
                                                   << "A B";
  QTest::newRow("the model chosen here") << "A"
                                         << "A"
                                         << "A !"
                                         << "A !";
  QTest::newRow("the model chosen elsewhere stays") << "A !"
                                                    << "A"
                                                    << "A"
                                                    << "A !";
  QTest::newRow("a repeated stored location is kept once") << "A B A"
                                                           << ""
                                                           << "C"
                                                           << "A B C";
}

void TestSessionFile::merge_keeps_other_windows_changes() {
  QFETCH(QString, stored);
  QFETCH(QString, base);
  QFETCH(QString, mine);
  QFETCH(QString, merged);
  // All three arguments have the same type, so swapping them would compile: stored, base, mine.
  const Session out = session_file::merge(spelt(stored), spelt(base), spelt(mine));
  QCOMPARE(out, spelt(merged));
}

void TestSessionFile::stale_temporaries_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("kind");  // file, folder or link
  QTest::addColumn<int>("age_s");
  QTest::addColumn<bool>("removed");
  // The byte gives a letter among its digits, "5a" 32 times; with digits only, toUpper() would
  // change nothing and the "key of capitals" row would match a real key.
  const QString key = QString::fromLatin1(QByteArray(32, '\x5a').toHex());  // 64 hex digits
  const QString ours = QLatin1Char('.') + key + QStringLiteral(".json.");
  QTest::newRow("ours, old") << ours + QStringLiteral("k3x9") << "file" << 3600 << true;
  // 75 s here and 45 s below stand on either side of the one-minute limit, with 15 s to spare so
  // that a slow run does not tip a row over.
  QTest::newRow("ours, just over a minute") << ours + QStringLiteral("0") << "file" << 75 << true;
  // Read in base 36, 9zldr is 16777215, or 2^24 - 1; 9zlds further down is one more and must be
  // left alone.
  QTest::newRow("ours, largest suffix") << ours + QStringLiteral("9zldr") << "file" << 3600 << true;
  {
    // The name exactly as the atomic writer makes it for a session.
    QTemporaryDir scratch;
    // Ties the rows to the real writer: if its naming changes, this row fails, while the names
    // spelt by hand would still pass.
    AtomicFile writer(scratch.filePath(key + QStringLiteral(".json")));
    QVERIFY(writer.reserve());
    // The name is taken between reserve() and cancel(), while the writer holds its temporary; the
    // string outlives both the writer and the scratch folder.
    const QString made = QFileInfo(writer.temporary_path()).fileName();
    writer.cancel();
    QTest::newRow("ours, as the writer names it") << made << "file" << 3600 << true;
  }
  QTest::newRow("ours, fresh") << ours + QStringLiteral("k3x9") << "file" << 5 << false;
  QTest::newRow("ours, under a minute") << ours + QStringLiteral("k3x9") << "file" << 45 << false;
  QTest::newRow("suffix past the writer's range") << ours + QStringLiteral("9zlds") << "file" << 3600 << false;
  QTest::newRow("suffix in capitals") << ours + QStringLiteral("K3X9") << "file" << 3600 << false;
  // A lone "0" is accepted above, but a number written out has no zero in front of other digits,
  // so this name is not the writer's.
  QTest::newRow("suffix with a leading zero") << ours + QStringLiteral("0k3") << "file" << 3600 << false;
  QTest::newRow("no suffix") << ours << "file" << 3600 << false;
  QTest::newRow("key of capitals") << QLatin1Char('.') + key.toUpper() + QStringLiteral(".json.k3x9") << "file" << 3600
                                   << false;
  QTest::newRow("key one digit short") << QLatin1Char('.') + key.left(63) + QStringLiteral(".json.k3x9") << "file"
                                       << 3600 << false;
  QTest::newRow("a temporary of another file") << QStringLiteral(".notes.json.k3x9") << "file" << 3600 << false;
  QTest::newRow("the session itself") << key + QStringLiteral(".json") << "file" << 3600 << false;
  QTest::newRow("a session moved aside") << key + QStringLiteral(".json.broken_20240101_000000") << "file" << 3600
                                         << false;
  QTest::newRow("a user's file") << QStringLiteral("地点.csv") << "file" << 3600 << false;
  QTest::newRow("a folder named like ours") << ours + QStringLiteral("k3x9") << "folder" << 3600 << false;
  QTest::newRow("a link named like ours") << ours + QStringLiteral("k3x9") << "link" << 3600 << false;
}

void TestSessionFile::stale_temporaries() {
  QFETCH(QString, name);
  QFETCH(QString, kind);
  QFETCH(int, age_s);
  QFETCH(bool, removed);
#ifdef _WIN32
  if (kind == QLatin1String("link")) QSKIP("QFile::link makes a shortcut on Windows, and Wine makes no symbolic links");
#endif
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("sessions"));
  QVERIFY(QDir().mkpath(folder));
  const QString path = folder + QLatin1Char('/') + name;
  const QString outside = dir.filePath(QStringLiteral("elsewhere.json"));
  // A session beside it, new: its own age never matters.
  const QString session = session_file::path_for(folder, QStringLiteral("/d"));
  QVERIFY(session_file::save(sample(QStringLiteral("/d")), session));
  if (kind == QLatin1String("folder")) {
    QVERIFY(QDir().mkpath(path));
  } else {
    // For a link the content goes to the target outside the folder. The block closes the file
    // before its time is set below, as a later write would make it new again.
    QFile f(kind == QLatin1String("link") ? outside : path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"version\": 1");
  }
  if (kind == QLatin1String("link")) QVERIFY(QFile::link(outside, path));
  namespace fs = std::filesystem;
  // last_write_time() follows links, so the target is aged by name. The UTF-16 form keeps a name
  // like 地点.csv intact whatever the narrow encoding of the system.
  const fs::path aged((kind == QLatin1String("link") ? outside : path).toStdU16String());
  std::error_code aged_error;
  fs::last_write_time(aged, fs::file_time_type::clock::now() - std::chrono::seconds(age_s), aged_error);
#ifdef _WIN32
  if (aged_error && kind == QLatin1String("folder")) QSKIP("MinGW's std::filesystem sets no time on a folder");
#endif
  QVERIFY2(!aged_error, aged_error.message().c_str());
  QCOMPARE(session_file::remove_stale_temporaries(folder, QDateTime::currentDateTime()), removed ? 1 : 0);
  // exists() follows a link and is false when its target is gone; isSymLink() still sees the link
  // itself.
  QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
  QVERIFY(QFile::exists(session));
  // Cleaning must not reach through a link to a file outside the sessions folder.
  if (kind == QLatin1String("link")) QVERIFY(QFile::exists(outside));
}

MIRELO_TEST_GUILESS_MAIN(TestSessionFile)
#include "tst_session_file.moc"
