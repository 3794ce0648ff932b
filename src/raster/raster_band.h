#pragma once

#include <QRect>
#include <QSize>
#include <QString>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

class GDALDataset;
class GDALRasterBand;

// An allocator whose resize() leaves new samples uninitialised. A band's storage is always
// overwritten whole by the read that follows, and zero-filling hundreds of megabytes first cost
// as much as the read of an uncompressed file.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

// One band of a GeoTIFF, row-major. Single-precision files stay in single precision (the
// rendering computes in the band's precision); every other sample type is held as double, which
// keeps integer samples exact.
//
// A band is either decoded whole into memory, or windowed: kept open on its dataset and read a
// window at a time through GDAL's block cache, so that a band larger than memory costs only what
// is looked at. `read_rows` and `value` serve both; `row_f` / `row_d` only a whole band.
//
// No data: NaN, ±Inf, and samples equal to the band's declared nodata value.
class RasterBand {
 public:
  enum class Precision { Single, Double };

  RasterBand() = default;
  // Synthetic bands (tests, benchmarks).
  static RasterBand from_floats(int rows, int cols, std::vector<float> values, std::optional<double> nodata = {});
  static RasterBand from_doubles(int rows, int cols, std::vector<double> values, std::optional<double> nodata = {});

  // Reads the whole band; nullopt with GDAL's message in `error` when that fails. A stop requested
  // of `stop` ends the read at its next row of blocks (nullopt, `error` "stopped").
  static std::optional<RasterBand> read(GDALRasterBand* band, QString* error = nullptr, std::stop_token stop = {});
  // Keeps band `band_no` of `ds` open for windowed reads. A dataset takes one read at a time:
  // every band of one dataset must be given the same `io_lock`. `file`, when given, is the GeoTIFF
  // that `ds` shows pixel for pixel: its own overviews, or those cached for it, serve reduced reads.
  // `source`, when given, is the dataset that `ds` reads from (the file under a warp): what a failed
  // read left in its cache is dropped too.
  static std::optional<RasterBand> open_windowed(std::shared_ptr<GDALDataset> ds, int band_no,
                                                 std::shared_ptr<std::mutex> io_lock, QString* error = nullptr,
                                                 const QString& file = QString(), GDALDataset* source = nullptr);

  int rows() const { return _rows; }
  int cols() const { return _cols; }
  Precision precision() const { return _precision; }
  bool has_nodata() const { return _has_nodata; }
  double nodata() const { return _nodata; }
  size_t size() const { return size_t(_rows) * size_t(_cols); }

  bool windowed() const { return _window != nullptr; }

  // Rows of a whole band in memory.
  const float* row_f(int r) const { return _f.data() + size_t(r) * size_t(_cols); }
  const double* row_d(int r) const { return _d.data() + size_t(r) * size_t(_cols); }

  // Columns [c0, c0 + n) of rows [r0, r0 + nrows), n samples per row, in the band's precision
  // (float for Single, double for Double). False when the file cannot be read; the samples are
  // then NaN (no data). Any thread.
  bool read_rows(int r0, int nrows, int c0, int n, float* out) const;
  bool read_rows(int r0, int nrows, int c0, int n, double* out) const;
  // Rows per strip for a pass over the whole band: whole blocks of the file, a few megabytes.
  int strip_rows() const;
  // The file's block (columns × rows) that a windowed read decodes at once; the whole band for a
  // band in memory.
  QSize block_size() const;

  // Sizes (columns × rows) of the reduced-resolution copies of a windowed band, finest first: the
  // file's own overviews, else those cached for it (looked for again until some are found, so a
  // cache built while the file is open serves the next picture). Empty for a whole band.
  std::vector<QSize> overview_sizes() const;
  // Rows [r0, r0 + nrows) of the overview of that size, whole rows, as read_rows gives them.
  bool read_overview_rows(QSize level, int r0, int nrows, float* out) const;
  bool read_overview_rows(QSize level, int r0, int nrows, double* out) const;

  // The sample as the file holds it, widened to double (no-data samples included); a windowed band
  // reads that one pixel (NaN when it cannot).
  double value(int row, int col) const {
    if (_window) return _read_value(row, col);
    const size_t i = size_t(row) * size_t(_cols) + size_t(col);
    return _precision == Precision::Single ? double(_f[i]) : _d[i];
  }
  bool is_valid(int row, int col) const { return valid_sample(value(row, col)); }

  bool valid_sample(float x) const { return std::isfinite(x) && !(_has_nodata && x == _nodata_f); }
  bool valid_sample(double x) const {
    if (_precision == Precision::Single) return valid_sample(float(x));
    return std::isfinite(x) && !(_has_nodata && x == _nodata);
  }

  size_t bytes() const { return _f.size() * sizeof(float) + _d.size() * sizeof(double); }
  // Bytes the band takes decoded whole.
  size_t decoded_bytes() const { return size() * (_precision == Precision::Single ? sizeof(float) : sizeof(double)); }

  // A whole-band result of a windowed band (mean, range) under `key`: computed once by `compute`,
  // since each costs a pass over the file, then kept with the band and its copies. A whole band
  // computes it every time. Callers for one key wait for the pass under way rather than make their
  // own; other keys are not held up by it. A `compute` that throws keeps nothing (a pass that was
  // stopped), and the exception goes on to the caller.
  using Pair = std::optional<std::pair<double, double>>;
  Pair memoized(int key, const std::function<Pair()>& compute) const;
  // The result kept under `key`, without computing it and without waiting for a pass under way;
  // nullopt when none is kept yet (always for a whole band).
  std::optional<Pair> memo(int key) const;

  // A small stand-in of a windowed band for figures wanted before a pass over the file can be
  // made: the smallest overview of the band when the file has one of at most SAMPLE_PIXELS, else
  // whole blocks with valid samples spread over the band (a few MB decoded; blocks of no data are
  // passed over). Its samples as one row of a whole
  // band, with this band's precision and no-data value. nullopt for a whole band, or when nothing
  // can be read.
  std::optional<RasterBand> sample() const;
  static constexpr int64_t SAMPLE_PIXELS = int64_t(4) << 20;
  // The parts of a windowed band that could not be read so far (damaged or cut-off blocks of the
  // file, or of the overviews that served a reduced read), in the band's pixels: their samples read
  // as no data. Found by the reads that meet them; copies of the band share them. Any thread.
  std::vector<QRect> unreadable() const;
  // Whether two bands share one open file (copies of one windowed band).
  bool same_window(const RasterBand& other) const { return _window && _window == other._window; }

 private:
  struct Window;
  void _set_nodata(std::optional<double> nodata);
  double _read_value(int row, int col) const;
  template <typename T>
  bool _read(int r0, int nrows, int c0, int n, T* out) const;
  template <typename T>
  bool _read_overview(QSize level, int r0, int nrows, T* out) const;

  int _rows = 0;
  int _cols = 0;
  Precision _precision = Precision::Single;
  std::vector<float, UninitAllocator<float>> _f;
  std::vector<double, UninitAllocator<double>> _d;
  bool _has_nodata = false;
  double _nodata = 0;
  float _nodata_f = 0;
  std::shared_ptr<Window> _window;
};
