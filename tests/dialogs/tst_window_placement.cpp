// Where the program puts a new window: inside the available area of a screen, moved and shrunk
// as little as possible.
#include "test_main.h"
#include "window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

class TstWindowPlacement : public QObject {
  Q_OBJECT

 private slots:
  void fit_data() {
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");
    const QRect screen(0, 0, 1600, 900);
    // QMargins takes left, top, right, bottom, so this frame costs 16 pixels of width and 39 of
    // height; the wanted and placed rectangles are client areas without it.
    const QMargins none, frame(8, 31, 8, 8);
    QTest::newRow("inside stays") << QRect(100, 100, 800, 600) << none << screen << QRect(100, 100, 800, 600);
    // The chart window at a parent's corner + 40 on a 1600-wide screen.
    QTest::newRow("chart beyond the right edge")
        << QRect(846, 140, 1200, 700) << none << screen << QRect(400, 140, 1200, 700);
    // The frame counts at the bottom: 900 - 8 - 600 = 292 is the lowest top edge at which the
    // window with its frame still fits.
    QTest::newRow("beyond the bottom, with frame")
        << QRect(200, 500, 800, 600) << frame << screen << QRect(200, 292, 800, 600);
    QTest::newRow("left of and above the area")
        << QRect(-300, -50, 400, 300) << frame << screen << QRect(8, 31, 400, 300);
    // Shrunk only to what the frame leaves: 1600 - 16 = 1584 wide and 900 - 39 = 861 high,
    // starting at 8,31.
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
    // A rule for each row, apart from its expected rectangle: the placed window including its
    // frame must lie within the available area.
    QVERIFY(available.contains(got.marginsAdded(frame)));
  }

  // A remembered place on the screens of today: the screen it overlaps most, else the nearest,
  // then fitted as a new window is.
  void restored_data() {
    QTest::addColumn<QRect>("wanted");  // client area as remembered
    QTest::addColumn<QList<QRect>>("areas");
    QTest::addColumn<QRect>("placed");
    const QRect one(0, 0, 1600, 1000), left(0, 0, 1600, 900), right(1600, 0, 1280, 1024);
    QTest::newRow("3000 x 2500 at (-1400, 20) on 1600 x 1000")
        << QRect(-1400, 20, 3000, 2500) << QList<QRect>{one} << QRect(8, 31, 1584, 961);
    QTest::newRow("inside stays") << QRect(100, 100, 800, 600) << QList<QRect>{one} << QRect(100, 100, 800, 600);
    // With the frame the window spans x from 1392 to 2208, so 208 columns lie on the left screen
    // and 608 on the right one; the right one wins and the left edge becomes 1600 + 8 = 1608.
    QTest::newRow("mostly on the second screen")
        << QRect(1400, 100, 800, 600) << QList<QRect>{left, right} << QRect(1608, 100, 800, 600);
    // There is no overlap at all, so the nearest screen is taken; its right end is 2880, and 2880
    // - 8 - 800 = 2072.
    QTest::newRow("beyond the right of both")
        << QRect(5000, 200, 800, 600) << QList<QRect>{left, right} << QRect(2072, 200, 800, 600);
    QTest::newRow("above the first") << QRect(300, -2000, 800, 600) << QList<QRect>{left, right}
                                     << QRect(300, 31, 800, 600);
    QTest::newRow("a screen that is gone, on the left")
        << QRect(-1900, 50, 1200, 800) << QList<QRect>{left, right} << QRect(8, 50, 1200, 800);
  }
  void restored() {
    QFETCH(QRect, wanted);
    QFETCH(QList<QRect>, areas);
    QFETCH(QRect, placed);
    const QMargins frame(8, 31, 8, 8);
    // The screen is chosen with the frame included, the same outline that the final check holds
    // against the area.
    const QRect area = window_placement::area_for(wanted.marginsAdded(frame), areas);
    QVERIFY(areas.contains(area));
    const QRect got = window_placement::fit(wanted, frame, area);
    QCOMPARE(got, placed);
    QVERIFY(area.contains(got.marginsAdded(frame)));
  }

  // With no screens the result is an invalid rectangle, which a caller can tell from a real area.
  void no_screen_no_area() { QVERIFY(!window_placement::area_for(QRect(0, 0, 10, 10), {}).isValid()); }

  // A window shown at its parent's corner + 40 stays on the parent's screen.
  void place_keeps_a_window_on_the_screen() {
    QWidget parent;
    const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
    // The parent starts 300 pixels before the right edge, so its corner + 40 leaves about 260
    // pixels for a child 1200 wide: place() has to move it left.
    parent.setGeometry(avail.right() - 300, avail.top() + 50, 250, 200);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QWidget child;
    child.resize(1200, 700);
    window_placement::place(&child, &parent, parent.frameGeometry().topLeft() + QPoint(40, 40));
    child.show();
    // The window manager may add the frame only when the window is shown, so frameGeometry() is
    // checked once the window is exposed.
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
