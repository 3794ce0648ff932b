#include "overview_cache.h"

#include "atomic_file.h"
#include "log.h"
#include "path_utils.h"
#include "work_pool.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace overview_cache {

namespace {

const QString ENTRY_SUFFIX = QStringLiteral(".ovr.tif");
const QString MANIFEST_SUFFIX = QStringLiteral(".json");
const QString PART_MARK = QStringLiteral(".part-");
// Files of no complete entry younger than this may belong to a build still running in another
// process; older ones are left-overs of a build that was killed.
constexpr qint64 ORPHAN_AGE_S = 3600;

// Builds of this process, one at a time: two windows asking for the same file must not race to
// the same names, and on two cores two builds at once would only take twice as long each.
std::timed_mutex g_build_mutex;

void ensure_gdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

QString gdal_error(const QString& fallback) {
  const QString msg = QString::fromUtf8(CPLGetLastErrorMsg()).trimmed();
  return msg.isEmpty() ? fallback : msg;
}

bool write_errno(int e) {
  return e == ENOSPC || e == EIO || e == EFBIG || e == EROFS || e == EACCES || e == EPERM
#ifdef EDQUOT
         || e == EDQUOT
#endif
      ;
}

// GDAL's words for a failed write ("TIFFAppendToStrip:Write error at scanline 128", "Failed to
// write whole XML document") leave out why it failed. The system's reason is in errno when the
// error is raised, and only then: while it is in scope, GDAL's errors of this thread are taken
// quietly (the build reports them) and the first one raised after a failed write keeps its errno.
class WriteErrors {
 public:
  WriteErrors() { CPLPushErrorHandlerEx(&WriteErrors::_note, this); }
  ~WriteErrors() { CPLPopErrorHandler(); }
  WriteErrors(const WriteErrors&) = delete;
  WriteErrors& operator=(const WriteErrors&) = delete;

  // GDAL's last error, or `fallback`, led by the system's reason when a write failed.
  QString text(const QString& fallback) const {
    const QString msg = gdal_error(fallback);
    if (_os_error == 0) return msg;
    const QString system = QString::fromLocal8Bit(std::strerror(_os_error));
    return msg.contains(system) ? msg : system + QStringLiteral(" (") + msg + QLatin1Char(')');
  }

 private:
  static void CPL_STDCALL _note(CPLErr cls, CPLErrorNum, const char*) {
    const int e = errno;
    auto* self = static_cast<WriteErrors*>(CPLGetErrorHandlerUserData());
    if (self && cls >= CE_Failure && self->_os_error == 0 && write_errno(e)) self->_os_error = e;
  }

