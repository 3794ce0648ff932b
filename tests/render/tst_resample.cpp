// The fast resampler against a plain double-precision evaluation of the same kernel, the parts of
// a scaled picture against the whole, and the output forms.
#include "resample.h"
#include "test_main.h"
#include "work_pool.h"

#include <QRandomGenerator>
#include <QTest>

#include <cmath>
#include <vector>

namespace {

double keys(double x) {
  const double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

// Normalised weights of output index i: the source taps inside the picture, none outside.
std::vector<std::pair<int, double>> weights(int in, double from0, double len, int out, int i) {
  const double scale = len / out, fs = std::max(1.0, scale), support = 2 * fs;
  const double c = from0 + (i + 0.5) * scale;
  std::vector<std::pair<int, double>> w;
  double sum = 0;
  for (int x = std::max(0, int(std::floor(c - support + 0.5))); x < std::min(in, int(std::floor(c + support + 0.5)));
       ++x) {
    const double k = keys((x + 0.5 - c) / fs);
    w.emplace_back(x, k);
    sum += k;
  }
  for (auto& p : w) p.second /= sum;
  return w;
}

// The straightforward form: every output pixel as the double sum over its 2-D taps.
QImage reference(const QImage& src, const QRectF& from, QSize out) {
  QImage r(out, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < out.height(); ++y) {
    const auto wy = weights(src.height(), from.y(), from.height(), out.height(), y);
    for (int x = 0; x < out.width(); ++x) {
      const auto wx = weights(src.width(), from.x(), from.width(), out.width(), x);
      double acc[4] = {0, 0, 0, 0};
      for (const auto& [sy, ky] : wy)
        for (const auto& [sx, kx] : wx) {
          const QRgb p = src.pixel(sx, sy);
          acc[0] += ky * kx * qAlpha(p);
          acc[1] += ky * kx * qRed(p);
          acc[2] += ky * kx * qGreen(p);
          acc[3] += ky * kx * qBlue(p);
        }
      int v[4];
      for (int c = 0; c < 4; ++c) v[c] = std::clamp(int(std::lround(acc[c])), 0, 255);
      for (int c = 1; c < 4; ++c) v[c] = std::min(v[c], v[0]);
      reinterpret_cast<QRgb*>(r.scanLine(y))[x] = qRgba(v[1], v[2], v[3], v[0]);
    }
  }
  return r;
}

int max_difference(const QImage& a, const QImage& b) {
  int worst = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      worst = std::max({worst, std::abs(qAlpha(p) - qAlpha(q)), std::abs(qRed(p) - qRed(q)),
                        std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  return worst;
}

// Noise with sharp opaque/transparent edges and half-transparent pixels: the overshoot of the
// kernel's lobes and the colour ≤ alpha rule both show.
QImage test_picture(int w, int h, quint32 seed) {
  QRandomGenerator rng(seed);
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int kind = rng.bounded(4);
      const int a = kind == 0 ? 0 : kind == 1 ? int(rng.bounded(256)) : 255;
      const auto ch = [&] { return a == 0 ? 0 : int(rng.bounded(a + 1)); };
      const int r = ch(), g = ch(), b = ch();
      img.setPixel(x, y, qRgba(r, g, b, a));
    }
  return img;
}

}  // namespace

class TstResample : public QObject {
  Q_OBJECT

 private slots:
  void matches_reference_data() {
    QTest::addColumn<QSize>("in");
    QTest::addColumn<QRectF>("from");  // null: the whole picture
    QTest::addColumn<QSize>("out");
    QTest::newRow("growth 2") << QSize(23, 19) << QRectF() << QSize(46, 38);
    QTest::newRow("growth 8") << QSize(9, 7) << QRectF() << QSize(72, 56);
    QTest::newRow("growth 1.37") << QSize(31, 29) << QRectF() << QSize(42, 40);
    QTest::newRow("shrink 2") << QSize(64, 48) << QRectF() << QSize(32, 24);
    QTest::newRow("shrink 3.3") << QSize(67, 53) << QRectF() << QSize(20, 16);
    QTest::newRow("shrink 16") << QSize(96, 80) << QRectF() << QSize(6, 5);
    QTest::newRow("wider, lower") << QSize(30, 60) << QRectF() << QSize(47, 21);
    QTest::newRow("narrower than a load") << QSize(3, 40) << QRectF() << QSize(1, 13);
    QTest::newRow("fractional source box, growth") << QSize(40, 40) << QRectF(3.3, 5.75, 21.6, 17.2) << QSize(50, 61);
    QTest::newRow("fractional source box, shrink") << QSize(60, 50) << QRectF(0.5, 1.25, 55.1, 47.7) << QSize(24, 19);
    QTest::newRow("two threads") << QSize(97, 83) << QRectF() << QSize(301, 277);
  }
  void matches_reference() {
    QFETCH(QSize, in);
    QFETCH(QRectF, from);
    QFETCH(QSize, out);
    const QImage src = test_picture(in.width(), in.height(), quint32(in.width() * 131 + out.width()));
    const QRectF box = from.isNull() ? QRectF(0, 0, in.width(), in.height()) : from;
    const QImage fast = resample::scale(resample::rows_of(src), box, out, QRect(QPoint(0, 0), out));
    QCOMPARE(fast.size(), out);
    QCOMPARE(fast.format(), QImage::Format_ARGB32_Premultiplied);
    QVERIFY2(max_difference(fast, reference(src, box, out)) <= 1,
             qPrintable(QString::number(max_difference(fast, reference(src, box, out)))));
    if (from.isNull()) QCOMPARE(resample::bicubic_resize(src, out.width(), out.height()), fast);
  }

  // A tile cut from the whole scaled picture and the same tile computed alone are the same pixels,
  // so the composition may compute only the tiles it shows.
  void part_equals_cut_of_whole_data() {
    QTest::addColumn<QSize>("in");
    QTest::addColumn<QSize>("out");
    QTest::addColumn<QRect>("part");
    QTest::newRow("shrink, inner part") << QSize(400, 300) << QSize(200, 150) << QRect(64, 32, 64, 64);
    QTest::newRow("shrink, corner beyond the edge") << QSize(400, 300) << QSize(200, 150) << QRect(128, 128, 72, 22);
    QTest::newRow("growth, threaded part") << QSize(100, 90) << QSize(800, 720) << QRect(256, 0, 512, 512);
  }
  void part_equals_cut_of_whole() {
    QFETCH(QSize, in);
    QFETCH(QSize, out);
    QFETCH(QRect, part);
    const QImage src = test_picture(in.width(), in.height(), 7);
    const auto rows = resample::rows_of(src);
    const QRectF box(0, 0, in.width(), in.height());
    const QImage whole = resample::scale(rows, box, out, QRect(QPoint(0, 0), out));
    QCOMPARE(resample::scale(rows, box, out, part), whole.copy(part));
  }

  // Large scalings are shared out in bands of rows over the pool; the bands give the same pixels
  // whatever the pool's concurrency, and the same as one thread alone.
  void threads_do_not_change_results_data() {
    QTest::addColumn<int>("concurrency");
    QTest::newRow("1") << 1;
    QTest::newRow("2") << 2;
    QTest::newRow("3") << 3;
    QTest::newRow("7") << 7;
  }
  void threads_do_not_change_results() {
    QFETCH(int, concurrency);
    const QImage src = test_picture(331, 297, 11);
    const auto rows = resample::rows_of(src);
    const QRectF box(0, 0, 331, 297);
    const QSize grow(1024, 911), shrink(97, 83);
    const QImage grow_alone =
        resample::scale(rows, box, grow, QRect(QPoint(0, 0), grow), resample::Output::Straight, false);
    const QImage shrink_alone =
        resample::scale(rows, box, shrink, QRect(QPoint(0, 0), shrink), resample::Output::Premultiplied, false);
    WorkPool::set_shared_concurrency(concurrency);
    const QImage grow_shared = resample::scale(rows, box, grow, QRect(QPoint(0, 0), grow), resample::Output::Straight);
    const QImage shrink_shared = resample::scale(rows, box, shrink, QRect(QPoint(0, 0), shrink));
    WorkPool::set_shared_concurrency(WorkPool::default_concurrency());
    QCOMPARE(grow_shared, grow_alone);
    QCOMPARE(shrink_shared, shrink_alone);
  }

  void output_forms() {
    const QImage src = test_picture(50, 40, 3);
    const auto rows = resample::rows_of(src);
    const QRectF box(0, 0, 50, 40);
    const QRect all(0, 0, 120, 90);
    const QImage pm = resample::scale(rows, box, all.size(), all, resample::Output::Premultiplied);
    const QImage straight = resample::scale(rows, box, all.size(), all, resample::Output::Straight);
    QCOMPARE(straight.format(), QImage::Format_ARGB32);
    // Qt's own conversion rounds some half-transparent colours the other way.
    QVERIFY(max_difference(straight, pm.convertToFormat(QImage::Format_ARGB32)) <= 1);
    QCOMPARE(straight.convertToFormat(QImage::Format_ARGB32_Premultiplied), pm);
    // An opaque source stays opaque and exact where it is flat.
    QImage flat(33, 20, QImage::Format_RGB32);
    flat.fill(QColor(12, 200, 91));
    const QImage o = resample::scale(resample::rows_of(flat), QRectF(1.5, 2.25, 20, 15), QSize(64, 64),
                                     QRect(0, 0, 64, 64), resample::Output::Opaque);
    QCOMPARE(o.format(), QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) QCOMPARE(o.pixel(x, y), QColor(12, 200, 91).rgb());
  }
};

MIRELO_TEST_MAIN(TstResample)
#include "tst_resample.moc"
