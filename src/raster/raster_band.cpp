#include "raster_band.h"

#include "overview_cache.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <new>
#include <set>
#include <string>
#include <type_traits>

namespace {

// What GDAL said on this thread during one read.
struct ErrorCapture {
  bool failed = false;
};

void CPL_STDCALL capture_errors(CPLErr cls, CPLErrorNum, const char*) {
  auto* c = static_cast<ErrorCapture*>(CPLGetErrorHandlerUserData());
  if (c && (cls == CE_Failure || cls == CE_Fatal)) c->failed = true;
}

// GDAL's decoder threads report through the process's handler, not the reading thread's: a damaged
// file would print the same decoding error for every block of every picture. Each text goes on once
// (texts that differ only in their numbers, offsets and sizes of blocks, count as one).
CPLErrorHandler g_previous_handler = nullptr;
std::mutex g_seen_m;
std::set<std::string> g_seen;
constexpr size_t MAX_SEEN = 256;

void CPL_STDCALL each_text_once(CPLErr cls, CPLErrorNum no, const char* msg) {
  if (cls == CE_Failure || cls == CE_Warning) {
    std::string shape;
    for (const char* c = msg ? msg : ""; *c; ++c)
      if (!(*c >= '0' && *c <= '9') || shape.empty() || shape.back() != '#')
        shape += (*c >= '0' && *c <= '9') ? '#' : *c;
    std::lock_guard lock(g_seen_m);
    if (g_seen.size() >= MAX_SEEN || !g_seen.insert(shape).second) return;
  }
  (g_previous_handler ? g_previous_handler : CPLDefaultErrorHandler)(cls, no, msg);
}

void quiet_repeated_errors() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = CPLSetErrorHandler(each_text_once); });
}

// One read whose every complaint counts: the call's result, and any failure GDAL reported on the
// way (a decoder may complain and still hand back a block).
CPLErr read_once(GDALRasterBand* b, int x, int y, int w, int h, void* out, GDALDataType type, GSpacing pixel,
                 GSpacing line) {
  ErrorCapture capture;
  CPLErrorReset();
  CPLPushErrorHandlerEx(capture_errors, &capture);
  CPLErr err = b->RasterIO(GF_Read, x, y, w, h, out, w, h, type, pixel, line);
  CPLPopErrorHandler();
  if (err == CE_None && (capture.failed || CPLGetLastErrorType() == CE_Failure || CPLGetLastErrorType() == CE_Fatal))
    err = CE_Failure;
  return err;
}

}  // namespace

// The open dataset behind a windowed band, and what was learnt from whole passes over it.
struct RasterBand::Window {
  std::shared_ptr<GDALDataset> ds;
  std::shared_ptr<std::mutex> io_lock;
  GDALRasterBand* band = nullptr;
  int block_rows = 1;
  int block_cols = 1;
  int band_no = 1;

  // The GeoTIFF the dataset shows pixel for pixel; empty for a warp, whose grid is not the file's.
  QString file;
  // The file under a warp (read through `ds` alone, under `io_lock`); null without one.
  GDALDataset* source = nullptr;

  // Reduced-resolution copies: the file's own overviews (read under `io_lock`), else those of the
  // cached entry for the file (a dataset of its own, with a lock of its own).
  std::mutex ov_m;
  // The file's own overviews are looked for once; only the search for a cached entry is repeated.
  bool own_checked = false;
  // Set only when the levels come from the cached entry; it then keeps the pointers in `ov_bands`
  // alive.
  std::shared_ptr<GDALDataset> ov_ds;
  std::shared_ptr<std::mutex> ov_lock;
  std::vector<GDALRasterBand*> ov_bands;  // finest first

