// Overviews of large files built on request into the per-user folder: the key follows the file's
// path, size and time; nothing is ever written beside the user's data; a cancelled build leaves no
// file; a stale entry is never used and is cleaned away; a file's own overviews are used as they are.
#include "file_tree.h"
#include "overview_cache.h"

#include "log_capture.h"
#include "path_utils.h"
#include "tifdata.h"
#include "test_main.h"
#include "tiny_tmpfs.h"
#include "work_pool.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cpl_string.h>
#include <gdal_priv.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// A tiled two-band float32 GeoTIFF whose samples tell their pixel: band 1 = row × cols + col,
// band 2 = its negative (exact in single precision for these sizes).
// `compressed` false: the file's size follows from its grid alone; `offset` is added to band 1.
// With `noisy`, band 1 holds random samples instead: a file whose overviews do not compress.
QString write_tiled(const QString& path, int cols, int rows, bool internal_overviews = false, bool compressed = true,
                    double offset = 0, bool noisy = false) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
  char** opt = nullptr;
  opt = CSLSetNameValue(opt, "TILED", "YES");
  opt = CSLSetNameValue(opt, "BLOCKXSIZE", "128");
  opt = CSLSetNameValue(opt, "BLOCKYSIZE", "128");
  if (compressed) opt = CSLSetNameValue(opt, "COMPRESS", "DEFLATE");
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
      row[size_t(x)] = noisy ? float(QRandomGenerator::global()->generateDouble()) : float(y * cols + x + offset);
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
  // Hidden files are included so that a stray dot file shows up too, and the order by name lets
  // two listings be compared directly.
  const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  for (const QFileInfo& fi : files)
    out << QStringLiteral("%1 %2 %3").arg(fi.fileName()).arg(fi.size()).arg(fi.lastModified().toMSecsSinceEpoch());
  return out;
}

