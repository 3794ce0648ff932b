// GDAL's decoding threads are bounded by the work pool's concurrency: a whole read of a compressed
// file starts no more decoding threads than the pool has, whatever the machine's cores.
#include "test_main.h"
#include "tifdata.h"
#include "work_pool.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <gdal_priv.h>

#include <thread>
#include <vector>

class TstDecodingThreads : public QObject {
  Q_OBJECT

  // Threads of this process now (Linux only; -1 elsewhere).
  static int threads() {
#ifdef __linux__
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#else
    return -1;
#endif
  }

 private slots:
  void whole_read_within_the_pool() {
    if (threads() < 0) QSKIP("threads are counted through /proc");
    constexpr int POOL = 2;
    if (int(std::thread::hardware_concurrency()) <= POOL + 1) QSKIP("too few cores to tell the bound from all cores");
    WorkPool::set_shared_concurrency(POOL);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("compressed.tif"));
    {
      // Many compressed tiles: a whole read decodes them on GDAL's threads.
      GDALAllRegister();
      const char* options[] = {"TILED=YES", "BLOCKXSIZE=128", "BLOCKYSIZE=128", "COMPRESS=DEFLATE", nullptr};
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          path.toUtf8().constData(), 1024, 1024, 1, GDT_Float32, const_cast<char**>(options));
      QVERIFY(ds);
      const double gt[6] = {139.0, 1e-4, 0, 36.0, 0, -1e-4};
      ds->SetGeoTransform(const_cast<double*>(gt));
      std::vector<float> v(size_t(1024) * 1024);
      for (size_t i = 0; i < v.size(); ++i) v[i] = float(i % 977);
      QCOMPARE(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 1024, 1024, v.data(), 1024, 1024, GDT_Float32, 0, 0),
               CE_None);
      GDALClose(GDALDataset::ToHandle(ds));
    }
    const int before = threads();
    const auto file = TifData::open(path);
    QVERIFY(file);
    const auto band = TifData::band_of(*file, 1);
    QVERIFY(band && !band->windowed());
    QCOMPARE(band->value(1, 2), double((1024 + 2) % 977));
    QVERIFY2(threads() - before <= POOL, qPrintable(QStringLiteral("%1 threads more").arg(threads() - before)));
  }

  void cleanupTestCase() {
    WorkPool::set_shared_concurrency(WorkPool::default_concurrency());
  }
};

MIRELO_TEST_MAIN(TstDecodingThreads)
#include "tst_decoding_threads.moc"
