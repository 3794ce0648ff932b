// The status-bar texts of a viewer window: values in a short form, and the position read-out.
#include "status_text.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

class TstStatusText : public QObject {
  Q_OBJECT

 private slots:
  void value_data() {
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("text");
    QTest::newRow("six decimals") << 1499.5 << "1499.500000";
    QTest::newRow("zero") << 0.0 << "0.000000";
    QTest::newRow("below the sixth decimal") << 1e-9 << "0.000000";
    QTest::newRow("negative") << -3.25 << "-3.250000";
    QTest::newRow("tiny negative") << -1.23e-30 << "0.000000";
    QTest::newRow("negative, rounds to zero") << -4e-7 << "0.000000";
    QTest::newRow("negative, rounds away from zero") << -6e-7 << "-0.000001";
    QTest::newRow("centimetres beyond the float range") << 3e38 * (12.0 / (2.0 * std::numbers::pi)) << "5.72958e+38";
    QTest::newRow("twelve characters") << 99999.5 << "99999.500000";
    QTest::newRow("negative, thirteen") << -99999.5 << "-99999.500000";
    QTest::newRow("one more digit") << 123456.5 << "1.23457e+05";
    QTest::newRow("rounds up past the width") << 99999.9999999 << "1.00000e+05";
    QTest::newRow("float maximum") << double(std::numeric_limits<float>::max()) << "3.40282e+38";
    QTest::newRow("negative float maximum") << -double(std::numeric_limits<float>::max()) << "-3.40282e+38";
    QTest::newRow("double maximum") << std::numeric_limits<double>::max() << "1.79769e+308";
    QTest::newRow("no data") << std::numeric_limits<double>::quiet_NaN() << "なし";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "inf";
  }
  void value() {
    QFETCH(double, v);
    QFETCH(QString, text);
    QCOMPARE(status_text::value(v), text);
    QVERIFY(text.size() <= (v < 0 ? 13 : 12));
  }

  void read_out_data() {
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("lat");
    QTest::addColumn<qlonglong>("tx");
    QTest::addColumn<qlonglong>("ty");
    QTest::addColumn<QString>("label");  // empty: no reading
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("text");
    QTest::newRow("phase") << 139.021 << 35.959 << 10LL << 20LL << "PHS" << 1499.5
                           << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) 1499.500000";
    QTest::newRow("amplitude") << 139.021 << 35.959 << 10LL << 20LL << "AMP" << 125.0
                               << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(AMP) 125.000000";
    QTest::newRow("no reading, left of the raster")
        << 138.995 << 35.989 << -3LL << 5LL << "" << 0.0 << "緯度: 35.989 経度: 138.995 X,Y:(-3,5) 値:---";
    QTest::newRow("three decimals, west and south")
        << -70.12349 << -33.45651 << 0LL << 0LL << "" << 0.0 << "緯度: -33.457 経度: -70.123 X,Y:(0,0) 値:---";
    QTest::newRow("no data") << 139.015 << 35.989 << 7LL << 5LL << "PHS" << std::numeric_limits<double>::quiet_NaN()
                             << "緯度: 35.989 経度: 139.015 X,Y:(7,5) 値(PHS) なし";
    QTest::newRow("large value") << 139.015 << 35.987 << 7LL << 6LL << "AMP" << 3e38
                                 << "緯度: 35.987 経度: 139.015 X,Y:(7,6) 値(AMP) 3.00000e+38";
  }
  void read_out() {
    QFETCH(double, lon);
    QFETCH(double, lat);
    QFETCH(qlonglong, tx);
    QFETCH(qlonglong, ty);
    QFETCH(QString, label);
    QFETCH(double, v);
    QFETCH(QString, text);
    std::optional<status_text::Reading> reading;
    if (!label.isEmpty()) reading = status_text::Reading{label, v};
    QCOMPARE(status_text::read_out(lon, lat, tx, ty, reading), text);
  }
};

QTEST_MAIN(TstStatusText)
#include "tst_status_text.moc"
