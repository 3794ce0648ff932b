// The legend drawn into a saved picture: the title from a product's name, the round distance of
// the scale bar and the ground length of a pixel.
#include "ground_scale.h"
#include "map_legend.h"
#include "test_main.h"

#include <QTest>

#include <ogr_spatialref.h>

#include <cmath>

class TstMapLegend : public QObject {
  Q_OBJECT

 private slots:
  void title_of_names_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("interferogram") << "/d/dif_20230105-20230212.data.geo.tif"
                                   << "2023-01-05 – 2023-02-12";
    QTest::newRow("unwrapped") << "unw_20200101-20200113.data.geo.tif"
                               << "2020-01-01 – 2020-01-13";
    QTest::newRow("time series") << "20060619_20061106.ts.cm.data.geo.tif"
                                 << "2006-06-19 – 2006-11-06";
    QTest::newRow("velocity: no date") << "/d/area1.qu.data.tif"
                                       << "area1.qu.data";
    QTest::newRow("name against its rule") << "dif_20230212-20230105.data.geo.tif"
                                           << "dif_20230212-20230105.data.geo";
  }
  void title_of_names() {
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(map_legend::title_of(path), title);
  }

  // The longest 1, 2 or 5 × 10^n metres within the room, its pixels rounded to the nearest.
  void scale_bar_is_round_data() {
    QTest::addColumn<double>("mpp");
    QTest::addColumn<int>("room");
    QTest::addColumn<double>("metres");
    QTest::addColumn<int>("pixels");
    QTest::addColumn<QString>("text");
    QTest::newRow("30 m pixels") << 30.0 << 200 << 5000.0 << 167 << "5 km";
    QTest::newRow("a room of exactly 2 km") << 10.0 << 200 << 2000.0 << 200 << "2 km";
    QTest::newRow("fine pixels") << 0.37 << 100 << 20.0 << 54 << "20 m";
    QTest::newRow("below a metre") << 0.004 << 180 << 0.5 << 125 << "0.5 m";
    QTest::newRow("coarse pixels") << 1100.0 << 150 << 100000.0 << 91 << "100 km";
  }
  void scale_bar_is_round() {
    QFETCH(double, mpp);
    QFETCH(int, room);
    QFETCH(double, metres);
    QFETCH(int, pixels);
    QFETCH(QString, text);
    const auto s = map_legend::scale_bar(mpp, room);
    QVERIFY(s);
    QCOMPARE(s->metres, metres);
    QCOMPARE(s->pixels, pixels);
    QCOMPARE(s->text, text);
  }

  // One pixel's ground length along its row: the CRS's unit on a projected grid; on a geographic
  // one the geodesic length (PROJ's azimuthal equidistant distance from the pixel's corner),
  // within a millionth.
  void metres_per_pixel_data() {
    QTest::addColumn<int>("epsg");
    QTest::addColumn<double>("step");
    QTest::addColumn<double>("lat");
    QTest::newRow("UTM 54N, 30 m") << 32654 << 30.0 << 0.0;
    QTest::newRow("WGS 84 at the equator") << 4326 << 0.001 << 0.0;
    QTest::newRow("WGS 84 at 36 N") << 4326 << 0.001 << 36.0;
    QTest::newRow("WGS 84 at 53 S") << 4326 << 0.0005 << -53.0;
  }
  void metres_per_pixel() {
    QFETCH(int, epsg);
    QFETCH(double, step);
    QFETCH(double, lat);
    OGRSpatialReference srs;
    QCOMPARE(srs.importFromEPSG(epsg), OGRERR_NONE);
    char* wkt = nullptr;
    QCOMPARE(srs.exportToWkt(&wkt), OGRERR_NONE);
    const QString crs = QString::fromUtf8(wkt);
    CPLFree(wkt);
    const GeoTransform gt{step, 0, 139.0, 0, -step, lat};
    const auto got = ground_scale::metres_per_pixel(gt, crs, 0, 0);
    QVERIFY(got);
    double want = step;
    if (srs.IsGeographic()) {
      OGRSpatialReference wgs84, aeqd;
      wgs84.importFromEPSG(4326);
      wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      aeqd.importFromProj4(
          QStringLiteral("+proj=aeqd +lat_0=%1 +lon_0=139 +datum=WGS84").arg(lat).toLatin1().constData());
      aeqd.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
      std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&wgs84, &aeqd));
      QVERIFY(t);
      // 100 pixels east, so that the parallel's curve away from the geodesic stays negligible.
      double x = 139.0 + 100 * step, y = lat;
      QVERIFY(t->Transform(1, &x, &y));
      want = std::hypot(x, y) / 100;
    }
    QVERIFY2(std::fabs(*got - want) <= 1e-6 * want,
             qPrintable(QStringLiteral("%1 vs %2").arg(*got, 0, 'f', 9).arg(want, 0, 'f', 9)));
    QVERIFY(!ground_scale::metres_per_pixel(gt, QString(), 0, 0));  // no CRS: no distance
  }
};

MIRELO_TEST_MAIN(TstMapLegend)
#include "tst_map_legend.moc"