  // Under ov_m.
  void find_overviews() {
    const auto take = [&](GDALRasterBand* b) {
      for (int i = 0; i < b->GetOverviewCount(); ++i)
        if (GDALRasterBand* o = b->GetOverview(i); o && o->GetXSize() > 0 && o->GetYSize() > 0) ov_bands.push_back(o);
      std::sort(ov_bands.begin(), ov_bands.end(),
                [](GDALRasterBand* a, GDALRasterBand* c) { return a->GetXSize() > c->GetXSize(); });
    };
    if (!own_checked) {
      own_checked = true;
      std::lock_guard io(*io_lock);
      take(band);
      if (!ov_bands.empty()) {
        ov_lock = io_lock;
        return;
      }
    }
    // A cheap look at the folder first: opening the file for nothing on every picture would not be.
    if (!overview_cache::cached_for(file)) return;
    // The entry's image is the level that halves the band, its own overviews the coarser ones.
    std::shared_ptr<GDALDataset> entry = overview_cache::open_cached(file);
    if (!entry || band_no > entry->GetRasterCount()) return;
    GDALRasterBand* b = entry->GetRasterBand(band_no);
    if (!b || b->GetRasterDataType() != band->GetRasterDataType() || b->GetXSize() >= band->GetXSize()) return;
    ov_bands.push_back(b);
    take(b);
    if (ov_bands.empty()) return;
    ov_ds = std::move(entry);
    ov_lock = std::make_shared<std::mutex>();
  }

  // Blocks that could not be read, by the GDAL band they belong to (the band, or one of its
  // overviews), as block column and row. Under dmg_m; the reads themselves run under the lock of
  // their dataset.
  std::mutex dmg_m;
  std::map<GDALRasterBand*, std::set<std::pair<int, int>>> bad;

  bool known_bad(GDALRasterBand* b, int bx0, int bx1, int by0, int by1) {
    std::lock_guard lock(dmg_m);
    const auto it = bad.find(b);
    if (it == bad.end()) return false;
    for (const auto& [x, y] : it->second)
      if (x >= bx0 && x <= bx1 && y >= by0 && y <= by1) return true;
    return false;
  }

  // Columns [c0, c0 + n) of rows [r0, r0 + nrows) of `b` into `out` (n samples a row), under the lock
  // of `owner`, the dataset `b` is read through. A read that fails is made again block by block:
  // the blocks that cannot be read become no data and are remembered (not decoded again), the
  // others are kept. False when some block could not be read.
  template <typename T>
  bool read(GDALRasterBand* b, GDALDataset* owner, int c0, int r0, int n, int nrows, T* out) {
    constexpr GDALDataType type = std::is_same_v<T, float> ? GDT_Float32 : GDT_Float64;
    int bw = 0, bh = 0;
    b->GetBlockSize(&bw, &bh);
    bw = std::max(bw, 1);
    bh = std::max(bh, 1);
    const int bx0 = c0 / bw, bx1 = (c0 + n - 1) / bw, by0 = r0 / bh, by1 = (r0 + nrows - 1) / bh;
    if (!known_bad(b, bx0, bx1, by0, by1) && read_once(b, c0, r0, n, nrows, out, type, 0, 0) == CE_None) return true;
    // Decoding blocks on several threads, GDAL caches what a failed block left, for this band and
    // for the other bands of its pixels: nothing of the cache is trusted after a failure.
    const auto forget_cached = [&] {
      b->FlushCache();
      if (GDALDataset* d = b->GetDataset(); d && d != owner) d->FlushCache();
      if (owner) owner->FlushCache();
      if (source && owner == ds.get()) source->FlushCache();
    };
    forget_cached();
    bool all = true;
    for (int by = by0; by <= by1; ++by)
      for (int bx = bx0; bx <= bx1; ++bx) {
        const int x = std::max(c0, bx * bw), y = std::max(r0, by * bh);
        const int w = std::min(c0 + n, (bx + 1) * bw) - x, h = std::min(r0 + nrows, (by + 1) * bh) - y;
        T* at = out + size_t(y - r0) * size_t(n) + size_t(x - c0);
        const bool ok = !known_bad(b, bx, bx, by, by) &&
                        read_once(b, x, y, w, h, at, type, GSpacing(sizeof(T)), GSpacing(sizeof(T)) * n) == CE_None;
        if (ok) continue;
        all = false;
        for (int r = 0; r < h; ++r) std::fill_n(at + size_t(r) * size_t(n), w, std::numeric_limits<T>::quiet_NaN());
        {
          std::lock_guard lock(dmg_m);
          bad[b].insert({bx, by});
        }
        forget_cached();
      }
    return all;
  }

