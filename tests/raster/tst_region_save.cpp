// Region boxes, the region's picture and its writers: rounding, cuts beyond every edge, white and
// transparent outside the raster, GeoTIFFs read back with GDAL, failures that leave no file.
#include "region_save.h"
#include "test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QVector>
#include <QTest>

#include <gdal.h>
#include <gdal_priv.h>
#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace region_save;

// QVariant must know PixelBox, because the tables below hold boxes as column values and QFETCH
// takes them out again by type.
Q_DECLARE_METATYPE(region_save::PixelBox)

namespace {

// 1000 × 800 pixels of 0.001° from (139, 36).
const GeoTransform AFF{0.001, 0, 139.0, 0, -0.001, 36.0};
// Half-degree pixels: halves of a pixel are exact in binary.
const GeoTransform HALF{0.5, 0, 10.0, 0, -0.5, 50.0};

// A rendering whose colour tells the pixel: R = x mod 256, G = y mod 256, B = 7; the pixel
// (3, 2) has no data (transparent white, as the renderer gives it).
QImage render_coded(const QRect& r) {
  // RGBA8888 keeps the bytes in the order R, G, B, A on every machine and doesn't premultiply.
  // That lets the tests compare rows with memcmp, also against samples that GDAL interleaves in
  // the same order.
  QImage img(r.size(), QImage::Format_RGBA8888);
  for (int y = 0; y < r.height(); ++y)
    for (int x = 0; x < r.width(); ++x) {
      // The request is in raster coordinates, so the colour follows the raster position and not
      // the position inside the request. A part rendered or pasted with a wrong offset therefore
      // shows as a wrong colour.
      const int gx = r.x() + x, gy = r.y() + y;
      const bool nodata = gx == 3 && gy == 2;
      // The raster is wider than 256, so codes repeat: pixel (300, 260) gets R = 300 − 256 = 44
      // and G = 4. A shift by exactly 256 pixels would look the same.
      img.setPixelColor(x, y, nodata ? QColor(255, 255, 255, 0) : QColor(gx % 256, gy % 256, 7, 255));
    }
  return img;
}

// Deleter for GDAL's handles, which are plain void pointers. unique_ptr doesn't call it for null,
// so a failed open can be held and tested with QVERIFY; for a dataset being written, closing also
// flushes it to disk.
struct GdalClose {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, GdalClose>;

// Names of the files in a folder, sorted by name. Hidden files are listed so that a leftover
// temporary file with a leading dot is noticed; folders are not listed, which the tests with a
// folder in the way rely on.
QStringList entries(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}  // namespace

// Most tests come in pairs: the function ending in _data fills a table and Qt Test runs its
// partner once per row. Pictures are cut from an imagined raster of 1000 × 800 pixels coded by
// render_coded, so the expected colour of a pixel follows from its position; the values tests use
// real bands instead.
class TstRegionSave : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this once before the other tests. Without registered drivers GDAL could neither
  // open the written files nor create the source of the values test.
  void initTestCase() { GDALAllRegister(); }

  // Each row streams its values in the order of the columns and with exactly their types. The
  // expected boxes are in raster pixels and unclipped: they may begin at negative positions or end
  // beyond the raster.
  void pixel_box_of_regions_data() {
    QTest::addColumn<GeoTransform>("aff");
    QTest::addColumn<double>("latmin");
    QTest::addColumn<double>("latmax");
    QTest::addColumn<double>("lonmin");
    QTest::addColumn<double>("lonmax");
    QTest::addColumn<PixelBox>("expected");
    QTest::newRow("whole raster") << AFF << 35.2 << 36.0 << 139.0 << 140.0 << PixelBox{0, 0, 1000, 800};
    // The left edge gives (138.5 − 139) / 0.001 = −500. The width stays 1000, since clipping is
    // left to cut().
    QTest::newRow("half outside left") << AFF << 35.2 << 36.0 << 138.5 << 139.5 << PixelBox{-500, 0, 1000, 800};
    // x = (100 − 139) / 0.001 = −39000 and y = (10.1 − 36) / −0.001 = 25900. A region that misses
    // the raster still yields a box with a positive size.
    QTest::newRow("wholly outside") << AFF << 10.0 << 10.1 << 100.0 << 100.2 << PixelBox{-39000, 25900, 200, 100};
    // x = 2.5 → 2 (to even); w = 5.5 − 2 = 3.5 → 4; y = 0.5 → 0; h = 3.5 − 0 → 4.
    QTest::newRow("halves to even") << HALF << 48.25 << 49.75 << 11.25 << 12.75 << PixelBox{2, 0, 4, 4};
    // x = 3.5 → 4; w = 6.5 − 4 = 2.5 → 2.
    QTest::newRow("halves up to even") << HALF << 48.0 << 50.0 << 11.75 << 13.25 << PixelBox{4, 0, 2, 4};
    // Swapped limits keep their sign: the top, 35.8, is row 200 and the bottom, 35.9, row 100, so
    // h = 100 − 200 = −100. The box is returned all the same, and valid() has to turn it down.
    QTest::newRow("minimum above maximum") << AFF << 35.9 << 35.8 << 139.5 << 139.4 << PixelBox{500, 200, -100, -100};
    // A box of no size is a result too, not a failure; it differs from a missing one, which means
    // that no pixel numbers could be computed.
    QTest::newRow("click without drag") << AFF << 35.9 << 35.9 << 139.5 << 139.5 << PixelBox{500, 100, 0, 0};
  }

