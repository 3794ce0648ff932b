// How a layer tile meets the map: the pixel rules of the three blend modes, whatever the formats
// of the tiles, and the prepared layer operand.
#include "blend_mode_metatype.h"
#include "pixel_blend.h"
#include "test_main.h"

#include <QTest>

using pixel_blend::BlendMode;

Q_DECLARE_METATYPE(QImage::Format)

namespace {

QImage one_pixel(QRgb straight_argb, QImage::Format format) {
  QImage img(1, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, straight_argb);
  return img.convertToFormat(format);
}

}  // namespace

class TstPixelBlend : public QObject {
  Q_OBJECT

 private slots:
  void multiply_rule_data() {
    QTest::addColumn<int>("l");
    QTest::addColumn<int>("m");
    QTest::addColumn<int>("product");
    QTest::newRow("white keeps the other") << 255 << 173 << 173;
    QTest::newRow("black wins") << 0 << 255 << 0;
    QTest::newRow("floor, not rounding") << 128 << 128 << 64;  // 64.25
    QTest::newRow("just below one") << 254 << 254 << 253;      // 253.0039
    QTest::newRow("small products vanish") << 1 << 254 << 0;
  }
  void multiply_rule() {
    QFETCH(int, l);
    QFETCH(int, m);
    QFETCH(int, product);
    const QRgb out = pixel_blend::multiply(qRgb(l, m, 255), qRgb(m, l, l));
    QCOMPARE(qRed(out), product);
    QCOMPARE(qGreen(out), product);
    QCOMPARE(qBlue(out), l);
    QCOMPARE(qAlpha(out), 255);
  }

  void blend_table_data() {
    QTest::addColumn<QRgb>("layer");  // straight ARGB
    QTest::addColumn<QRgb>("map");
    QTest::addColumn<QImage::Format>("map_format");
    QTest::addColumn<BlendMode>("mode");
    QTest::addColumn<QRgb>("shown");
    const QRgb red = qRgba(200, 100, 50, 255), map = qRgb(128, 255, 0);
    const QRgb outside = qRgba(10, 20, 30, 0);
    for (QImage::Format f : {QImage::Format_RGB32, QImage::Format_RGBA8888, QImage::Format_ARGB32_Premultiplied}) {
      const QByteArray fmt = QByteArray::number(int(f));
      QTest::newRow("multiply inside, fmt " + fmt) << red << map << f << BlendMode::Multiply << qRgb(100, 100, 0);
      QTest::newRow("multiply outside, fmt " + fmt) << outside << map << f << BlendMode::Multiply << map;
      QTest::newRow("underlay inside, fmt " + fmt) << red << map << f << BlendMode::Underlay << qRgb(200, 100, 50);
      QTest::newRow("underlay outside, fmt " + fmt) << outside << map << f << BlendMode::Underlay << map;
    }
    // A half-transparent pixel is inside the layer: its straight colour counts, made opaque.
    QTest::newRow("half transparent, multiply")
        << qRgba(200, 100, 50, 128) << map << QImage::Format_RGB32 << BlendMode::Multiply << qRgb(100, 100, 0);
    QTest::newRow("none inside") << red << map << QImage::Format_RGB32 << BlendMode::None << qRgb(200, 100, 50);
    QTest::newRow("none outside: white") << outside << map << QImage::Format_RGB32 << BlendMode::None
                                         << qRgb(255, 255, 255);
  }
  void blend_table() {
    QFETCH(QRgb, layer);
    QFETCH(QRgb, map);
    QFETCH(QImage::Format, map_format);
    QFETCH(BlendMode, mode);
    QFETCH(QRgb, shown);
    for (QImage::Format layer_format : {QImage::Format_ARGB32, QImage::Format_RGBA8888}) {
      const pixel_blend::LayerOperand op = pixel_blend::layer_operand(one_pixel(layer, layer_format));
      QCOMPARE(int(op.mask.constScanLine(0)[0]), qAlpha(layer) == 0 ? int(pixel_blend::MASK_OUTSIDE) : 0);
      const QImage out = pixel_blend::blend(op.whitened, one_pixel(map, map_format), op.mask, mode);
      QCOMPARE(out.format(), QImage::Format_RGB32);
      QCOMPARE(out.pixel(0, 0), shown);
    }
  }

  void kept_mask_and_stray_map() {
    QImage tile(4, 2, QImage::Format_ARGB32);
    tile.fill(qRgba(0, 0, 0, 0));
    tile.setPixel(1, 0, qRgb(40, 50, 60));
    // A kept mask of the tile's size is used as it is; one of another size is made anew.
    QImage kept(4, 2, QImage::Format_Grayscale8);
    kept.fill(0);
    QCOMPARE(pixel_blend::layer_operand(tile, kept).mask, kept);
    const QImage fresh = pixel_blend::layer_operand(tile, QImage(3, 3, QImage::Format_Grayscale8)).mask;
    QCOMPARE(fresh.size(), tile.size());
    QCOMPARE(int(fresh.constScanLine(0)[0]), int(pixel_blend::MASK_OUTSIDE));
    QCOMPARE(int(fresh.constScanLine(0)[1]), 0);
    // A map of another size is not read past its rows: the layer alone shows.
    const pixel_blend::LayerOperand op = pixel_blend::layer_operand(tile);
    QImage small(2, 2, QImage::Format_RGB32);
    small.fill(qRgb(1, 2, 3));
    QCOMPARE(pixel_blend::blend(op.whitened, small, op.mask, BlendMode::Multiply), op.whitened);
  }

