// The colour bar: heights and size hint, colour stops (doubled, fall-back, grey), the scale's
// labels and their placement, saving as a picture, clicks.
#include "color_bar.h"
#include "palette_store.h"
#include "path_utils.h"
#include "test_main.h"

#include <QFontMetrics>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// The bar's colour at the horizontal middle of its gradient row.
QImage grab(ColorBar& bar, QSize size) {
  bar.resize(size);
  QImage img(bar.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  bar.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

// Columns of `img` between y0 and y1 (inclusive) holding ink: the scale colour #404040, or for
// antialiased text any dark opaque-enough pixel.
QList<int> ink_columns(const QImage& img, int y0, int y1, bool text = false) {
  QList<int> cols;
  for (int x = 0; x < img.width(); ++x)
    for (int y = y0; y <= y1; ++y)
      if (text ? img.pixelColor(x, y).alpha() > 100 : img.pixelColor(x, y) == QColor(0x40, 0x40, 0x40)) {
        cols << x;
        break;
      }
  return cols;
}

// Within a few units per channel (the gradient moves on from the first pixel).
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 16 && std::abs(a.green() - b.green()) <= 16 &&
         std::abs(a.blue() - b.blue()) <= 16;
}

}  // namespace

class TstColorBar : public QObject {
  Q_OBJECT

 private slots:
  void heights_and_size_hint() {
    ColorBar bar;
    QCOMPARE(bar.height(), 26);
    QCOMPARE(bar.minimumHeight(), 26);
    QCOMPARE(bar.maximumHeight(), 26);
    QCOMPARE(bar.minimumWidth(), 120);
    QCOMPARE(bar.sizeHint(), QSize(148, 26));
    const QFontMetrics fm(bar.font());
    bar.set_scale_enabled(true);
    bar.set_scale_range(-12, 12, QStringLiteral("cm"));
    QCOMPARE(bar.height(), 37 + fm.height());
    QCOMPARE(bar.maximumHeight(), bar.minimumHeight());
    QCOMPARE(bar.sizeHint().width(), 148 + fm.horizontalAdvance(QStringLiteral("[cm]")) + 6);
    // No unit: no right pad; grey mode keeps height and pad.
    bar.set_scale_range(-1, 1);
    QCOMPARE(bar.scale_right_pad(), 0);
    QCOMPARE(bar.sizeHint().width(), 148);
    bar.set_scale_range(-1, 1, QStringLiteral("cm/year"));
    const int pad = bar.scale_right_pad();
    bar.set_grayscale_enabled(true);
    QCOMPARE(bar.scale_right_pad(), pad);
    QCOMPARE(bar.height(), 37 + fm.height());
    bar.set_scale_enabled(false);
    QCOMPARE(bar.height(), 26);
    QCOMPARE(bar.sizeHint().width(), 148);
  }

  void colour_stops() {
    const QList<QColor> pal = PaletteStore::colors(QStringLiteral("default"));
    QCOMPARE(pal.size(), 16);
    ColorBar bar;
    QCOMPARE(bar.colors(), pal);
    bar.set_doubled(true);
    QCOMPARE(bar.colors(), pal);  // takes effect at the next set_palette
    bar.set_palette(QStringLiteral("default"));
    const QList<QColor>& c = bar.colors();
    QCOMPARE(c.size(), 64);
    QCOMPARE(c[0], pal[0]);
    QCOMPARE(c[1], pal[1]);
    QCOMPARE(c[2], pal[1]);
    QCOMPARE(c[30], pal[15]);
    QCOMPARE(c[31], pal[0]);
    QCOMPARE(c[32], pal[0]);
    QCOMPARE(c[62], pal[15]);
    QCOMPARE(c[63], pal[0]);
    const QColor r(Qt::red), b(Qt::blue);
    QCOMPARE(ColorBar::expand_doubled({r, b}), QList<QColor>({r, b, b, r, r, b, b, r}));
    QCOMPARE(ColorBar::expand_doubled({}), QList<QColor>());
    // Unknown name: the default palette, under its own name.
    ColorBar unknown(QStringLiteral("no such palette"));
    QCOMPARE(unknown.palette_name(), QStringLiteral("default"));
    QCOMPARE(unknown.colors(), pal);
    unknown.set_palette(QStringLiteral("bcyr2"));
    QCOMPARE(unknown.palette_name(), QStringLiteral("bcyr2"));
    QCOMPARE(unknown.colors(), PaletteStore::colors(QStringLiteral("bcyr2")));
    QVERIFY(ColorBar::available_palette_names().contains(QStringLiteral("bcyr2")));
  }