  void pixel_box_of_regions() {
    QFETCH(GeoTransform, aff);
    QFETCH(double, latmin);
    QFETCH(double, latmax);
    QFETCH(double, lonmin);
    QFETCH(double, lonmax);
    QFETCH(PixelBox, expected);
    // Latitudes come first, then longitudes, each as minimum and maximum. Both are pairs of
    // doubles, so the compiler wouldn't notice a swap.
    const auto box = pixel_box({latmin, latmax}, {lonmin, lonmax}, aff);
    QVERIFY(box);
    QCOMPARE(box->x, expected.x);
    QCOMPARE(box->y, expected.y);
    QCOMPARE(box->w, expected.w);
    QCOMPARE(box->h, expected.h);
    // One side of zero or less is enough to make a box invalid, as the last two rows of the table
    // show.
    QCOMPARE(box->valid(), expected.w > 0 && expected.h > 0);
  }

  // No box at all comes back when the numbers can't be had. A pixel width of 0 makes the
  // determinant 0 · (−0.001) − 0 · 0 = 0, so the transform has no inverse. In the second case 139
  // / 1e-12 is 1.39e14, far above the int limit of about 2.1e9.
  void pixel_box_without_inverse() {
    QVERIFY(!pixel_box({35, 36}, {139, 140}, GeoTransform{0, 0, 139, 0, -0.001, 36}));
    // A region so far out that its pixel numbers do not fit.
    QVERIFY(!pixel_box({35, 36}, {139, 140}, GeoTransform{1e-12, 0, 0, 0, -1e-12, 0}));
  }

  // A cut has two parts: source, the piece of the raster that the box covers, and dest, the place
  // inside the box where that piece begins. The edges are half-open: on this raster the last
  // column is 999 and the last row 799.
  void cut_against_edges_data() {
    QTest::addColumn<PixelBox>("box");
    QTest::addColumn<QRect>("source");
    QTest::addColumn<QPoint>("dest");
    QTest::newRow("inside") << PixelBox{10, 20, 30, 40} << QRect(10, 20, 30, 40) << QPoint(0, 0);
    QTest::newRow("whole") << PixelBox{0, 0, 1000, 800} << QRect(0, 0, 1000, 800) << QPoint(0, 0);
    // Five columns and seven rows lie before the raster, which leaves 20 − 5 = 15 by 20 − 7 = 13
    // pixels. They are pasted at (5, 7) in the picture.
    QTest::newRow("left and top outside") << PixelBox{-5, -7, 20, 20} << QRect(0, 0, 15, 13) << QPoint(5, 7);
    // From column 990 there are 1000 − 990 = 10 columns left, and from row 795 five rows. The
    // piece still begins at the box's own corner, so dest is (0, 0).
    QTest::newRow("right and bottom outside") << PixelBox{990, 795, 20, 20} << QRect(990, 795, 10, 5) << QPoint(0, 0);
    QTest::newRow("around the raster") << PixelBox{-1, -1, 1002, 802} << QRect(0, 0, 1000, 800) << QPoint(1, 1);
    // Column 1000 is the first one past the raster, so sharing an edge is not an overlap.
    QTest::newRow("touching right edge") << PixelBox{1000, 0, 5, 5} << QRect() << QPoint();
    // The box covers columns −5 to −1 and ends where column 0 begins; its width of five brings no
    // raster pixel in.
    QTest::newRow("ending at left edge") << PixelBox{-5, 0, 5, 5} << QRect() << QPoint();
    // 2147483000 + 2000 passes the int maximum of 2147483647 by 1353. A right edge summed in int
    // would overflow, so the sum needs a wider type.
    QTest::newRow("far beyond int range") << PixelBox{2147483000, 0, 2000, 5} << QRect() << QPoint();
    QTest::newRow("negative size") << PixelBox{10, 10, -5, 5} << QRect() << QPoint();
  }

  void cut_against_edges() {
    QFETCH(PixelBox, box);
    QFETCH(QRect, source);
    QFETCH(QPoint, dest);
    const Cut c = cut(box, 1000, 800);
    // QRect compares its stored corners, so a cut without overlap has to return exactly QRect().
    // Another empty rectangle, such as one of zero width at x = 1000, would not match.
    QCOMPARE(c.source, source);
    // With nothing to paste dest has no meaning, so callers must look at source first.
    if (!source.isEmpty()) QCOMPARE(c.dest, dest);
  }

  // Boxes inside the raster, over its edges and beside it. The one at (900, −50) overlaps it in
  // columns 900 to 999 and rows 0 to 49, the lower left part of the picture.
  void picture_of_regions_data() {
    QTest::addColumn<PixelBox>("box");
    QTest::newRow("whole") << PixelBox{0, 0, 1000, 800};
    QTest::newRow("inside") << PixelBox{100, 50, 300, 200};
    QTest::newRow("half outside left") << PixelBox{-500, 0, 1000, 800};
    QTest::newRow("outside top right") << PixelBox{900, -50, 300, 100};
    QTest::newRow("wholly outside") << PixelBox{2000, 2000, 30, 20};
  }