  // One slot per key: its own lock serialises the passes for that key, while `memo_m` guards
  // only the kept values, so that a look at one key never waits for a pass.
  struct Slot {
    std::mutex pass;
    // The outer optional says whether a pass has finished, the inner one (Pair) whether it had a
    // result. A pass that found nothing is therefore remembered too.
    std::optional<Pair> value;
  };
  std::mutex memo_m;
  std::map<int, std::shared_ptr<Slot>> memo;
};

// Values are taken row by row; a list shorter than rows × cols is filled up with zeros and a
// longer one is cut.
RasterBand RasterBand::from_floats(int rows, int cols, std::vector<float> values, std::optional<double> nodata) {
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = Precision::Single;
  b._f.assign(values.begin(), values.end());
  b._f.resize(b.size(), 0.0f);
  b._set_nodata(nodata);
  return b;
}

RasterBand RasterBand::from_doubles(int rows, int cols, std::vector<double> values, std::optional<double> nodata) {
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = Precision::Double;
  b._d.assign(values.begin(), values.end());
  b._d.resize(b.size(), 0.0);
  b._set_nodata(nodata);
  return b;
}

// The precision must be set before this call, since it decides whether the value can be matched at
// all.
void RasterBand::_set_nodata(std::optional<double> nodata) {
  _has_nodata = false;
  if (!nodata || std::isnan(*nodata)) return;  // NaN is no data anyway
  if (_precision == Precision::Single) {
    // A declared value that a single-precision sample cannot hold matches no sample.
    if (std::fabs(*nodata) > double(std::numeric_limits<float>::max()) && std::isfinite(*nodata)) return;
    // The range test above comes first because casting an out-of-range double to float is
    // undefined. Here -9999 survives the round trip and is kept, while 0.1 changes in single
    // precision and is dropped.
    if (double(float(*nodata)) != *nodata) return;
    _nodata_f = float(*nodata);
  }
  _nodata = *nodata;
  _has_nodata = true;
}

namespace {

// GDAL asks between rows of blocks whether a read goes on.
int CPL_STDCALL read_goes_on(double, const char*, void* stop) {
  return !static_cast<const std::stop_token*>(stop)->stop_requested();
}

}  // namespace

std::optional<RasterBand> RasterBand::read(GDALRasterBand* band, QString* error, std::stop_token stop) {
  if (!band) {
    if (error) *error = QString::fromUtf8(CPLGetLastErrorMsg());
    return std::nullopt;
  }
  const int cols = band->GetXSize();
  const int rows = band->GetYSize();
  RasterBand b;
  b._rows = rows;
  b._cols = cols;
  b._precision = band->GetRasterDataType() == GDT_Float32 ? Precision::Single : Precision::Double;
  CPLErrorReset();
  CPLErr err = CE_None;
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  if (stop.stop_possible()) {
    extra.pfnProgress = read_goes_on;
    extra.pProgressData = &stop;
  }
  try {
    if (b._precision == Precision::Single) {
      b._f.resize(b.size());
      err = band->RasterIO(GF_Read, 0, 0, cols, rows, b._f.data(), cols, rows, GDT_Float32, 0, 0, &extra);
    } else {
      b._d.resize(b.size());
      err = band->RasterIO(GF_Read, 0, 0, cols, rows, b._d.data(), cols, rows, GDT_Float64, 0, 0, &extra);
    }
  } catch (const std::bad_alloc&) {
    if (error) *error = QStringLiteral("out of memory");
    return std::nullopt;
  }
  if (stop.stop_requested()) {
    if (error) *error = QStringLiteral("stopped");
    return std::nullopt;
  }
  if (err != CE_None) {
    if (error) *error = QString::fromUtf8(CPLGetLastErrorMsg());
    // What the decoders left of the failed blocks stays in the cache, for the file's other bands too.
    band->FlushCache();
    if (GDALDataset* ds = band->GetDataset()) ds->FlushCache();
    return std::nullopt;
  }
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  b._set_nodata(has ? std::optional<double>(nd) : std::nullopt);
  return b;
}

