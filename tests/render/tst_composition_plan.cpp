// The decisions of a composition pass without a window: the blend table, the band, the layer
// picture's geometry, where tiles go, the map level and the bound on a pass's pictures.
#include "blend_mode_metatype.h"
#include "composition_plan.h"
#include "test_main.h"

#include <QTest>

#include <cmath>

using namespace composition;

// Checks the pure functions that plan a composition pass, using plain numbers and expecting exact
// results. Most checks come in pairs: Qt Test runs a slot ending in _data first to build a table,
// then calls its partner once per row, where QFETCH reads each column by name and type. So a
// column's name and type must match in both halves. A failed QCOMPARE or QVERIFY returns from the
// slot at once, which lets later lines dereference or index what an earlier line has checked. The
// slots share no state and can run in any order.
class TstCompositionPlan : public QObject {
  Q_OBJECT

 private slots:
  void blend_table_data() {
    QTest::addColumn<QString>("state");  // loaded/on/multiplied of phase, then amplitude, then map: P p m A a m M
    QTest::addColumn<int>("kind");       // -1: nothing
    QTest::addColumn<QString>("blend");
    const int M = int(RenderKind::Multiplied), P = int(RenderKind::Phase), A = int(RenderKind::Amplitude),
              W = int(RenderKind::White);
    // Each letter is on when upper case: phase loaded (P), on (O), multiplied (X); amplitude loaded
    // (A), on (N), multiplied (Y); map on (M).
    QTest::newRow("both shown, both multiplied") << "POXANYM" << M << "multiply";
    // The amplitude's own flag decides how the product of both meets the map: the kind stays
    // Multiplied and only the blend drops to underlay.
    QTest::newRow("both shown, amplitude not multiplied") << "POXANyM" << M << "underlay";
    // With the amplitude hidden, the phase's flag picks the blend; loaded but off (n) and not
    // loaded (a) must give the same answer.
    QTest::newRow("phase multiplied, amplitude off") << "POXAnYM" << P << "multiply";
    QTest::newRow("phase multiplied, amplitude not loaded") << "POXaNYM" << P << "multiply";
    // Both layers are shown here, yet the kind is Phase: without its multiplied flag the phase
    // stands alone, and the amplitude's flag, though set, has no say in the blend.
    QTest::newRow("phase not multiplied") << "POxANYM" << P << "underlay";
    QTest::newRow("phase off, amplitude multiplied") << "PoXANYM" << A << "multiply";
    QTest::newRow("phase not loaded, amplitude not multiplied") << "pOXANyM" << A << "underlay";
    // White is paired with multiply so that the map shows through unchanged, since white times a
    // colour is that colour.
    QTest::newRow("nothing shown") << "PoXAnYM" << W << "multiply";
    QTest::newRow("nothing loaded") << "pOXaNYM" << W << "multiply";
    QTest::newRow("map off: none in every row") << "POXANYm" << M << "none";
    QTest::newRow("map off, nothing shown") << "poxanym" << W << "none";
    QTest::newRow("nothing rendered") << "" << -1 << "none";
  }
  void blend_table() {
    QFETCH(QString, state);
    QFETCH(int, kind);
    QFETCH(QString, blend);
    LayerState s;
    s.rendered = !state.isEmpty();
    if (s.rendered) {
      // Indexing is valid only for the seven-letter states; the empty one is kept out by the test
      // on rendered.
      const auto on = [&](int i) { return state.at(i).isUpper(); };
      s.phase_loaded = on(0);
      s.phase_on = on(1);
      s.phase_multiplied = on(2);
      s.amp_loaded = on(3);
      s.amp_on = on(4);
      s.amp_multiplied = on(5);
      s.map_on = on(6);
    }
    const Choice c = choose(s);
    QCOMPARE(c.kind ? int(*c.kind) : -1, kind);
    // When nothing is rendered the kind is empty and the blend of the choice is left unchecked;
    // the next line then only checks that "none" reads back as BlendMode::None.
    if (c.kind) QCOMPARE(blend_mode_name(c.blend), blend);
    QCOMPARE(blend_mode_from_name(blend), c.kind ? std::optional<BlendMode>(c.blend) : BlendMode::None);
    // Names are matched with their case, so a capital letter yields no mode at all rather than a
    // default.
    QVERIFY(!blend_mode_from_name(QStringLiteral("Multiply")));
  }

