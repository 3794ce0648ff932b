/*
 * Checks the conversions between scene, pixel and longitude/latitude coordinates. Scene and pixel
 * differ by a scale factor that is first normalised; pixel and lon/lat are linked by six affine
 * coefficients, given as a GeoTransform or in one of several looser forms. The lon/lat functions
 * return an empty result when there is no usable transform, so tests check for a value before
 * reading it.
 */
#include "coordinate_transform.h"
#include "test_main.h"

#include <QTest>

#include <cmath>

class TestCoordinateTransform : public QObject {
  Q_OBJECT
 private slots:
  void normalize_data();
  void normalize();
  void int_round_data();
  void int_round();
  void scene_pixel();
  void round_trip_data();
  void round_trip();
  void degenerate();
  void fallback_forms_data();
  void fallback_forms();
};

// Whatever does not read as a number above zero becomes 1, so a later division by the scale cannot
// hit zero or NaN. Infinity counts as above zero and passes unchanged, and numeric text is parsed.
void TestCoordinateTransform::normalize_data() {
  QTest::addColumn<QVariant>("scale");
  QTest::addColumn<double>("expected");
  QTest::newRow("zero") << QVariant(0.0) << 1.0;
  QTest::newRow("negative") << QVariant(-2) << 1.0;
  QTest::newRow("empty text") << QVariant(QString()) << 1.0;
  QTest::newRow("non-number") << QVariant(QStringLiteral("abc")) << 1.0;
  QTest::newRow("nan") << QVariant(std::nan("")) << 1.0;
  QTest::newRow("invalid") << QVariant() << 1.0;
  QTest::newRow("quarter") << QVariant(0.25) << 0.25;
  QTest::newRow("text number") << QVariant(QStringLiteral("4")) << 4.0;
  QTest::newRow("inf") << QVariant(std::numeric_limits<double>::infinity()) << std::numeric_limits<double>::infinity();
}

void TestCoordinateTransform::normalize() {
  QFETCH(QVariant, scale);
  QFETCH(double, expected);
  QCOMPARE(normalize_scene_scale(scale), expected);
}

void TestCoordinateTransform::int_round_data() {
  QTest::addColumn<double>("sx");
  QTest::addColumn<double>("sy");
  QTest::addColumn<double>("scale");
  QTest::addColumn<int>("px");
  QTest::addColumn<int>("py");
  // 5 / 2 = 2.5 goes to 2 and 7 / 2 = 3.5 to 4; rounding halves away from zero would give 3 for
  // the first.
  QTest::newRow("halves to even") << 5.0 << 7.0 << 2.0 << 2 << 4;
  QTest::newRow("minus half") << -0.5 << -1.5 << 1.0 << 0 << -2;
  QTest::newRow("scale 0 as 1") << 2.4 << 2.6 << 0.0 << 2 << 3;
  QTest::newRow("zoom out") << 3.0 << 5.0 << 0.5 << 6 << 10;
}

void TestCoordinateTransform::int_round() {
  QFETCH(double, sx);
  QFETCH(double, sy);
  QFETCH(double, scale);
  QFETCH(int, px);
  QFETCH(int, py);
  QCOMPARE(scene_to_pixel_int_round(sx, sy, scale), std::make_pair(px, py));
}

void TestCoordinateTransform::scene_pixel() {
  // Pixel to scene multiplies by the scale and scene to pixel divides by it; both apply the same
  // normalisation, so 0 and "x" act as 1.
  QCOMPARE(pixel_to_scene(3, 4, 0.0), std::make_pair(3.0, 4.0));
  QCOMPARE(pixel_to_scene(3, 4, 0.5), std::make_pair(1.5, 2.0));
  QCOMPARE(scene_to_pixel(3, 4, 0.5), std::make_pair(6.0, 8.0));
  QCOMPARE(scene_to_pixel(3, 4, QStringLiteral("x")), std::make_pair(3.0, 4.0));
}

void TestCoordinateTransform::round_trip_data() {
  QTest::addColumn<double>("x");
  QTest::addColumn<double>("y");
  QTest::newRow("origin") << 0.0 << 0.0;
  QTest::newRow("centre of first pixel") << 0.5 << 0.5;
  QTest::newRow("far") << 7999.5 << 6001.25;
  QTest::newRow("negative") << -12.0 << -0.75;
}