  void empty_store_gives_flat_grey() {
    QTemporaryDir dir;
    path_utils::set_bases(dir.path(), dir.path());
    PaletteStore::forget_loaded();
    ColorBar bar(QStringLiteral("default"), nullptr, true);
    QCOMPARE(bar.colors(), QList<QColor>({QColor(0x7a, 0x7a, 0x7a)}));
    const QImage img = grab(bar, QSize(200, 26));
    QCOMPARE(img.pixelColor(20, 12), QColor(0x7a, 0x7a, 0x7a));
    QCOMPARE(img.pixelColor(180, 12), QColor(0x7a, 0x7a, 0x7a));
    PaletteStore::forget_loaded();
    path_utils::reset_bases();
  }

  void painting_bar_reversed_and_grey() {
    ColorBar bar;
    const QList<QColor> pal = bar.colors();
    // Bar from x0 = 4 to x1 = 194 (200 wide: right edge 199 less 5); outline at its edges, gradient inside.
    QImage img = grab(bar, QSize(200, 26));
    QCOMPARE(img.pixelColor(4, 12), QColor(0x40, 0x40, 0x40));
    QCOMPARE(img.pixelColor(194, 12), QColor(0x40, 0x40, 0x40));
    QCOMPARE(img.pixelColor(100, 4), QColor(0x40, 0x40, 0x40));
    QCOMPARE(img.pixelColor(100, 21), QColor(0x40, 0x40, 0x40));
    QCOMPARE(img.pixelColor(100, 22).alpha(), 0);
    QCOMPARE(img.pixelColor(195, 12).alpha(), 0);
    QVERIFY(near(img.pixelColor(5, 12), pal.first()));
    bar.set_reversed(true);
    img = grab(bar, QSize(200, 26));
    QVERIFY(near(img.pixelColor(5, 12), pal.last()));
    // Grey mode ignores reversed: black at the left, white at the right, no scale.
    bar.set_scale_enabled(true);
    bar.set_grayscale_enabled(true);
    QVERIFY(bar.is_grayscale_enabled());
    img = grab(bar, QSize(200, bar.height()));
    QVERIFY(img.pixelColor(5, 12).value() < 10);
    QVERIFY(img.pixelColor(193 - bar.scale_right_pad(), 12).value() > 245);
    QCOMPARE(ink_columns(img, 23, img.height() - 1, true), QList<int>());
  }

  // The three value texts: whole ranges as before; typed fractions as typed, with no trailing
  // zeros, and a middle with the decimals it needs.
  void labels_data() {
    QTest::addColumn<double>("mn");
    QTest::addColumn<double>("mx");
    QTest::addColumn<QString>("texts");  // minimum|middle|maximum
    QTest::newRow("-12..12") << -12.0 << 12.0 << "-12|0|12";
    QTest::newRow("-3..4") << -3.0 << 4.0 << "-3|0.5|4";
    QTest::newRow("-5..2") << -5.0 << 2.0 << "-5|-1.5|2";
    QTest::newRow("0..1") << 0.0 << 1.0 << "0|0.5|1";
    QTest::newRow("-3..6") << -3.0 << 6.0 << "-3|1.5|6";
    QTest::newRow("0..100") << 0.0 << 100.0 << "0|50|100";
    QTest::newRow("-0.5..0.5") << -0.5 << 0.5 << "-0.5|0|0.5";
    QTest::newRow("-20.5..10") << -20.5 << 10.0 << "-20.5|-5.25|10";
    QTest::newRow("2.5..25") << 2.5 << 25.0 << "2.5|13.75|25";
    QTest::newRow("0.1..0.2") << 0.1 << 0.2 << "0.1|0.15|0.2";
    QTest::newRow("0.3..0.6, binary error hidden") << 0.3 << 0.6 << "0.3|0.45|0.6";
    QTest::newRow("-0.001..0.002") << -0.001 << 0.002 << "-0.001|0.0005|0.002";
    QTest::newRow("ends at int limits") << double(std::numeric_limits<int>::min())
                                        << double(std::numeric_limits<int>::max()) << "-2147483648|-0.5|2147483647";
  }
  void labels() {
    QFETCH(double, mn);
    QFETCH(double, mx);
    QFETCH(QString, texts);
    ColorBar bar;
    bar.set_scale_enabled(true);
    bar.set_scale_range(mn, mx, QStringLiteral("cm"));
    QStringList got;
    for (const auto& l : bar.scale_labels(QRect(0, 0, 600, bar.height()))) got << l.text;
    QCOMPARE(got.join(QLatin1Char('|')), texts);
    QCOMPARE(ColorBar::middle_text(mn, mx), texts.split(QLatin1Char('|'))[1]);
  }