  // Underlay of a tile with nothing outside is the layer itself, sharing its pixels; one pixel
  // outside makes a picture of its own with the map there. Multiply always makes its own.
  void underlay_inside_is_the_layer_data() {
    QTest::addColumn<bool>("outside_pixel");
    QTest::addColumn<BlendMode>("mode");
    QTest::addColumn<bool>("shared");
    QTest::newRow("underlay, all inside") << false << BlendMode::Underlay << true;
    QTest::newRow("underlay, one pixel outside") << true << BlendMode::Underlay << false;
    QTest::newRow("multiply, all inside") << false << BlendMode::Multiply << false;
  }
  void underlay_inside_is_the_layer() {
    QFETCH(bool, outside_pixel);
    QFETCH(BlendMode, mode);
    QFETCH(bool, shared);
    QImage tile(4, 3, QImage::Format_ARGB32);
    tile.fill(qRgb(200, 100, 50));
    if (outside_pixel) tile.setPixel(1, 2, qRgba(0, 0, 0, 0));
    QImage map(4, 3, QImage::Format_RGB32);
    map.fill(qRgb(10, 20, 30));
    const pixel_blend::LayerOperand op = pixel_blend::layer_operand(tile);
    const QImage out = pixel_blend::blend(op.whitened, map, op.mask, mode);
    QCOMPARE(out.constBits() == op.whitened.constBits(), shared);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool outside = outside_pixel && x == 1 && y == 2;
        const QRgb want = outside                       ? qRgb(10, 20, 30)
                          : mode == BlendMode::Underlay ? qRgb(200, 100, 50)
                                                        : pixel_blend::multiply(qRgb(200, 100, 50), qRgb(10, 20, 30));
        QCOMPARE(out.pixel(x, y), want);
      }
  }

  // An opaque tile wholly inside is read in place as its own whitened picture; any pixel outside
  // (its own, or a kept mask's) makes a new picture. Either way the pixels follow the rule.
  void opaque_tile_is_its_own_whitened_data() {
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<bool>("transparent_pixel");
    QTest::addColumn<bool>("kept_outside");
    QTest::addColumn<bool>("shared");
    QTest::newRow("ARGB32 opaque") << QImage::Format_ARGB32 << false << false << true;
    QTest::newRow("RGB32") << QImage::Format_RGB32 << false << false << true;
    QTest::newRow("one transparent pixel") << QImage::Format_ARGB32 << true << false << false;
    QTest::newRow("opaque, kept mask with outside") << QImage::Format_ARGB32 << false << true << false;
    QTest::newRow("RGBA8888 opaque: converted") << QImage::Format_RGBA8888 << false << false << false;
  }
  void opaque_tile_is_its_own_whitened() {
    QFETCH(QImage::Format, format);
    QFETCH(bool, transparent_pixel);
    QFETCH(bool, kept_outside);
    QFETCH(bool, shared);
    QImage straight(5, 3, QImage::Format_ARGB32);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) straight.setPixel(x, y, qRgb(10 * x, 20 * y, 7));
    if (transparent_pixel) straight.setPixel(2, 1, qRgba(0, 0, 0, 0));
    const QImage tile = straight.convertToFormat(format);
    QImage kept;
    if (kept_outside) {
      kept = QImage(5, 3, QImage::Format_Grayscale8);
      kept.fill(0);
      kept.scanLine(1)[2] = pixel_blend::MASK_OUTSIDE;
    }
    const pixel_blend::LayerOperand op = pixel_blend::layer_operand(tile, kept);
    QCOMPARE(op.same_as_tile, shared);
    QCOMPARE(op.whitened.constBits() == tile.constBits(), shared);
    QCOMPARE(op.whitened.format(), QImage::Format_RGB32);
    const bool outside = transparent_pixel || kept_outside;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool white = outside && x == 2 && y == 1;
        QCOMPARE(op.whitened.pixel(x, y), white ? 0xffffffffu : qRgb(10 * x, 20 * y, 7));
      }
  }

  // Tiles wholly inside share one all-inside mask; a tile with a pixel outside gets its own, and
  // the shared one stays all inside.
  void inside_tiles_share_their_mask() {
    QImage a(6, 4, QImage::Format_ARGB32), b(6, 4, QImage::Format_ARGB32);
    a.fill(qRgb(1, 2, 3));
    b.fill(qRgb(4, 5, 6));
    QImage holed = a.copy();
    holed.setPixel(5, 3, qRgba(0, 0, 0, 0));
    const QImage ma = pixel_blend::layer_operand(a).mask;
    const QImage mb = pixel_blend::layer_operand(b).mask;
    const QImage mh = pixel_blend::layer_operand(holed).mask;
    QCOMPARE(ma.size(), QSize(6, 4));
    QCOMPARE(ma.constBits(), mb.constBits());
    QVERIFY(mh.constBits() != ma.constBits());
    QCOMPARE(int(mh.constScanLine(3)[5]), int(pixel_blend::MASK_OUTSIDE));
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) QCOMPARE(int(ma.constScanLine(y)[x]), 0);
    // A tile of another size gets an all-inside mask of its own size.
    QCOMPARE(pixel_blend::layer_operand(a.copy(0, 0, 3, 2)).mask.size(), QSize(3, 2));
  }
};

MIRELO_TEST_GUILESS_MAIN(TstPixelBlend)
#include "tst_pixel_blend.moc"