std::optional<RasterBand> RasterBand::open_windowed(std::shared_ptr<GDALDataset> ds, int band_no,
                                                    std::shared_ptr<std::mutex> io_lock, QString* error,
                                                    const QString& file, GDALDataset* source) {
  GDALRasterBand* band = ds && band_no >= 1 && band_no <= ds->GetRasterCount() ? ds->GetRasterBand(band_no) : nullptr;
  if (!band || !io_lock) {
    if (error) *error = QStringLiteral("band %1 is missing").arg(band_no);
    return std::nullopt;
  }
  quiet_repeated_errors();
  RasterBand b;
  b._rows = band->GetYSize();
  b._cols = band->GetXSize();
  b._precision = band->GetRasterDataType() == GDT_Float32 ? Precision::Single : Precision::Double;
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  b._set_nodata(has ? std::optional<double>(nd) : std::nullopt);
  auto w = std::make_shared<Window>();
  int bx = 0, by = 0;
  band->GetBlockSize(&bx, &by);
  w->block_rows = std::max(1, by);
  w->block_cols = std::max(1, bx);
  w->band = band;
  w->band_no = band_no;
  w->file = file;
  w->source = source;
  w->ds = std::move(ds);
  w->io_lock = std::move(io_lock);
  b._window = std::move(w);
  return b;
}

template <typename T>
bool RasterBand::_read(int r0, int nrows, int c0, int n, T* out) const {
  const size_t count = size_t(std::max(nrows, 0)) * size_t(std::max(n, 0));
  if (count == 0) return true;
  const auto fail = [&] {
    std::fill(out, out + count, std::numeric_limits<T>::quiet_NaN());
    return false;
  };
  if (r0 < 0 || c0 < 0 || r0 + nrows > _rows || c0 + n > _cols) return fail();
  if (!_window) {
    for (int y = 0; y < nrows; ++y) {
      const T* p;
      if constexpr (std::is_same_v<T, float>)
        p = row_f(r0 + y) + c0;
      else
        p = row_d(r0 + y) + c0;
      std::copy(p, p + n, out + size_t(y) * size_t(n));
    }
    return true;
  }
  // GDAL datasets take one read at a time; the block cache behind them is shared and bounded.
  std::lock_guard lock(*_window->io_lock);
  return _window->read(_window->band, _window->ds.get(), c0, r0, n, nrows, out);
}

bool RasterBand::read_rows(int r0, int nrows, int c0, int n, float* out) const {
  if (_precision == Precision::Single) return _read(r0, nrows, c0, n, out);
  // Doubles narrowed as a whole band's would be.
  std::vector<double> d(size_t(std::max(nrows, 0)) * size_t(std::max(n, 0)));
  // On failure the buffer holds NaN, which stays NaN through the conversion, so the caller sees no
  // data either way.
  const bool ok = _read(r0, nrows, c0, n, d.data());
  std::transform(d.begin(), d.end(), out, [](double x) { return float(x); });
  return ok;
}

bool RasterBand::read_rows(int r0, int nrows, int c0, int n, double* out) const {
  if (_precision == Precision::Double) return _read(r0, nrows, c0, n, out);
  std::vector<float> f(size_t(std::max(nrows, 0)) * size_t(std::max(n, 0)));
  const bool ok = _read(r0, nrows, c0, n, f.data());
  std::transform(f.begin(), f.end(), out, [](float x) { return double(x); });
  return ok;
}

