#include "raster_band.h"

#include "overview_cache.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <type_traits>

// The open dataset behind a windowed band, and what was learnt from whole passes over it.
struct RasterBand::Window {
  std::shared_ptr<GDALDataset> ds;
  std::shared_ptr<std::mutex> io_lock;
  GDALRasterBand* band = nullptr;
  int block_rows = 1;
  int band_no = 1;

  // The GeoTIFF the dataset shows pixel for pixel; empty for a warp, whose grid is not the file's.
  QString file;

  // Reduced-resolution copies: the file's own overviews (read under `io_lock`), else those of the
  // cached entry for the file (a dataset of its own, with a lock of its own).
  std::mutex ov_m;
  bool own_checked = false;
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
    std::shared_ptr<GDALDataset> entry = overview_cache::open_for_reduced_reads(file);
    if (!entry || entry->GetRasterXSize() != band->GetXSize() || entry->GetRasterYSize() != band->GetYSize() ||
        band_no > entry->GetRasterCount())
      return;
    GDALRasterBand* b = entry->GetRasterBand(band_no);
    if (!b || b->GetRasterDataType() != band->GetRasterDataType()) return;
    take(b);
    if (ov_bands.empty()) return;
    ov_ds = std::move(entry);
    ov_lock = std::make_shared<std::mutex>();
  }

  // One slot per key: its own lock serialises the passes for that key, while `memo_m` guards
  // only the kept values, so that a look at one key never waits for a pass.
  struct Slot {
    std::mutex pass;
    std::optional<Pair> value;
  };
  std::mutex memo_m;
  std::map<int, std::shared_ptr<Slot>> memo;
};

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

void RasterBand::_set_nodata(std::optional<double> nodata) {
  _has_nodata = false;
  if (!nodata || std::isnan(*nodata)) return;  // NaN is no data anyway
  if (_precision == Precision::Single) {
    // A declared value that a single-precision sample cannot hold matches no sample.
    if (std::fabs(*nodata) > double(std::numeric_limits<float>::max()) && std::isfinite(*nodata)) return;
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
    return std::nullopt;
  }
  int has = 0;
  const double nd = band->GetNoDataValue(&has);
  b._set_nodata(has ? std::optional<double>(nd) : std::nullopt);
  return b;
}

std::optional<RasterBand> RasterBand::open_windowed(std::shared_ptr<GDALDataset> ds, int band_no,
                                                    std::shared_ptr<std::mutex> io_lock, QString* error,
                                                    const QString& file) {
  GDALRasterBand* band = ds && band_no >= 1 && band_no <= ds->GetRasterCount() ? ds->GetRasterBand(band_no) : nullptr;
  if (!band || !io_lock) {
    if (error) *error = QStringLiteral("band %1 is missing").arg(band_no);
    return std::nullopt;
  }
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
  w->band = band;
  w->band_no = band_no;
  w->file = file;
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
  const GDALDataType type = std::is_same_v<T, float> ? GDT_Float32 : GDT_Float64;
  CPLErr err;
  {
    // GDAL datasets take one read at a time; the block cache behind them is shared and bounded.
    std::lock_guard lock(*_window->io_lock);
    err = _window->band->RasterIO(GF_Read, c0, r0, n, nrows, out, n, nrows, type, 0, 0);
  }
  return err == CE_None ? true : fail();
}

bool RasterBand::read_rows(int r0, int nrows, int c0, int n, float* out) const {
  if (_precision == Precision::Single) return _read(r0, nrows, c0, n, out);
  // Doubles narrowed as a whole band's would be.
  std::vector<double> d(size_t(std::max(nrows, 0)) * size_t(std::max(n, 0)));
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
  if (!_window) return std::max(_rows, 1);
  // Whole blocks, so that each block is decoded once per pass, of about 8 MB.
  constexpr size_t STRIP_BYTES = size_t(8) << 20;
  const size_t row_bytes = std::max<size_t>(1, size_t(_cols) * (_precision == Precision::Single ? 4 : 8));
  const int by = _window->block_rows;
  const size_t blocks = std::max<size_t>(1, STRIP_BYTES / (row_bytes * size_t(by)));
  return int(std::min<size_t>(size_t(by) * blocks, size_t(std::max(_rows, 1))));
}

std::vector<QSize> RasterBand::overview_sizes() const {
  if (!_window || _window->file.isEmpty()) return {};
  std::lock_guard lock(_window->ov_m);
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
  if (_window) {
    std::lock_guard g(_window->ov_m);
    for (GDALRasterBand* b : _window->ov_bands)
      if (QSize(b->GetXSize(), b->GetYSize()) == level) band = b;
    lock = _window->ov_lock;
  }
  if (!band || r0 < 0 || r0 + nrows > level.height()) {
    std::fill(out, out + count, std::numeric_limits<T>::quiet_NaN());
    return false;
  }
  const GDALDataType type = std::is_same_v<T, float> ? GDT_Float32 : GDT_Float64;
  CPLErr err;
  {
    std::lock_guard g(*lock);
    err = band->RasterIO(GF_Read, 0, r0, level.width(), nrows, out, level.width(), nrows, type, 0, 0);
  }
  if (err != CE_None) std::fill(out, out + count, std::numeric_limits<T>::quiet_NaN());
  return err == CE_None;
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

RasterBand::Pair RasterBand::memoized(int key, const std::function<Pair()>& compute) const {
  if (!_window) return compute();
  std::shared_ptr<Window::Slot> slot;
  {
    std::lock_guard lock(_window->memo_m);
    auto& s = _window->memo[key];
    if (!s) s = std::make_shared<Window::Slot>();
    if (s->value) return *s->value;
    slot = s;
  }
  // Held while computing: a second caller waits for the pass rather than making its own.
  std::lock_guard pass(slot->pass);
  {
    std::lock_guard lock(_window->memo_m);
    if (slot->value) return *slot->value;
  }
  const Pair r = compute();
  std::lock_guard lock(_window->memo_m);
  slot->value = r;
  return r;
}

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
  const GDALDataType type = single ? GDT_Float32 : GDT_Float64;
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
    if (b->RasterIO(GF_Read, x, y, w, h, out, w, h, type, 0, 0) == CE_None) return true;
    if (single)
      std::fill(f.begin() + std::ptrdiff_t(at), f.end(), std::numeric_limits<float>::quiet_NaN());
    else
      std::fill(d.begin() + std::ptrdiff_t(at), d.end(), std::numeric_limits<double>::quiet_NaN());
    return false;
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
      // About 8 MB decoded (a dozen windows at least, 64 at most), spread over a grid of the
      // band's shape: a few dozen blocks of a tiled file, rows spread over a striped one.
      constexpr int64_t SAMPLE_BYTES = int64_t(8) << 20;
      const int64_t want =
          std::min(nbx * nby, std::clamp<int64_t>(SAMPLE_BYTES / (int64_t(wx) * wy * int64_t(sample_bytes)), 12, 64));
      const int64_t gx = std::clamp<int64_t>(std::llround(std::sqrt(double(want) * double(nbx) / double(nby))), 1, nbx);
      const int64_t gy = std::clamp<int64_t>((want + gx - 1) / gx, 1, nby);
      for (int64_t iy = 0; iy < gy; ++iy)
        for (int64_t ix = 0; ix < gx; ++ix) {
          const int64_t bxi = (2 * ix + 1) * nbx / (2 * gx), byi = (2 * iy + 1) * nby / (2 * gy);
          const int x = int(bxi * wx), y = int(byi * wy);
          any = take(band, x, y, std::min(wx, _cols - x), std::min(wy, _rows - y)) || any;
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