  int _os_error = 0;
};

std::shared_ptr<GDALDataset> share(GDALDatasetH h) {
  if (!h) return {};
  return std::shared_ptr<GDALDataset>(GDALDataset::FromHandle(h), [](GDALDataset* d) { GDALClose(d); });
}

// The user's file, as a layer opens it: a plain GeoTIFF on disk, never a virtual path or a format
// that fetches from elsewhere.
// `threads` above 1: GDAL decodes the blocks of one read on that many threads.
std::shared_ptr<GDALDataset> open_user_file(const QString& canonical_path, int threads = 1) {
  ensure_gdal();
  if (canonical_path.startsWith(QLatin1String("/vsi"), Qt::CaseInsensitive) ||
      canonical_path.startsWith(QLatin1String("\\vsi"), Qt::CaseInsensitive))
    return {};
  const QByteArray p = QDir::toNativeSeparators(canonical_path).toUtf8();
  const char* const drivers[] = {"GTiff", nullptr};
  const QByteArray threads_option = "NUM_THREADS=" + QByteArray::number(threads);
  const char* const options[] = {threads_option.constData(), nullptr};
  return share(
      GDALOpenEx(p.constData(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers, threads > 1 ? options : nullptr, nullptr));
}

// A regular file of the folder itself: not a link (to a device, a FIFO, or anywhere else).
bool plain_file(const QFileInfo& fi) {
  return fi.isFile() && !fi.isSymLink();
}

// One warning per path and process: records and entries are looked at on every picture.
void warn_once(const QString& text, const QString& path) {
  static std::mutex m;
  static QSet<QString> warned;
  {
    std::lock_guard lock(m);
    if (warned.contains(path)) return;
    warned.insert(path);
  }
  MLOG_WARNING(text.arg(path));
}

// CRC-32 (the polynomial of zlib and PNG).
quint32 crc32_of(const QByteArray& data) {
  static const auto table = [] {
    std::array<quint32, 256> t{};
    for (quint32 i = 0; i < 256; ++i) {
      quint32 c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  quint32 c = 0xFFFFFFFFu;
  for (const char ch : data) c = table[(c ^ quint8(ch)) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

QJsonObject manifest_of(const FileKey& k) {
  QJsonObject o;
  o.insert(QStringLiteral("path"), k.canonical_path);
  o.insert(QStringLiteral("size"), double(k.size));
  o.insert(QStringLiteral("mtime_ms"), double(k.mtime_ms));
  o.insert(QStringLiteral("head_crc"), double(k.head_crc));
  o.insert(QStringLiteral("tail_crc"), double(k.tail_crc));
  return o;
}

std::optional<FileKey> read_manifest(const QString& path) {
  const QFileInfo fi(path);
  if (!fi.exists() && !fi.isSymLink()) return std::nullopt;
  // Opening a FIFO would wait for a writer, and a link to a device would read without end.
  if (!plain_file(fi) || fi.size() > MAX_RECORD_BYTES) {
    warn_once(QStringLiteral("Overview record ignored (not a regular file, or larger than 64 KiB): %1"), path);
    return std::nullopt;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = f.read(MAX_RECORD_BYTES + 1);
  if (text.size() > MAX_RECORD_BYTES) {
    warn_once(QStringLiteral("Overview record ignored (not a regular file, or larger than 64 KiB): %1"), path);
    return std::nullopt;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(text);
  if (!doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  if (!o.value(QStringLiteral("path")).isString()) return std::nullopt;
  FileKey k;
  k.canonical_path = o.value(QStringLiteral("path")).toString();
  k.size = qint64(o.value(QStringLiteral("size")).toDouble(-1));
  k.mtime_ms = qint64(o.value(QStringLiteral("mtime_ms")).toDouble(-1));
  // A record without them (an earlier version's) names no file as it is now.
  k.head_crc = quint32(o.value(QStringLiteral("head_crc")).toDouble(-1));
  k.tail_crc = quint32(o.value(QStringLiteral("tail_crc")).toDouble(-1));
  if (!o.contains(QStringLiteral("head_crc")) || !o.contains(QStringLiteral("tail_crc"))) k.size = -1;
  return k;
}

// An entry's GeoTIFF, opened with every refusal of a user's file and more: a plain file of the
// folder, the GeoTIFF driver alone, and no file beside it looked at (GDAL would otherwise open a
// "<name>.ovr" or an .aux.xml by any driver, a virtual dataset fetching from anywhere included).
std::shared_ptr<GDALDataset> open_entry_tif(const QString& path, bool update = false) {
  ensure_gdal();
  if (path.startsWith(QLatin1String("/vsi"), Qt::CaseInsensitive) ||
      path.startsWith(QLatin1String("\\vsi"), Qt::CaseInsensitive) || !plain_file(QFileInfo(path)))
    return {};
  const QByteArray p = QDir::toNativeSeparators(path).toUtf8();
  const QByteArray name = QFileInfo(path).fileName().toUtf8();
  const char* const drivers[] = {"GTiff", nullptr};
  const char* const siblings[] = {name.constData(), nullptr};
  return share(GDALOpenEx(p.constData(), GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY), drivers,
                          nullptr, siblings));
}

// The stem of a file name in the folder: "<key>" of an entry's files, "<key>.part-<n>" of the parts
// of one build.
QString stem_of(const QString& name) {
  const int part = name.indexOf(PART_MARK);
  const int dot = name.indexOf(QLatin1Char('.'), part < 0 ? 0 : part + int(PART_MARK.size()));
  return dot < 0 ? name : name.left(dot);
}

// Removes every file of the folder with that stem (an entry, or the parts of one build); true when
// none is left.
bool remove_stem(const QString& dir, const QString& stem) {
  bool ok = true;
  const QStringList names = QDir(dir).entryList({stem + QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
  for (const QString& n : names)
    if (stem_of(n) == stem) ok = QFile::remove(dir + QLatin1Char('/') + n) && ok;
  return ok;
}

std::optional<QString> complete_entry(const QString& dir, const FileKey& key) {
  const QString stem = dir + QLatin1Char('/') + key_name(key);
  if (!plain_file(QFileInfo(stem + ENTRY_SUFFIX))) return std::nullopt;
  // The manifest must name this very file: it is written last, and guards against a digest that two
  // keys would share.
  const auto m = read_manifest(stem + MANIFEST_SUFFIX);
  if (!m || !(*m == key)) return std::nullopt;
  return stem + ENTRY_SUFFIX;
}

// GDAL's overview options are read from configuration options; set them for this thread alone so
// that other threads' reads and writes keep their own, and restore them afterwards.
class ThreadOptions {
 public:
  void set(const char* key, const char* value) {
    const char* old = CPLGetThreadLocalConfigOption(key, nullptr);
    _saved.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    CPLSetThreadLocalConfigOption(key, value);
  }
  ~ThreadOptions() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it)
      CPLSetThreadLocalConfigOption(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

BuildResult failed(const QString& why) {
  BuildResult r;
  r.status = BuildResult::Status::Failed;
  r.error = why;
  return r;
}

BuildResult with_status(BuildResult::Status s, const QString& entry = QString()) {
  BuildResult r;
  r.status = s;
  r.entry_path = entry;
  return r;
}

// Threads for GDAL's decoding of the file and its compression of the entry: as many as the work
// pool has (the build is one of its tasks, and waits while they run), never more than the cores.
int build_threads() {
  return std::clamp(std::min(WorkPool::shared().concurrency(), CPLGetNumCPUs()), 1, 64);
}

// One level of the entry: its grid, and for each of its columns and rows the file's column and row
// whose sample it takes. GDAL's nearest neighbour picks, for a level w × h of a file W × H, column
// int(0.5 + x · W / w) and row int(0.5 + y · H / h) of the file, for every level from the file
// itself; the same expression in the same order gives the same samples.
struct Level {
  int w = 0, h = 0;
  std::vector<int> src_col, src_row;
  GDALDataset* ds = nullptr;        // the entry's image (the first level) or one of its overviews
  std::vector<unsigned char> rows;  // whole rows not yet written, the bands of a pixel side by side
  int first = 0;                    // the row `rows` starts with
  int filled = 0;                   // rows in `rows`
};

std::vector<int> nearest_picks(int src, int dst) {
  std::vector<int> out(size_t(std::max(dst, 0)));
  const double ratio = double(src) / double(dst);
  for (int i = 0; i < dst; ++i) out[size_t(i)] = std::min(src - 1, int(0.5 + i * ratio));
  return out;
}

// Writes the entry at `out`: the file's bands at every factor, nearest neighbour, made in one pass
// over the file in its own strips of blocks (each block decoded once, on `threads` threads), the
// first level the entry's image and the others its own overviews, DEFLATE-compressed on `threads`
// threads. Cancelled (false, `cancelled` set) when the progress says stop; false with `why` on
// failure.
bool write_entry(GDALDataset* src, const QString& out, const QList<int>& factors, const QByteArray& key_tag,
                 int threads, const Progress& progress, bool* cancelled, QString* why) {
  const int W = src->GetRasterXSize(), H = src->GetRasterYSize(), nb = src->GetRasterCount();
  GDALRasterBand* first_band = src->GetRasterBand(1);
  const GDALDataType type = first_band->GetRasterDataType();
  const int sample = GDALGetDataTypeSizeBytes(type);
  const size_t pixel = size_t(sample) * size_t(nb);
  const bool floating = type == GDT_Float32 || type == GDT_Float64;
  const bool integer = GDALDataTypeIsInteger(type) && !GDALDataTypeIsComplex(type);
  const QByteArray threads_text = QByteArray::number(threads);

  GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!gtiff) {
    *why = QStringLiteral("GDAL has no GeoTIFF driver");
    return false;
  }
  // The layout GDAL gives the overviews of a virtual dataset: 128² tiles, each band apart (a band is
  // read alone, and its samples compress better by themselves: 320 against 520 MB for a 20000²
  // interferogram), DEFLATE with the predictor of the sample type (on an interferogram-like 4000²
  // file it takes a third off: 37 → 25 MB at no measurable cost).
  const char* predictor = floating ? "3" : integer ? "2" : "1";
  ThreadOptions opts;
  opts.set("COMPRESS_OVERVIEW", "DEFLATE");
  opts.set("PREDICTOR_OVERVIEW", predictor);
  opts.set("INTERLEAVE_OVERVIEW", "BAND");
  opts.set("GDAL_TIFF_OVR_BLOCKSIZE", "128");
  char** co = nullptr;
  co = CSLSetNameValue(co, "TILED", "YES");
  co = CSLSetNameValue(co, "BLOCKXSIZE", "128");
  co = CSLSetNameValue(co, "BLOCKYSIZE", "128");
  co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
  co = CSLSetNameValue(co, "PREDICTOR", predictor);
  co = CSLSetNameValue(co, "INTERLEAVE", "BAND");
  co = CSLSetNameValue(co, "PHOTOMETRIC", "MINISBLACK");
  co = CSLSetNameValue(co, "BIGTIFF", "IF_SAFER");
  co = CSLSetNameValue(co, "NUM_THREADS", threads_text.constData());
  std::vector<Level> levels(size_t(factors.size()));
  for (size_t i = 0; i < levels.size(); ++i) {
    const int f = factors[qsizetype(i)];
    Level& l = levels[i];
    l.w = int((qint64(W) + f - 1) / f);
    l.h = int((qint64(H) + f - 1) / f);
    l.src_col = nearest_picks(W, l.w);
    l.src_row = nearest_picks(H, l.h);
  }
  const QByteArray op = QDir::toNativeSeparators(out).toUtf8();
  std::shared_ptr<GDALDataset> entry(gtiff->Create(op.constData(), levels[0].w, levels[0].h, nb, type, co),
                                     [](GDALDataset* d) { GDALClose(d); });
  CSLDestroy(co);
  if (!entry) {
    *why = QStringLiteral("cannot create %1").arg(out);
    return false;
  }
  entry->SetMetadataItem(ENTRY_TAG, key_tag.constData());
  for (int b = 1; b <= nb; ++b) {
    int has = 0;
    const double nodata = src->GetRasterBand(b)->GetNoDataValue(&has);
    if (has) entry->GetRasterBand(b)->SetNoDataValue(nodata);
  }
  if (levels.size() > 1) {
    // The coarser levels as the entry's own overviews, made empty here and filled below.
    std::vector<int> relative;
    for (qsizetype i = 1; i < factors.size(); ++i) relative.push_back(factors[i] / factors[0]);
    if (entry->BuildOverviews("NONE", int(relative.size()), relative.data(), 0, nullptr, nullptr, nullptr) != CE_None)
      return false;
  }
  GDALRasterBand* entry_band = entry->GetRasterBand(1);
  levels[0].ds = entry.get();
  for (size_t i = 1; i < levels.size(); ++i) {
    GDALRasterBand* o = entry_band->GetOverview(int(i) - 1);
    if (!o || o->GetXSize() != levels[i].w || o->GetYSize() != levels[i].h || !o->GetDataset()) {
      *why = QStringLiteral("the overviews of %1 are not of the expected size").arg(out);
      return false;
    }
    levels[i].ds = o->GetDataset();
  }
  // Rows are gathered a tile row at a time, then written whole: each tile is compressed once.
  constexpr int TILE = 128;
  for (Level& l : levels) l.rows.resize(size_t(l.w) * pixel * size_t(std::min(TILE, l.h)));
  const auto flush = [&](Level& l) {
    if (l.filled == 0) return true;
    const CPLErr e = l.ds->RasterIO(GF_Write, 0, l.first, l.w, l.filled, l.rows.data(), l.w, l.filled, type, nb,
                                    nullptr, GSpacing(pixel), GSpacing(pixel) * l.w, sample);
    l.first += l.filled;
    l.filled = 0;
    // Compressed and written now, not when the block cache runs over.
    l.ds->FlushCache(false);
    return e == CE_None && CPLGetLastErrorType() < CE_Failure;
  };

  // The file in strips of whole blocks, about 64 MB decoded, each read in one request so that GDAL
  // decodes its blocks on its threads.
  int bw = 0, bh = 0;
  first_band->GetBlockSize(&bw, &bh);
  bh = std::clamp(bh, 1, H);
  const size_t row_bytes = size_t(W) * pixel;
  const int strip = int(std::clamp<qint64>(qint64(64 << 20) / qint64(row_bytes) / bh, 1, (H + bh - 1) / bh)) * bh;
  std::vector<unsigned char> buf(row_bytes * size_t(std::min(strip, H)));
  std::vector<size_t> next_row(levels.size(), 0);  // the level's next row to make
  for (int r0 = 0; r0 < H; r0 += strip) {
    const int n = std::min(strip, H - r0);
    if (src->RasterIO(GF_Read, 0, r0, W, n, buf.data(), W, n, type, nb, nullptr, GSpacing(pixel), GSpacing(row_bytes),
                      sample) != CE_None)
      return false;
    for (size_t li = 0; li < levels.size(); ++li) {
      Level& l = levels[li];
      for (size_t& y = next_row[li]; y < l.src_row.size() && l.src_row[y] < r0 + n; ++y) {
        const unsigned char* from = buf.data() + size_t(l.src_row[y] - r0) * row_bytes;
        unsigned char* to = l.rows.data() + size_t(l.filled) * size_t(l.w) * pixel;
        for (int x = 0; x < l.w; ++x)
          std::memcpy(to + size_t(x) * pixel, from + size_t(l.src_col[size_t(x)]) * pixel, pixel);
        if (++l.filled == TILE && !flush(l)) return false;
      }
    }
    if (progress && !progress(double(r0 + n) / double(H))) {
      *cancelled = true;
      return false;
    }
  }
  for (Level& l : levels)
    if (!flush(l)) return false;
  return true;
}

}  // namespace

QString folder() {
  return cfg_temp_dir(QStringLiteral(".")) + QStringLiteral("/overviews");
}

std::optional<FileKey> file_key(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  const QFileInfo fi(path);
  if (!fi.isFile()) return std::nullopt;
  const QString canonical = fi.canonicalFilePath();
  if (canonical.isEmpty()) return std::nullopt;
  FileKey k;
  k.canonical_path = canonical;
  k.size = fi.size();
  k.mtime_ms = fi.lastModified().toMSecsSinceEpoch();
  QFile f(canonical);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  k.head_crc = crc32_of(f.read(CONTENT_CHECK_BYTES));
  if (!f.seek(std::max<qint64>(0, k.size - CONTENT_CHECK_BYTES))) return std::nullopt;
  k.tail_crc = crc32_of(f.read(CONTENT_CHECK_BYTES));
  return k;
}

QString key_name(const FileKey& key) {
  QByteArray text = key.canonical_path.toUtf8();
  // Separators that no part can hold in that place: the size and the time are plain numbers.
  text += '\0';
  text += QByteArray::number(key.size);
  text += '\0';
  text += QByteArray::number(key.mtime_ms);
  text += '\0';
  text += QByteArray::number(key.head_crc);
  text += '\0';
  text += QByteArray::number(key.tail_crc);
  return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QList<int> overview_factors(int cols, int rows) {
  QList<int> out;
  const qint64 longer = std::max<qint64>(std::max(cols, rows), 0);
  for (qint64 f = 2; longer > TARGET_SIZE * (f / 2) && f <= (qint64(1) << 30); f *= 2) out.append(int(f));
  return out;
}

bool has_own_overviews(GDALDataset* ds) {
  if (!ds || ds->GetRasterCount() < 1) return false;
  return ds->GetRasterBand(1)->GetOverviewCount() > 0;
}

std::optional<QString> cached_for(const QString& path) {
  const auto key = file_key(path);
  if (!key) return std::nullopt;
  return complete_entry(folder(), *key);
}

std::shared_ptr<GDALDataset> open_cached(const QString& path) {
  const auto key = file_key(path);
  if (!key) return {};
  const QString dir = folder();
  const auto at = complete_entry(dir, *key);
  if (!at) return {};
  auto file = open_user_file(key->canonical_path);
  if (!file) return {};
  auto entry = open_entry_tif(*at);
  // The entry must be the one written for this very file: its tag names the key, and its grid is
  // the file's halved. Anything else is not drawn, and goes.
  const char* tag = entry ? entry->GetMetadataItem(ENTRY_TAG) : nullptr;
  if (!entry || !tag || QString::fromUtf8(tag) != key_name(*key) ||
      entry->GetRasterXSize() != (file->GetRasterXSize() + 1) / 2 ||
      entry->GetRasterYSize() != (file->GetRasterYSize() + 1) / 2 ||
      entry->GetRasterCount() != file->GetRasterCount()) {
    entry.reset();
    warn_once(QStringLiteral("Overview cache entry removed (not the one written for its file): %1"), *at);
    remove_stem(dir, key_name(*key));
    return {};
  }
  return entry;
}

int prune_stale() {
  const QString dir = folder();
  QDir d(dir);
  if (!d.exists()) return 0;
  const QDateTime now = QDateTime::currentDateTimeUtc();
  // Newest modification per stem, and which stems have a manifest.
  QHash<QString, QDateTime> newest;
  QHash<QString, QString> manifests;
  const QFileInfoList files = d.entryInfoList(QDir::Files | QDir::Hidden);
  for (const QFileInfo& fi : files) {
    const QString name = fi.fileName();
    const QString stem = stem_of(name);
    const QDateTime t = fi.lastModified().toUTC();
    if (!newest.contains(stem) || newest[stem] < t) newest[stem] = t;
    if (name == stem + MANIFEST_SUFFIX) manifests.insert(stem, fi.absoluteFilePath());
  }
  int removed = 0;
  for (auto it = newest.cbegin(); it != newest.cend(); ++it) {
    const QString& stem = it.key();
    bool stale = false;
    if (const auto m = manifests.value(stem); !m.isEmpty()) {
      const auto recorded = read_manifest(m);
      const auto now_key = recorded ? file_key(recorded->canonical_path) : std::nullopt;
      // Gone, changed, or a manifest we cannot read: the entry will never be found again.
      stale = !recorded || !now_key || !(*now_key == *recorded) || key_name(*recorded) != stem;
      if (!stale) stale = !complete_entry(dir, *recorded);
    } else {
      stale = it.value().secsTo(now) > ORPHAN_AGE_S;
    }
    if (stale && remove_stem(dir, stem)) ++removed;
  }
  return removed;
}

BuildResult build(const QString& path, const Progress& progress) {
  const auto key = file_key(path);
  if (!key) return failed(QStringLiteral("no such file: %1").arg(path));
  CPLErrorReset();
  auto src = open_user_file(key->canonical_path);
  if (!src) return failed(gdal_error(QStringLiteral("not a GeoTIFF file")));
  if (src->GetRasterCount() < 1) return failed(QStringLiteral("no raster band"));
  if (has_own_overviews(src.get())) return with_status(BuildResult::Status::OwnOverviews);
  const QList<int> factors = overview_factors(src->GetRasterXSize(), src->GetRasterYSize());
  if (factors.isEmpty()) return with_status(BuildResult::Status::TooSmall);

  // Wait for another build of this process; the caller may give up meanwhile.
  std::unique_lock lock(g_build_mutex, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(100)))
    if (progress && !progress(0.0)) return with_status(BuildResult::Status::Cancelled);
  const QString dir = folder();
  if (const auto done = complete_entry(dir, *key)) return with_status(BuildResult::Status::AlreadyCached, *done);
  if (!QDir().mkpath(dir)) return failed(QStringLiteral("cannot create folder %1").arg(dir));
  path_utils::make_private(dir);
  prune_stale();

  const QString name = key_name(*key);
  // The parts carry a mark of their own until the build is through: an entry is never seen half made.
  const QString part = name + PART_MARK + QString::number(QRandomGenerator::global()->generate64(), 16);
  const QString part_entry = dir + QLatin1Char('/') + part + ENTRY_SUFFIX;
  const auto give_up = [&](BuildResult r) {
    remove_stem(dir, part);
    return r;
  };

  bool cancelled = false;
  QString why;
  {
    const int threads = build_threads();
    // The file read for itself, its blocks decoded on the build's threads.
    auto source = open_user_file(key->canonical_path, threads);
    if (!source) return failed(gdal_error(QStringLiteral("not a GeoTIFF file")));
    CPLErrorReset();
    // A cancel is ours to report, and GDAL's words for a failed write are led by the system's reason.
    const WriteErrors errors;
    errno = 0;
    bool ok = write_entry(source.get(), part_entry, factors, name.toUtf8(), threads, progress, &cancelled, &why);
    if (!cancelled) {
      // The last blocks and the directories are written when the entry is closed; GDAL reports a
      // failure there only through its error state.
      source.reset();
      if (ok && CPLGetLastErrorType() >= CE_Failure) ok = false;
      if (!ok) why = errors.text(why.isEmpty() ? QStringLiteral("overviews could not be made") : why);
    }
    if (cancelled) return give_up(with_status(BuildResult::Status::Cancelled));
    if (!ok) return give_up(failed(why));
  }

  const QString stem = dir + QLatin1Char('/') + name;
  remove_stem(dir, name);
  if (!QFile::rename(part_entry, stem + ENTRY_SUFFIX)) {
    remove_stem(dir, name);
    return give_up(failed(QStringLiteral("cannot rename the overview files in %1").arg(dir)));
  }
  AtomicFile manifest(stem + MANIFEST_SUFFIX);
  if (!manifest.open() || manifest.write(QJsonDocument(manifest_of(*key)).toJson()) < 0 || !manifest.commit()) {
    const QString e = manifest.error_text();
    remove_stem(dir, name);
    return give_up(failed(e.isEmpty() ? QStringLiteral("cannot write the overview record") : e));
  }
  remove_stem(dir, part);
  // Like every per-user file: the user's alone (GDAL and the atomic writer create them 0644).
  for (const QString& suffix : {ENTRY_SUFFIX, MANIFEST_SUFFIX}) path_utils::make_private(stem + suffix);
  MLOG_INFO(QStringLiteral("overviews built for %1: %2").arg(key->canonical_path, stem + ENTRY_SUFFIX));
  return with_status(BuildResult::Status::Built, stem + ENTRY_SUFFIX);
}

}  // namespace overview_cache