int RasterBand::strip_rows() const {
  // Memory needs no decoding, so the whole band is one strip.
  if (!_window) return std::max(_rows, 1);
  // Whole blocks, so that each block is decoded once per pass, of about 8 MB.
  constexpr size_t STRIP_BYTES = size_t(8) << 20;
  const size_t row_bytes = std::max<size_t>(1, size_t(_cols) * (_precision == Precision::Single ? 4 : 8));
  const int by = _window->block_rows;
  // With 2000 single-precision columns a row is 8000 bytes and a 16-row block 128000, so 65 blocks
  // fit and a strip has 1040 rows. A block larger than the limit still counts as one.
  const size_t blocks = std::max<size_t>(1, STRIP_BYTES / (row_bytes * size_t(by)));
  return int(std::min<size_t>(size_t(by) * blocks, size_t(std::max(_rows, 1))));
}

QSize RasterBand::block_size() const {
  if (!_window) return QSize(std::max(_cols, 1), std::max(_rows, 1));
  return QSize(_window->block_cols, _window->block_rows);
}

std::vector<QSize> RasterBand::overview_sizes() const {
  if (!_window || _window->file.isEmpty()) return {};
  std::lock_guard lock(_window->ov_m);
  // The list is filled only while it is empty and is never changed afterwards, so band pointers
  // taken from it stay valid once `ov_m` is released.
  if (_window->ov_bands.empty()) _window->find_overviews();
  std::vector<QSize> sizes;
  for (GDALRasterBand* b : _window->ov_bands) sizes.emplace_back(b->GetXSize(), b->GetYSize());
  return sizes;
}

template <typename T>
bool RasterBand::_read_overview(QSize level, int r0, int nrows, T* out) const {
  const size_t count = size_t(std::max(nrows, 0)) * size_t(std::max(level.width(), 0));
  if (count == 0) return true;
  GDALRasterBand* band = nullptr;
  std::shared_ptr<std::mutex> lock;
  GDALDataset* owner = nullptr;
  if (_window) {
    std::lock_guard g(_window->ov_m);
    for (GDALRasterBand* b : _window->ov_bands)
      if (QSize(b->GetXSize(), b->GetYSize()) == level) band = b;
    lock = _window->ov_lock;
    owner = _window->ov_ds ? _window->ov_ds.get() : _window->ds.get();
  }
  if (!band || r0 < 0 || r0 + nrows > level.height()) {
    std::fill(out, out + count, std::numeric_limits<T>::quiet_NaN());
    return false;
  }
  std::lock_guard g(*lock);
  return _window->read(band, owner, 0, r0, level.width(), nrows, out);
}

bool RasterBand::read_overview_rows(QSize level, int r0, int nrows, float* out) const {
  if (_precision == Precision::Single) return _read_overview(level, r0, nrows, out);
  std::vector<double> d(size_t(std::max(nrows, 0)) * size_t(std::max(level.width(), 0)));
  const bool ok = _read_overview(level, r0, nrows, d.data());
  std::transform(d.begin(), d.end(), out, [](double x) { return float(x); });
  return ok;
}

bool RasterBand::read_overview_rows(QSize level, int r0, int nrows, double* out) const {
  if (_precision == Precision::Double) return _read_overview(level, r0, nrows, out);
  std::vector<float> f(size_t(std::max(nrows, 0)) * size_t(std::max(level.width(), 0)));
  const bool ok = _read_overview(level, r0, nrows, f.data());
  std::transform(f.begin(), f.end(), out, [](float x) { return double(x); });
  return ok;
}

