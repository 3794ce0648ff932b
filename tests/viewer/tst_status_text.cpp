// The status-bar texts of a viewer window: values in a short form, and the position read-out.
#include "status_text.h"
#include "test_main.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <numbers>

// Pins the exact strings that the status_text functions return for values, position read-outs,
// copied lines and file-name dates. Qt Test pairs each check with the slot of the same name plus a
// _data suffix: it fills the table first, then runs the check once per row, which fetches its
// columns by name. The functions are called directly with plain arguments, so no window or raster
// is needed and the rows share no state. Strings are compared whole, so a changed label, space or
// decimal fails a row.
class TstStatusText : public QObject {
  Q_OBJECT

 private slots:
  void value_data() {
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("text");
    QTest::newRow("six decimals") << 1499.5 << "1499.500000";
    QTest::newRow("zero") << 0.0 << "0.000000";
    // A value that is not zero never reads as zero: below the sixth decimal it has an exponent.
    QTest::newRow("below the sixth decimal") << 1e-9 << "1.00000e-09";
    // An ordinary negative number keeps the fixed form; the sign alone does not bring in an
    // exponent.
    QTest::newRow("negative") << -3.25 << "-3.250000";
    QTest::newRow("tiny negative") << -2.3e-30 << "-2.30000e-30";
    // With six decimals -4e-7 would print as -0.000000, so the exponent form with five decimals is
    // expected instead.
    QTest::newRow("negative, would round to zero") << -4e-7 << "-4.00000e-07";
    QTest::newRow("positive, would round to zero") << 4.9e-7 << "4.90000e-07";
    // Negative zero compares equal to zero, so it takes the fixed form, and its sign must not
    // show.
    QTest::newRow("negative zero") << -0.0 << "0.000000";
    // The form depends on the rounded result, not on being under 1e-6: -6e-7 rounds to -0.000001,
    // which is not zero, so it stays fixed.
    QTest::newRow("negative, rounds away from zero") << -6e-7 << "-0.000001";
    // Six decimals at every size: a large value keeps its units digit.
    QTest::newRow("centimetres of a large float") << 3e12 * (12.0 / (2.0 * std::numbers::pi)) << "5729577951308.232422";
    // These rows lengthen the text from 12 to 13 and 14 characters, to show that length never
    // switches the form or drops decimals.
    QTest::newRow("twelve characters") << 99999.5 << "99999.500000";
    QTest::newRow("negative, thirteen") << -99999.5 << "-99999.500000";
    QTest::newRow("one more digit") << 123456.5 << "123456.500000";
    QTest::newRow("seven digits") << 1098099.0 << "1098099.000000";
    // The seventh decimal carries through all the nines, so the text gains a digit before the
    // point and still has six after it.
    QTest::newRow("rounds up to the next power") << 99999.9999999 << "100000.000000";
    // A float converts to double exactly, so all 39 digits before the point are expected, not an
    // exponent.
    QTest::newRow("float maximum") << double(std::numeric_limits<float>::max())
                                   << "340282346638528859811704183484516925440.000000";
    QTest::newRow("negative float maximum")
        << -double(std::numeric_limits<float>::max()) << "-340282346638528859811704183484516925440.000000";
    // The comparison is made on the text, so a NaN input does not meet the rule that NaN differs
    // from itself.
    QTest::newRow("no data") << std::numeric_limits<double>::quiet_NaN() << "なし";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "inf";
  }
  void value() {
    QFETCH(double, v);
    QFETCH(QString, text);
    QCOMPARE(status_text::value(v), text);
  }