QStringList files_in(const QString& dir) {
  // A folder that does not exist gives an empty list, so the tests can expect "no files" whether
  // or not the cache folder was created.
  return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace

class TstOverviewCache : public QObject {
  Q_OBJECT

  QTemporaryDir _user;  // the per-user base
  // Kept apart from the per-user base, so that a listing of this folder changes only if something
  // is written beside the data.
  QTemporaryDir _data;  // the user's data folder

  QString data_file(const QString& name) const { return _data.filePath(name); }

 private slots:
  void initTestCase() {
    GDALAllRegister();
    QVERIFY(_user.isValid() && _data.isValid());
    path_utils::set_bases(_user.path(), _user.path() + QStringLiteral("/base"));
    // init() deletes this folder with all its contents, so it must lie inside the temporary base.
    // When initTestCase fails, QTest runs none of the tests, and the deletion is not reached.
    // set_bases() therefore has to come before the first use of folder().
    QVERIFY(overview_cache::folder().startsWith(_user.path()));
  }
  void init() {
    // Every test starts from an empty cache and an empty data folder.
    QDir(overview_cache::folder()).removeRecursively();
    // QTest calls init() before each data row too, so rows can reuse file names without seeing
    // each other's files or entries.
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
    QTest::newRow("other bytes, same size and time") << "content" << false;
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
    } else if (change == QLatin1String("content")) {
      QFile f(a);
      QVERIFY(f.open(QIODevice::ReadWrite));
      f.write("9876543210");
      f.close();
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(t0, QFileDevice::FileModificationTime));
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
    // The rows fit one rule: the factor doubles until the longer side, rounded up, is at most 512.
    // 513 halves to 257, so 2 is enough; 1025 halves to 513, still one too many, so 4 is added.
    QTest::newRow("one pixel over") << 513 << 1 << QList<int>{2};
    QTest::newRow("tall") << 10 << 1025 << QList<int>{2, 4};
    QTest::newRow("8000²") << 8000 << 8000 << QList<int>{2, 4, 8, 16};
    // Only the longer side counts: 20000 / 32 = 625 is too wide and 20000 / 64 = 312.5 fits,
    // although the height of 300 needed no reduction at all.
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
    QVERIFY(!overview_cache::open_cached(path));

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
    QCOMPARE(files_in(overview_cache::folder()), (QStringList{name + ".json", name + ".ovr.tif"}));
#ifndef Q_OS_WIN
    // Per-user files are the user's alone.
    for (const QString& f : files_in(overview_cache::folder()))
      QCOMPARE(QFile::permissions(overview_cache::folder() + "/" + f) & 0x0777, QFileDevice::Permissions(0x0600));
#endif
    QCOMPARE(r.entry_path, overview_cache::folder() + "/" + name + ".ovr.tif");
    QCOMPARE(overview_cache::cached_for(path), std::optional<QString>(r.entry_path));

    // The entry is the file halved, with the coarser level as its own overview; a read at a quarter
    // of the file's size goes through that level and gives samples of the right 4 × 4 blocks.
    auto ds = overview_cache::open_cached(path);
    QVERIFY(ds);
    QCOMPARE(QString::fromUtf8(ds->GetDriver()->GetDescription()), QStringLiteral("GTiff"));
    QCOMPARE(ds->GetRasterXSize(), cols / 2);
    QCOMPARE(ds->GetRasterYSize(), rows / 2);
    QCOMPARE(ds->GetRasterCount(), 2);
    QCOMPARE(QString::fromUtf8(ds->GetMetadataItem(overview_cache::ENTRY_TAG)), name);
    for (int b = 1; b <= 2; ++b) {
      GDALRasterBand* band = ds->GetRasterBand(b);
      QCOMPARE(band->GetOverviewCount(), 1);
      QCOMPARE(band->GetOverview(0)->GetXSize(), 300);
      const int w = cols / 4, h = rows / 4;
      std::vector<float> out(size_t(w) * size_t(h));
      QCOMPARE(band->RasterIO(GF_Read, 0, 0, cols / 2, rows / 2, out.data(), w, h, GDT_Float32, 0, 0), CE_None);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const long v = std::lround(std::fabs(out[size_t(y) * size_t(w) + size_t(x)]));
          const long sy = v / cols, sx = v % cols;
          if (sy / 4 != y || sx / 4 != x)
            QFAIL(qPrintable(
                QStringLiteral("band %1 (%2, %3) took pixel (%4, %5)").arg(b).arg(x).arg(y).arg(sx).arg(sy)));
        }
    }
    // Reading did not write beside the file either.
    ds.reset();
    QCOMPARE(listing(_data.path()), data_before);

    // Asking again finds the entry.
    const auto again = overview_cache::build(path);
    QCOMPARE(int(again.status), int(overview_cache::BuildResult::Status::AlreadyCached));
    QCOMPARE(again.entry_path, r.entry_path);
  }

  // The entry's every level holds exactly the samples of GDAL's own nearest-neighbour overviews of
  // the file: grids of odd sizes (where a level is not the one above it halved), strips and tiles,
  // one band and two, integer and floating samples.
  void levels_equal_gdal_nearest_overviews_data() {
    QTest::addColumn<int>("cols");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("bands");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("tiled");
    QTest::newRow("odd sizes, tiled, two float bands") << 1001 << 1203 << 2 << int(GDT_Float32) << true;
    QTest::newRow("tall strips, int16") << 301 << 2199 << 1 << int(GDT_Int16) << false;
    QTest::newRow("wide, double, three bands") << 2100 << 517 << 3 << int(GDT_Float64) << true;
  }
  void levels_equal_gdal_nearest_overviews() {
    QFETCH(int, cols);
    QFETCH(int, rows);
    QFETCH(int, bands);
    QFETCH(int, type);
    QFETCH(bool, tiled);
    const QString path = data_file(QStringLiteral("dif_odd.tif"));
    {
      char** opt = nullptr;
      if (tiled) opt = CSLSetNameValue(opt, "TILED", "YES");
      opt = CSLSetNameValue(opt, "COMPRESS", "DEFLATE");
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.toUtf8().constData(), cols, rows,
                                                                                 bands, GDALDataType(type), opt);
      CSLDestroy(opt);
      QVERIFY(ds);
      // Every sample tells its pixel and band (to within the type's range), so a level that took a
      // neighbour shows it.
      std::vector<double> row(static_cast<size_t>(cols));
      for (int b = 1; b <= bands; ++b)
        for (int y = 0; y < rows; ++y) {
          for (int x = 0; x < cols; ++x)
            row[size_t(x)] = type == GDT_Int16 ? double(((qint64(y) * cols + x) * 3 + b) % 32000)
                                               : double((qint64(y) * cols + x) * 3 + b) * 0.5;
          QCOMPARE(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, y, cols, 1, row.data(), cols, 1, GDT_Float64, 0, 0),
                   CE_None);
        }
      GDALClose(ds);
    }
    const auto built = overview_cache::build(path);
    QVERIFY2(built.status == overview_cache::BuildResult::Status::Built, qPrintable(built.error));

    // GDAL's own: the file's copy elsewhere, with an external .ovr made by GDAL alone.
    QTemporaryDir ref_dir;
    const QString ref = ref_dir.filePath(QStringLiteral("ref.tif"));
    QVERIFY(QFile::copy(path, ref));
    const QList<int> factors = overview_cache::overview_factors(cols, rows);
    std::vector<int> levels(factors.cbegin(), factors.cend());
    auto ref_ds = std::shared_ptr<GDALDataset>(GDALDataset::Open(ref.toUtf8().constData(), GDAL_OF_RASTER),
                                               [](GDALDataset* d) { GDALClose(d); });
    QVERIFY(ref_ds);
    QCOMPARE(ref_ds->BuildOverviews("NEAREST", int(levels.size()), levels.data(), 0, nullptr, nullptr, nullptr),
             CE_None);

    auto entry = overview_cache::open_cached(path);
    QVERIFY(entry);
    QCOMPARE(entry->GetRasterCount(), bands);
    for (int b = 1; b <= bands; ++b) {
      GDALRasterBand* ours = entry->GetRasterBand(b);
      GDALRasterBand* theirs = ref_ds->GetRasterBand(b);
      QCOMPARE(ours->GetRasterDataType(), GDALDataType(type));
      QCOMPARE(ours->GetOverviewCount() + 1, theirs->GetOverviewCount());
      for (int l = 0; l < theirs->GetOverviewCount(); ++l) {
        GDALRasterBand* o = l == 0 ? ours : ours->GetOverview(l - 1);
        GDALRasterBand* t = theirs->GetOverview(l);
        QCOMPARE(o->GetXSize(), t->GetXSize());
        QCOMPARE(o->GetYSize(), t->GetYSize());
        const int w = t->GetXSize(), h = t->GetYSize();
        std::vector<double> a(size_t(w) * size_t(h)), z(a.size());
        QCOMPARE(o->RasterIO(GF_Read, 0, 0, w, h, a.data(), w, h, GDT_Float64, 0, 0), CE_None);
        QCOMPARE(t->RasterIO(GF_Read, 0, 0, w, h, z.data(), w, h, GDT_Float64, 0, 0), CE_None);
        const auto diff = std::mismatch(a.begin(), a.end(), z.begin());
        if (diff.first != a.end()) {
          const size_t i = size_t(diff.first - a.begin());
          QFAIL(qPrintable(QStringLiteral("band %1, level %2: (%3, %4) is %5, GDAL's %6")
                               .arg(b)
                               .arg(factors[l])
                               .arg(i % size_t(w))
                               .arg(i / size_t(w))
                               .arg(*diff.first)
                               .arg(*diff.second)));
        }
      }
    }
  }

  // A file replaced by another of the same size, its modification time put back, is another
  // version: the first one's overviews are not drawn for it, and go at the next clean-up.
  void replaced_file_with_the_same_size_and_time() {
    const QString path = data_file(QStringLiteral("dif_big.tif"));
    QVERIFY(!write_tiled(path, 1100, 600, false, false).isEmpty());
    const QFileInfo before(path);
    const qint64 size = before.size();
    const QDateTime mtime = before.lastModified();
    QVERIFY(overview_cache::build(path).ok());
    QVERIFY(overview_cache::open_cached(path));

    const QString other = data_file(QStringLiteral("other.tif"));
    QVERIFY(!write_tiled(other, 1100, 600, false, false, 7.0).isEmpty());
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(other, path));
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadWrite));
      QVERIFY(f.setFileTime(mtime, QFileDevice::FileModificationTime));
    }
    QCOMPARE(QFileInfo(path).size(), size);
    QCOMPARE(QFileInfo(path).lastModified(), mtime);
    QVERIFY(!overview_cache::cached_for(path));
    QVERIFY(!overview_cache::open_cached(path));
    QCOMPARE(overview_cache::prune_stale(), 1);
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
  }

  // A record that is not a regular file, or is too large, is ignored with one warning: a FIFO
  // would block the window on opening, a link to a device would be read without end.
  void unusable_records_are_ignored_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("link to /dev/zero") << "device";
    QTest::newRow("directory") << "directory";
    QTest::newRow("huge file") << "huge";
  }
  void unusable_records_are_ignored() {
    QFETCH(QString, what);
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), 1100, 600);
    QVERIFY(!path.isEmpty());
    QVERIFY(overview_cache::build(path).ok());
    const QString record =
        overview_cache::folder() + "/" + overview_cache::key_name(*overview_cache::file_key(path)) + ".json";
    QVERIFY(QFile::remove(record));
    if (what == QLatin1String("fifo")) {
#ifdef Q_OS_WIN
      QSKIP("no FIFOs");
#else
      QCOMPARE(::mkfifo(QFile::encodeName(record).constData(), 0600), 0);
#endif
    } else if (what == QLatin1String("device")) {
#ifdef Q_OS_WIN
      QSKIP("no /dev/zero");
#else
      QVERIFY(QFile::link(QStringLiteral("/dev/zero"), record));
#endif
    } else if (what == QLatin1String("directory")) {
      QVERIFY(QDir().mkpath(record));
    } else {
      QFile f(record);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QVERIFY(f.resize(overview_cache::MAX_RECORD_BYTES + 1));
    }
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
      QVERIFY(!overview_cache::cached_for(path));
      QVERIFY(!overview_cache::open_cached(path));
    }
    QCOMPARE(log.messages().filter(record).size(), 1);
    QVERIFY(log.records()[0].startsWith(QStringLiteral("WARNING")));
  }

  void cancel_leaves_no_files_data() {
    QTest::addColumn<double>("stop_after");
    // No fraction is as low as -1, so the very first progress call already asks to stop.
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
      // Fractions up to the limit go on and the first one above it stops the build. Stops are
      // counted so that the test fails if the callback never got the chance to refuse.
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
    QCOMPARE(files_in(overview_cache::folder()).size(), 2);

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
    QVERIFY(!overview_cache::open_cached(path));
    QCOMPARE(overview_cache::prune_stale(), 1);
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
  }

  // A build that was killed leaves parts without a record: they go once they are old enough not to
  // be another build still running.
  void leftovers_of_a_killed_build_go() {
    // init() has removed the cache folder and no build runs here to create it again.
    QVERIFY(QDir().mkpath(overview_cache::folder()));
    const QString part = overview_cache::folder() + "/" + QString(64, 'a') + ".part-1f.vrt.ovr";
    const QString fresh = overview_cache::folder() + "/" + QString(64, 'b') + ".part-2e.vrt";
    for (const QString& p : {part, fresh}) {
      QFile f(p);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("partial");
    }
    {
      // Dated back in a second step, because writing the content sets the time to now. The other
      // part keeps its current time and must survive, which places the age limit somewhere between
      // a few moments and one day.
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
    auto ds = std::shared_ptr<GDALDataset>(GDALDataset::Open(path.toUtf8().constData(), GDAL_OF_RASTER),
                                           [](GDALDataset* d) { GDALClose(d); });
    QVERIFY(ds);
    QVERIFY(overview_cache::has_own_overviews(ds.get()));
    QCOMPARE(int(overview_cache::build(path).status), int(overview_cache::BuildResult::Status::OwnOverviews));
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
    QCOMPARE(listing(_data.path()), data_before);

    const QString plain = write_tiled(data_file(QStringLiteral("dif_plain.tif")), 1100, 700);
    auto pds = std::shared_ptr<GDALDataset>(GDALDataset::Open(plain.toUtf8().constData(), GDAL_OF_RASTER),
                                            [](GDALDataset* d) { GDALClose(d); });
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
      // The longer side is exactly 512, the largest that needs no overview.
      QVERIFY(!write_tiled(path, 512, 400).isEmpty());
    } else if (what == QLatin1String("text")) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // GDAL chooses a driver by content, not by suffix, so this text could be taken for a virtual
      // dataset. Its stated size is far above the limit, which is why Failed is expected and not
      // TooSmall.
      f.write("<VRTDataset rasterXSize=\"9000\" rasterYSize=\"9000\"></VRTDataset>");
    }
    const QStringList data_before = listing(_data.path());
    const auto r = overview_cache::build(path);
    QCOMPARE(int(r.status), status);
    // An error text comes with Failed and only with it; TooSmall is an ordinary answer and leaves
    // the text empty.
    QCOMPARE(r.error.isEmpty(), status != int(overview_cache::BuildResult::Status::Failed));
    QCOMPARE(files_in(overview_cache::folder()), QStringList());
    QCOMPARE(listing(_data.path()), data_before);
    QVERIFY(!overview_cache::cached_for(path));
  }

  // Whatever is planted in the folder, a large layer's reduced reads never reach the network and
  // never draw an entry that is not the one written for the file: a virtual dataset in place of an
  // entry's files, one beside a real entry (GDAL would open "<entry>.ovr" by any driver), or a real
  // GeoTIFF whose key tag names another file. A loopback listener must hear nothing.
  void planted_entries_are_refused_data() {
    QTest::addColumn<QString>("plant");
    QTest::newRow("entry rewritten as a VRT") << "vrt";
    QTest::newRow("VRT beside the entry") << "beside";
    QTest::newRow("GeoTIFF of another key") << "tag";
  }
  void planted_entries_are_refused() {
    QFETCH(QString, plant);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // Should a request go out, it gives up soon rather than hold the test.
    CPLSetConfigOption("GDAL_HTTP_TIMEOUT", "2");
    CPLSetConfigOption("GDAL_HTTP_CONNECTTIMEOUT", "2");
    const int cols = 1100, rows = 600;
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), cols, rows);
    QVERIFY(!path.isEmpty());
    const auto built = overview_cache::build(path);
    QVERIFY(built.ok());
    const QString stem = overview_cache::folder() + "/" + overview_cache::key_name(*overview_cache::file_key(path));
    // As many bands as the file, each read from the listener.
    const auto vrt = [&](int w, int h) {
      QString text = QStringLiteral("<VRTDataset rasterXSize=\"%1\" rasterYSize=\"%2\">").arg(w).arg(h);
      for (int b = 1; b <= 2; ++b)
        text += QStringLiteral(
                    "<VRTRasterBand dataType=\"Float32\" band=\"%1\"><SimpleSource>"
                    "<SourceFilename>/vsicurl/http://127.0.0.1:%2/x.tif</SourceFilename>"
                    "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand>")
                    .arg(b)
                    .arg(listener.serverPort());
      return (text + QStringLiteral("</VRTDataset>")).toUtf8();
    };
    const auto put = [](const QString& at, const QByteArray& text) {
      QFile f(at);
      return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    };
    if (plant == QLatin1String("vrt")) {
      // Every name an entry's files have had.
      QVERIFY(put(stem + ".ovr.tif", vrt(cols / 2, rows / 2)));
      QVERIFY(put(stem + ".vrt", vrt(cols, rows)));
      QVERIFY(put(stem + ".vrt.ovr", vrt(cols / 2, rows / 2)));
    } else if (plant == QLatin1String("beside")) {
      QVERIFY(put(stem + ".ovr.tif.ovr", vrt(cols / 4, rows / 4)));
    } else {
      GDALDataset* ds = GDALDataset::Open((stem + ".ovr.tif").toUtf8().constData(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
      QVERIFY(ds);
      ds->SetMetadataItem(overview_cache::ENTRY_TAG, QString(64, QLatin1Char('0')).toUtf8().constData());
      GDALClose(ds);
    }

    const auto file = TifData::open(path);
    QVERIFY(file);
    TifData::set_band_memory_budget(0);
    const auto band = TifData::band_of(*file, 1);
    TifData::set_band_memory_budget(std::nullopt);
    QVERIFY(band && band->windowed());
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const std::vector<QSize> levels = band->overview_sizes();
    for (const QSize& level : levels) {
      std::vector<float> out(size_t(level.width()) * size_t(level.height()));
      band->read_overview_rows(level, 0, level.height(), out.data());
    }
    CPLPopErrorHandler();
    CPLSetConfigOption("GDAL_HTTP_TIMEOUT", nullptr);
    CPLSetConfigOption("GDAL_HTTP_CONNECTTIMEOUT", nullptr);
    QVERIFY2(!listener.waitForNewConnection(200), "a request reached the listener");
    if (plant == QLatin1String("beside")) {
      // The entry itself is sound: its two levels serve, and nothing beside it is looked at.
      QCOMPARE(levels, (std::vector<QSize>{QSize(cols / 2, rows / 2), QSize(cols / 4, rows / 4)}));
    } else {
      QCOMPARE(levels, std::vector<QSize>{});
      QVERIFY(!QFile::exists(stem + ".ovr.tif"));
      QVERIFY(!QFile::exists(stem + ".json"));
    }
  }

  // A disk that fills up while the overviews are written: the build fails with the system's
  // reason (not only libtiff's words for a short write) and leaves no file of the entry behind.
  void full_disk_says_why_data() {
    QTest::addColumn<int>("kib");
    QTest::newRow("full while the overviews are written") << 512;
    QTest::newRow("room for the record, not the overviews") << 48;
    QTest::newRow("no room at all") << 0;
  }
  void full_disk_says_why() {
    QFETCH(int, kib);
    const QString path = write_tiled(data_file(QStringLiteral("dif_big.tif")), 1200, 1000, false, true, 0, true);
    QVERIFY(!path.isEmpty());
    const QString base = _user.path() + QStringLiteral("/tiny");
    TinyTmpfs disk(base, std::max(kib, 16));
    if (!disk.mounted()) QSKIP("no right to mount a tmpfs here");
    path_utils::set_bases(_user.path(), base);
    const auto restore =
        qScopeGuard([&] { path_utils::set_bases(_user.path(), _user.path() + QStringLiteral("/base")); });
    QVERIFY(QDir().mkpath(overview_cache::folder()));
    if (kib == 0) disk.fill();
    const auto r = overview_cache::build(path, {});
    QCOMPARE(int(r.status), int(overview_cache::BuildResult::Status::Failed));
    QVERIFY2(r.error.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(r.error));
    QVERIFY2(files_in(overview_cache::folder()).isEmpty(), qPrintable(files_in(overview_cache::folder()).join(' ')));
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
    QCOMPARE(files_in(overview_cache::folder()).size(), 2);
  }
};

MIRELO_TEST_GUILESS_MAIN(TstOverviewCache)
#include "tst_overview_cache.moc"
