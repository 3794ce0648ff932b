// The common settings: reading every form of the file (and moving broken ones aside), the exact
// bytes written, saving through a temporary file, and the range rule.
#include "color_bar_range.h"
#include "file_tree.h"
#include "common_settings.h"
#include "log_capture.h"
#include "settings_error.h"
#include "settings_file.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <functional>
#include <limits>

using nlohmann::ordered_json;

// Makes the optional usable as a test column: addColumn and QFETCH carry values inside a QVariant,
// which needs the type registered. The macro has to stand at global scope, outside the namespace
// below.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Starts of the two logged errors, up to the path. The tests append the path and compare, so the
// text must match what the loader logs character for character, full-width punctuation included.
const QString READ_FAILED = QStringLiteral("設定ファイルの読み込みに失敗しました．path=");
const QString MOVE_FAILED = QStringLiteral("破損設定ファイルの退避に失敗しました．path=");

// True when the file could be opened and the whole of `bytes` was accepted. The QFile closes as
// the function returns, which flushes its buffer, so the code under test then reads the full
// content.
bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A file that is missing or cannot be opened reads as empty bytes. The failed-write test relies on
// this for its new name: the content before and after is then empty both times.
QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

#ifndef _WIN32
// Runs `fn` in a child process and returns what it reported, so that what `fn` changes about the
// process (its user, its limits) ends with it.
QString run_in_child(const std::function<QString()>& fn) {
  // The report travels through a pipe because memory changed after the fork is not shared: a
  // QString set in the child would stay unseen here.
  int fds[2];
  if (::pipe(fds) != 0) return QStringLiteral("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The closure, and whatever it captured, is the child's own copy. The report crosses as UTF-8
    // and is decoded the same way at the end.
    const QByteArray b = fn().toUtf8();
    // The count is taken just to satisfy the compiler. The child then leaves through _exit, which
    // skips the exit handlers and static destructors it inherited from the test process.
    [[maybe_unused]] const auto n = ::write(fds[1], b.constData(), size_t(b.size()));
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end first. Without that, the read loop would not see the
  // end of the pipe after the child exits, and would wait for ever.
  QByteArray got;
  char buf[4096];
  // Reads until the child's end closes, and before waitpid: a child blocked on a full pipe could
  // not exit while the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  // waitpid reaps the child so that no zombie stays behind. The status itself is not looked at: a
  // child that dies early leaves an empty report, which fails the startsWith checks of the
  // callers.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return QString::fromUtf8(got);
}

// Runs `fn` in a child process without the privileges that let root write anywhere, so that a
// read-only folder is read-only for it; returns what the child reported. Without root the folder's
// mode already does, and `fn` runs here.
QString run_unprivileged(const std::function<QString()>& fn) {
  // The check is on the effective user, which is the one that file access goes by. In this branch
  // `fn` runs in the test process itself, so it must not change anything process-wide.
  if (::geteuid() != 0) return fn();
  return run_in_child([&] {
    // The group goes first: once the user is no longer root, the process may not change its group
    // any more. If either call fails, `fn` does not run and the report says so instead.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return QStringLiteral("setuid failed");
    return fn();
  });
}

// Permission bits of the entry itself: lstat does not follow a link. The mask drops the file type
// and keeps the special bits too, so a plain 0600 file gives 384, which the callers print in base
// 8 as "600". A failed lstat gives -1.
int mode_of(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}
#endif

// `levels` arrays inside each other.
QByteArray nested(qsizetype levels) {
  // Two bytes per level: nested(2) is "[[]]". So 10,000,000 levels make 20 MB, and 500,000 levels
  // make 1,000,000 bytes, still under the 1,048,576 of 1 MiB.
  return QByteArray(levels, '[') + QByteArray(levels, ']');
}

// A temporary folder that another user may enter (the unprivileged child works inside it).
struct OpenTempDir {
  // QTemporaryDir creates its folder for the owner alone and removes it when the struct goes away,
  // so the struct must outlive the child's work.
  QTemporaryDir dir;
  // Mode 0755 lets other users enter and list the folder but not write in it. The member is
  // already built when the body runs, so the path exists.
  OpenTempDir() { ::chmod(QFile::encodeName(dir.path()).constData(), 0755); }
  QString path() const { return dir.path(); }
};

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot named like a test plus
// `_data` fills a table first, and the test then runs once per row, fetching its columns by name.
// The file tests build their own temporary folder inside the test, so no row sees the files of
// another.
class TstCommonSettings : public QObject {
  Q_OBJECT

 private slots:
  // A missing file is the normal first start, not a failure: the defaults come back, nothing is
  // logged, and the folder is still empty afterwards. The System filter makes the listing include
  // dangling links and special files as well.
  void missing_file_gives_defaults_and_writes_nothing() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    LogCapture log;
    QCOMPARE(load_settings(path), default_settings());
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).isEmpty());
    QCOMPARE(log.errors(), 0);
  }

  // Each row is content that must be refused as a whole, with the part of the log text that tells
  // why. One wrong member is enough; the rest of the file is not salvaged.
  void broken_file_is_moved_aside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("detail");  // a fragment of the logged error
    // An empty file is not treated like a missing one: it counts as broken and is moved aside.
    QTest::newRow("empty") << QByteArray() << "parse error";
    QTest::newRow("syntax error") << QByteArray("{\"map_type\": ") << "parse error";
    QTest::newRow("top-level array") << QByteArray("[]") << "settings json must be an object";
    // The file has zeta before alpha, but the message lists them sorted, so the text does not
    // depend on the order in the file.
    QTest::newRow("unknown top-level member")
        << QByteArray(R"({"zeta": 1, "alpha": 2, "map_type": "写真"})") << "unknown settings keys: ['alpha', 'zeta']";
    // An unknown member inside a row breaks the file, while an unknown row id is merely dropped
    // (see "unknown row dropped" among the accepted forms).
    QTest::newRow("unknown row member") << QByteArray(R"({"rows": {"ts": {"palette": "x", "colour": 1, "b": 2}}})")
                                        << "unknown row keys: ['b', 'colour']";
    QTest::newRow("row not an object") << QByteArray(R"({"rows": {"ts": 3}})") << "row value must be an object";
    // Blanks alone count as empty here, although a palette name with blanks around it is accepted
    // and kept untrimmed.
    QTest::newRow("empty palette") << QByteArray(R"({"rows": {"ts": {"palette": "  "}}})")
                                   << "palette must be non-empty str";
    QTest::newRow("palette a number") << QByteArray(R"({"rows": {"ts": {"palette": 3}}})") << "palette must be str";
    QTest::newRow("reversed a string") << QByteArray(R"({"rows": {"ts": {"reversed": "true"}}})")
                                       << "reversed must be bool";
    QTest::newRow("doubled a number") << QByteArray(R"({"rows": {"ts": {"doubled": 1}}})") << "doubled must be bool";
    QTest::newRow("null map type") << QByteArray(R"({"map_type": null})") << "map_type must be str";
    QTest::newRow("null rows") << QByteArray(R"({"rows": null})") << "rows must be an object";
    // The bytes ff and fe cannot occur in valid UTF-8, so the JSON around them being well formed
    // does not help.
    QTest::newRow("not UTF-8") << QByteArray("{\"map_type\": \"\xff\xfe\"}") << "UTF-8";
    // Both halves are valid objects; what is refused is anything but blanks after the first
    // complete value.
    QTest::newRow("trailing text") << QByteArray("{} {}") << "parse error";
    // Far larger or deeper than any settings file: refused before the parser works through it.
    QTest::newRow("20 MB nested arrays") << nested(10'000'000) << "larger than 1 MiB";
    // The 2 bytes of "{}" and 1,048,575 blanks make 1,048,577 bytes. Blanks after the object are
    // valid JSON, so nothing but the size can be the reason for refusing it.
    QByteArray padded("{}");
    padded.append(1024 * 1024 + 1 - padded.size(), ' ');
    QTest::newRow("1 MiB + 1 byte") << padded << "larger than 1 MiB";
    // 1,000,000 bytes pass the size limit, so this row reaches the depth limit, which the 20 MB
    // row does not.
    QTest::newRow("nested arrays under 1 MiB") << nested(500'000) << "nested deeper than 64 levels";
    // The outer object counts as a level: 1 + 64 arrays are 65, one too many.
    QTest::newRow("65 levels") << "{\"zeta\": " + nested(64) + "}"
                               << "nested deeper than 64 levels";
    // 1 + 63 = 64 levels are still allowed. The file is then refused for its unknown key, which
    // shows that the depth check let it through.
    QTest::newRow("64 levels reach the checks") << "{\"zeta\": " + nested(63) + "}"
                                                << "unknown settings keys: ['zeta']";
  }
  void broken_file_is_moved_aside() {
    QFETCH(QByteArray, content);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    // The file is given mode 0644 right after this, so that the 600 found on the moved file
    // further down must come from the loader and not from the umask of the test run.
    QVERIFY(write_file(path, content));
    ::chmod(QFile::encodeName(path).constData(), 0644);
    LogCapture log;
    QCOMPARE(load_settings(path), default_settings());
    QVERIFY(!QFile::exists(path));
    // Exactly one file may be left: the one moved aside. A second one would mean that the loader
    // wrote new defaults or left a copy.
    const QStringList aside = QDir(dir.path()).entryList(QDir::Files);
    QCOMPARE(aside.size(), 1);
    // The suffix is eight digits, an underscore and six digits after ".broken_". The anchors make
    // sure that nothing else is added to the name.
    QVERIFY2(QRegularExpression(QStringLiteral("^common_settings\\.json\\.broken_\\d{8}_\\d{6}$"))
                 .match(aside.first())
                 .hasMatch(),
             qPrintable(aside.first()));
    // Moving aside must not change the content, whatever the bytes are, so that the user can still
    // repair the file by hand.
    QCOMPARE(read_file(dir.filePath(aside.first())), content);
#ifndef _WIN32
    // It holds the user's settings: the user's alone (on Windows, the folder's access list says so).
    QCOMPARE(QString::number(mode_of(dir.filePath(aside.first())), 8), QStringLiteral("600"));
#endif
    // One load of a broken file logs one error: the path ends the first line and the detail
    // follows after the line break. A successful move adds no message of its own.
    QCOMPARE(log.errors(), 1);
    QVERIFY(log.messages().first().startsWith(READ_FAILED + path + QLatin1Char('\n')));
    QVERIFY2(log.messages().first().contains(detail), qPrintable(log.messages().first()));
    // The next read finds no file.
    QCOMPARE(load_settings(path), default_settings());
    // Still the one moved file: loading again neither writes a new settings file nor moves
    // anything a second time.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);
  }

  // Three things that can sit at the settings path without being a regular file. They are handled
  // like a broken file: logged and moved out of the way.
  void links_and_folders_are_not_read_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a valid file") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("folder") << "folder";
  }
  void links_and_folders_are_not_read() {
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    const QString target = dir.path() + QStringLiteral("/elsewhere.json");
    // The target holds valid settings with a map type other than the default. If the loader
    // followed the link, the result would differ from default_settings() and the test would
    // notice.
    QVERIFY(write_file(target, R"({"map_type": "写真"})"));
    if (kind == QLatin1String("link")) SYMLINK_OR_SKIP(target, path);
    if (kind == QLatin1String("dangling")) SYMLINK_OR_SKIP(dir.path() + QStringLiteral("/gone.json"), path);
    if (kind == QLatin1String("folder")) QVERIFY(QDir().mkdir(path));
    LogCapture log;
    QCOMPARE(load_settings(path), default_settings());
    QCOMPARE(log.errors(), 1);
    QVERIFY(log.messages().first().startsWith(READ_FAILED + path));
    // Both checks are needed: QFileInfo::exists follows links, so it is false for a dangling link
    // that is still there, and isSymLink catches that case.
    QVERIFY(!QFileInfo::exists(path) && !QFileInfo(path).isSymLink());
    // The link itself is moved, not what it points to, so the target keeps its place and its
    // content.
    QCOMPARE(read_file(target), QByteArray(R"({"map_type": "写真"})"));
  }

  void a_broken_file_that_cannot_be_moved_is_logged() {
#ifdef _WIN32
    QSKIP("Windows ignores a folder's read-only mode: no folder refuses a rename by its mode");
#else
    OpenTempDir dir;
    // A folder of its own below the temporary one is made read-only. Mode 0555 still allows the
    // file to be read, but no entry can be renamed, since that writes to the folder.
    const QString folder = dir.path() + QStringLiteral("/settings");
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/common_settings.json");
    QVERIFY(write_file(path, "not json"));
    ::chmod(QFile::encodeName(path).constData(), 0644);
    ::chmod(QFile::encodeName(folder).constData(), 0555);
    // The log is captured inside the closure because it may run in a child process, whose messages
    // would not reach a capture made here. The report is "1" for defaults or "0", then the
    // messages, all joined with "|".
    const QString report = run_unprivileged([&] {
      LogCapture log;
      const bool defaults = load_settings(path) == default_settings();
      return QStringLiteral("%1|%2").arg(defaults).arg(log.messages().join(QStringLiteral("|")));
    });
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // The folder is writable again before the first check: a failed check returns from the test at
    // once, and the temporary folder could then not be cleaned up.
    QVERIFY2(report.startsWith(QStringLiteral("1|") + READ_FAILED + path), qPrintable(report));
    // The read error comes first and the failed move is logged as a message of its own; the "|" in
    // front shows that it is a separate one. The load still returns the defaults.
    QVERIFY2(report.contains(QStringLiteral("|") + MOVE_FAILED + path), qPrintable(report));
    QCOMPARE(read_file(path), QByteArray("not json"));
#endif
  }

  // Content that is accepted without a log message, and what one row and the map type look like
  // afterwards. Two kinds of default appear: a row missing from the file gets the defaults of its
  // own table entry, while a member missing from a row that is there gets the plain default.
  void accepted_forms_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("palette");
    QTest::addColumn<bool>("reversed");
    QTest::addColumn<bool>("doubled");
    QTest::addColumn<QString>("map_type");
    // The file has no rows, so ts takes its table defaults (bcyr2, reversed). An unknown map type
    // is no error; it becomes 標準地図.
    QTest::newRow("unknown map type") << QByteArray(R"({"map_type": "地形図"})") << "ts"
                                      << "bcyr2" << true << false << "標準地図";
    QTest::newRow("known map type, no rows") << QByteArray(R"({"map_type": "English"})") << "dif"
                                             << "default" << false << true << "English";
    QTest::newRow("dif without doubled") << QByteArray(R"({"rows": {"dif": {"palette": "jet"}}})") << "dif"
                                         << "jet" << false << true << "標準地図";
    // dif is doubled whatever the file says, and the next row shows the reverse: no value in the
    // file makes ts doubled.
    QTest::newRow("dif with doubled false") << QByteArray(R"({"rows": {"dif": {"doubled": false}}})") << "dif"
                                            << "default" << false << true << "標準地図";
    QTest::newRow("ts given doubled true")
        << QByteArray(R"({"rows": {"ts": {"doubled": true, "reversed": false}}})") << "ts"
        << "default" << false << false << "標準地図";
    QTest::newRow("null palette") << QByteArray(R"({"rows": {"unw": {"palette": null}}})") << "unw"
                                  << "default" << false << false << "標準地図";
    QTest::newRow("palette kept untrimmed") << QByteArray(R"({"rows": {"unw": {"palette": " jet "}}})") << "unw"
                                            << " jet " << false << false << "標準地図";
    QTest::newRow("other read like every row")
        << QByteArray(R"({"rows": {"other": {"palette": "default", "reversed": true}}})") << "other"
        << "default" << true << false << "標準地図";
    // Since other is absent here it gets its table default, gray. Were it present but empty, its
    // palette would be "default", as for ts in the next row.
    QTest::newRow("no other row: its defaults") << QByteArray(R"({"rows": {"ts": {}}})") << "other"
                                                << "gray" << false << false << "標準地図";
    QTest::newRow("unknown row dropped") << QByteArray(R"({"rows": {"zz": {"palette": "jet"}, "ts": {}}})") << "ts"
                                         << "default" << false << false << "標準地図";
    QTest::newRow("members in any order")
        << QByteArray(R"({"rows": {"ar_dr": {"min_value": 1, "reversed": true, "palette": "p"}}, "map_type": "写真"})")
        << "ar_dr"
        << "p" << true << false << "写真";
    // Padded to exactly 1,048,576 bytes, the largest size still read; the broken-file table has
    // the same case with one byte more.
    QByteArray padded(R"({"map_type": "写真"})");
    padded.append(1024 * 1024 - padded.size(), ' ');
    QTest::newRow("exactly 1 MiB") << padded << "ts"
                                   << "bcyr2" << true << false << "写真";
  }
  void accepted_forms() {
    QFETCH(QByteArray, content);
    QFETCH(QString, row);
    QFETCH(QString, palette);
    QFETCH(bool, reversed);
    QFETCH(bool, doubled);
    QFETCH(QString, map_type);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    QVERIFY(write_file(path, content));
    LogCapture log;
    const CommonSettings s = load_settings(path);
    QCOMPARE(log.errors(), 0);
    QCOMPARE(s.map_type, map_type);
    // Checked first because the lines below dereference the result, and a missing row would crash
    // the test instead of failing it.
    QVERIFY(s.row(row));
    QCOMPARE(s.row(row)->palette, palette);
    QCOMPARE(s.row(row)->reversed, reversed);
    QCOMPARE(s.row(row)->doubled, doubled);
    QVERIFY(!s.row(QStringLiteral("zz")));
    // Loading returns settings that are already normalised, so normalising them again must change
    // nothing.
    QCOMPARE(s, s.normalized());
    QCOMPARE(read_file(path), content);  // a good file stays as it is
  }

  // Conversion of a JSON value to an integer, where anything unusable gives no value rather than
  // an error. Numbers lose their fraction towards zero, and strings must be a whole integer after
  // trimming.
  void int_or_none_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<qint64>>("expected");
    using O = std::optional<qint64>;
    QTest::newRow("null") << QByteArray("null") << O();
    QTest::newRow("integer") << QByteArray("-7") << O(-7);
    // This is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one. It must read
    // as no value and not wrap round to -1.
    QTest::newRow("large unsigned") << QByteArray("18446744073709551615") << O();
    QTest::newRow("3.9") << QByteArray("3.9") << O(3);
    // Truncation, not rounding down: -3.9 gives -3, where a floor would give -4.
    QTest::newRow("-3.9") << QByteArray("-3.9") << O(-3);
    QTest::newRow("1e300") << QByteArray("1e300") << O();
    QTest::newRow("true") << QByteArray("true") << O(1);
    QTest::newRow("false") << QByteArray("false") << O(0);
    QTest::newRow("string 12") << QByteArray("\"12\"") << O(12);
    QTest::newRow("string with blanks and sign") << QByteArray("\"  -12 \"") << O(-12);
    QTest::newRow("string +5") << QByteArray("\"+5\"") << O(5);
    // Unlike the number 3.9, a string with a fraction is not cut down to its whole part but
    // refused.
    QTest::newRow("string 1.5") << QByteArray("\"1.5\"") << O();
    QTest::newRow("string abc") << QByteArray("\"abc\"") << O();
    QTest::newRow("string sign only") << QByteArray("\"-\"") << O();
    QTest::newRow("empty string") << QByteArray("\"\"") << O();
    QTest::newRow("string beyond 64 bits") << QByteArray("\"99999999999999999999\"") << O();
    QTest::newRow("array") << QByteArray("[1]") << O();
    QTest::newRow("object") << QByteArray("{\"a\": 1}") << O();
  }
  void int_or_none() {
    QFETCH(QByteArray, json);
    QFETCH(std::optional<qint64>, expected);
    const auto v = SettingRowValues::_int_or_none(ordered_json::parse(json.toStdString()));
    // Presence is compared first, so that the dereference below is reached with a value on both
    // sides.
    QCOMPARE(v.has_value(), expected.has_value());
    if (expected) QCOMPARE(qint64(*v), *expected);
  }

  // The range ends keep their fraction, from numbers and from decimal strings alike; what is no
  // finite number reads as automatic.
  void number_or_none_data() {
    // The counterpart for doubles. It differs from the integer conversion in keeping fractions and
    // in accepting 1e300, which fits a double.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<double>>("expected");
    using O = std::optional<double>;
    QTest::newRow("null") << QByteArray("null") << O();
    QTest::newRow("integer") << QByteArray("-7") << O(-7);
    QTest::newRow("3.9 kept") << QByteArray("3.9") << O(3.9);
    QTest::newRow("-20.5 kept") << QByteArray("-20.5") << O(-20.5);
    QTest::newRow("-0.5 kept") << QByteArray("-0.5") << O(-0.5);
    QTest::newRow("1e300") << QByteArray("1e300") << O(1e300);
    QTest::newRow("true") << QByteArray("true") << O(1);
    QTest::newRow("false") << QByteArray("false") << O(0);
    QTest::newRow("string 12") << QByteArray("\"12\"") << O(12);
    QTest::newRow("string with blanks and sign") << QByteArray("\"  -12 \"") << O(-12);
    QTest::newRow("string 1.5") << QByteArray("\"1.5\"") << O(1.5);
    QTest::newRow("string -.5") << QByteArray("\"-.5\"") << O(-0.5);
    QTest::newRow("string abc") << QByteArray("\"abc\"") << O();
    QTest::newRow("string two points") << QByteArray("\"1.2.3\"") << O();
    QTest::newRow("string decimal comma") << QByteArray("\"1,5\"") << O();
    QTest::newRow("string sign only") << QByteArray("\"-\"") << O();
    QTest::newRow("string point only") << QByteArray("\".\"") << O();
    QTest::newRow("string NaN") << QByteArray("\"NaN\"") << O();
    QTest::newRow("string Infinity") << QByteArray("\"-Infinity\"") << O();
    // An exponent is accepted in a JSON number, as in the 1e300 row, but not inside a string,
    // which must be plain decimal digits with an optional sign and point.
    QTest::newRow("string exponent") << QByteArray("\"1e3\"") << O();
    // A 1 with 400 zeros is well formed, but a double ends near 1.8e308. It must read as no value,
    // not as infinity.
    QTest::newRow("string beyond double") << QByteArray("\"1" + QByteArray(400, '0') + "\"") << O();
    QTest::newRow("array") << QByteArray("[1.5]") << O();
    QTest::newRow("object") << QByteArray("{\"a\": 1}") << O();
  }
  void number_or_none() {
    QFETCH(QByteArray, json);
    QFETCH(std::optional<double>, expected);
    // Comparing the optionals directly covers presence and value together.
    QCOMPARE(SettingRowValues::_number_or_none(ordered_json::parse(json.toStdString())), expected);
    // The same conversion applies to both ends read from a row.
    const auto row = SettingRowValues::from_dict(
        ordered_json::parse("{\"min_value\": " + json.toStdString() + ", \"max_value\": " + json.toStdString() + "}"));
    QCOMPARE(row.min_value, expected);
    QCOMPARE(row.max_value, expected);
  }

  // A whole end is written as an integer (files with whole ends stay as they were), any other as
  // the shortest number that reads back the same.
  void ends_written_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("whole") << -5.0 << QByteArray("-5");
    QTest::newRow("zero") << 0.0 << QByteArray("0");
    // The sign of negative zero is dropped. The round trip below still holds, because 0.0 and -0.0
    // compare equal.
    QTest::newRow("negative zero") << -0.0 << QByteArray("0");
    QTest::newRow("-20.5") << -20.5 << QByteArray("-20.5");
    QTest::newRow("0.1") << 0.1 << QByteArray("0.1");
    QTest::newRow("2.5") << 2.5 << QByteArray("2.5");
    // A large whole number is written out in full, without an exponent or a trailing ".0".
    QTest::newRow("2^53, whole") << 9007199254740992.0 << QByteArray("9007199254740992");
  }
  void ends_written() {
    QFETCH(double, value);
    QFETCH(QByteArray, text);
    SettingRowValues r;
    r.min_value = value;
    r.max_value = value;
    const QByteArray dumped = QByteArray::fromStdString(r.to_dict().dump());
    // The character after the number is part of the check: it stops "-5" from matching "-5.0" or
    // "-5.5". It also fixes the order of the members, with max_value followed by a comma and
    // min_value last in the row.
    QVERIFY2(dumped.contains("\"min_value\":" + text + "}"), dumped.constData());
    QVERIFY2(dumped.contains("\"max_value\":" + text + ","), dumped.constData());
    QCOMPARE(SettingRowValues::from_dict(r.to_dict()), r);
  }

  // Feeds normalized() an unknown map type, an unknown row, rows out of table order and missing
  // rows, then checks each of these in the result.
  void normalisation() {
    CommonSettings in;
    in.map_type = QStringLiteral("photo");
    SettingRowValues odd;
    odd.palette = QStringLiteral("jet");
    odd.reversed = true;
    odd.doubled = true;
    odd.min_value = -4;
    odd.max_value = 9;
    in.set_row(QStringLiteral("zz"), odd);
    in.set_row(QStringLiteral("qe_qu"), odd);
    in.set_row(QStringLiteral("other"), odd);
    // Added last and without doubled set, yet dif must come out first and doubled.
    in.set_row(QStringLiteral("dif"), SettingRowValues{});
    const CommonSettings before = in;
    const CommonSettings n = in.normalized();
    QCOMPARE(in, before);  // the object itself stays
    QCOMPARE(n.map_type, QStringLiteral("標準地図"));
    QStringList ids;
    // The ids follow the order of the row table, not the order in which they were set; zz is gone,
    // and the missing unw, ts and ar_dr have been added.
    for (const auto& [id, v] : n.rows) ids << id;
    QCOMPARE(ids, QStringList({"dif", "unw", "ts", "ar_dr", "qe_qu", "other"}));
    SettingRowValues qe = odd;
    // Of the odd values doubled alone is corrected; palette, direction and both ends are kept as
    // given.
    qe.doubled = false;
    QCOMPARE(*n.row(QStringLiteral("qe_qu")), qe);
    QCOMPARE(*n.row(QStringLiteral("other")), qe);  // a row of its own, kept like the others
    QVERIFY(n.row(QStringLiteral("dif"))->doubled);
    QCOMPARE(*n.row(QStringLiteral("unw")), default_row_values_for_spec(*row_spec(QStringLiteral("unw"))));
    QCOMPARE(n.normalized(), n);
    // Equality ignores the order of the rows, not their values.
    CommonSettings shuffled;
    shuffled.map_type = n.map_type;
    // Setting the rows in reverse gives the same content in another order, which must still
    // compare equal. Changing the single row ts below must break the equality.
    for (auto it = n.rows.rbegin(); it != n.rows.rend(); ++it) shuffled.set_row(it->first, it->second);
    QCOMPARE(shuffled, n);
    shuffled.set_row(QStringLiteral("ts"), odd);
    QVERIFY(!(shuffled == n));
  }

  // The ids are keys in the settings file and their order is the order in which rows are written,
  // so a change to the table changes existing files.
  void row_table() {
    QStringList ids, units;
    for (const auto& s : ALL_ROW_SPECS()) {
      ids << s.id;
      units << s.unit;
    }
    QCOMPARE(ids, QStringList({"dif", "unw", "ts", "ar_dr", "qe_qu", "other"}));
    QCOMPARE(units, QStringList({"cm", "cm", "cm", "cm/year", "cm/year", ""}));
    QCOMPARE(DEFAULT_ROW_SPECS().size(), 6);
    QVERIFY(HIDDEN_ROW_SPECS().isEmpty());
    QCOMPARE(DEFAULT_ROW_SPECS()[3].label, QStringLiteral("変位速度画像データ\n（南行、北行）"));
    QCOMPARE(DEFAULT_ROW_SPECS()[5].label, QStringLiteral("その他の画像データ"));
    // The other files (coherence most often) start grey over 0 … 1.
    SettingRowValues other;
    other.palette = QStringLiteral("gray");
    other.min_value = 0;
    other.max_value = 1;
    QCOMPARE(default_row_values_for_spec(*row_spec(QStringLiteral("other"))), other);
    // The first option, 標準地図, is also the one that replaces an unknown map type when settings are
    // normalised.
    QCOMPARE(DEFAULT_MAP_TYPE_OPTIONS(), QStringList({"標準地図", "淡色地図", "白地図", "English", "写真"}));
    // An id outside the table gets the plain default.
    const SettingRowValues v = default_row_values_for_spec(SettingRowSpec{QStringLiteral("zz"), QString()});
    QCOMPARE(v, SettingRowValues{});
  }

  void default_file_matches_golden_bytes() {
    QTemporaryDir dir;
    // Neither nested nor settings exists yet, so saving has to create both folders.
    const QString path = dir.path() + QStringLiteral("/nested/settings/common_settings.json");
    save_settings(default_settings(), path);
    // The macro is a string literal joined to the file name at compile time. The comparison is on
    // bytes, so indentation, member order and the end of the file count too.
    QCOMPARE(read_file(path), read_file(QStringLiteral(MIRELO_COLOUR_TEST_DATA "/common_settings_defaults.json")));
    QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
#ifndef _WIN32
    // The user's alone, whatever the umask (on Windows, the folder's access list says so).
    QCOMPARE(QString::number(mode_of(path), 8), QStringLiteral("600"));
    QCOMPARE(QString::number(mode_of(QFileInfo(path).absolutePath()), 8), QStringLiteral("700"));
#endif
  }

  // A file as the program wrote it before (whole ends, the other row at its old values), one with
  // typed decimal ends, and one without the other row: each is read and written back with every
  // row it has byte for byte; the missing row is added with its defaults.
  void file_rewritten_byte_for_byte_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("expected");  // the rewritten file
    QTest::addColumn<QString>("row");
    QTest::addColumn<std::optional<double>>("min_value");
    QTest::addColumn<std::optional<double>>("max_value");
    using O = std::optional<double>;
    QTest::newRow("whole ends") << "common_settings_whole_ends.json"
                                << "common_settings_whole_ends.json"
                                << "ts" << O(-5) << O(7);
    // Here other has automatic ends, as read from the file. They must stay automatic and not be
    // replaced by the 0 and 1 of the table default, which is meant for a missing row.
    QTest::newRow("whole ends, other row") << "common_settings_whole_ends.json"
                                           << "common_settings_whole_ends.json"
                                           << "other" << O() << O();
    QTest::newRow("decimal ends") << "common_settings_decimal_ends.json"
                                  << "common_settings_decimal_ends.json"
                                  << "ts" << O(-20.5) << O(10.25);
    QTest::newRow("decimal ends, small") << "common_settings_decimal_ends.json"
                                         << "common_settings_decimal_ends.json"
                                         << "qe_qu" << O(-0.5) << O(0.5);
    // The one case whose expected file differs from its fixture: other is added on loading with
    // the ends 0 and 1.
    QTest::newRow("without the other row") << "common_settings_without_other.json"
                                           << "common_settings_without_other_rewritten.json"
                                           << "other" << O(0) << O(1);
  }
  void file_rewritten_byte_for_byte() {
    QFETCH(QString, fixture);
    QFETCH(QString, expected);
    QFETCH(QString, row);
    QFETCH(std::optional<double>, min_value);
    QFETCH(std::optional<double>, max_value);
    const QString data = QStringLiteral(MIRELO_COLOUR_TEST_DATA "/");
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    // The test works on a copy, because saving replaces the file it is given and the fixture must
    // stay as it is.
    QVERIFY(QFile::copy(data + fixture, path));
    LogCapture log;
    const CommonSettings s = load_settings(path);
    QCOMPARE(log.errors(), 0);
    QVERIFY(s.row(row));
    QCOMPARE(s.row(row)->min_value, min_value);
    QCOMPARE(s.row(row)->max_value, max_value);
    save_settings(s, path);
    QCOMPARE(read_file(path), read_file(data + expected));
  }

  void save_and_read_back() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    CommonSettings s = default_settings();
    s.map_type = QStringLiteral("写真");
    SettingRowValues ts = *s.row(QStringLiteral("ts"));
    // Japanese text, double quotes and a backslash: the last two need escaping in JSON, the first
    // must stay readable in the file.
    ts.palette = QStringLiteral("カラー \"1\"\\");
    ts.min_value = -5;
    ts.max_value = 7.75;
    s.set_row(QStringLiteral("ts"), ts);
    // A temporary file left by an interrupted save must neither stop the next one nor leave its
    // bytes in the result.
    QVERIFY(write_file(path + QStringLiteral(".tmp"), "left over"));
    save_settings(s, path);
    QCOMPARE(load_settings(path), s);
    const QByteArray bytes = read_file(path);
    QVERIFY(bytes.contains("\"map_type\": \"写真\""));  // not escaped
    // min_value is the last member of its row, hence a line break and no comma after it; max_value
    // stands before it and has one.
    QVERIFY(bytes.contains("\"min_value\": -5\n"));
    QVERIFY(bytes.contains("\"max_value\": 7.75,"));
    QVERIFY(!QFile::exists(path + QStringLiteral(".tmp")));
    // Saving writes what it is given: no normalisation on the way.
    CommonSettings raw;
    raw.map_type = QStringLiteral("地形図");
    save_settings(raw, path);
    // An unknown map type and an empty row list are written as they are; they would be replaced on
    // the next load. The text has two blanks of indentation and no line break at the end.
    QCOMPARE(read_file(path), QByteArray("{\n  \"map_type\": \"地形図\",\n  \"rows\": {}\n}"));
  }

  void save_never_writes_through_links() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    const QString victim = dir.path() + QStringLiteral("/victim");
    const QString victim2 = dir.path() + QStringLiteral("/victim2");
    QVERIFY(write_file(victim, "keep"));
    QVERIFY(write_file(victim2, "keep too"));
    // One link sits at the temporary name and one at the final name. Opening the first for writing
    // would overwrite victim, and writing straight to the second would overwrite victim2.
    SYMLINK_OR_SKIP(victim, path + QStringLiteral(".tmp"));
    SYMLINK_OR_SKIP(victim2, path);
    save_settings(default_settings(), path);
    QCOMPARE(read_file(victim), QByteArray("keep"));
    QCOMPARE(read_file(victim2), QByteArray("keep too"));
    // The final link has been replaced by a regular file, so the new settings are really at this
    // path and not behind it.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(load_settings(path), default_settings());
  }

  void read_only_folder_fails_and_keeps_the_old_file() {
#ifdef _WIN32
    QSKIP("Windows ignores a folder's read-only mode: no folder refuses a new file by its mode");
#else
    OpenTempDir dir;
    const QString folder = dir.path() + QStringLiteral("/settings");
    const QString path = folder + QStringLiteral("/common_settings.json");
    CommonSettings old = default_settings();
    // Differs from the defaults that are saved later, so an old file that was overwritten after
    // all would show.
    old.map_type = QStringLiteral("白地図");
    save_settings(old, path);
    const QByteArray before = read_file(path);
    ::chmod(QFile::encodeName(path).constData(), 0644);
    ::chmod(QFile::encodeName(folder).constData(), 0555);
    // An exception cannot leave the child process, so it is caught there and turned into text: the
    // error code first, then the message.
    const QString report = run_unprivileged([&] {
      try {
        save_settings(default_settings(), path);
        return QStringLiteral("saved");
      } catch (const std::system_error& e) {
        return QStringLiteral("error %1: %2").arg(e.code().value()).arg(QString::fromLocal8Bit(e.what()));
      }
    });
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // The code is compared as a number, so the check does not depend on the language of the
    // system's messages. The temporary name in the message shows that saving failed while making
    // that file, before the old one was touched.
    QVERIFY2(report.startsWith(QStringLiteral("error %1:").arg(EACCES)), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("common_settings.json.tmp")), qPrintable(report));
    QCOMPARE(read_file(path), before);
    QCOMPARE(load_settings(path), old);
