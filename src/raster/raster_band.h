#pragma once

#include <QString>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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

// One decoded band of a GeoTIFF, row-major. Single-precision files stay in single precision (the
// rendering computes in the band's precision); every other sample type is held as double, which
// keeps integer samples exact.
//
// No data: NaN, ±Inf, and samples equal to the band's declared nodata value.
class RasterBand {
 public:
  enum class Precision { Single, Double };

  RasterBand() = default;
  // Synthetic bands (tests, benchmarks).
  static RasterBand from_floats(int rows, int cols, std::vector<float> values, std::optional<double> nodata = {});
  static RasterBand from_doubles(int rows, int cols, std::vector<double> values, std::optional<double> nodata = {});

  // Reads the whole band; nullopt with GDAL's message in `error` when that fails.
  static std::optional<RasterBand> read(GDALRasterBand* band, QString* error = nullptr);

  int rows() const { return _rows; }
  int cols() const { return _cols; }
  Precision precision() const { return _precision; }
  bool has_nodata() const { return _has_nodata; }
  double nodata() const { return _nodata; }
  size_t size() const { return size_t(_rows) * size_t(_cols); }

  const float* row_f(int r) const { return _f.data() + size_t(r) * size_t(_cols); }
  const double* row_d(int r) const { return _d.data() + size_t(r) * size_t(_cols); }

  // The sample as the file holds it, widened to double (no-data samples included).
  double value(int row, int col) const {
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

 private:
  void _set_nodata(std::optional<double> nodata);

  int _rows = 0;
  int _cols = 0;
  Precision _precision = Precision::Single;
  std::vector<float, UninitAllocator<float>> _f;
  std::vector<double, UninitAllocator<double>> _d;
  bool _has_nodata = false;
  double _nodata = 0;
  float _nodata_f = 0;
};
