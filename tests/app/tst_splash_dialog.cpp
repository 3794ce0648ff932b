/*
 * Operates the start-up notice as a user would and checks when it leaves its marker file. Each
 * data row sets the check box, closes the dialog by button, window close or Escape, and then looks
 * for the file. A second test reads title, size and text without showing the dialog.
 */
#include "splash_dialog.h"
#include "test_main.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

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
    // The dialog must really be on screen first, or the isVisible check after closing would prove
    // nothing.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.check_box()->setChecked(ticked);
    if (how == QStringLiteral("button")) {
      // The button is found by its label; if that text changes, nothing is clicked and the
      // isVisible check fails.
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

  void notice_shows_whole_text_at_fixed_size() {
    SplashDialog dlg(QStringLiteral("/nonexistent/splash.json"));
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Mireloビューア"));
    // Equal minimum and maximum sizes are what keep a Qt window from being resized.
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
    auto* text = dlg.findChild<QTextBrowser*>();
    QVERIFY(text);
    QCOMPARE(text->width(), 480);
    // The browser is at least as tall as its laid-out document, so the notice can be read without
    // scrolling.
    QVERIFY(text->height() >= int(text->document()->size().height()));
    QVERIFY(text->openExternalLinks());
    QVERIFY(text->toHtml().contains(SplashDialog::terms_url()));
  }
};

MIRELO_TEST_MAIN(TstSplashDialog)
#include "tst_splash_dialog.moc"
