// Pooled picture buffers: a dropped picture's buffer serves the next picture of about its size,
// never one far smaller or larger, the unused bytes stay within the limit, and pictures may be
// dropped on any thread.
#include "image_pool.h"
#include "test_main.h"

#include <QTest>

#include <thread>
#include <vector>

class TstImagePool : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    image_pool::set_limit(0);  // each case starts from an empty pool
    image_pool::set_limit(256u << 20);
  }

  void reuse_data() {
    QTest::addColumn<QSize>("first");
    QTest::addColumn<QImage::Format>("first_format");
    QTest::addColumn<QSize>("second");
    QTest::addColumn<QImage::Format>("second_format");
    QTest::addColumn<bool>("reused");
    const QImage::Format argb = QImage::Format_ARGB32, rgb = QImage::Format_RGB32;
    QTest::newRow("same size") << QSize(2048, 2048) << argb << QSize(2048, 2048) << argb << true;
    QTest::newRow("same bytes, other format") << QSize(2048, 2048) << argb << QSize(2048, 2048) << rgb << true;
    QTest::newRow("a little smaller") << QSize(2048, 2048) << argb << QSize(2048, 1800) << argb << true;
    QTest::newRow("half: not pinned") << QSize(2048, 2048) << argb << QSize(2048, 1024) << argb << false;
    QTest::newRow("larger") << QSize(2048, 1024) << argb << QSize(2048, 2048) << argb << false;
    QTest::newRow("grey of the same bytes")
        << QSize(4096, 2048) << QImage::Format_Grayscale8 << QSize(2048, 1024) << argb << true;
  }
  void reuse() {
    QFETCH(QSize, first);
    QFETCH(QImage::Format, first_format);
    QFETCH(QSize, second);
    QFETCH(QImage::Format, second_format);
    QFETCH(bool, reused);
    const uchar* before = nullptr;
    {
      QImage a = image_pool::make(first.width(), first.height(), first_format);
      QVERIFY(!a.isNull());
      QCOMPARE(a.size(), first);
      QCOMPARE(a.format(), first_format);
      a.fill(0x12345678u);  // written without a copy
      before = a.constBits();
      QCOMPARE(image_pool::kept_bytes(), std::size_t(0));
    }
    QImage b = image_pool::make(second.width(), second.height(), second_format);
    QVERIFY(!b.isNull());
    QCOMPARE(b.size(), second);
    QCOMPARE(b.constBits() == before, reused);
    // A copy shares the buffer; the buffer comes back only once both are gone.
    const std::size_t kept = image_pool::kept_bytes();
    {
      const QImage copy = b;
      b = QImage();
      QCOMPARE(image_pool::kept_bytes(), kept);
    }
    QVERIFY(image_pool::kept_bytes() > kept);
  }

  void writing_a_shared_copy_does_not_reach_the_other() {
    QImage a = image_pool::make(2048, 1024, QImage::Format_ARGB32);
    a.fill(0xff0000ffu);
    QImage b = a;
    b.setPixel(0, 0, 0xffff0000u);  // detaches into memory of its own
    QCOMPARE(a.pixel(0, 0), 0xff0000ffu);
    QCOMPARE(b.pixel(0, 0), 0xffff0000u);
  }

  void unused_bytes_stay_within_the_limit() {
    image_pool::set_limit(40u << 20);  // two and a half 16 MiB pictures
    {
      std::vector<QImage> pictures;
      for (int i = 0; i < 5; ++i) pictures.push_back(image_pool::make(2048, 2048, QImage::Format_ARGB32));
    }
    QCOMPARE(image_pool::kept_bytes(), std::size_t(32u << 20));
    image_pool::set_limit(0);
    QCOMPARE(image_pool::kept_bytes(), std::size_t(0));
    // A picture larger than the limit is freed when dropped, and a small one is never pooled.
    { const QImage big = image_pool::make(2048, 2048, QImage::Format_ARGB32); }
    QCOMPARE(image_pool::kept_bytes(), std::size_t(0));
    image_pool::set_limit(256u << 20);
    { const QImage small = image_pool::make(256, 256, QImage::Format_ARGB32); }
    QCOMPARE(image_pool::kept_bytes(), std::size_t(0));
  }

  void pictures_dropped_on_other_threads() {
    std::vector<QImage> made;
    for (int i = 0; i < 8; ++i) made.push_back(image_pool::make(1024, 1024 + i, QImage::Format_RGB32));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t, pictures = std::vector<QImage>{made[2 * t], made[2 * t + 1]}]() mutable {
        for (QImage& p : pictures) p.fill(uint(t));
        pictures.clear();
        const QImage again = image_pool::make(1024, 1024, QImage::Format_RGB32);
        QImage(again).fill(0u);
      });
    made.clear();
    for (std::thread& t : threads) t.join();
    QVERIFY(image_pool::kept_bytes() >= std::size_t(4u << 20));
    QVERIFY(image_pool::kept_bytes() <= image_pool::limit());
  }
};

MIRELO_TEST_GUILESS_MAIN(TstImagePool)
#include "tst_image_pool.moc"
