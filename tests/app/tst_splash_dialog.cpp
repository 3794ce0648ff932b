/*
 * Drives the notice dialog as a user would and then looks at the disk, where a marker file records
 * that the notice is turned off. The box's state and the way of closing together decide whether
 * the marker appears; other rows put something else at its name first and check that it gets
 * replaced. The last slot checks only the constructed dialog, its layout and its links, without
 * closing it.
 */
#include "splash_dialog.h"
#include "test_main.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

class TstSplashDialog : public QObject {
  Q_OBJECT

 private slots:
  void marker_written_on_close_data() {
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("written");
    QTest::newRow("button, ticked") << true << "button" << true;
    QTest::newRow("window close, ticked") << true << "close" << true;
    QTest::newRow("button, not ticked") << false << "button" << false;
    // Escape discards the choice: even a ticked box leaves no marker.
    QTest::newRow("escape, ticked") << true << "escape" << false;
  }
  void marker_written_on_close() {
    QFETCH(bool, ticked);
    QFETCH(QString, how);
    QFETCH(bool, written);
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("splash.json"));
    SplashDialog dlg(marker);
    dlg.show();
    // Once the window is known to have been on screen, the isVisible() check below proves that it
    // was closed and not that it never appeared.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.check_box()->setChecked(ticked);
    if (how == QStringLiteral("button")) {
      // The button is found by its label. Should the label change, nothing is clicked and the
      // visibility check below fails.
      for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("閉じる")) b->click();
    } else if (how == QStringLiteral("close")) {
      dlg.close();
    } else {
      QTest::keyClick(&dlg, Qt::Key_Escape);
    }
    QVERIFY(!dlg.isVisible());
    QCOMPARE(QFile::exists(marker), written);
    if (written) {
      QFile f(marker);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("\n"));
    }
  }

#ifndef _WIN32
  // Whatever stands at the marker's name is replaced by the marker: a FIFO is not written into, a
  // link does not carry the marker (or its truncation) to its target.
  void marker_replaces_what_stands_there_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("link to a file") << "link to a file";
  }
  void marker_replaces_what_stands_there() {
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("splash.json"));
    const QString target = dir.filePath(QStringLiteral("elsewhere.txt"));
    // Stays -1 in the link rows, which open no FIFO. The non-blocking open for reading returns at
    // once, though no writer exists yet.
    int reader = -1;
    if (what == QLatin1String("fifo")) {
      QVERIFY(::mkfifo(QFile::encodeName(marker).constData(), 0600) == 0);
      // A reader keeps a writer of the FIFO from blocking, so that a wrong write shows as one.
      reader = ::open(QFile::encodeName(marker).constData(), O_RDONLY | O_NONBLOCK);
      QVERIFY(reader >= 0);
    } else {
      if (what == QLatin1String("link to a file")) {
        QFile t(target);
        QVERIFY(t.open(QIODevice::WriteOnly));
        t.write("someone else's file");
      }
      // A symbolic link can be made without its target, so the dangling row needs no file at the
      // other end.
      QVERIFY(QFile::link(target, marker));
    }
    // A FIFO or a dangling link must not count as the marker. The link to a file is exempt, as a
    // file does exist behind it.
    QVERIFY(!SplashDialog::turned_off(marker) || what == QLatin1String("link to a file"));
    {
      // The dialog is closed and destroyed inside this block, before the marker is examined. It is
      // never shown here, and close() still has to write.
      SplashDialog dlg(marker);
      dlg.check_box()->setChecked(true);
      dlg.close();
    }
    if (reader >= 0) ::close(reader);
    const QFileInfo fi(marker);
    // isFile() follows links, so a surviving link to a file would pass it; isSymLink() rules that
    // out.
    QVERIFY(fi.isFile() && !fi.isSymLink());
    QFile f(marker);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("\n"));
    if (what == QLatin1String("link to a file")) {
      QFile t(target);
      QVERIFY(t.open(QIODevice::ReadOnly));
      QCOMPARE(t.readAll(), QByteArray("someone else's file"));
    } else {
      // Writing through the dangling link would have created its target.
      QVERIFY(!QFile::exists(target));
    }
    QVERIFY(SplashDialog::turned_off(marker));
  }
#endif

  void notice_shows_whole_text_at_fixed_size() {
    SplashDialog dlg(QStringLiteral("/nonexistent/splash.json"));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Mireloビューア"));
    // Equal minimum and maximum sizes leave the user nothing to resize.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    auto* text = dlg.findChild<QTextBrowser*>();
    QVERIFY(text);
    QCOMPARE(text->width(), 480);
    // The browser must be at least as tall as its laid-out text, so that no part of the notice is
    // hidden behind scrolling.
    QVERIFY(text->height() >= int(text->document()->size().height()));
    QVERIFY(text->openExternalLinks());
    QVERIFY(text->toHtml().contains(SplashDialog::terms_url()));
  }
};

MIRELO_TEST_MAIN(TstSplashDialog)
#include "tst_splash_dialog.moc"
