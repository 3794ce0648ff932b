// The range dialog of a region save: what the user types is what the save gets, and the title
// is not cut short.
#include "lat_lon_w.h"
#include "test_main.h"

#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QStyle>
#include <QTest>

#include <algorithm>

class TstLatLonW : public QObject {
  Q_OBJECT

 private slots:
  void typed_digits_are_kept_data() {
    QTest::addColumn<int>("box");  // 0 lat min, 1 lat max, 2 lon min, 3 lon max
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value");
    QTest::newRow("three decimals") << 0 << "35.705" << 35.705;
    QTest::newRow("seven decimals") << 1 << "35.7752501" << 35.7752501;
    QTest::newRow("longitude, five decimals") << 2 << "139.63299" << 139.63299;
    QTest::newRow("negative longitude") << 3 << "-70.1234567" << -70.1234567;
  }
  void typed_digits_are_kept() {
    QFETCH(int, box);
    QFETCH(QString, typed);
    QFETCH(double, value);
    LatLonW w(35.0, 36.0, -80.0, 140.0);
    QDoubleSpinBox* boxes[] = {w.lat_min_box, w.lat_max_box, w.lon_min_box, w.lon_max_box};
    QDoubleSpinBox* b = boxes[box];
    QLineEdit* edit = b->findChild<QLineEdit*>();
    QVERIFY(edit);
    edit->selectAll();
    QTest::keyClicks(edit, typed);
    b->interpretText();
    const auto [lat, lon] = w.get_latlon();
    const double got[] = {lat.first, lat.second, lon.first, lon.second};
    QCOMPARE(got[box], value);
  }

  // A shown extent names its pixel: the bounds come back to the seventh decimal.
  void shown_extent_keeps_seven_decimals() {
    LatLonW w(35.2062812, 36.0062812, 139.0037234, 140.0037234);
    const auto [lat, lon] = w.get_latlon();
    QCOMPARE(lat.first, 35.2062812);
    QCOMPARE(lat.second, 36.0062812);
    QCOMPARE(lon.first, 139.0037234);
    QCOMPARE(lon.second, 140.0037234);
  }

  void title_fits() {
    LatLonW w(35.0, 36.0, 139.0, 140.0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("保存画像の範囲指定"));
    // Title bars commonly set the title a quarter larger than the dialog's font, beside the
    // window's icon and three buttons about one and a half bars wide: a dialog as wide as its
    // fields alone cut the title short.
    const int bar = std::max(w.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &w), w.fontMetrics().height());
    const int title = w.fontMetrics().horizontalAdvance(w.windowTitle()) * 5 / 4;
    QVERIFY2(w.width() >= title + 11 * bar / 2,
             qPrintable(QStringLiteral("%1 wide for a title of %2 and bars of %3").arg(w.width()).arg(title).arg(bar)));
  }
};

MIRELO_TEST_MAIN(TstLatLonW)
#include "tst_lat_lon_w.moc"