  void band_data() {
    QTest::addColumn<QPointF>("top_left");
    QTest::addColumn<QPointF>("bottom_right");
    QTest::addColumn<int>("T");
    QTest::addColumn<QRect>("band");
    // Rounding comes before the widening to tiles: -0.4 becomes 0 and stays there, where flooring
    // it directly would give -256. The other edges go outwards: -100 to -256, 700 to 768, 300 to
    // 512.
    QTest::newRow("left of the origin goes down a whole tile")
        << QPointF(-100, -0.4) << QPointF(700, 300) << 256 << QRect(-256, 0, 1024, 512);
    QTest::newRow("multiples stay") << QPointF(256, -512) << QPointF(1024, 512) << 256 << QRect(256, -512, 768, 1024);
    // 512.5 is the telling value: halves to even give 512, already a multiple, while rounding up
    // to 513 would add a whole column and end the band at 768.
    QTest::newRow("nearest integer first, halves to even")
        << QPointF(255.5, 256.5) << QPointF(512.5, 511.5) << 256 << QRect(256, 256, 256, 256);
    QTest::newRow("large tiles") << QPointF(-2400, -1800) << QPointF(4000, 3000) << 2048
                                 << QRect(-4096, -2048, 8192, 6144);
  }
  void band() {
    QFETCH(QPointF, top_left);
    QFETCH(QPointF, bottom_right);
    QFETCH(int, T);
    QFETCH(QRect, band);
    QCOMPARE(band_of(top_left, bottom_right, T).rect(), band);
  }