  // The text is the same with or without a unit (other windows and tools compare it exactly); the
  // unit is shown beside it, and only where there is a value for it to qualify.
  void read_out_data() {
    // Longitude comes before latitude here and in the call, while the text prints latitude first;
    // swapping two values in a row would go wrong without a compile error.
    QTest::addColumn<double>("lon");
    QTest::addColumn<double>("lat");
    // The pixel columns are qlonglong, so the rows write 10LL and not 10: Qt Test checks at run
    // time that the streamed type matches the column's.
    QTest::addColumn<qlonglong>("tx");
    QTest::addColumn<qlonglong>("ty");
    QTest::addColumn<QString>("label");  // empty: no reading
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("beside");  // the unit shown beside the text
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("phase, no unit") << 139.021 << 35.959 << 10LL << 20LL << "PHS" << 1499.5 << ""
                                    << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) 1499.500000"
                                    << "";
    QTest::newRow("amplitude") << 139.021 << 35.959 << 10LL << 20LL << "AMP" << 125.0 << ""
                               << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(AMP) 125.000000"
                               << "";
    // Pixel indices left of the raster are printed with their sign. The 0.0 only fills the column,
    // since an empty label means no Reading is built.
    QTest::newRow("no reading, left of the raster") << 138.995 << 35.989 << -3LL << 5LL << "" << 0.0 << ""
                                                    << "緯度: 35.989 経度: 138.995 X,Y:(-3,5) 値:---"
                                                    << "";
    // Positions are rounded, not cut: -33.45651 becomes -33.457, while -70.12349 becomes -70.123.
    QTest::newRow("three decimals, west and south") << -70.12349 << -33.45651 << 0LL << 0LL << "" << 0.0 << ""
                                                    << "緯度: -33.457 経度: -70.123 X,Y:(0,0) 値:---"
                                                    << "";
    // Rounded to three decimals, -0.0004 and -0.0001 would both read -0.000; the minus is dropped
    // for positions as it is for the value.
    QTest::newRow("just south of the equator, just west of Greenwich")
        << -0.0004 << -0.0001 << 0LL << 0LL << "PHS" << -0.0 << ""
        << "緯度: 0.000 経度: 0.000 X,Y:(0,0) 値(PHS) 0.000000"
        << "";
    QTest::newRow("no data") << 139.015 << 35.989 << 7LL << 5LL << "PHS" << nan << ""
                             << "緯度: 35.989 経度: 139.015 X,Y:(7,5) 値(PHS) なし"
                             << "";
    QTest::newRow("large value") << 139.015 << 35.987 << 7LL << 6LL << "AMP" << 1098099.0 << ""
                                 << "緯度: 35.987 経度: 139.015 X,Y:(7,6) 値(AMP) 1098099.000000"
                                 << "";
    QTest::newRow("interferogram phase in radians") << 139.021 << 35.959 << 10LL << 20LL << "PHS" << -1.570796 << "rad"
                                                    << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) -1.570796"
                                                    << "rad";
    QTest::newRow("unw in centimetres") << 139.021 << 35.959 << 10LL << 20LL << "PHS" << -36.311172 << "cm"
                                        << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) -36.311172"
                                        << "cm";
    QTest::newRow("velocity") << 139.021 << 35.959 << 10LL << 20LL << "PHS" << 0.5 << "cm/year"
                              << "緯度: 35.959 経度: 139.021 X,Y:(10,20) 値(PHS) 0.500000"
                              << "cm/year";
    // The reading does carry "cm", but its value is NaN, so the unit shown beside the text must be
    // empty.
    QTest::newRow("no data has no unit") << 139.015 << 35.989 << 7LL << 5LL << "PHS" << nan << "cm"
                                         << "緯度: 35.989 経度: 139.015 X,Y:(7,5) 値(PHS) なし"
                                         << "";
    // The indices are printed as passed in; read_out gets no grid from which it could derive them
    // from the position.
    QTest::newRow("file pixel of a warped grid") << 139.5 << 35.5 << 1291LL << 219LL << "PHS" << 0.25 << "cm"
                                                 << "緯度: 35.500 経度: 139.500 X,Y:(1291,219) 値(PHS) 0.250000"
                                                 << "cm";
  }
  void read_out() {
    QFETCH(double, lon);
    QFETCH(double, lat);
    QFETCH(qlonglong, tx);
    QFETCH(qlonglong, ty);
    QFETCH(QString, label);
    QFETCH(double, v);
    QFETCH(QString, unit);
    QFETCH(QString, text);
    QFETCH(QString, beside);
    std::optional<status_text::Reading> reading;
    // Only a row with a label fills the optional; otherwise it stays empty, which is a different
    // case from a reading whose value is NaN.
    if (!label.isEmpty()) reading = status_text::Reading{label, v, unit};
    QCOMPARE(status_text::read_out(lon, lat, tx, ty, reading), text);
    QCOMPARE(status_text::unit(reading), beside);
  }

  // Decimals that name a pixel: the printed position is within a tenth of a pixel.
  void position_decimals_data() {
    QTest::addColumn<double>("pixel");
    QTest::addColumn<int>("decimals");
    // A tenth of this pixel is about 0.000028 degrees, for which five decimals would do; the
    // expected 7 is the floor for coarse steps.
    QTest::newRow("one arc-second") << 1.0 / 3600 << 7;
    QTest::newRow("0.000833") << 0.000833333333 << 7;
    QTest::newRow("0.001 degrees") << 0.001 << 7;
    // North-up grids have a negative latitude step, so the size of the step counts and not its
    // sign.
    QTest::newRow("negative step") << -0.000277777 << 7;
    QTest::newRow("one micro-degree") << 1e-6 << 7;
    // A tenth of this pixel is 3e-8. Seven decimals can be off by 5e-8, which is too much; eight
    // are off by 5e-9 at most.
    QTest::newRow("finer than a micro-degree") << 3e-7 << 8;
    // A zero step gives no scale to work from, so the result falls back to the minimum of 7.
    QTest::newRow("no step") << 0.0 << 7;
  }
  void position_decimals() {
    QFETCH(double, pixel);
    QFETCH(int, decimals);
    QCOMPARE(status_text::position_decimals(pixel), decimals);
  }

  // A line has eight tab-separated fields: latitude, longitude, column, row, value, unit, file and
  // date. An empty field keeps its tab, so later fields never shift for whoever splits the line.
  void copy_line_data() {
    QTest::addColumn<QString>("label");  // empty: no reading
    QTest::addColumn<double>("v");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("line");
    const QString ts = QStringLiteral("20230105_20230212.ts.cm.data.geo.tif");
    // Widened to double, this float is no longer exactly 0.232646; the expected text is the short
    // one that reads back to the same float, without the extra digits.
    QTest::newRow("float value in full") << "PHS" << double(0.232646f) << "cm" << ts << "2023-02-12"
                                         << "35.7751389\t139.6331944\t1291\t219\t0.232646\tcm\t" + ts + "\t2023-02-12";
    // This value does not fit a float exactly, so it needs the 17 significant digits that bring
    // back the same double.
    QTest::newRow("double value in full")
        << "PHS" << -19.0125 * 12 / (2 * 3.141592653589793) << "cm" << ts << "2023-02-12"
        << "35.7751389\t139.6331944\t1291\t219\t-36.311200266415916\tcm\t" + ts + "\t2023-02-12";
    QTest::newRow("a pair of dates") << "PHS" << 3.0 << "cm"
                                     << "dif_20230105-20230212.data.geo.tif"
                                     << "2023-01-05/2023-02-12"
                                     << "35.7751389\t139.6331944\t1291\t219\t3\tcm\t"
                                        "dif_20230105-20230212.data.geo.tif\t2023-01-05/2023-02-12";
    // With neither unit nor date, two tabs meet after the value and the line ends in a tab.
    QTest::newRow("amplitude without unit") << "AMP" << 125.5 << ""
                                            << "a.tif"
                                            << ""
                                            << "35.7751389\t139.6331944\t1291\t219\t125.5\t\ta.tif\t";
    // The unit passed in is "cm", yet its field stays empty, because there is no value for it to
    // qualify.
    QTest::newRow("no data") << "PHS" << std::numeric_limits<double>::quiet_NaN() << "cm" << ts << "2023-02-12"
                             << "35.7751389\t139.6331944\t1291\t219\tなし\t\t" + ts + "\t2023-02-12";
    QTest::newRow("outside") << "" << 0.0 << "" << ts << "2023-02-12"
                             << "35.7751389\t139.6331944\t1291\t219\t---\t\t" + ts + "\t2023-02-12";
  }
  void copy_line() {
    QFETCH(QString, label);
    QFETCH(double, v);
    QFETCH(QString, unit);
    QFETCH(QString, file);
    QFETCH(QString, date);
    QFETCH(QString, line);
    std::optional<status_text::Reading> reading;
    if (!label.isEmpty()) reading = status_text::Reading{label, v, unit};
    // The position is the same for all rows: at 7 decimals 139.63319444444 prints as 139.6331944
    // and 35.77513888889 as 35.7751389.
    const QString got = status_text::copy_line(139.63319444444, 35.77513888889, 1291, 219, reading, 7, file, date);
    QCOMPARE(got, line);
  }

  // The date a layer's file name gives it.
  void layer_date_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("observation");
    QTest::addColumn<QString>("date");
    // With the observation flag set, only the second date in the name is given; the pair below,
    // without it, gives both, joined by a slash.
    QTest::newRow("time series: the observation date")
        << "20230105_20230212.ts.cm.data.geo.tif" << true << "2023-02-12";
    QTest::newRow("interferogram: the pair")
        << "dif_20230105-20230212.data.geo.tif" << false << "2023-01-05/2023-02-12";
    QTest::newRow("velocity: none") << "area1_qu.data.tif" << false << "";
    // Eight digits are not enough: month 13 and day 99 make no calendar date, so the result is
    // empty.
    QTest::newRow("not a date") << "run_20231399_x.tif" << false << "";
    // The first eight digits, 20230105, would be a valid date, but a ninth follows directly, so
    // the run must not be taken as one.
    QTest::newRow("digits run on") << "x_202301051.tif" << false << "";
  }
  void layer_date() {
    QFETCH(QString, name);
    QFETCH(bool, observation);
    QFETCH(QString, date);
    QCOMPARE(status_text::layer_date(name, observation), date);
  }
};

// The moc include has to follow the class, because a Q_OBJECT class defined in a .cpp gets its
// meta-object code compiled into that same file.
MIRELO_TEST_MAIN(TstStatusText)
#include "tst_status_text.moc"
