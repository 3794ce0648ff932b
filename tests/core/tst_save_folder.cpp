// The save folder every window shares: the folder of the last saved file, the home folder when
// that folder has gone, and no change (no echo) for a path that is no saved file.
#include "save_folder.h"
#include "test_main.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstSaveFolder : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;

  QString touch(const QString& rel) {
    const QString p = _dir.filePath(rel);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    return f.open(QIODevice::WriteOnly) ? p : QString();
  }

 private slots:
  void proposes_the_folder_of_the_last_saved_file() {
    SaveFolder folder(QStringLiteral("/no/such/folder"));
    QCOMPARE(folder.dir(), QDir::homePath());  // a folder that is gone is not proposed
    QCOMPARE(folder.remembered(), QStringLiteral("/no/such/folder"));

    const QString first = touch(QStringLiteral("a/first.png"));
    QVERIFY(folder.remember(first));
    QCOMPARE(folder.dir(), _dir.filePath(QStringLiteral("a")));
    QVERIFY(!folder.remember(first));  // the same folder again: nothing to announce

    const QString second = touch(QStringLiteral("b/second.tif"));
    QVERIFY(folder.remember(second));
    QCOMPARE(folder.dir(), _dir.filePath(QStringLiteral("b")));

    QVERIFY(QDir(_dir.filePath(QStringLiteral("b"))).removeRecursively());
    QCOMPARE(folder.dir(), QDir::homePath());
    QCOMPARE(folder.remembered(), _dir.filePath(QStringLiteral("b")));
  }

  void ignores_what_is_no_saved_file_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << QString();
    QTest::newRow("missing file") << _dir.filePath(QStringLiteral("c/never-written.png"));
    QTest::newRow("a folder") << _dir.path();
  }
  void ignores_what_is_no_saved_file() {
    QFETCH(QString, path);
    SaveFolder folder;
    const QString kept = touch(QStringLiteral("kept/x.png"));
    QVERIFY(folder.remember(kept));
    QVERIFY(!folder.remember(path));
    QCOMPARE(folder.dir(), QFileInfo(kept).absolutePath());
  }

  void the_process_has_one() {
    QCOMPARE(SaveFolder::shared().get(), SaveFolder::shared().get());
    QVERIFY(SaveFolder().dir() == QDir::homePath());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstSaveFolder)
#include "tst_save_folder.moc"