  // Every pixel of the picture: the raster's pixel it covers as rendered (transparent where it has
  // no data), or transparent white.
  void picture_of_regions() {
    QFETCH(PixelBox, box);
    const QImage pic = picture(box, 1000, 800, render_coded);
    QCOMPARE(pic.size(), QSize(box.w, box.h));
    for (int py = 0; py < pic.height(); ++py)
      for (int px = 0; px < pic.width(); ++px) {
        // Picture pixel (px, py) covers the raster pixel found by adding the box's corner: in the
        // box at −500 the picture column 500 is raster column 0.
        const int gx = box.x + px, gy = box.y + py;
        const QColor c = pic.pixelColor(px, py);
        const bool inside = gx >= 0 && gx < 1000 && gy >= 0 && gy < 800;
        // White has to survive under alpha 0, since writers that drop the alpha would otherwise
        // show another colour there. The format is not premultiplied, so the colour of a
        // transparent pixel can be kept and compared.
        QColor want(255, 255, 255, 0);
        if (inside) want = (gx == 3 && gy == 2) ? QColor(255, 255, 255, 0) : QColor(gx % 256, gy % 256, 7, 255);
        // A plain comparison with one QFAIL names the first wrong pixel with both colours and
        // keeps the loop over up to 800,000 pixels free of test macros.
        if (c != want)
          QFAIL(qPrintable(QStringLiteral("pixel %1,%2: %3 instead of %4")
                               .arg(px)
                               .arg(py)
                               .arg(c.name(QColor::HexArgb), want.name(QColor::HexArgb))));
      }
  }

  // A side of zero or below gives a null image rather than an empty or mirrored one, so callers
  // can test the result with isNull().
  void picture_of_degenerate_box_is_null() {
    QVERIFY(picture(PixelBox{0, 0, 0, 10}, 1000, 800, render_coded).isNull());
    QVERIFY(picture(PixelBox{0, 0, 10, -1}, 1000, 800, render_coded).isNull());
  }

  // The strips of a region's picture, cut at any height, are the rows of the whole picture: the
  // raster's edges fall inside strips, between them, and in strips of one row.
  void strips_are_rows_of_the_picture_data() {
    QTest::addColumn<PixelBox>("box");
    QTest::addColumn<int>("step");
    // A step of 1 puts the raster's edges between strips, 7 puts them inside, and 1000 is more
    // than the tallest box, so that the picture comes as one strip.
    for (const int step : {1, 7, 64, 1000}) {
      QTest::addRow("whole, %d rows", step) << PixelBox{0, 0, 1000, 800} << step;
      QTest::addRow("inside, odd, %d rows", step) << PixelBox{101, 53, 301, 199} << step;
      // Three columns lie left of the raster and five rows above it; on the far sides 1007 − 3 −
      // 1000 = 4 columns and 811 − 5 − 800 = 6 rows are outside. With strips of seven rows the
      // first holds five rows outside and two of the raster.
      QTest::addRow("around the raster, %d rows", step) << PixelBox{-3, -5, 1007, 811} << step;
      QTest::addRow("outside top right, %d rows", step) << PixelBox{900, -50, 301, 101} << step;
      QTest::addRow("wholly outside, %d rows", step) << PixelBox{2000, 2000, 31, 21} << step;
    }
  }

  // picture() gives the reference here; picture_of_regions checks it against the colour code.
  // Strips are asked for from top to bottom without gaps or overlap.
  void strips_are_rows_of_the_picture() {
    QFETCH(PixelBox, box);
    QFETCH(int, step);
    const QImage whole = picture(box, 1000, 800, render_coded);
    const Strips strips = picture_strips(box, 1000, 800, render_coded);
    QVERIFY(strips.valid());
    QCOMPARE(QSize(strips.width, strips.height), whole.size());
    for (int y = 0; y < box.h; y += step) {
      // The last strip takes what remains: 199 rows in steps of 64 come as 64, 64, 64 and 7.
      // Asking for a full strip there would run past the last row, which is refused with a null
      // image as checked below.
      const int n = std::min(step, box.h - y);
      const QImage strip = strips.rows(y, n);
      QCOMPARE(strip.format(), QImage::Format_RGBA8888);
      QCOMPARE(strip.size(), QSize(box.w, n));
      // Four bytes per pixel are compared, so transparent pixels must agree in their hidden colour
      // as well as in alpha.
      for (int r = 0; r < n; ++r)
        QVERIFY2(std::memcmp(strip.constScanLine(r), whole.constScanLine(y + r), std::size_t(box.w) * 4) == 0,
                 qPrintable(QStringLiteral("row %1").arg(y + r)));
    }
    QVERIFY(strips.rows(box.h - 1, 2).isNull());  // beyond the last row
    QVERIFY(!picture_strips(PixelBox{0, 0, 0, 10}, 1000, 800, render_coded).valid());
  }

  // The written file decodes to the pixels of the whole picture, for every format, regions smaller
  // than one strip and regions over many strips with the raster's edges inside them. The writer
  // asks for the raster's part a strip at a time, each raster pixel once, and never more rows than
  // a strip holds.
  void streamed_files_equal_the_whole_picture_data() {
    // The format travels as an int and is cast back in the test. The column fast matters for PNG
    // rows alone.
    QTest::addColumn<PixelBox>("box");
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("fast");
    QTest::newRow("png, inside, less than a strip") << PixelBox{10, 20, 33, 17} << int(Format::Png) << false;
    // Seven columns and five rows lie outside, leaving 94 × 72 raster pixels. At an odd width an
    // RGB row has 303 bytes, which QImage pads to 304, so code that ignores the row stride goes
    // wrong here.
    QTest::newRow("fast png, odd, over the top-left") << PixelBox{-7, -5, 101, 77} << int(Format::Png) << true;
    QTest::newRow("png, whole raster") << PixelBox{0, 0, 1000, 800} << int(Format::Png) << false;
    // 20001 pixels wide: 104 rows a strip, four strips; the raster spans rows 150 … 332.
    QTest::newRow("png, many strips") << PixelBox{-9500, -150, 20001, 333} << int(Format::Png) << false;
    QTest::newRow("geotiff, inside, less than a strip") << PixelBox{10, 20, 33, 17} << int(Format::GeoTiff) << false;
    QTest::newRow("geotiff, around the raster") << PixelBox{-3, -2, 1007, 805} << int(Format::GeoTiff) << false;
    // With 104 rows a strip the 333 rows come as 104, 104, 104 and 21. The first strip lies wholly
    // above the raster, which begins at picture row 150, inside the second.
    QTest::newRow("geotiff, many strips") << PixelBox{-9500, -150, 20001, 333} << int(Format::GeoTiff) << false;
    QTest::newRow("jpeg, odd, over the top-left") << PixelBox{-7, -5, 101, 77} << int(Format::Jpeg) << false;
    QTest::newRow("jpeg, many strips") << PixelBox{-9500, -150, 20001, 333} << int(Format::Jpeg) << false;
  }

