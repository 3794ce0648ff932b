// The program's own flags: answered without a display, a log or the lock; unknown options are
// refused with the usage instead of being taken for file names.
#include "command_line.h"
#include "test_main.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using command_line::Action;

// Checks command-line handling on two levels. The table-driven tests call command_line::decide on
// the full arguments and command_line::leftover on what Qt has left over, and compare the chosen
// action. The last test starts the built program, found through MIRELO_BUILD_BIN, in an
// environment stripped of display settings and compares exit status, output and side effects. Each
// test slot runs once per row of the slot with the same name plus _data.
class TestCommandLine : public QObject {
  Q_OBJECT

  static QString program() { return qEnvironmentVariable("MIRELO_BUILD_BIN") + QStringLiteral("/mirelo"); }

 private slots:
  void decide_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("action");
    QTest::addColumn<int>("status");
    QTest::newRow("files") << QStringList{"a.tif", "b.tif"} << int(Action::Run) << 0;
    QTest::newRow("nothing") << QStringList{} << int(Action::Run) << 0;
    QTest::newRow("help") << QStringList{"--help"} << int(Action::Help) << 0;
    QTest::newRow("-h after a file") << QStringList{"a.tif", "-h"} << int(Action::Help) << 0;
    QTest::newRow("version") << QStringList{"--version"} << int(Action::Version) << 0;
    QTest::newRow("unknown long option") << QStringList{"--nosuch", "a.tif"} << int(Action::Usage) << 2;
    // decide lets this single-dash option through, because Qt has not yet had its turn; a dash
    // option that still remains afterwards is refused by leftover, as the "-x" row below shows.
    QTest::newRow("Qt's own option is left to Qt") << QStringList{"-platform", "offscreen"} << int(Action::Run) << 0;
    // After "--" even a known flag is a file name, so the answer is Run, not Help.
    QTest::newRow("after -- a name") << QStringList{"--", "--help"} << int(Action::Run) << 0;
  }
  void decide() {
    QFETCH(QStringList, args);
    QFETCH(int, action);
    QFETCH(int, status);
    const auto d = command_line::decide(args, false);
    // The enum is compared as int because the data column is declared as int.
    QCOMPARE(int(d.action), action);
    QCOMPARE(d.status, status);
  }

  void leftover_data() {
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("action");
    // A lone "-" counts as a file name, not as an option.
    QTest::newRow("files") << QStringList{"a.tif", "-"} << int(Action::Run);
    QTest::newRow("option Qt did not take") << QStringList{"-x", "a.tif"} << int(Action::Usage);
    QTest::newRow("after --") << QStringList{"--", "-x.tif"} << int(Action::Run);
  }
  void leftover() {
    QFETCH(QStringList, files);
    QFETCH(int, action);
    QCOMPARE(int(command_line::leftover(files, false).action), action);
  }

  // The real program without any display: the answer, its status, and no per-user folder made.
  void program_without_display_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("lang");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out_has");
    QTest::addColumn<QString>("err_has");
    QTest::newRow("help en") << QStringList{"--help"} << "C" << 0 << "Usage: mirelo [FILE...]"
                             << "";
    QTest::newRow("help ja") << QStringList{"-h"} << "ja_JP.UTF-8" << 0 << "使い方: mirelo [ファイル...]"
                             << "";
    QTest::newRow("version") << QStringList{"--version"} << "C" << 0 << "Mirelo v"
                             << "";
    QTest::newRow("unknown") << QStringList{"--nosuch"} << "C" << 2 << ""
                             << "mirelo: unknown option: --nosuch";
  }
  void program_without_display() {
    QFETCH(QStringList, args);
    QFETCH(QString, lang);
    QFETCH(int, status);
    QFETCH(QString, out_has);
    QFETCH(QString, err_has);
    QTemporaryDir user;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANGUAGE", "LC_MESSAGES"})
      env.remove(QString::fromLatin1(v));
    // LC_ALL overrides the other locale categories, so the row alone decides the language whatever
    // the tester's own settings are.
    env.insert(QStringLiteral("LC_ALL"), lang);
    env.insert(QStringLiteral("LANG"), lang);
    // Points to a folder inside the temporary directory that is deliberately not created, so its
    // existence at the end would show that the program made it.
    env.insert(QStringLiteral("LOCALAPPDATA"), user.filePath(QStringLiteral("base")));
    p.setProcessEnvironment(env);
    p.start(program(), args);
    QVERIFY(p.waitForFinished(30000));
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), status);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (!out_has.isEmpty()) QVERIFY2(out.contains(out_has), qPrintable(out));
    // An empty err_has is a check too: nothing at all may be written to standard error. An empty
    // out_has merely skips the check of the output.
    if (!err_has.isEmpty()) {
      QVERIFY2(err.startsWith(err_has), qPrintable(err));
      QCOMPARE(err.count(QLatin1Char('\n')), 2);  // the reason and the usage
    } else {
      QVERIFY2(err.isEmpty(), qPrintable(err));
    }
    QVERIFY(!QFileInfo::exists(user.filePath(QStringLiteral("base"))));
  }
};

MIRELO_TEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