#endif
  }

  // A write that fails half way (here: the file size limit of the process, which holds for root as
  // well) leaves no temporary file, keeps an existing file as it was, and says why.
  void failed_write_keeps_the_old_file_data() {
    QTest::addColumn<bool>("existing");
    QTest::newRow("over an existing file") << true;
    QTest::newRow("to a new name") << false;
  }
  void failed_write_keeps_the_old_file() {
#ifdef _WIN32
    QSKIP("Windows has no per-process file size limit (RLIMIT_FSIZE) to fail a write half way");
#else
    QFETCH(bool, existing);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/common_settings.json");
    // Holds no rows and is saved by the parent, before any limit is set, so this first save is not
    // affected.
    CommonSettings old;
    old.map_type = QStringLiteral("白地図");
    if (existing) save_settings(old, path);
    const QByteArray before = read_file(path);
    // Makes sure that the text is well over the 100 bytes allowed below; a shorter one would be
    // saved whole and the test would prove nothing.
    QVERIFY(settings_file_text(default_settings()).size() > 200);
    // By default SIGXFSZ ends a process that exceeds the limit. Ignoring it makes the write fail
    // with EFBIG instead, which save_settings can report.
    const QString report = run_in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      // Lowers the soft limit and keeps the hard one as read, which needs no privileges. The first
      // 100 bytes can still be written, so the failure comes in the middle of the file. The pipe
      // for the report is not a regular file and is not limited.
      limit.rlim_cur = 100;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return QStringLiteral("setrlimit failed");
      try {
        save_settings(default_settings(), path);
        return QStringLiteral("saved");
      } catch (const std::system_error& e) {
        return QStringLiteral("error %1: %2").arg(e.code().value()).arg(QString::fromLocal8Bit(e.what()));
      }
    });
    QVERIFY2(report.startsWith(QStringLiteral("error %1:").arg(EFBIG)), qPrintable(report));
    QVERIFY2(report.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(report));
    QVERIFY(!QFileInfo::exists(path + QStringLiteral(".tmp")));
    // For a new name, a failed save must not leave a file there at all; an existing one must still
    // be there, with its bytes compared below.
    QCOMPARE(QFileInfo::exists(path), existing);
    QCOMPARE(read_file(path), before);