  void streamed_files_equal_the_whole_picture() {
    QFETCH(PixelBox, box);
    QFETCH(int, format);
    QFETCH(bool, fast);
    QTemporaryDir dir;
    const QImage whole = picture(box, 1000, 800, render_coded);
    QVector<QRect> asked;
    // The wrapper notes each rectangle before rendering it, so the test can judge how the writer
    // asked and not just what it wrote. Both the list and this lambda have to outlive the strips,
    // which render during the write.
    const Strips strips = picture_strips(box, 1000, 800, [&](const QRect& r) {
      asked << r;
      return render_coded(r);
    });
    const QString path = dir.filePath(Format(format) == Format::GeoTiff ? QStringLiteral("s.tif")
                                      : Format(format) == Format::Jpeg  ? QStringLiteral("s.jpg")
                                                                        : QStringLiteral("s.png"));
    // GeoTIFFs have their own writer, which also takes a position and a CRS; an empty CRS must not
    // stop it. The box isn't aligned with the origin passed here, since this test looks at pixels
    // alone.
    const WriteResult r =
        Format(format) == Format::GeoTiff
            ? write_rgba_geotiff(path, strips, geotransform(AFF, 139, 36), QString())
            : write_picture(path, strips, Format(format), fast ? PngEffort::Fast : PngEffort::Default);
    QVERIFY2(r.ok, qPrintable(r.error));
    // Checked right after the write, before the JPEG branch adds its reference file to the same
    // folder.
    QCOMPARE(entries(dir.path()), QStringList{QFileInfo(path).fileName()});

    const int rows_per_strip = strip_rows(box.w);
    qint64 rendered = 0;
    for (const QRect& a : asked) {
      QVERIFY2(a.height() <= rows_per_strip, qPrintable(QString::number(a.height())));
      rendered += qint64(a.width()) * a.height();
    }
    const QRect on_raster = cut(box, 1000, 800).source;
    // The requests must add up to the area of the raster's part: a pixel rendered twice makes the
    // sum too large. That the right pixels were asked for follows from the comparison of contents
    // below.
    QCOMPARE(rendered, qint64(on_raster.width()) * on_raster.height());
    // Guards against a writer that renders the whole region at once; a region of one strip may do
    // with a single request.
    if (box.h > rows_per_strip) QVERIFY(asked.size() > 1);

    if (Format(format) == Format::GeoTiff) {
      Dataset ds(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
      QVERIFY(ds);
      QCOMPARE(GDALGetRasterCount(ds.get()), 4);
      QCOMPARE(GDALGetRasterColorInterpretation(GDALGetRasterBand(ds.get(), 4)), GCI_AlphaBand);
      // One row of four interleaved samples is enough, as the file is read back row by row.
      std::vector<uchar> back(std::size_t(box.w) * 4);
      for (int y = 0; y < box.h; ++y) {
        // No band list means bands 1 to 4 in order. A pixel step of 4 and a band step of 1
        // interleave them as R, G, B, A, the layout of the picture's rows; the line step of 0 lets
        // GDAL work it out.
        QCOMPARE(GDALDatasetRasterIO(ds.get(), GF_Read, 0, y, box.w, 1, back.data(), box.w, 1, GDT_Byte, 4, nullptr, 4,
                                     0, 1),
                 CE_None);
        QVERIFY2(std::memcmp(back.data(), whole.constScanLine(y), back.size()) == 0,
                 qPrintable(QStringLiteral("row %1").arg(y)));
      }
      return;
    }
    // PNG: the very pixels, alpha dropped. JPEG: the bytes Qt's encoder makes of the whole picture.
    const QImage rgb = whole.convertToFormat(QImage::Format_RGB888);
    if (Format(format) == Format::Jpeg) {
      // JPEG loses detail, so the file can't equal the picture itself. It is compared with the
      // whole picture encoded in one go, and both are decoded alike.
      const QString reference = dir.filePath(QStringLiteral("whole.jpg"));
      // The quality must be the one the writer uses; with another number the two files would
      // decode to different pixels.
      QVERIFY(rgb.save(reference, "JPEG", 75));
      QCOMPARE(QImage(path), QImage(reference));
      return;
    }
    QImageReader reader(path);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage back = reader.read().convertToFormat(QImage::Format_RGB888);
    QCOMPARE(back.size(), rgb.size());
    // Rows are compared one at a time over width · 3 bytes, because the padding at the end of a
    // row has no defined content.
    for (int y = 0; y < box.h; ++y)
      QVERIFY2(std::memcmp(back.constScanLine(y), rgb.constScanLine(y), std::size_t(box.w) * 3) == 0,
               qPrintable(QStringLiteral("row %1").arg(y)));
  }

  // A strip that cannot be made fails the write and leaves no file.
  void failed_strip_leaves_nothing_data() {
    QTest::addColumn<int>("format");
    QTest::newRow("png") << int(Format::Png);
    QTest::newRow("jpeg") << int(Format::Jpeg);
    QTest::newRow("geotiff") << int(Format::GeoTiff);
  }

  // The first rendering succeeds, so the writer has already begun its output when the second one
  // fails. That makes it clean up a partly made file, not merely refuse to start.
  void failed_strip_leaves_nothing() {
    QFETCH(int, format);
    QTemporaryDir dir;
    // This box has raster pixels in three of its four strips, so that there is a second rendering
    // to fail and a third that must not be asked for.
    const PixelBox box{-9500, -150, 20001, 333};
    int calls = 0;
    // The second strip's rendering fails (a rendering of the wrong size, as of a layer gone).
    const Strips strips =
        picture_strips(box, 1000, 800, [&](const QRect& r) { return ++calls == 2 ? QImage() : render_coded(r); });
    const QString path = dir.filePath(Format(format) == Format::GeoTiff ? QStringLiteral("f.tif")
                                      : Format(format) == Format::Jpeg  ? QStringLiteral("f.jpg")
                                                                        : QStringLiteral("f.png"));
    const WriteResult r = Format(format) == Format::GeoTiff
                              ? write_rgba_geotiff(path, strips, geotransform(AFF, 139, 36), QString())
                              : write_picture(path, strips, Format(format));
    QVERIFY(!r.ok);
    QVERIFY(!r.error.isEmpty());
    // Exactly two calls: the writer stops at the first strip it can't get instead of going on with
    // the rest.
    QCOMPARE(calls, 2);
    QVERIFY(entries(dir.path()).isEmpty());
  }

  // The colour bar's name is the stem with _colorbar and an extension chosen by format: jpg for
  // either JPEG spelling, png for everything else, GeoTIFF and unknown names included. Case in the
  // extension is ignored and the new one is lower case.
  void formats_and_colour_bar_names_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("format");  // -1: none
    QTest::addColumn<QString>("colorbar");
    QTest::newRow("png") << "/d/x.png" << int(Format::Png) << "/d/x_colorbar.png";
    QTest::newRow("PNG") << "/d/x.PNG" << int(Format::Png) << "/d/x_colorbar.png";
    QTest::newRow("jpg") << "/d/x.jpg" << int(Format::Jpeg) << "/d/x_colorbar.jpg";
    QTest::newRow("jpeg") << "/d/x.jpeg" << int(Format::Jpeg) << "/d/x_colorbar.jpg";
    QTest::newRow("JPEG") << "/d/x.JPEG" << int(Format::Jpeg) << "/d/x_colorbar.jpg";
    QTest::newRow("tif") << "/d/x.tif" << int(Format::GeoTiff) << "/d/x_colorbar.png";
    QTest::newRow("tiff") << "/d/x.TIFF" << int(Format::GeoTiff) << "/d/x_colorbar.png";
    // Just the last extension is cut, so the dots of a product name stay in the stem.
    QTest::newRow("stem with dots") << "/d/a.ts.cm.data.geo.png" << int(Format::Png)
                                    << "/d/a.ts.cm.data.geo_colorbar.png";
    QTest::newRow("bmp") << "/d/x.bmp" << -1 << "/d/x_colorbar.png";
    QTest::newRow("no extension") << "/d/x" << -1 << "/d/x_colorbar.png";
  }