void TestCoordinateTransform::round_trip() {
  QFETCH(double, x);
  QFETCH(double, y);
  const GeoTransform north_up{0.000833333, 0, 150.9, 0, -0.000833333, -34.1};
  // The off-diagonal terms bring the full 2x2 inverse into play: its determinant is 0.001 * -0.001
  // - 0.0002 * -0.0003 = -9.4e-7.
  const GeoTransform rotated{0.001, 0.0002, 10, -0.0003, -0.001, 50};
  for (const GeoTransform& g : {north_up, rotated}) {
    const auto ll = pixel_to_lonlat(x, y, g);
    QVERIFY(ll);
    const auto px = lonlat_to_pixel(ll->first, ll->second, g);
    QVERIFY(px);
    // The tolerance is in pixels. Rounding a longitude near 150 and dividing by a pixel size near
    // 0.0008 magnifies the error, so an exact compare would be too strict.
    QVERIFY(std::fabs(px->first - x) < 1e-6);
    QVERIFY(std::fabs(px->second - y) < 1e-6);
  }
  // (0, 0) is the outer corner, not the centre of the first pixel.
  QCOMPARE(*pixel_to_lonlat(0, 0, north_up), std::make_pair(150.9, -34.1));
}

void TestCoordinateTransform::degenerate() {
  // Both longitude coefficients are 0, so every pixel has longitude 10 and the determinant is 0.
  // There is no way back to a pixel, yet the forward direction still works: (2, 4) gives latitude
  // 1 - 1 + 40 = 40.
  const GeoTransform flat{0, 0, 10, 0.5, -0.25, 40};
  QVERIFY(!lonlat_to_pixel(10, 40, flat));
  QCOMPARE(*pixel_to_lonlat(2, 4, flat), std::make_pair(10.0, 0.5 * 2 - 0.25 * 4 + 40));
  QVERIFY(!pixel_to_lonlat(1, 1, std::optional<AnyGeoTransform>()));
  QVERIFY(!lonlat_to_pixel(1, 1, std::optional<AnyGeoTransform>()));
  // Through a fallback form, a determinant below 1e-12 counts as none.
  const std::vector<double> tiny{1e-7, 0, 10, 0, -1e-7, 40};
  QVERIFY(!lonlat_to_pixel(10, 40, AnyGeoTransform(tiny)));
  // The same numbers as a GeoTransform still invert, although their determinant is only -1e-14:
  // the cut-off does not apply to that type.
  QVERIFY(lonlat_to_pixel(10, 40, GeoTransform{1e-7, 0, 10, 0, -1e-7, 40}));
}

void TestCoordinateTransform::fallback_forms_data() {
  QTest::addColumn<int>("form");
  QTest::newRow("six numbers") << 1;
  QTest::newRow("3x3 matrix") << 2;
  QTest::newRow("2x3 matrix") << 3;
  QTest::newRow("function only") << 4;
}

void TestCoordinateTransform::fallback_forms() {
  QFETCH(int, form);
  // b and d are non-zero and differ, so a form read with rows and columns exchanged gives other
  // results. The coefficients are exact in binary, which suits the exact pair compare at the end.
  const GeoTransform g{0.5, 0.25, 100, -0.125, -0.5, 30};
  AnyGeoTransform any;
  switch (form) {
    case 1:
      any = std::vector<double>{g.a, g.b, g.c, g.d, g.e, g.f};
      break;
    case 2:
      any = std::vector<std::vector<double>>{{g.a, g.b, g.c}, {g.d, g.e, g.f}, {0, 0, 1}};
      break;
    case 3:
      any = std::vector<std::vector<double>>{{g.a, g.b, g.c}, {g.d, g.e, g.f}};
      break;
    case 4:
      // A function exposes no coefficients, so the inverse has to be worked out from the points it
      // returns. g is captured by value, so the stored function does not depend on the local
      // variable.
      any = GeoTransformFn([g](double x, double y) {
        return LonLat{g.a * x + g.b * y + g.c, g.d * x + g.e * y + g.f};
      });
      break;
  }
  // The GeoTransform result is the reference for each form: offsets of 1 and -1 with determinant
  // -0.21875 give a pixel near (1.143, 1.714).
  const auto expected = lonlat_to_pixel(101, 29, g);
  const auto got = lonlat_to_pixel(101, 29, std::optional<AnyGeoTransform>(any));
  QVERIFY(expected && got);
  QCOMPARE(got->first, expected->first);
  QCOMPARE(got->second, expected->second);
  QCOMPARE(*pixel_to_lonlat(3, 7, std::optional<AnyGeoTransform>(any)), *pixel_to_lonlat(3, 7, g));
  // A malformed form yields nothing.
  QVERIFY(!lonlat_to_pixel(1, 1, std::optional<AnyGeoTransform>(std::vector<double>{1, 2, 3})));
}

MIRELO_TEST_MAIN(TestCoordinateTransform)
#include "tst_coordinate_transform.moc"
