// Where the program puts a new window: inside the available area of a screen, moved and shrunk
// as little as possible.
#include "test_main.h"
#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

// fit is checked as plain arithmetic on rectangles, without a window; place is checked with real
// widgets on the primary screen.
class TstWindowPlacement : public QObject {
  Q_OBJECT

 private slots:
  void fit_data() {
    QTest::addColumn<QRect>("wanted");
    // The frame comes on top of the wanted and placed rectangles, which describe the window's
    // content, while the available area has to hold both.
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");
    const QRect screen(0, 0, 1600, 900);
    const QMargins none, frame(8, 31, 8, 8);
    // The size is kept and only the position moves if the window fits. In the next row 846 + 1200
    // passes 1600, so x becomes 1600 - 1200 = 400.
    QTest::newRow("inside stays") << QRect(100, 100, 800, 600) << none << screen << QRect(100, 100, 800, 600);
    // The chart window at a parent's corner + 40 on a 1600-wide screen.
    QTest::newRow("chart beyond the right edge")
        << QRect(846, 140, 1200, 700) << none << screen << QRect(400, 140, 1200, 700);
    // The lower frame counts too: 900 - 8 - 600 = 292.
    QTest::newRow("beyond the bottom, with frame")
        << QRect(200, 500, 800, 600) << frame << screen << QRect(200, 292, 800, 600);
    QTest::newRow("left of and above the area")
        << QRect(-300, -50, 400, 300) << frame << screen << QRect(8, 31, 400, 300);
    // Content shrinks to what the frame leaves: 1600 - 8 - 8 = 1584 wide and 900 - 31 - 8 = 861
    // high.
    QTest::newRow("larger than the area shrinks")
        << QRect(0, 0, 2000, 1200) << frame << screen << QRect(8, 31, 1584, 861);
    QTest::newRow("second screen, left of it")
        << QRect(1500, 100, 800, 600) << none << QRect(1600, 0, 1280, 1024) << QRect(1600, 100, 800, 600);
    QTest::newRow("task bar at the top") << QRect(10, 0, 300, 200) << none << QRect(0, 40, 1600, 860)
                                         << QRect(10, 40, 300, 200);
  }
  void fit() {
    QFETCH(QRect, wanted);
    QFETCH(QMargins, frame);
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    const QRect got = window_placement::fit(wanted, frame, available);
    QCOMPARE(got, placed);
    // Holds for every row, whatever position it expects: the content with its frame lies inside
    // the area.
    QVERIFY(available.contains(got.marginsAdded(frame)));
  }

  // A window shown at its parent's corner + 40 stays on the parent's screen.
  void place_keeps_a_window_on_the_screen() {
    QWidget parent;
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // Close to the right edge on purpose: a child 1200 wide, placed 40 further right, would run
    // far off the screen if it were not moved.
    parent.setGeometry(avail.right() - 300, avail.top() + 50, 250, 200);
    parent.show();
    // The frame is known only once the window system has shown the window, and frameGeometry() is
    // used below.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QWidget child;
    child.resize(1200, 700);
    window_placement::place(&child, &parent, parent.frameGeometry().topLeft() + QPoint(40, 40));
    child.show();
    QVERIFY(QTest::qWaitForWindowExposed(&child));
    QVERIFY2(avail.contains(child.frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4 outside %5x%6")
                                                                   .arg(child.frameGeometry().x())
                                                                   .arg(child.frameGeometry().y())
                                                                   .arg(child.frameGeometry().width())
                                                                   .arg(child.frameGeometry().height())
                                                                   .arg(avail.width())
                                                                   .arg(avail.height())));
  }
};

MIRELO_TEST_MAIN(TstWindowPlacement)
#include "tst_window_placement.moc"