// Each call is a separate one-pixel read under the dataset lock, so loops over many pixels should
// use read_rows. The result of _read can be ignored because a failure has already put NaN into
// `v`.
double RasterBand::_read_value(int row, int col) const {
  if (_precision == Precision::Single) {
    float v = 0;
    _read(row, 1, col, 1, &v);
    return double(v);
  }
  double v = 0;
  _read(row, 1, col, 1, &v);
  return v;
}

std::vector<QRect> RasterBand::unreadable() const {
  if (!_window) return {};
  std::vector<QRect> out;
  std::lock_guard lock(_window->dmg_m);
  for (const auto& [b, blocks] : _window->bad) {
    int bw = 0, bh = 0;
    b->GetBlockSize(&bw, &bh);
    bw = std::max(bw, 1);
    bh = std::max(bh, 1);
    // An overview's block covers the part of the band its pixels were made from.
    const double sx = double(_cols) / std::max(1, b->GetXSize()), sy = double(_rows) / std::max(1, b->GetYSize());
    for (const auto& [x, y] : blocks) {
      const int x0 = int(std::floor(x * bw * sx)), y0 = int(std::floor(y * bh * sy));
      const int x1 = std::min(_cols, int(std::ceil(std::min((x + 1) * bw, b->GetXSize()) * sx)));
      const int y1 = std::min(_rows, int(std::ceil(std::min((y + 1) * bh, b->GetYSize()) * sy)));
      if (x1 > x0 && y1 > y0) out.emplace_back(x0, y0, x1 - x0, y1 - y0);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const QRect& a, const QRect& c) { return std::pair(a.y(), a.x()) < std::pair(c.y(), c.x()); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The table is checked, then the key's own lock is taken, then the table is checked again before
// computing. `compute` must not ask for the same key, as it would wait for the lock its own caller
// holds.
RasterBand::Pair RasterBand::memoized(int key, const std::function<Pair()>& compute) const {
  if (!_window) return compute();
  std::shared_ptr<Window::Slot> slot;
  {
    std::lock_guard lock(_window->memo_m);
    auto& s = _window->memo[key];
    if (!s) s = std::make_shared<Window::Slot>();
    if (s->value) return *s->value;
    // The shared pointer keeps the slot usable after `memo_m` is released.
    slot = s;
  }
  // Held while computing: a second caller waits for the pass rather than making its own.
  std::lock_guard pass(slot->pass);
  {
    std::lock_guard lock(_window->memo_m);
    // A caller that waited for another's pass finds the value here and returns without a second
    // pass.
    if (slot->value) return *slot->value;
  }
  // Runs without `memo_m`, so other keys stay available. If it throws, the slot stays empty and
  // its lock is released, and the next caller tries again.
  const Pair r = compute();
  std::lock_guard lock(_window->memo_m);
  slot->value = r;
  return r;
}

// A slot without a value means a pass is under way or was stopped, and gives nullopt just like an
// unknown key.
std::optional<RasterBand::Pair> RasterBand::memo(int key) const {
  if (!_window) return std::nullopt;
  std::lock_guard lock(_window->memo_m);
  const auto it = _window->memo.find(key);
  if (it == _window->memo.end() || !it->second) return std::nullopt;
  return it->second->value;
}

std::optional<RasterBand> RasterBand::sample() const {
  if (!_window || _rows <= 0 || _cols <= 0) return std::nullopt;
  const bool single = _precision == Precision::Single;
  const size_t sample_bytes = single ? sizeof(float) : sizeof(double);
  std::vector<float> f;
  std::vector<double> d;
  // Reads a window of `b` at the end of the samples; a window that cannot be read is no data.
  const auto take = [&](GDALRasterBand* b, int x, int y, int w, int h) {
    const size_t at = single ? f.size() : d.size(), n = size_t(w) * size_t(h);
    void* out;
    if (single) {
      f.resize(at + n);
      out = f.data() + at;
    } else {
      d.resize(at + n);
      out = d.data() + at;
    }
    // A block that cannot be read is no data in the sample, as in every other read.
    if (single) return _window->read(b, _window->ds.get(), x, y, w, h, static_cast<float*>(out));
    return _window->read(b, _window->ds.get(), x, y, w, h, static_cast<double*>(out));
  };
  bool any = false;
  {
    std::lock_guard lock(*_window->io_lock);
    GDALRasterBand* band = _window->band;
    GDALRasterBand* smallest = nullptr;
    const auto pixels = [](GDALRasterBand* b) { return int64_t(b->GetXSize()) * int64_t(b->GetYSize()); };
    for (int i = 0; i < band->GetOverviewCount(); ++i) {
      GDALRasterBand* o = band->GetOverview(i);
      if (o && o->GetXSize() > 0 && o->GetYSize() > 0 && (!smallest || pixels(o) < pixels(smallest))) smallest = o;
    }
    if (smallest && pixels(smallest) <= SAMPLE_PIXELS) {
      any = take(smallest, 0, 0, smallest->GetXSize(), smallest->GetYSize());
    } else {
      // Whole blocks, each decoded once. A block too large to take a dozen of (a file written as
      // one strip) is sampled by windows of a quarter megapixel instead.
      int wx = 0, wy = 0;
      band->GetBlockSize(&wx, &wy);
      wx = std::clamp(wx, 1, _cols);
      wy = std::clamp(wy, 1, _rows);
      constexpr int64_t MAX_WINDOW = int64_t(1) << 18;
      if (int64_t(wx) * wy > MAX_WINDOW) {
        wx = std::min(wx, 512);
        wy = int(std::clamp<int64_t>(MAX_WINDOW / wx, 1, wy));
      }
      const int64_t nbx = (int64_t(_cols) + wx - 1) / wx, nby = (int64_t(_rows) + wy - 1) / wy;
      const int64_t blocks = nbx * nby;
      // About 8 MB decoded from windows with data: a dozen at least, 64 at most. Windows with no
      // valid sample (the no-data around a swath, the empty part of a sparse file) do not count:
      // they decode quickly, and the search goes on past them, up to this many windows read.
      constexpr int64_t SAMPLE_BYTES = int64_t(8) << 20;
      const int64_t want =
          std::min(blocks, std::clamp<int64_t>(SAMPLE_BYTES / (int64_t(wx) * wy * int64_t(sample_bytes)), 12, 64));
      const int64_t most_read = std::min(blocks, std::max<int64_t>(32 * want, 1024));
      // Spread by a rank-1 lattice (a Fibonacci lattice) of `want` points over the grid of windows:
      // like a regular grid it takes the middle of equal parts of the band, which suits scenes that
      // vary smoothly, but each point has a column and a row of its own, so that it neither falls
      // in step with a pattern of the scene nor sees only two rows of blocks of a wide strip. Where
      // too few of its windows hold data, a lattice twice as fine follows, until enough do.
      std::vector<bool> seen(size_t(blocks), false);
      int64_t with_data = 0;
      int64_t read = 0;
      // A block of one value compresses to a few hundred bytes, and blocks of the same value to the
      // same bytes: of the blocks that small, one of each size is read, and where it holds no valid
      // sample the others of its size are passed over unread (the no-data around a swath or of a
      // sparse file, read in thousands, would cost more than the sample). Only a GeoTIFF read as it
      // is tells the sizes of its blocks.
      int64_t bx0 = 0, by0 = 0, bx1 = nbx - 1, by1 = nby - 1;
      if (int bw = 0, bh = 0; (band->GetBlockSize(&bw, &bh), bw == wx && bh == wy) && blocks <= (int64_t(1) << 20) &&
                              band->GetMetadataItem("BLOCK_SIZE_0_0", "TIFF")) {
        const int64_t tiny = std::max<int64_t>(1024, int64_t(wx) * wy * int64_t(sample_bytes) / 256);
        std::map<int64_t, bool> empty_of_size;
        std::vector<int64_t> sizes(size_t(blocks), -1);
        for (int64_t by = 0; by < nby; ++by)
          for (int64_t bx = 0; bx < nbx; ++bx) {
            const char* item =
                band->GetMetadataItem(("BLOCK_SIZE_" + std::to_string(bx) + "_" + std::to_string(by)).c_str(), "TIFF");
            sizes[size_t(by * nbx + bx)] = item ? std::atoll(item) : -1;
          }
        bx0 = nbx, by0 = nby, bx1 = -1, by1 = -1;
        for (int64_t i = 0; i < blocks; ++i) {
          const int64_t size = sizes[size_t(i)];
          if (size >= 0 && size <= tiny) {
            auto it = empty_of_size.find(size);
            if (it == empty_of_size.end() && empty_of_size.size() < 16) {
              const int x = int((i % nbx) * wx), y = int((i / nbx) * wy);
              const size_t at = single ? f.size() : d.size();
              any = take(band, x, y, std::min(wx, _cols - x), std::min(wy, _rows - y)) || any;
              bool valid = false;
              for (size_t k = at; k < (single ? f.size() : d.size()) && !valid; ++k)
                valid = single ? valid_sample(f[k]) : valid_sample(d[k]);
              if (single)
                f.resize(at);
              else
                d.resize(at);
              it = empty_of_size.emplace(size, !valid).first;
            }
            if (it != empty_of_size.end() && it->second) {
              seen[size_t(i)] = true;
              continue;
            }
          }
          bx0 = std::min(bx0, i % nbx), bx1 = std::max(bx1, i % nbx);
          by0 = std::min(by0, i / nbx), by1 = std::max(by1, i / nbx);
        }
        if (bx1 < 0) bx0 = 0, by0 = 0, bx1 = nbx - 1, by1 = nby - 1;
      }
      // The lattices cover the blocks that may hold data.
      const int64_t lbx = bx1 - bx0 + 1, lby = by1 - by0 + 1, lblocks = lbx * lby;
      std::vector<std::pair<int64_t, int64_t>> points;
      for (int64_t n = std::min(want, lblocks); read < most_read && with_data < want; n *= 2) {
        // The generator nearest n / golden ratio that is prime to n.
        int64_t g = std::max<int64_t>(1, std::llround(double(n) * 0.6180339887498949));
        while (std::gcd(g, n) != 1) ++g;
        points.clear();
        for (int64_t i = 0; i < n; ++i) {
          const double u = (double(i) + 0.5) / double(n), v = (double((i * g) % n) + 0.5) / double(n);
          points.emplace_back(bx0 + std::min(lbx - 1, int64_t(u * double(lbx))),
                              by0 + std::min(lby - 1, int64_t(v * double(lby))));
        }
        for (const auto& [bxi, byi] : points) {
          if (read >= most_read) break;
          if (seen[size_t(byi * nbx + bxi)]) continue;
          seen[size_t(byi * nbx + bxi)] = true;
          ++read;
          const int x = int(bxi * wx), y = int(byi * wy);
          const size_t at = single ? f.size() : d.size();
          any = take(band, x, y, std::min(wx, _cols - x), std::min(wy, _rows - y)) || any;
          const size_t end = single ? f.size() : d.size();
          bool valid = false;
          for (size_t i = at; i < end && !valid; ++i) valid = single ? valid_sample(f[i]) : valid_sample(d[i]);
          if (!valid) {
            // Nothing of it is kept: the sample holds the windows with data.
            if (single)
              f.resize(at);
            else
              d.resize(at);
            continue;
          }
          ++with_data;
        }
        if (n >= lblocks) break;
      }
    }
  }
  if (!any) return std::nullopt;
  const std::optional<double> nodata = _has_nodata ? std::optional<double>(_nodata) : std::nullopt;
  if (single) {
    const int n = int(f.size());
    return from_floats(1, n, std::move(f), nodata);
  }
  const int n = int(d.size());
  return from_doubles(1, n, std::move(d), nodata);
}