  void layer_geometry_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QSize>("raster");
    QTest::addColumn<int>("zi");
    QTest::addColumn<int>("k");
    QTest::addColumn<QSize>("scaled");
    // Below zoom 1 the raster is padded by k - n % k before dividing, so a side that is already a
    // multiple still gains a pixel: (1000 + 4) / 4 = 251. In the next row 1001 is padded by 1
    // only, giving 1002 / 2 = 501.
    QTest::newRow("1000 x 800 at 1/4: padded by a full k") << 0.25 << QSize(1000, 800) << 0 << 4 << QSize(251, 201);
    QTest::newRow("1001 x 799 at 1/2") << 0.5 << QSize(1001, 799) << 0 << 2 << QSize(501, 400);
    QTest::newRow("1000 x 800 at 1/256") << 1.0 / 256 << QSize(1000, 800) << 0 << 256 << QSize(4, 4);
    // From zoom 1 up, zi carries the whole factor and k is 0; below 1 it is the other way round,
    // so exactly one of them is non-zero in these rows.
    QTest::newRow("zoom 1") << 1.0 << QSize(1000, 800) << 1 << 0 << QSize(1000, 800);
    QTest::newRow("zoom 32") << 32.0 << QSize(10, 20) << 32 << 0 << QSize(320, 640);
  }
  void layer_geometry() {
    QFETCH(double, zoom);
    QFETCH(QSize, raster);
    QFETCH(int, zi);
    QFETCH(int, k);
    QFETCH(QSize, scaled);
    // The namespace must be spelled out, because inside the class the slot of the same name hides
    // the function.
    const LayerGeometry g = composition::layer_geometry(zoom, raster.width(), raster.height());
    QCOMPARE(g.zi, zi);
    QCOMPARE(g.k, k);
    QCOMPARE(QSize(int(g.sw), int(g.sh)), scaled);
  }

  void tile_positions() {
    // A band reaching left of and above the origin over a scaled picture of 600 × 300.
    const Band b{-512, -256, 768, 512};
    const LayerGeometry g = composition::layer_geometry(1.0, 600, 300);
    const std::vector<QPoint> layer = layer_tile_positions(b, g, 256);
    // Tiles start at multiples of 256 inside the picture, and the last column and row count
    // although only partly covered: 512 < 600 and 256 < 300. Order matters to the comparison: down
    // each column, then on to the next.
    const std::vector<QPoint> want{{0, 0}, {0, 256}, {256, 0}, {256, 256}, {512, 0}, {512, 256}};
    QCOMPARE(layer, want);
    const std::vector<QPoint> all = band_tile_positions(b, 256);
    QCOMPARE(all.size(), std::size_t(5 * 3));
    QCOMPARE(all.front(), QPoint(-512, -256));
    QCOMPARE(all[1], QPoint(-512, 0));  // rows inner
    QCOMPARE(all.back(), QPoint(512, 256));
    // A band beside the picture holds no layer tile.
    QVERIFY(layer_tile_positions(Band{1024, 0, 2048, 256}, g, 256).empty());
  }

  void map_level_data() {
    QTest::addColumn<double>("dx");
    QTest::addColumn<int>("level");
    QTest::newRow("0.0001 degree pixels at zoom 1") << 0.0001 << 13;
    QTest::newRow("at zoom 1/256") << 0.0001 * 256 << 5;
    // The rows fit the finest level whose pixel, 360 / 256 / 2^level degrees, is still coarser
    // than dx. Here level 0 is exactly equal, not coarser, so the result is -1: it is not clamped
    // to 0, and callers must expect a negative level.
    QTest::newRow("a whole tile per pixel") << 360.0 / 256 << -1;
  }
  void map_level() {
    QFETCH(double, dx);
    QFETCH(int, level);
    QCOMPARE(composition::map_level(dx), level);
  }

  // Where a pass puts the view first: a wheel anchor wins over a pending centre pixel.
  void pending_view_centre_data() {
    QTest::addColumn<bool>("anchored");
    QTest::addColumn<QRectF>("anchor");  // (px, py) raster point, (ax, ay) mouse in the viewport
    QTest::addColumn<bool>("centred");
    QTest::addColumn<QPointF>("centre_pixel");
    QTest::addColumn<double>("z");
    QTest::addColumn<QSize>("viewport");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<QPointF>("scene");
    // The centre is the raster point times z, plus half the viewport, minus the mouse: 100 * 2 +
    // 400 - 200 = 400 and 50 * 2 + 300 - 100 = 300. The centre pixel would have given (14, 14).
    QTest::newRow("anchor wins over a centre pixel") << true << QRectF(100, 50, 200, 100) << true << QPointF(7, 7)
                                                     << 2.0 << QSize(800, 600) << true << QPointF(400, 300);
    QTest::newRow("anchor at the viewport's centre is centred itself")
        << true << QRectF(10.5, 20.25, 400, 300) << false << QPointF() << 0.25 << QSize(800, 600) << true
        << QPointF(2.625, 5.0625);
    QTest::newRow("odd viewport: halves are kept")
        << true << QRectF(0, 0, 0, 0) << false << QPointF() << 1.0 << QSize(801, 601) << true << QPointF(400.5, 300.5);
    QTest::newRow("centre pixel alone") << false << QRectF() << true << QPointF(30, 40) << 4.0 << QSize(800, 600)
                                        << true << QPointF(120, 160);
    QTest::newRow("nothing pending: the view stays")
        << false << QRectF() << false << QPointF() << 4.0 << QSize(800, 600) << false << QPointF();
  }
  void pending_view_centre() {
    QFETCH(bool, anchored);
    QFETCH(QRectF, anchor);
    QFETCH(bool, centred);
    QFETCH(QPointF, centre_pixel);
    QFETCH(double, z);
    QFETCH(QSize, viewport);
    QFETCH(bool, moves);
    QFETCH(QPointF, scene);
    std::optional<WheelAnchor> a;
    if (anchored) a = WheelAnchor{anchor.x(), anchor.y(), anchor.width(), anchor.height()};
    const auto got =
        composition::pending_view_centre(a, centred ? std::optional<QPointF>(centre_pixel) : std::nullopt, z, viewport);
    QCOMPARE(got.has_value(), moves);
    if (moves) QCOMPARE(*got, scene);
  }

  // The map of a band: degrees per scene pixel, the level, the area asked of the map engine and
  // the geographic corner of each tile, taken at floored raster pixels (a band edge between two
  // raster pixels at a zoom above 1 takes the pixel to its left or above).
  void map_plan_data() {
    QTest::addColumn<double>("z");
    QTest::addColumn<int>("T");
    QTest::addColumn<QRect>("band");  // x0, y0, x1 - x0, y1 - y0
    QTest::addColumn<int>("level");
    QTest::addColumn<QRectF>("area");  // west, south, east - west, north - south
    QTest::addColumn<QPointF>("first");
    QTest::addColumn<int>("tiles");
    // Raster: 0.001° pixels from 139° E, 36° N.
    QTest::newRow("zoom 1, band left of and above the origin")
        << 1.0 << 256 << QRect(-256, -256, 768, 768) << 10 << QRectF(138.744, 35.488, 0.768, 0.768)
        << QPointF(138.744, 36.256) << 9;
    QTest::newRow("zoom 1/4: four raster pixels per scene pixel")
        << 0.25 << 256 << QRect(-256, 0, 512, 512) << 8 << QRectF(137.976, 33.952, 2.048, 2.048)
        << QPointF(137.976, 36.0) << 4;
    // -100 / 8 = -12.5 floors to -13, hence 139 - 0.013 = 138.987; truncating towards zero would
    // give -12. The lower edge, 100 / 8 = 12.5, floors to 12 and gives 35.988 in the south.
    QTest::newRow("zoom 8, edges between raster pixels floored")
        << 8.0 << 100 << QRect(-100, -100, 300, 200) << 13 << QRectF(138.987, 35.988, 0.038, 0.025)
        << QPointF(138.987, 36.013) << 6;
  }
  void map_plan() {
    QFETCH(double, z);
    QFETCH(int, T);
    QFETCH(QRect, band);
    QFETCH(int, level);
    QFETCH(QRectF, area);
    QFETCH(QPointF, first);
    QFETCH(int, tiles);
    // The origin sits in the third and sixth places, and the negative y step makes latitude fall
    // as rows go down.
    const GeoTransform aff{0.001, 0, 139, 0, -0.001, 36};
    // Far edges are summed by hand because QRect::right() and bottom() return the last pixel
    // inside, one less than the band's exclusive edge.
    const Band b{band.x(), band.y(), band.x() + band.width(), band.y() + band.height()};
    const MapPlan p = composition::map_plan(b, z, {0.001, -0.001}, aff, T);
    const auto near = [](double a, double b) { return std::abs(a - b) < 1e-9; };
    QVERIFY(near(p.dx, 0.001 / z) && near(p.dy, 0.001 / z));
    QCOMPARE(p.level, level);
    QVERIFY(p.area);
    // The rectangle holds south as its y, so top() is the southern edge and bottom() the northern
    // one, the reverse of what the names suggest.
    QVERIFY2(near(p.area->west, area.left()) && near(p.area->east, area.right()) && near(p.area->south, area.top()) &&
                 near(p.area->north, area.bottom()),
             qPrintable(QStringLiteral("%1 %2 %3 %4")
                            .arg(p.area->west, 0, 'f', 6)
                            .arg(p.area->east, 0, 'f', 6)
                            .arg(p.area->south, 0, 'f', 6)
                            .arg(p.area->north, 0, 'f', 6)));
    QCOMPARE(int(p.at.size()), tiles);
    QCOMPARE(p.at.front().at, band.topLeft());
    QVERIFY(near(p.at.front().lon, first.x()) && near(p.at.front().lat, first.y()));
    // Columns outer, rows inner, as the band's tiles are.
    QCOMPARE(p.at[1].at, band.topLeft() + QPoint(0, T));
  }

  void image_bound_data() {
    QTest::addColumn<qint64>("w");
    QTest::addColumn<qint64>("h");
    QTest::addColumn<bool>("fits");
    QTest::newRow("largest sane tile") << qint64(8192) << qint64(8192) << true;
    QTest::newRow("tile size 100000") << qint64(100000) << qint64(100000) << false;
    QTest::newRow("exactly the bound") << (qint64(1) << 29) << qint64(1) << true;
    QTest::newRow("one pixel over") << (qint64(1) << 29) + 1 << qint64(1) << false;
    // The true product is 2^80, which wraps to 0 in 64 bits and would seem to fit, so the bound
    // cannot be tested on the plain product.
    QTest::newRow("product overflows 64 bits") << (qint64(1) << 40) << (qint64(1) << 40) << false;
    QTest::newRow("empty") << qint64(0) << qint64(5) << true;
    // The product, -5, lies below the bound, so a negative side has to be refused on its own,
    // while a zero side is accepted.
    QTest::newRow("negative") << qint64(-1) << qint64(5) << false;
  }
  void image_bound() {
    QFETCH(qint64, w);
    QFETCH(qint64, h);
    QFETCH(bool, fits);
    QCOMPARE(image_fits(w, h), fits);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstCompositionPlan)
#include "tst_composition_plan.moc"