  // The scale's texts never overlap: a range near the int limits is shortened, then loses its
  // middle, then its ends share the bar; an ordinary range keeps the texts as they are.
  void labels_never_overlap_data() {
    QTest::addColumn<int>("mn");
    QTest::addColumn<int>("mx");
    QTest::addColumn<int>("width");      // of the widget; 0 for its size hint
    QTest::addColumn<QString>("texts");  // expected, joined by "|"; empty when only the layout is checked
    const int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    QTest::newRow("-12..12") << -12 << 12 << 0 << "-12|0|12";
    QTest::newRow("-3..4, wide") << -3 << 4 << 400 << "-3|0.5|4";
    QTest::newRow("int limits at the size hint") << lo << hi << 0 << "";
    QTest::newRow("int limits, wide") << lo << hi << 600 << "-2147483648|-0.5|2147483647";
    QTest::newRow("int limits, narrow") << lo << hi << 60 << "";
    QTest::newRow("large, same sign") << 1000000000 << hi << 0 << "";
    QTest::newRow("six digits") << -999999 << 999999 << 0 << "";
  }
  void labels_never_overlap() {
    QFETCH(int, mn);
    QFETCH(int, mx);
    QFETCH(int, width);
    QFETCH(QString, texts);
    ColorBar bar;
    bar.set_scale_enabled(true);
    bar.set_scale_range(mn, mx, QStringLiteral("cm"));
    const QRect rect(0, 0, width > 0 ? width : bar.sizeHint().width(), bar.height());
    const QList<ColorBar::ScaleLabel> labels = bar.scale_labels(rect);
    QVERIFY(labels.size() >= 2);
    QStringList got;
    for (const auto& l : labels) got << l.text;
    if (!texts.isEmpty()) QCOMPARE(got.join(QLatin1Char('|')), texts);
    const int x0 = ColorBar::OUTER_PAD, x1 = rect.right() - ColorBar::OUTER_PAD - 1 - bar.scale_right_pad();
    for (qsizetype i = 0; i < labels.size(); ++i) {
      QVERIFY2(labels[i].left >= x0 && labels[i].left + labels[i].width <= x1 + 1, qPrintable(got.join('|')));
      if (i > 0)
        QVERIFY2(labels[i - 1].left + labels[i - 1].width < labels[i].left,
                 qPrintable(QStringLiteral("%1 meets %2").arg(labels[i - 1].text, labels[i].text)));
    }
    // Shortened, the ends still read as their values (to three digits), unless elided.
    if (width == 0)
      for (const auto& [text, want] :
           {std::pair{got.first(), double(std::min(mn, mx))}, std::pair{got.last(), double(std::max(mn, mx))}}) {
        bool ok = false;
        const double v = text.toDouble(&ok);
        QVERIFY2(ok && std::fabs(v - want) <= 0.005 * std::fabs(want), qPrintable(text));
      }
  }

  void scale_range_stored_as_given() {
    ColorBar bar;
    bar.set_scale_range(-2.9, 5.99, QStringLiteral("cm"));
    QCOMPARE(bar.scale_min(), -2.9);
    QCOMPARE(bar.scale_max(), 5.99);
    QCOMPARE(bar.scale_unit(), QStringLiteral("cm"));
    bar.set_scale_range(1e300, -1e300);
    QCOMPARE(bar.scale_min(), 1e300);
    QCOMPARE(bar.scale_max(), -1e300);
    QCOMPARE(bar.scale_unit(), QString());
    // Kept finite, so that every label has a text.
    bar.set_scale_range(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity());
    QCOMPARE(bar.scale_min(), 0.0);
    QCOMPARE(bar.scale_max(), std::numeric_limits<double>::max());
  }

  void draw_centered_data() {
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("advance");
    QTest::addColumn<int>("left");
    // The bar spans 10 … 110.
    QTest::newRow("centred, even advance") << 60 << 20 << 50;
    QTest::newRow("centred, odd advance rounds down") << 60 << 21 << 49;
    QTest::newRow("pushed right to x0") << 10 << 20 << 10;
    QTest::newRow("pushed left to end at x1") << 110 << 20 << 90;
    QTest::newRow("wider than the bar starts at x1 - advance") << 60 << 150 << -40;
  }
  void draw_centered() {
    QFETCH(int, x);
    QFETCH(int, advance);
    QFETCH(int, left);
    QCOMPARE(ColorBar::draw_centered_left(x, advance, 10, 110), left);
  }

