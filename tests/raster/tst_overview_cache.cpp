// Overviews of large files built on request into the per-user folder: the key follows the file's
// path, size and time; nothing is ever written beside the user's data; a cancelled build leaves no
// file; a stale entry is never used and is cleaned away; a file's own overviews are used as they are.
#include "file_tree.h"
#include "overview_cache.h"

#include "path_utils.h"
#include "test_main.h"
#include "work_pool.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

// A tiled two-band float32 GeoTIFF whose samples tell their pixel: band 1 = row × cols + col,
// band 2 = its negative (exact in single precision for these sizes).
QString write_tiled(const QString& path, int cols, int rows, bool internal_overviews = false) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  char** opt = nullptr;
  opt = CSLSetNameValue(opt, "TILED", "YES");
  opt = CSLSetNameValue(opt, "BLOCKXSIZE", "128");
  opt = CSLSetNameValue(opt, "BLOCKYSIZE", "128");
  opt = CSLSetNameValue(opt, "COMPRESS", "DEFLATE");
  const QByteArray p = path.toUtf8();
  GDALDataset* ds = drv->Create(p.constData(), cols, rows, 2, GDT_Float32, opt);
  CSLDestroy(opt);
  if (!ds) return QString();
  const double gt[6] = {139.0, 0.001, 0, 36.0, 0, -0.001};
  ds->SetGeoTransform(const_cast<double*>(gt));
  std::vector<float> row(size_t(cols) * 2);
  bool ok = true;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      row[size_t(x)] = float(y * cols + x);
      row[size_t(cols + x)] = -float(y * cols + x);
    }
    ok = ok && ds->RasterIO(GF_Write, 0, y, cols, 1, row.data(), cols, 1, GDT_Float32, 2, nullptr, 0, 0,
                            GSpacing(cols) * 4) == CE_None;
  }
  if (internal_overviews) {
    int levels[] = {2, 4};
    ok = ok && ds->BuildOverviews("NEAREST", 2, levels, 0, nullptr, nullptr, nullptr) == CE_None;
  }
  GDALClose(ds);
  return ok ? path : QString();
}

// Names, sizes and modification times of a folder's files: what "unchanged" means for the user's data.
QStringList listing(const QString& dir) {
  QStringList out;
  const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& fi : files)
    out << QStringLiteral("%1 %2 %3").arg(fi.fileName()).arg(fi.size()).arg(fi.lastModified().toMSecsSinceEpoch());
  return out;
}