  void formats_and_colour_bar_names() {
    QFETCH(QString, path);
    QFETCH(int, format);
    QFETCH(QString, colorbar);
    const auto f = format_for_path(path);
    // An unknown extension gives no format, which the table writes as −1, yet colorbar_path still
    // returns a name for it.
    QCOMPARE(f.has_value(), format >= 0);
    if (f) QCOMPARE(int(*f), format);
    QCOMPARE(colorbar_path(path), colorbar);
  }

  // A region half outside the raster, written as GeoTIFF: four bands, the raster's CRS, the origin
  // at the entered corner (not on the raster's grid), white alpha 0 outside, opaque inside.
  void geotiff_reads_back() {
    QTemporaryDir dir;
    const double lonmin = 138.90037, latmax = 36.05011;  // off the grid on purpose
    // x = (138.90037 − 139) / 0.001 = −99.63 → −100 and y = (36.05011 − 36) / −0.001 = −50.11 →
    // −50. The far edges are at 100 and 50, so w = 100 + 100 = 200 and h = 50 + 50 = 100.
    const auto box = pixel_box({35.95, latmax}, {lonmin, 139.1}, AFF);
    QVERIFY(box);
    QCOMPARE(*box, (PixelBox{-100, -50, 200, 100}));
    const QImage pic = picture(*box, 1000, 800, render_coded);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 4326);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    const QString crs = QString::fromUtf8(wkt);
    // OSRExportToWkt allocates the text and leaves it to the caller, who must free it with
    // CPLFree; the QString above already holds its own copy.
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);