#endif
  }

  void save_error_when_the_folder_cannot_be_made() {
    QTemporaryDir dir;
    // A regular file takes the name that the folder would need, so creating the folder fails even
    // for root.
    QVERIFY(write_file(dir.path() + QStringLiteral("/settings"), "a file where the folder should be"));
    QVERIFY_THROWS_EXCEPTION(std::system_error,
                             save_settings(default_settings(), dir.path() + QStringLiteral("/settings/x.json")));
  }

  // Columns: the row key, the typed ends, the automatic range if there is one, and either a
  // failure or the expected ends. Unused numbers are filled with 0.
  void range_rule_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::optional<double>>("min_value");
    QTest::addColumn<std::optional<double>>("max_value");
    QTest::addColumn<bool>("has_auto");
    QTest::addColumn<double>("auto_min");
    QTest::addColumn<double>("auto_max");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<double>("mn");
    QTest::addColumn<double>("mx");
    using O = std::optional<double>;
    // dif is fixed at -12 to 12: the typed 1 and 5 have no effect, and since no end comes from the
    // image, the missing automatic range is no failure.
    QTest::newRow("dif ignores manual ends") << "dif" << O(1) << O(5) << false << 0.0 << 0.0 << false << -12.0 << 12.0;
    QTest::newRow("dif needs no automatic range")
        << " dif " << O() << O() << false << 0.0 << 0.0 << false << -12.0 << 12.0;
    // Automatic ends of qe_qu reach at least ±3: -1.2 becomes -3 and 0.8 becomes 3. The blanks
    // around the key are trimmed first.
    QTest::newRow("qe_qu widened to ±3") << "  qe_qu " << O() << O() << true << -1.2 << 0.8 << false << -3.0 << 3.0;
    QTest::newRow("qe_qu wider than ±3") << "qe_qu" << O() << O() << true << -5.5 << 4.0 << false << -5.5 << 4.0;
    // The widening applies per end: the typed -1 stays, while the automatic 0.5 still becomes 3.
    QTest::newRow("qe_qu manual minimum untouched")
        << "qe_qu" << O(-1) << O() << true << -0.5 << 0.5 << false << -1.0 << 3.0;
    // The typed minimum 10 lies above the automatic maximum 4, so the two change places and give 4
    // to 10.
    QTest::newRow("swap with an automatic end") << "ts" << O(10) << O() << true << -4.0 << 4.0 << false << 4.0 << 10.0;
    // With both ends typed, the reversed order is taken as the user's wish and kept.
    QTest::newRow("both manual kept reversed")
        << "ts" << O(10) << O(-4) << true << -4.0 << 4.0 << false << 10.0 << -4.0;
    QTest::newRow("automatic end without range fails")
        << "unw" << O(1) << O() << false << 0.0 << 0.0 << true << 0.0 << 0.0;
    // An empty key stands for no key at all; the test passes nullopt for it.
    QTest::newRow("both automatic without range fails")
        << "" << O() << O() << false << 0.0 << 0.0 << true << 0.0 << 0.0;
    QTest::newRow("both manual without range") << "unw" << O(-2) << O(8) << false << 0.0 << 0.0 << false << -2.0 << 8.0;
    QTest::newRow("automatic as given") << "ar_dr" << O() << O() << true << -0.25 << 1.75 << false << -0.25 << 1.75;
    QTest::newRow("other key, manual max") << "other" << O() << O(2) << true << -7.0 << 7.0 << false << -7.0 << 2.0;
    QTest::newRow("typed fractions kept") << "ts" << O(-0.5) << O(0.5) << true << -4.0 << 4.0 << false << -0.5 << 0.5;
  }
  void range_rule() {
    QFETCH(QString, key);
    QFETCH(std::optional<double>, min_value);
    QFETCH(std::optional<double>, max_value);
    QFETCH(bool, has_auto);
    QFETCH(double, auto_min);
    QFETCH(double, auto_max);
    QFETCH(bool, fails);
    QFETCH(double, mn);
    QFETCH(double, mx);
    SettingRowValues rs;
    rs.min_value = min_value;
    rs.max_value = max_value;
    // Palette and direction are set to unusual values to show that the range does not depend on
    // them.
    rs.palette = QStringLiteral("ignored");
    rs.reversed = true;
    std::optional<std::pair<double, double>> automatic;
    if (has_auto) automatic = std::pair{auto_min, auto_max};
    const std::optional<QString> k = key.isEmpty() ? std::nullopt : std::optional<QString>(key);
    if (fails) {
      // Caught by hand rather than with a macro, because the text of the exception is compared as
      // well. Without an exception QFAIL ends the test here.
      try {
        compute_effective_colorbar_minmax(k, rs, automatic);
        QFAIL("no failure");
      } catch (const SettingsError& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("compute_effective_colorbar_minmax: auto_minmax is required when AUTO is selected."));
      }
      // The expected ends of a failing row are mere fillers and must not be compared.
      return;
    }
    const auto [lo, hi] = compute_effective_colorbar_minmax(k, rs, automatic);
    QCOMPARE(lo, mn);
    QCOMPARE(hi, mx);
  }

  // The range a scale shows: typed ends exactly as typed, ends from the image rounded outward to
  // whole numbers (as before), the fall-back where an automatic end has no range.
  void scale_range_data() {
    // The same inputs as for the range rule, but without a failure column: this function gives a
    // range even where the rule above would throw.
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::optional<double>>("min_value");
    QTest::addColumn<std::optional<double>>("max_value");
    QTest::addColumn<bool>("has_auto");
    QTest::addColumn<double>("auto_min");
    QTest::addColumn<double>("auto_max");
    QTest::addColumn<double>("mn");
    QTest::addColumn<double>("mx");
    using O = std::optional<double>;
    // The minimum is rounded down and the maximum up, so -1.7 to 1.7 becomes -2 to 2 and no value
    // of the image falls outside the scale.
    QTest::newRow("automatic rounded outward") << "ts" << O() << O() << true << -1.7 << 1.7 << -2.0 << 2.0;
    QTest::newRow("unw automatic") << "unw" << O() << O() << true << -2.3 << 5.1 << -3.0 << 6.0;
    QTest::newRow("whole automatic unchanged") << "unw" << O() << O() << true << 0.0 << 100.0 << 0.0 << 100.0;
    QTest::newRow("typed -0.5 … 0.5 exact") << "ts" << O(-0.5) << O(0.5) << true << -1.7 << 1.7 << -0.5 << 0.5;
    QTest::newRow("typed -20.5, automatic maximum") << "ts" << O(-20.5) << O() << true << -1.7 << 1.7 << -20.5 << 2.0;
    // The typed 10.5 is above the automatic 4.2, so they change places before rounding. The 4.2 is
    // now the lower end and goes down to 4, not up to 5; the typed end keeps its fraction in its
    // new place.
    QTest::newRow("swapped: the typed end stays exact") << "ts" << O(10.5) << O() << true << -4.2 << 4.2 << 4.0 << 10.5;
    // The typed -0.25 is neither widened nor rounded, while the automatic 0.5 is widened to 3.
    QTest::newRow("qe_qu typed minimum") << "qe_qu" << O(-0.25) << O() << true << -0.5 << 0.5 << -0.25 << 3.0;
    // The missing maximum is the typed minimum with its sign turned, 0.5. With nothing typed
    // either, the next row falls back to -1 to 1.
    QTest::newRow("no range: mirrored typed end") << "unw" << O(-0.5) << O() << false << 0.0 << 0.0 << -0.5 << 0.5;
    QTest::newRow("no range, nothing typed") << "unw" << O() << O() << false << 0.0 << 0.0 << -1.0 << 1.0;
    QTest::newRow("dif fixed") << "dif" << O(-0.5) << O(0.5) << true << -1.0 << 1.0 << -12.0 << 12.0;
  }
  void scale_range() {
    QFETCH(QString, key);
    QFETCH(std::optional<double>, min_value);
    QFETCH(std::optional<double>, max_value);
    QFETCH(bool, has_auto);
    QFETCH(double, auto_min);
    QFETCH(double, auto_max);
    QFETCH(double, mn);
    QFETCH(double, mx);
    SettingRowValues rs;
    rs.min_value = min_value;
    rs.max_value = max_value;
    std::optional<std::pair<double, double>> automatic;
    if (has_auto) automatic = std::pair{auto_min, auto_max};
    const auto [lo, hi] = colorbar_scale_range(key, rs, automatic);
    QCOMPARE(lo, mn);
    QCOMPARE(hi, mx);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstCommonSettings)
#include "tst_common_settings.moc"