QStringList files_in(const QString& dir) {
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TstOverviewCache : public QObject {
  Q_OBJECT

  QTemporaryDir _user;  // the per-user base
  QTemporaryDir _data;  // the user's data folder

  QString data_file(const QString& name) const { return _data.filePath(name); }

 private slots:
  void initTestCase() {
    GDALAllRegister();
    QVERIFY(_user.isValid() && _data.isValid());
    path_utils::set_bases(_user.path(), _user.path() + QStringLiteral("/base"));
    QVERIFY(overview_cache::folder().startsWith(_user.path()));
  }
  void init() {
    // Every test starts from an empty cache and an empty data folder.
    QDir(overview_cache::folder()).removeRecursively();
    for (const QString& f : files_in(_data.path())) QFile::remove(_data.filePath(f));
  }

  void key_follows_path_size_and_time_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("same_key");
    QTest::newRow("nothing") << "none" << true;
    QTest::newRow("same file through a link") << "link" << true;
    QTest::newRow("modification time") << "mtime" << false;
    QTest::newRow("size") << "size" << false;
    QTest::newRow("another path, same bytes and time") << "copy" << false;
  }
  void key_follows_path_size_and_time() {
    QFETCH(QString, change);
    QFETCH(bool, same_key);
    const QString a = data_file(QStringLiteral("a.tif"));
    {
      QFile f(a);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("0123456789");
    }
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1700000000000);
    {
      QFile f(a);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(t0, QFileDevice::FileModificationTime));
    }
    const auto before = overview_cache::file_key(a);
    QVERIFY(before);
    QString probe = a;
    if (change == QLatin1String("link")) {
      probe = data_file(QStringLiteral("link.tif"));
      SYMLINK_OR_SKIP(a, probe);
    } else if (change == QLatin1String("mtime") || change == QLatin1String("size")) {
      QFile f(a);
      QVERIFY(f.open(QIODevice::ReadWrite));
      if (change == QLatin1String("size")) {
        f.seek(f.size());
        f.write("x");
      }
      QVERIFY(f.setFileTime(change == QLatin1String("size") ? t0 : t0.addMSecs(1), QFileDevice::FileModificationTime));
    } else if (change == QLatin1String("copy")) {
      probe = data_file(QStringLiteral("b.tif"));
      QVERIFY(QFile::copy(a, probe));
      QFile f(probe);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(t0, QFileDevice::FileModificationTime));
    }
    const auto after = overview_cache::file_key(probe);
    QVERIFY(after);
    QCOMPARE(overview_cache::key_name(*after) == overview_cache::key_name(*before), same_key);
    QCOMPARE(overview_cache::key_name(*after).size(), 64);
    QVERIFY(!overview_cache::file_key(data_file(QStringLiteral("missing.tif"))));
    QVERIFY(!overview_cache::file_key(_data.path()));  // a folder is no file
  }

  void factors_data() {
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QList<int>>("factors");
    QTest::newRow("fits") << 512 << 300 << QList<int>{};
    QTest::newRow("one pixel over") << 513 << 1 << QList<int>{2};
    QTest::newRow("tall") << 10 << 1025 << QList<int>{2, 4};
    QTest::newRow("8000²") << 8000 << 8000 << QList<int>{2, 4, 8, 16};
    QTest::newRow("20000 wide strip") << 20000 << 300 << QList<int>{2, 4, 8, 16, 32, 64};
    QTest::newRow("empty") << 0 << 0 << QList<int>{};
  }
  void factors() {
    QFETCH(int, cols);
    QFETCH(int, rows);
    QFETCH(QList<int>, factors);
    QCOMPARE(overview_cache::overview_factors(cols, rows), factors);
  }

  // The whole point: the user's folder stays as it was, the entry is complete, and a read at a
  // quarter of the size goes through the overviews and gives samples of the right 4 × 4 blocks.
  void build_writes_only_in_the_cache() {
    const int cols = 1200, rows = 1000;
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), cols, rows);
    QVERIFY(!path.isEmpty());
    const QStringList data_before = listing(_data.path());
    QVERIFY(!overview_cache::cached_for(path));
    {
      auto plain = overview_cache::open_for_reduced_reads(path);
      QVERIFY(plain);
      QCOMPARE(plain->GetRasterBand(1)->GetOverviewCount(), 0);
    }

    std::vector<double> seen;
    const auto r = overview_cache::build(path, [&](double f) {
      seen.push_back(f);
      return true;
    });
    QVERIFY2(r.status == overview_cache::BuildResult::Status::Built, qPrintable(r.error));
    QCOMPARE(listing(_data.path()), data_before);
    QVERIFY(!seen.empty());
    QVERIFY(std::is_sorted(seen.begin(), seen.end()));
    QCOMPARE(seen.back(), 1.0);

    const QString name = overview_cache::key_name(*overview_cache::file_key(path));
    QCOMPARE(files_in(overview_cache::folder()), (QStringList{name + ".json", name + ".vrt", name + ".vrt.ovr"}));
#ifndef Q_OS_WIN
    // Per-user files are the user's alone.
    for (const QString& f : files_in(overview_cache::folder()))
      QCOMPARE(QFile::permissions(overview_cache::folder() + "/" + f) & 0x0777, QFileDevice::Permissions(0x0600));