    const QString path = dir.filePath(QStringLiteral("region.tif"));
    const WriteResult r = write_rgba_geotiff(path, pic, geotransform(AFF, lonmin, latmax), crs);
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("region.tif")});

    Dataset ds(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
    QVERIFY(ds);
    QCOMPARE(GDALGetRasterCount(ds.get()), 4);
    QCOMPARE(GDALGetRasterXSize(ds.get()), 200);
    QCOMPARE(GDALGetRasterYSize(ds.get()), 100);
    double gt[6];
    QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
    // QCOMPARE on doubles allows a relative error of about 1e-12, far less than the step from
    // 138.90037 to the grid line at 138.9. An origin snapped to the raster would fail.
    QCOMPARE(gt[0], lonmin);
    QCOMPARE(gt[1], 0.001);
    QCOMPARE(gt[2], 0.0);
    QCOMPARE(gt[3], latmax);
    QCOMPARE(gt[4], 0.0);
    QCOMPARE(gt[5], -0.001);
    OGRSpatialReferenceH got = OSRNewSpatialReference(GDALGetProjectionRef(ds.get()));
    QVERIFY(got);
    // The authority code may be missing from the CRS as read back from the file, so GDAL is asked
    // to identify it before the code is compared.
    OSRAutoIdentifyEPSG(got);
    QCOMPARE(QString::fromUtf8(OSRGetAuthorityCode(got, nullptr)), QStringLiteral("4326"));
    OSRDestroySpatialReference(got);
    for (int b = 1; b <= 4; ++b) {
      QCOMPARE(GDALGetRasterDataType(GDALGetRasterBand(ds.get(), b)), GDT_Byte);
    }
    QCOMPARE(GDALGetRasterColorInterpretation(GDALGetRasterBand(ds.get(), 4)), GCI_AlphaBand);
    // Outside (top-left quarter) white and transparent; inside the raster's pixel, opaque.
    const auto px = [&](int b, int x, int y) {
      // A failed read gives −1, which equals no sample of 0 to 255, so the comparison that uses it
      // fails.
      GByte v = 0;
      if (GDALRasterIO(GDALGetRasterBand(ds.get(), b), GF_Read, x, y, 1, 1, &v, 1, 1, GDT_Byte, 0, 0) != CE_None)
        return -1;
      return int(v);
    };
    // Picture pixel (5, 5) is raster pixel (−95, −45), outside on both axes.
    for (int b = 1; b <= 3; ++b) QCOMPARE(px(b, 5, 5), 255);
    QCOMPARE(px(4, 5, 5), 0);
    // The raster's corner sits at (100, 50) in the picture, so this is raster pixel (17, 9), coded
    // R = 17, G = 9, B = 7.
    QCOMPARE(px(1, 100 + 17, 50 + 9), 17);
    QCOMPARE(px(2, 100 + 17, 50 + 9), 9);
    QCOMPARE(px(3, 100 + 17, 50 + 9), 7);
    QCOMPARE(px(4, 100 + 17, 50 + 9), 255);
    QCOMPARE(px(4, 199, 99), 255);
  }

  // A PNG keeps the picture's alpha, a JPEG carries RGB only: the transparent outside reads back
  // white either way, and transparent from the PNG.
  void pictures_keep_or_drop_alpha_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("reader_format");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<bool>("alpha");
    QTest::newRow("png") << int(Format::Png) << "r.png" << QByteArray("png") << 0 << true;
    // Compression shifts colours a little, so JPEG gets a tolerance of 12 per channel; PNG must be
    // exact at 0.
    QTest::newRow("jpeg") << int(Format::Jpeg) << "r.jpeg" << QByteArray("jpeg") << 12 << false;
  }

  void pictures_keep_or_drop_alpha() {
    QFETCH(int, format);
    QFETCH(QString, name);
    QFETCH(QByteArray, reader_format);
    QFETCH(int, tolerance);
    QFETCH(bool, alpha);
    QTemporaryDir dir;
    // The left 40 columns lie outside and the right 40 have one flat colour. The samples at
    // columns 5 and 70 are at least 30 columns from the border, where JPEG would mix the two.
    const QImage pic = picture(PixelBox{-40, 0, 80, 40}, 1000, 800, [](const QRect& r) {
      QImage img(r.size(), QImage::Format_RGBA8888);
      img.fill(QColor(20, 40, 200));
      return img;
    });
    const QString path = dir.filePath(name);
    const WriteResult r = write_picture(path, pic, Format(format));
    QVERIFY2(r.ok, qPrintable(r.error));
    QImageReader reader(path);
    QCOMPARE(reader.format(), reader_format);
    const QImage back = reader.read();
    QCOMPARE(back.size(), QSize(80, 40));
    QCOMPARE(back.hasAlphaChannel(), alpha);
    if (alpha) {
      QCOMPARE(back.pixelColor(5, 20).alpha(), 0);
      QCOMPARE(back.pixelColor(70, 20).alpha(), 255);
    }
    // With a tolerance of 0 this is plain equality of the three channels. Alpha is left to the
    // checks above, which run for PNG alone.
    const auto near = [&](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
             std::abs(a.blue() - b.blue()) <= tolerance;
    };
    QVERIFY(near(back.pixelColor(5, 20), Qt::white));
    QVERIFY(near(back.pixelColor(70, 20), QColor(20, 40, 200)));
    QCOMPARE(entries(dir.path()), QStringList{name});
  }

  // The batch's fast PNG holds the very pixels of the window's PNG, white outside the raster.
  void fast_png_has_the_same_pixels() {
    QTemporaryDir dir;
    // The box runs over the left and the bottom edge: the first 30 columns and the rows from 100
    // on, raster row 800, are outside.
    const QImage pic = picture(PixelBox{-30, 700, 333, 211}, 1000, 800, render_coded);
    QVERIFY(write_picture(dir.filePath(QStringLiteral("a.png")), pic, Format::Png).ok);
    const WriteResult r = write_picture(dir.filePath(QStringLiteral("b.png")), pic, Format::Png, PngEffort::Fast);
    QVERIFY2(r.ok, qPrintable(r.error));
    // Both files are brought to RGB32, which has no alpha, so a file with alpha and one without
    // can be compared by colour.
    const QImage a = QImage(dir.filePath(QStringLiteral("a.png"))).convertToFormat(QImage::Format_RGB32);
    const QImage b = QImage(dir.filePath(QStringLiteral("b.png"))).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(b.size(), QSize(333, 211));
    QCOMPARE(b, a);
    QCOMPARE(b.pixel(5, 5), qRgb(255, 255, 255));
    // This is raster pixel (70, 750), coded G = 750 − 512 = 238; it shows that the raster's part
    // is really there and not white in both files.
    QCOMPARE(b.pixel(100, 50), pic.convertToFormat(QImage::Format_RGB32).pixel(100, 50));
  }

  // A write that cannot go through reports the reason and leaves no file behind, temporary ones
  // included; a folder in the way of the final name is left as it was.
  void failed_writes_leave_nothing_data() {
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("missing_folder");
    QTest::addColumn<bool>("fast");
    QTest::newRow("png, missing folder") << int(Format::Png) << true << false;
    QTest::newRow("fast png, missing folder") << int(Format::Png) << true << true;
    QTest::newRow("geotiff, missing folder") << int(Format::GeoTiff) << true << false;
    QTest::newRow("png, folder in the way") << int(Format::Png) << false << false;
    QTest::newRow("fast png, folder in the way") << int(Format::Png) << false << true;
    QTest::newRow("geotiff, folder in the way") << int(Format::GeoTiff) << false << false;
  }

  // The name ends in .tif for PNG as well: write_picture goes by the format it is given, and the
  // extension plays no part in the failure.
  void failed_writes_leave_nothing() {
    QFETCH(int, format);
    QFETCH(bool, missing_folder);
    QFETCH(bool, fast);
    QTemporaryDir dir;
    const QImage pic = picture(PixelBox{0, 0, 8, 8}, 1000, 800, render_coded);
    QString path;
    if (missing_folder) {
      path = dir.filePath(QStringLiteral("no/such/x.tif"));
    } else {
      path = dir.filePath(QStringLiteral("taken.tif"));
      // The folder gets a folder inside it, so that the last check can tell whether the one in the
      // way kept its content.
      QVERIFY(QDir().mkpath(path + QStringLiteral("/inner")));
    }
    const WriteResult r = Format(format) == Format::GeoTiff
                              ? write_rgba_geotiff(path, pic, geotransform(AFF, 139, 36), QString())
                              : write_picture(path, pic, Format(format), fast ? PngEffort::Fast : PngEffort::Default);
    QVERIFY(!r.ok);
    QVERIFY(!r.error.isEmpty());
    // Only files count here; the folder in the way is not listed and doesn't disturb the check.
    QVERIFY(entries(dir.path()).isEmpty());
    if (!missing_folder) QVERIFY(QFileInfo(path + QStringLiteral("/inner")).isDir());
  }

  // The values file: a source of 40 × 30 pixels in UTM (its own CRS, not geographic) with a
  // no-data value or NaN gaps; the region cut as -srcwin cuts it, clipped at the edges. Every
  // sample reads back equal to the source's at the shifted position, no-data included.
  void values_geotiff_data() {
    QTest::addColumn<int>("type");  // GDALDataType of the source
    QTest::addColumn<bool>("with_nodata");
    QTest::addColumn<PixelBox>("box");
    QTest::addColumn<QRect>("expected");  // the cut in source pixels
    QTest::newRow("inside, float32, -9999") << int(GDT_Float32) << true << PixelBox{5, 7, 12, 9} << QRect(5, 7, 12, 9);
    // Columns −4 to 5 and rows −3 to 4 are asked for; 10 − 4 = 6 columns and 8 − 3 = 5 rows are on
    // the band. The file shrinks to them, unlike a picture, which keeps the box's size.
    QTest::newRow("over the top-left, float32, NaN")
        << int(GDT_Float32) << false << PixelBox{-4, -3, 10, 8} << QRect(0, 0, 6, 5);
    QTest::newRow("over the bottom-right, float64, -9999")
        << int(GDT_Float64) << true << PixelBox{30, 20, 50, 50} << QRect(30, 20, 10, 10);
    QTest::newRow("whole, float64, NaN") << int(GDT_Float64) << false << PixelBox{0, 0, 40, 30} << QRect(0, 0, 40, 30);
  }

  void values_geotiff() {
    QFETCH(int, type);
    QFETCH(bool, with_nodata);
    QFETCH(PixelBox, box);
    QFETCH(QRect, expected);
    QTemporaryDir dir;
    const int nx = 40, ny = 30;
    // GDAL's order: origin x, pixel width, row shear, origin y, column shear, pixel height.
    // GeoTransform is listed in another order, with the origin third and sixth, so from_gdal has
    // to be used for the conversion.
    const double src_gt[6] = {380000.0, 30.0, 0.0, 3990000.0, 0.0, -30.0};
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    OSRImportFromEPSG(srs, 32654);
    char* wkt = nullptr;
    OSRExportToWkt(srs, &wkt);
    const QString crs = QString::fromUtf8(wkt);
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    // Values with fractions that float32 keeps exactly; every 7th pixel has no data.
    std::vector<double> src(size_t(nx) * ny);
    // Pixels 3, 10, 17 and so on are gaps. The others go from (0 − 600) · 0.125 = −75 up in
    // eighths, so the comparison in float32 below loses nothing, even for a float64 source.
    for (int i = 0; i < nx * ny; ++i)
      src[size_t(i)] = i % 7 == 3 ? (with_nodata ? -9999.0 : std::nan("")) : (i - 600) * 0.125;
    const QString src_path = dir.filePath(QStringLiteral("src.tif"));
    {
      // The inner block closes the dataset at its end and so flushes it to disk. Opening the file
      // again before that could read it half written.
      Dataset ds(GDALCreate(GDALGetDriverByName("GTiff"), QFile::encodeName(src_path).constData(), nx, ny, 1,
                            GDALDataType(type), nullptr));
      QVERIFY(ds);
      GDALSetGeoTransform(ds.get(), const_cast<double*>(src_gt));
      GDALSetProjection(ds.get(), crs.toUtf8().constData());
      // In the NaN case the source declares no value at all; the gaps are then known by their
      // samples alone.
      if (with_nodata) GDALSetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), -9999.0);
      QCOMPARE(
          GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Write, 0, 0, nx, ny, src.data(), nx, ny, GDT_Float64, 0, 0),
          CE_None);
    }
    Dataset in(GDALOpen(QFile::encodeName(src_path).constData(), GA_ReadOnly));
    QVERIFY(in);
    QString error;
    const auto band = RasterBand::read(GDALDataset::FromHandle(in.get())->GetRasterBand(1), &error);
    QVERIFY2(band, qPrintable(error));

    const QString path = dir.filePath(QStringLiteral("values.tif"));
    const WriteResult r = write_values_geotiff(path, *band, box, GeoTransform::from_gdal(src_gt),
                                               QString::fromUtf8(GDALGetProjectionRef(in.get())));
    QVERIFY2(r.ok, qPrintable(r.error));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("src.tif"), QStringLiteral("values.tif")}));

    Dataset out(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
    QVERIFY(out);
    QCOMPARE(GDALGetRasterCount(out.get()), 1);
    GDALRasterBandH ob = GDALGetRasterBand(out.get(), 1);
    // The output is float32 for a float64 source too.
    QCOMPARE(GDALGetRasterDataType(ob), GDT_Float32);
    QCOMPARE(GDALGetRasterXSize(out.get()), expected.width());
    QCOMPARE(GDALGetRasterYSize(out.get()), expected.height());
    double gt[6];
    QCOMPARE(GDALGetGeoTransform(out.get(), gt), CE_None);
    // The origin moves with the clipped cut and not with the box: for the cut at (5, 7) it is
    // 380000 + 150 = 380150 and 3990000 − 210 = 3989790.
    QCOMPARE(gt[0], src_gt[0] + 30.0 * expected.x());
    QCOMPARE(gt[1], 30.0);
    QCOMPARE(gt[2], 0.0);
    QCOMPARE(gt[3], src_gt[3] - 30.0 * expected.y());
    QCOMPARE(gt[4], 0.0);
    QCOMPARE(gt[5], -30.0);
    OGRSpatialReferenceH got = OSRNewSpatialReference(GDALGetProjectionRef(out.get()));
    QVERIFY(got);
    OSRAutoIdentifyEPSG(got);
    QCOMPARE(QString::fromUtf8(OSRGetAuthorityCode(got, nullptr)), QStringLiteral("32654"));
    OSRDestroySpatialReference(got);
    int has_nodata = 0;
    const double nodata = GDALGetRasterNoDataValue(ob, &has_nodata);
    // A no-data value must be declared in either case: the source's own one, or NaN where the
    // source declared none.
    QVERIFY(has_nodata);
    if (with_nodata)
      QCOMPARE(nodata, -9999.0);
    else
      QVERIFY(std::isnan(nodata));

    // Read both with GDAL, the source at the cut's window: equal sample by sample.
    const int w = expected.width(), h = expected.height();
    std::vector<float> a(size_t(w) * h), b(size_t(w) * h);
    // The source is read at the expected window and the output from its corner, so an offset by
    // one pixel shows as unequal samples.
    QCOMPARE(GDALRasterIO(GDALGetRasterBand(in.get(), 1), GF_Read, expected.x(), expected.y(), w, h, a.data(), w, h,
                          GDT_Float32, 0, 0),
             CE_None);
    QCOMPARE(GDALRasterIO(ob, GF_Read, 0, 0, w, h, b.data(), w, h, GDT_Float32, 0, 0), CE_None);
    int gaps = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      // NaN doesn't equal itself, so gaps of this kind are compared with isnan before the plain
      // comparison.
      if (std::isnan(a[i])) {
        QVERIFY2(std::isnan(b[i]), qPrintable(QString::number(i)));
        ++gaps;
      } else {
        QVERIFY2(a[i] == b[i], qPrintable(QStringLiteral("%1: %2 != %3").arg(i).arg(a[i]).arg(b[i])));
        if (a[i] == -9999.0f) ++gaps;
      }
    }
    QVERIFY(gaps > 0);  // the cut holds pixels without data
  }

  // A box beside the band writes nothing.
  void values_geotiff_beside_band_writes_nothing() {
    QTemporaryDir dir;
    // The band is 4 × 4, and the box begins at column and row 10, so the cut is empty. That has to
    // be reported as a failure, not written as a file without pixels.
    const RasterBand band = RasterBand::from_floats(4, 4, std::vector<float>(16, 1.0f));
    const WriteResult r = write_values_geotiff(dir.filePath(QStringLiteral("v.tif")), band, PixelBox{10, 10, 3, 3},
                                               GeoTransform{}, QString());
    QVERIFY(!r.ok);
    QVERIFY(entries(dir.path()).isEmpty());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstRegionSave)
#include "tst_region_save.moc"