  void scale_painted_under_the_bar() {
    ColorBar bar;
    bar.set_scale_enabled(true);
    bar.set_scale_range(5, -5, QString());  // drawn as -5 … 5
    const QImage img = grab(bar, QSize(200, bar.height()));
    // Ticks at x0 = 4, xc = (4 + 194) / 2 = 99, x1 = 194, below the base line (y = 21).
    QCOMPARE(ink_columns(img, 23, 27), QList<int>({4, 99, 194}));
    // Labels start inside the bar's span and end inside it.
    const QList<int> text = ink_columns(img, 28, img.height() - 1, true);
    QVERIFY(!text.isEmpty());
    QVERIFY(text.first() >= 4);
    QVERIFY(text.last() <= 194);
    // A unit moves the bar's right end left by the reserved pad and is drawn right of it.
    bar.set_scale_range(-12, 12, QStringLiteral("cm"));
    const QImage with_unit = grab(bar, QSize(200, bar.height()));
    const int x1 = 194 - bar.scale_right_pad();
    QCOMPARE(ink_columns(with_unit, 23, 27), QList<int>({4, (4 + x1) / 2, x1}));
    QVERIFY(ink_columns(with_unit, 28, with_unit.height() - 1, true).last() > x1 + 6);
  }

  void save_image_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QByteArray>("format");
    QTest::newRow(".jpg") << "bar.jpg"
                          << "bar.jpg" << QByteArray("jpeg");
    QTest::newRow(".JPEG") << "bar.JPEG"
                           << "bar.JPEG" << QByteArray("jpeg");
    QTest::newRow(".tif") << "bar.tif"
                          << "bar.png" << QByteArray("png");
    QTest::newRow("no extension") << "bar"
                                  << "bar.png" << QByteArray("png");
    QTest::newRow(".png") << "bar.png"
                          << "bar.png" << QByteArray("png");
    QTest::newRow("dotted folder, no extension") << "a.b/bar"
                                                 << "a.b/bar.png" << QByteArray("png");
  }
  void save_image() {
    QFETCH(QString, name);
    QFETCH(QString, written);
    QFETCH(QByteArray, format);
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("a.b"));
    ColorBar bar;
    bar.set_scale_enabled(true);
    bar.set_scale_range(-12, 12, QStringLiteral("cm"));
    bar.resize(300, bar.height());
    const auto out = bar.save_image(dir.filePath(name));
    QVERIFY(out);
    QCOMPARE(*out, dir.filePath(written));
    QImageReader reader(*out);
    QCOMPARE(reader.format(), format);
    const QImage img = reader.read();
    QCOMPARE(img.size(), QSize(300, bar.height()));
    // Outside the bar: white for JPEG, transparent for PNG.
    const QColor corner = img.pixelColor(1, 1);
    if (format == "jpeg")
      QVERIFY(corner.red() > 250 && corner.green() > 250 && corner.blue() > 250);
    else
      QCOMPARE(corner.alpha(), 0);
    QVERIFY(img.pixelColor(10, 12).alpha() == 255);
  }

  void save_image_failure_gives_nothing() {
    QTemporaryDir dir;
    ColorBar bar;
    QVERIFY(!bar.save_image(dir.filePath(QStringLiteral("missing/folder/bar.png"))));
  }

  void clicks_data() {
    QTest::addColumn<bool>("clickable");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("emitted");
    QTest::newRow("left, clickable") << true << int(Qt::LeftButton) << 1;
    QTest::newRow("right, clickable") << true << int(Qt::RightButton) << 0;
    QTest::newRow("left, not clickable") << false << int(Qt::LeftButton) << 0;
  }
  void clicks() {
    QFETCH(bool, clickable);
    QFETCH(int, button);
    QFETCH(int, emitted);
    ColorBar bar(QStringLiteral("default"), nullptr, false, clickable, QStringLiteral("/data/unw.tif"));
    QSignalSpy spy(&bar, &ColorBar::clicked);
    QTest::mouseRelease(&bar, Qt::MouseButton(button), {}, QPoint(10, 10));
    QCOMPARE(spy.size(), emitted);
    if (emitted) QCOMPARE(spy.first().first().toString(), QStringLiteral("/data/unw.tif"));
    bar.set_click_title(QStringLiteral("未表示"));
    bar.set_clickable(true);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(spy.last().first().toString(), QStringLiteral("未表示"));
  }
};

MIRELO_TEST_MAIN(TstColorBar)
#include "tst_color_bar.moc"