#endif
    QCOMPARE(r.vrt_path, overview_cache::folder() + "/" + name + ".vrt");
    QCOMPARE(overview_cache::cached_for(path), std::optional<QString>(r.vrt_path));

    auto ds = overview_cache::open_for_reduced_reads(path);
    QVERIFY(ds);
    QCOMPARE(ds->GetRasterXSize(), cols);
    QCOMPARE(ds->GetRasterYSize(), rows);
    QCOMPARE(ds->GetRasterCount(), 2);
    double gt[6];
    QCOMPARE(ds->GetGeoTransform(gt), CE_None);
    QCOMPARE(gt[0], 139.0);
    for (int b = 1; b <= 2; ++b) {
      GDALRasterBand* band = ds->GetRasterBand(b);
      QCOMPARE(band->GetOverviewCount(), 2);
      QCOMPARE(band->GetOverview(0)->GetXSize(), 600);
      QCOMPARE(band->GetOverview(1)->GetXSize(), 300);
      const int w = cols / 4, h = rows / 4;
      std::vector<float> out(size_t(w) * size_t(h));
      QCOMPARE(band->RasterIO(GF_Read, 0, 0, cols, rows, out.data(), w, h, GDT_Float32, 0, 0), CE_None);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const long v = std::lround(std::fabs(out[size_t(y) * size_t(w) + size_t(x)]));
          const long sy = v / cols, sx = v % cols;
          if (sy / 4 != y || sx / 4 != x)
            QFAIL(qPrintable(
                QStringLiteral("band %1 (%2, %3) took pixel (%4, %5)").arg(b).arg(x).arg(y).arg(sx).arg(sy)));
        }
    }
    // Reading did not write beside the file either (no .aux.xml of the virtual dataset's source).
    ds.reset();
    QCOMPARE(listing(_data.path()), data_before);

    // The reduced read is served by the overviews alone: with the file moved away it still works,
    // while a read at full resolution, which needs the file, fails.
    {
      auto entry = std::shared_ptr<GDALDataset>(
          GDALDataset::Open(r.vrt_path.toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_READONLY),
          [](GDALDataset* d) { GDALClose(d); });
      QVERIFY(entry);
      const QString away = path + QStringLiteral(".away");
      QVERIFY(QFile::rename(path, away));
      std::vector<float> quarter(size_t(cols / 4) * size_t(rows / 4)), full(size_t(cols) * size_t(rows));
      CPLPushErrorHandler(CPLQuietErrorHandler);
      const CPLErr reduced = entry->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cols, rows, quarter.data(), cols / 4,
                                                               rows / 4, GDT_Float32, 0, 0);
      const CPLErr whole =
          entry->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cols, rows, full.data(), cols, rows, GDT_Float32, 0, 0);
      CPLPopErrorHandler();
      QVERIFY(QFile::rename(away, path));
      QCOMPARE(reduced, CE_None);
      QCOMPARE(whole, CE_Failure);
    }

    // Asking again finds the entry.
    const auto again = overview_cache::build(path);
    QCOMPARE(int(again.status), int(overview_cache::BuildResult::Status::AlreadyCached));
    QCOMPARE(again.vrt_path, r.vrt_path);
  }

  void cancel_leaves_no_files_data() {
    QTest::addColumn<double>("stop_after");
    QTest::newRow("at once") << -1.0;
    QTest::newRow("half way") << 0.5;
  }
  void cancel_leaves_no_files() {
    QFETCH(double, stop_after);
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), 1500, 1100);
    QVERIFY(!path.isEmpty());
    const QStringList data_before = listing(_data.path());
    int stops = 0;
    const auto r = overview_cache::build(path, [&](double f) {
      const bool go_on = f <= stop_after;
      if (!go_on) ++stops;
      return go_on;
    });
    QCOMPARE(int(r.status), int(overview_cache::BuildResult::Status::Cancelled));
    QVERIFY(stops >= 1);
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
    QCOMPARE(listing(_data.path()), data_before);
    QVERIFY(!overview_cache::cached_for(path));
    // A later build is not hindered by the cancelled one.
    QVERIFY(overview_cache::build(path).ok());
  }

  void stale_entry_is_ignored_and_cleaned_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("rewritten") << "rewrite";
    QTest::newRow("touched") << "touch";
    QTest::newRow("deleted") << "delete";
  }
  void stale_entry_is_ignored_and_cleaned() {
    QFETCH(QString, change);
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), 1100, 600);
    QVERIFY(!path.isEmpty());
    QVERIFY(overview_cache::build(path).ok());
    QVERIFY(overview_cache::cached_for(path));
    QCOMPARE(overview_cache::prune_stale(), 0);  // a current entry stays
    QCOMPARE(files_in(overview_cache::folder()).size(), 3);

    const QDateTime later = QFileInfo(path).lastModified().addSecs(5);
    if (change == QLatin1String("rewrite")) {
      QVERIFY(QFile::remove(path));
      QVERIFY(!write_tiled(path, 700, 600).isEmpty());  // another grid under the same name
    }
    if (change != QLatin1String("delete")) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(later, QFileDevice::FileModificationTime));
    } else {
      QVERIFY(QFile::remove(path));
    }
    QVERIFY(!overview_cache::cached_for(path));
    if (change != QLatin1String("delete")) {
      auto ds = overview_cache::open_for_reduced_reads(path);
      QVERIFY(ds);
      QCOMPARE(ds->GetRasterBand(1)->GetOverviewCount(), 0);
      // GDAL is handed native separators (backslashes on Windows).
      QCOMPARE(QDir::fromNativeSeparators(QString::fromUtf8(ds->GetDescription())),
               QFileInfo(path).canonicalFilePath());
    }
    QCOMPARE(overview_cache::prune_stale(), 1);
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
  }

  // A build that was killed leaves parts without a record: they go once they are old enough not to
  // be another build still running.
  void leftovers_of_a_killed_build_go() {
    QVERIFY(QDir().mkpath(overview_cache::folder()));
    const QString part = overview_cache::folder() + "/" + QString(64, 'a') + ".part-1f.vrt.ovr";
    const QString fresh = overview_cache::folder() + "/" + QString(64, 'b') + ".part-2e.vrt";
    for (const QString& p : {part, fresh}) {
      QFile f(p);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("partial");
    }
    {
      QFile f(part);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    }
    QCOMPARE(overview_cache::prune_stale(), 1);
    QCOMPARE(files_in(overview_cache::folder()), QStringList{QFileInfo(fresh).fileName()});
  }

  void own_overviews_are_used_and_nothing_is_built() {
    const QString path = write_tiled(data_file(QStringLiteral("dif_ovr.tif")), 1100, 700, true);
    QVERIFY(!path.isEmpty());
    const QStringList data_before = listing(_data.path());
    auto ds = overview_cache::open_for_reduced_reads(path);
    QVERIFY(ds);
    QVERIFY(overview_cache::has_own_overviews(ds.get()));
    QCOMPARE(ds->GetRasterBand(1)->GetOverviewCount(), 2);
    QCOMPARE(QString::fromUtf8(ds->GetDriver()->GetDescription()), QStringLiteral("GTiff"));
    QCOMPARE(int(overview_cache::build(path).status), int(overview_cache::BuildResult::Status::OwnOverviews));
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
    QCOMPARE(listing(_data.path()), data_before);

    const QString plain = write_tiled(data_file(QStringLiteral("dif_plain.tif")), 1100, 700);
    auto pds = overview_cache::open_for_reduced_reads(plain);
    QVERIFY(pds);
    QVERIFY(!overview_cache::has_own_overviews(pds.get()));
    QVERIFY(!overview_cache::has_own_overviews(nullptr));
  }

  void refusals_write_nothing_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("status");
    QTest::newRow("small file") << "small" << int(overview_cache::BuildResult::Status::TooSmall);
    QTest::newRow("not a GeoTIFF") << "text" << int(overview_cache::BuildResult::Status::Failed);
    QTest::newRow("no file") << "missing" << int(overview_cache::BuildResult::Status::Failed);
  }
  void refusals_write_nothing() {
    QFETCH(QString, what);
    QFETCH(int, status);
    QString path = data_file(QStringLiteral("x.tif"));
    if (what == QLatin1String("small")) {
      QVERIFY(!write_tiled(path, 512, 400).isEmpty());
    } else if (what == QLatin1String("text")) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("<VRTDataset rasterXSize=\"9000\" rasterYSize=\"9000\"></VRTDataset>");
    }
    const QStringList data_before = listing(_data.path());
    const auto r = overview_cache::build(path);
    QCOMPARE(int(r.status), status);
    QCOMPARE(r.error.isEmpty(), status != int(overview_cache::BuildResult::Status::Failed));
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
    QCOMPARE(listing(_data.path()), data_before);
    QVERIFY(!overview_cache::cached_for(path));
  }

  // Two windows asking at once: one builds, the other finds its entry; nothing is built twice or
  // left half made.
  void concurrent_builds_of_one_file() {
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), 1100, 600);
    QVERIFY(!path.isEmpty());
    WorkPool pool(3);
    std::atomic<int> built{0}, found{0};
    std::vector<WorkPool::Task> tasks;
    for (int i = 0; i < 2; ++i)
      tasks.push_back(pool.submit([&] {
        const auto r = overview_cache::build(path);
        if (r.status == overview_cache::BuildResult::Status::Built) ++built;
        if (r.status == overview_cache::BuildResult::Status::AlreadyCached) ++found;
      }));
    for (auto& t : tasks) t.wait();
    QCOMPARE(built.load(), 1);
    QCOMPARE(found.load(), 1);
    QCOMPARE(files_in(overview_cache::folder()).size(), 3);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstOverviewCache)
#include "tst_overview_cache.moc"
