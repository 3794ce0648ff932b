#include "render_kernels.h"

#include "work_pool.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <type_traits>
#include <vector>

namespace render_kernels {

namespace {

// Single-precision forms of the constants, as a single-precision array meets them.
const float PI_F = float(std::numbers::pi);
const float C1_F = float(std::numbers::pi / 16);
const float C33_F = float(33 * std::numbers::pi / 16);
const float STEP_F = float(std::numbers::pi / 8);
const float K_CM_F = float(PHASE_RAD_TO_CM);

uint8_t clamp_floor(float v) {
  if (!(v >= 0.0f)) return 0;  // NaN (negative ratio) and negatives
  v = std::min(v, 255.0f);
  return uint8_t(int(v));
}

uint8_t clamp_floor(double v) {
  if (!(v >= 0.0)) return 0;
  v = std::min(v, 255.0);
  return uint8_t(int(v));
}

// The exact single-precision brightness of a ratio r = x / m.
uint8_t brightness_of_ratio(float r) {
  return clamp_floor(210.0f * std::pow(r, 0.2f));
}

// Brightness is a step function of the ratio with 255 steps. The top 17 bits of the ratio's bit
// pattern (sign, exponent, 8 mantissa bits) pick a bucket narrow enough that the brightness moves
// by at most one step inside it; the bucket stores its lowest brightness and the bit pattern at
// which the next step begins. Buckets where that does not hold (none in practice) are marked and
// computed exactly.
struct BrightnessTable {
  static constexpr int SHIFT = 15;
  static constexpr size_t BUCKETS = size_t(1) << (32 - SHIFT);
  // One entry per bucket, kept together so that a lookup touches one cache line.
  struct Entry {
    uint32_t next;  // first bit pattern of the next step; UINT32_MAX when none
    uint8_t base;
    uint8_t exact;
  };
  std::vector<Entry> entries;

  BrightnessTable() : entries(BUCKETS, Entry{std::numeric_limits<uint32_t>::max(), 0, 0}) {
    // Negative ratios (sign bit set) give 0: nothing to fill for the upper half.
    for (uint32_t bkt = 0; bkt < BUCKETS / 2; ++bkt) {
      Entry& en = entries[bkt];
      const uint32_t lo = bkt << SHIFT;
      const uint32_t hi = lo + ((1u << SHIFT) - 1);
      const uint8_t b_lo = brightness_of_ratio(std::bit_cast<float>(lo));
      const uint8_t b_hi = brightness_of_ratio(std::bit_cast<float>(hi));
      en.base = b_lo;
      if (b_hi == b_lo) continue;
      if (b_hi != b_lo + 1 || lo >= 0x7f800000u) {  // more than one step, or the Inf/NaN bucket
        en.exact = 1;
        continue;
      }
      // Smallest pattern in (lo, hi] with the higher brightness (monotone inside the bucket).
      uint32_t a = lo, z = hi;
      while (z - a > 1) {
        const uint32_t mid = a + (z - a) / 2;
        if (brightness_of_ratio(std::bit_cast<float>(mid)) > b_lo)
          z = mid;
        else
          a = mid;
      }
      en.next = z;
    }
  }

  uint8_t lookup(float r) const {
    const uint32_t bits = std::bit_cast<uint32_t>(r);
    const Entry& en = entries[bits >> SHIFT];
    if (en.exact) [[unlikely]]
      return brightness_of_ratio(r);
    return uint8_t(en.base + (bits >= en.next));
  }
};

const BrightnessTable& brightness_table() {
  static const BrightnessTable t;
  return t;
}

float wrap_phase(float x) {
  const double xd = double(x);
  const double two_pi = 2.0 * std::numbers::pi;
  return float(xd - two_pi * std::floor((xd + std::numbers::pi) / two_pi));
}

double wrap_phase(double x) {
  const double two_pi = 2.0 * std::numbers::pi;
  return x - two_pi * std::floor((x + std::numbers::pi) / two_pi);
}

// Row loops on restrict-qualified pointers and local constants: the byte output could otherwise
// alias everything, which keeps the compiler from vectorising. Where the toolchain can pick a
// variant at load time, an AVX2 copy of each loop is built beside the baseline one; both compute
// the same IEEE operations in the same order, so results do not depend on the variant.
// Sanitizer runtimes are not ready when the loader runs the variant resolvers, so sanitized builds
// keep the baseline loops only.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define MIRELO_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define MIRELO_ROW_KERNEL
#endif

MIRELO_ROW_KERNEL
bool phase_row_f(const float* __restrict p, uint8_t* __restrict o, int cols) {
  // Branch-free for the phases of the cycle; NaN is kept away from the integer conversion. The
  // rare rest is fixed up by the caller.
  const float c1 = C1_F, c33 = C33_F, step = STEP_F, pi = PI_F;
  int outside = 0;
  for (int i = 0; i < cols; ++i) {
    const float x = p[i];
    // Bitwise, not short-circuit: a branch in the loop would stop the vectoriser.
    outside |= int(!(x >= -pi)) | int(!(x <= pi));
    const float add = x >= 0.0f ? c1 : c33;
    float q = (x + add) / step;
    q = q >= 0.0f ? q : 0.0f;
    q = q <= 17.0f ? q : 17.0f;
    const int k = int(q);
    o[i] = uint8_t(k >= 16 ? 0 : k);
  }
  return outside != 0;
}

MIRELO_ROW_KERNEL
void ratio_row_f(const float* __restrict p, float* __restrict out, int cols, float m) {
  for (int i = 0; i < cols; ++i) out[i] = p[i] / m;
}

MIRELO_ROW_KERNEL
void bin_row_f(const float* __restrict p, uint8_t* __restrict o, int cols, float mn, float span, bool unw) {
  // unw = false multiplies by exactly 1, which changes no value.
  const float k_cm = unw ? K_CM_F : 1.0f;
  for (int i = 0; i < cols; ++i) {
    const float x = p[i] * k_cm;
    float t = (x - mn) * 16.0f / span;
    t = t >= 0.0f ? t : 0.0f;  // below the range, and NaN
    t = t <= 15.0f ? t : 15.0f;
    o[i] = uint8_t(int(t));
  }
}

MIRELO_ROW_KERNEL
void invalid_to_f(const float* __restrict p, uint8_t* __restrict o, int cols, bool nd, float ndv, uint8_t mark) {
  const float big = std::numeric_limits<float>::max();
  for (int i = 0; i < cols; ++i) {
    const float x = p[i];
    const bool bad = bool(int(!(std::fabs(x) <= big)) | (int(nd) & int(x == ndv)));
    o[i] = bad ? mark : o[i];
  }
}

}  // namespace

int worker_count() {
  return WorkPool::shared().concurrency();
}

void parallel_rows(int rows, size_t pixels_per_row, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  WorkPool& pool = WorkPool::shared();
  const int n = pool.concurrency();
  if (n == 1 || size_t(rows) * pixels_per_row < 256 * 1024 || rows < 2 * n) {
    fn(0, rows);
    return;
  }
  auto slice = [rows, n](int k) { return int((int64_t(rows) * k) / n); };
  pool.parallel_for(n, [&](int k) { fn(slice(k), slice(k + 1)); });
}

namespace {

// Sum and count of the valid samples of one row, in eight interleaved lanes (combined pairwise),
// so that the additions do not wait on each other. The order is fixed: results never depend on
// the machine or the thread split.
template <typename T>
std::pair<double, int64_t> row_sum(const RasterBand& b, const T* p, int cols) {
  constexpr int L = 8;
  double s[L] = {};
  int64_t c[L] = {};
  int i = 0;
  for (; i + L <= cols; i += L)
    for (int l = 0; l < L; ++l) {
      const T x = p[i + l];
      const bool ok = b.valid_sample(x);
      s[l] += ok ? double(x) : 0.0;
      c[l] += ok;
    }
  for (int l = 0; i < cols; ++i, ++l) {
    const bool ok = b.valid_sample(p[i]);
    s[l] += ok ? double(p[i]) : 0.0;
    c[l] += ok;
  }
  const double sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  return {sum, c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + c[7]};
}

MIRELO_ROW_KERNEL
std::pair<double, int64_t> row_sum_f(const float* __restrict p, int cols, bool nd, float ndv) {
  constexpr int L = 8;
  double s[L] = {};
  int64_t c[L] = {};
  const float big = std::numeric_limits<float>::max();
  int i = 0;
#if defined(__GNUC__)
  // The same eight lanes in vector registers (the scalar loop below defines them): lanes 0–3 and
  // 4–7 each add their own samples in order, and a sample without data adds +0.0.
  {
    typedef float v8f __attribute__((vector_size(32)));
    typedef int v8i __attribute__((vector_size(32)));
    typedef double v4d __attribute__((vector_size(32)));
    v4d s_lo = {0, 0, 0, 0}, s_hi = {0, 0, 0, 0};
    v8i cnt = {0, 0, 0, 0, 0, 0, 0, 0};
    const v8i use_nd = nd ? v8i{-1, -1, -1, -1, -1, -1, -1, -1} : v8i{0, 0, 0, 0, 0, 0, 0, 0};
    const v8f vbig = v8f{} + big, vnd = v8f{} + ndv;
    for (; i + L <= cols; i += L) {
      v8f x;
      std::memcpy(&x, p + i, sizeof x);
      const v8f ax = x < 0 ? -x : x;
      const v8i ok = (ax <= vbig) & ~((x == vnd) & use_nd);
      v8i bits;
      std::memcpy(&bits, &x, sizeof bits);
      bits &= ok;
      v8f xs;
      std::memcpy(&xs, &bits, sizeof xs);
      s_lo += __builtin_convertvector(__builtin_shufflevector(xs, xs, 0, 1, 2, 3), v4d);
      s_hi += __builtin_convertvector(__builtin_shufflevector(xs, xs, 4, 5, 6, 7), v4d);
      cnt -= ok;  // ok lanes are -1
    }
    for (int l = 0; l < 4; ++l) {
      s[l] = s_lo[l];
      s[l + 4] = s_hi[l];
    }
    for (int l = 0; l < L; ++l) c[l] = cnt[l];
  }
#endif
  for (; i + L <= cols; i += L)
    for (int l = 0; l < L; ++l) {
      const float x = p[i + l];
      const bool ok = std::fabs(x) <= big && !(nd && x == ndv);
      s[l] += ok ? double(x) : 0.0;
      c[l] += ok;
    }
  for (int l = 0; i < cols; ++i, ++l) {
    const float x = p[i];
    const bool ok = std::fabs(x) <= big && !(nd && x == ndv);
    s[l] += ok ? double(x) : 0.0;
    c[l] += ok;
  }
  const double sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  return {sum, c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + c[7]};
}

}  // namespace

namespace {

// Keys of the whole-band results a windowed band keeps: the exact figures, and apart from them
// the same figures of the band's sample.
constexpr int MEMO_MEAN = 0;
constexpr int MEMO_RANGE = 1;  // + 1 for centimetres
constexpr int MEMO_SAMPLE = 8;

int memo_key(Figure f) {
  switch (f) {
    case Figure::Mean:
      return MEMO_MEAN;
    case Figure::Range:
      return MEMO_RANGE;
    case Figure::RangeCm:
      return MEMO_RANGE + 1;
  }
  return MEMO_MEAN;
}

// Thrown between strips when the pass's progress says stop; nothing of the pass is kept.
struct Stopped {};

std::pair<double, int64_t> row_sum_of(const RasterBand& b, const float* p, int cols) {
  return row_sum_f(p, cols, b.has_nodata(), float(b.nodata()));
}
std::pair<double, int64_t> row_sum_of(const RasterBand& b, const double* p, int cols) {
  return row_sum(b, p, cols);
}

// Runs rows_fn(first_row, rows, samples) over the band in row order, one strip of whole file
// blocks at a time, so that a pass over a windowed band holds one strip, never the band. A strip
// that cannot be read is passed as no data.
template <typename T, typename Fn>
void for_each_strip(const RasterBand& b, const Progress* progress, Fn&& rows_fn) {
  const int rows = b.rows(), cols = b.cols();
  const int S = b.strip_rows();
  std::vector<T> strip(size_t(std::min(S, std::max(rows, 0))) * size_t(std::max(cols, 0)));
  for (int r0 = 0; r0 < rows; r0 += S) {
    const int n = std::min(S, rows - r0);
    b.read_rows(r0, n, 0, cols, strip.data());
    rows_fn(r0, n, static_cast<const T*>(strip.data()));
    if (progress && *progress && !(*progress)(double(r0 + n) / double(rows))) throw Stopped{};
  }
}

// The mean of a band read in strips: the same per-row sums as the whole band's, added in the same
// row order, hence the same result to the last bit.
template <typename T>
std::optional<double> streamed_mean(const RasterBand& amp, const Progress* progress) {
  const int cols = amp.cols();
  double s = 0;
  int64_t c = 0;
  std::vector<double> sums;
  std::vector<int64_t> counts;
  for_each_strip<T>(amp, progress, [&](int, int n, const T* strip) {
    sums.assign(size_t(n), 0.0);
    counts.assign(size_t(n), 0);
    parallel_rows(n, size_t(cols), [&](int a, int z) {
      for (int r = a; r < z; ++r) {
        const auto sc = row_sum_of(amp, strip + size_t(r) * size_t(cols), cols);
        sums[size_t(r)] = sc.first;
        counts[size_t(r)] = sc.second;
      }
    });
    for (int r = 0; r < n; ++r) {
      s += sums[size_t(r)];
      c += counts[size_t(r)];
    }
  });
  if (c == 0) return std::nullopt;
  return s / double(c);
}

RasterBand::Pair exact_figure(const RasterBand& b, Figure f, const Progress* progress);
RasterBand::Pair sample_figure(const RasterBand& b, Figure f);

}  // namespace

std::optional<double> mean(const RasterBand& amp) {
  if (amp.windowed()) return mean(amp, Figures::Exact);
  const int rows = amp.rows();
  const int cols = amp.cols();
  std::vector<double> sums(size_t(std::max(rows, 0)), 0.0);
  std::vector<int64_t> counts(size_t(std::max(rows, 0)), 0);
  parallel_rows(rows, size_t(cols), [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const auto sc = amp.precision() == RasterBand::Precision::Single
                          ? row_sum_f(amp.row_f(r), cols, amp.has_nodata(), float(amp.nodata()))
                          : row_sum(amp, amp.row_d(r), cols);
      sums[size_t(r)] = sc.first;
      counts[size_t(r)] = sc.second;
    }
  });
  double s = 0;
  int64_t c = 0;
  for (int r = 0; r < rows; ++r) {
    s += sums[size_t(r)];
    c += counts[size_t(r)];
  }
  if (c == 0) return std::nullopt;
  return s / double(c);
}

uint8_t brightness_of(float x, float m) {
  if (m == 0.0f || !std::isfinite(m)) return 0;
  return brightness_of_ratio(x / m);
}

uint8_t brightness_of(double x, double m) {
  if (m == 0.0 || !std::isfinite(m)) return 0;
  return clamp_floor(150.0 * SCALE * std::pow(x / m, EXP));
}

void brightness_row(const RasterBand& amp, const float* p, int n, std::optional<double> m, uint8_t* o) {
  const float mf = float(m.value_or(0.0));
  if (!m || mf == 0.0f || !std::isfinite(mf)) {
    std::fill(o, o + n, uint8_t(0));
    return;
  }
  const BrightnessTable& t = brightness_table();
  // Every sample through the table first (a division and one lookup), then the few samples
  // without data set to 0; the amplitude band itself tells the renderer they are no data.
  constexpr int CHUNK = 1024;
  float q[CHUNK];
  for (int c0 = 0; c0 < n; c0 += CHUNK) {
    const int k = std::min(CHUNK, n - c0);
    ratio_row_f(p + c0, q, k, mf);
    for (int i = 0; i < k; ++i) o[c0 + i] = t.lookup(q[i]);
  }
  invalid_to_f(p, o, n, amp.has_nodata(), float(amp.nodata()), 0);
}

void brightness_row(const RasterBand& amp, const double* p, int n, std::optional<double> m, uint8_t* o) {
  const double md = m.value_or(0.0);
  if (!m || md == 0.0) {
    std::fill(o, o + n, uint8_t(0));
    return;
  }
  for (int i = 0; i < n; ++i) o[i] = amp.valid_sample(p[i]) ? brightness_of(p[i], md) : 0;
}

void brightness(const RasterBand& amp, uint8_t* out_I) {
  const int cols = amp.cols();
  const auto m = mean(amp);
  parallel_rows(amp.rows(), size_t(cols), [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      uint8_t* o = out_I + size_t(r) * size_t(cols);
      if (amp.precision() == RasterBand::Precision::Single)
        brightness_row(amp, amp.row_f(r), cols, m, o);
      else
        brightness_row(amp, amp.row_d(r), cols, m, o);
    }
  });
}

uint8_t phase_index_of(float x) {
  if (!std::isfinite(x)) return J_NODATA;
  if (x > PI_F || x < -PI_F) x = wrap_phase(x);
  const float y = x >= 0.0f ? x + C1_F : x + C33_F;
  // y > 0 for every phase in the cycle, so truncation is the floor.
  int k = int(y / STEP_F);
  if (k >= 16 || k < 0) k = 0;
  return uint8_t(k);
}

uint8_t phase_index_of(double x) {
  if (!std::isfinite(x)) return J_NODATA;
  if (x > std::numbers::pi || x < -std::numbers::pi) x = wrap_phase(x);
  const double y = x >= 0.0 ? x + std::numbers::pi / 16 : x + 33 * std::numbers::pi / 16;
  int k = int(y / (std::numbers::pi / 8));
  if (k >= 16 || k < 0) k = 0;
  return uint8_t(k);
}

void phase_index_row(const RasterBand& phs, const float* p, int n, uint8_t* o) {
  if (phase_row_f(p, o, n))
    for (int i = 0; i < n; ++i)
      if (!(p[i] >= -PI_F && p[i] <= PI_F)) o[i] = phase_index_of(p[i]);
  if (phs.has_nodata()) {
    const float ndv = float(phs.nodata());
    for (int i = 0; i < n; ++i)
      if (p[i] == ndv) o[i] = J_NODATA;
  }
}

void phase_index_row(const RasterBand& phs, const double* p, int n, uint8_t* o) {
  for (int i = 0; i < n; ++i) o[i] = phs.valid_sample(p[i]) ? phase_index_of(p[i]) : J_NODATA;
}

void phase_index(const RasterBand& phs, uint8_t* out_J) {
  const int cols = phs.cols();
  parallel_rows(phs.rows(), size_t(cols), [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      uint8_t* o = out_J + size_t(r) * size_t(cols);
      if (phs.precision() == RasterBand::Precision::Single)
        phase_index_row(phs, phs.row_f(r), cols, o);
      else
        phase_index_row(phs, phs.row_d(r), cols, o);
    }
  });
}

float scaled_value(float x, bool unw) {
  return unw ? x * K_CM_F : x;
}
double scaled_value(double x, bool unw) {
  return unw ? x * PHASE_RAD_TO_CM : x;
}

namespace {

struct RowRange {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool any = false;
};

// Min and max of one row's scaled valid samples, scanned in the row's own type.
template <typename T>
RowRange row_minmax(const RasterBand& oth, const T* p, int cols, bool unw) {
  T lo = std::numeric_limits<T>::infinity(), hi = -lo;
  bool a = false;
  for (int i = 0; i < cols; ++i) {
    if (!oth.valid_sample(p[i])) continue;
    const T v = scaled_value(p[i], unw);
    // A huge value times the centimetre factor may overflow; such a sample has no usable value.
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    a = true;
  }
  return {double(lo), double(hi), a};
}

// Rows combined in row order (which decides between -0 and +0), whole or streamed alike.
void combine(RowRange& acc, const RowRange& row) {
  if (!row.any) return;
  acc.any = true;
  acc.lo = std::min(acc.lo, row.lo);
  acc.hi = std::max(acc.hi, row.hi);
}

template <typename T>
RowRange streamed_minmax(const RasterBand& oth, bool unw, const Progress* progress) {
  const int cols = oth.cols();
  RowRange acc;
  std::vector<RowRange> per_row;
  for_each_strip<T>(oth, progress, [&](int, int n, const T* strip) {
    per_row.assign(size_t(n), RowRange{});
    parallel_rows(n, size_t(cols), [&](int a, int z) {
      for (int r = a; r < z; ++r) per_row[size_t(r)] = row_minmax(oth, strip + size_t(r) * size_t(cols), cols, unw);
    });
    for (const RowRange& r : per_row) combine(acc, r);
  });
  return acc;
}

RasterBand::Pair exact_figure(const RasterBand& b, Figure f, const Progress* progress) {
  const bool single = b.precision() == RasterBand::Precision::Single;
  if (f == Figure::Mean) {
    const auto v = single ? streamed_mean<float>(b, progress) : streamed_mean<double>(b, progress);
    if (!v) return std::nullopt;
    return std::make_pair(*v, 0.0);
  }
  const bool unw = f == Figure::RangeCm;
  const RowRange r = single ? streamed_minmax<float>(b, unw, progress) : streamed_minmax<double>(b, unw, progress);
  if (!r.any) return std::nullopt;
  return std::make_pair(r.lo, r.hi);
}

// The figure of the band's sample, made once per band and figure.
RasterBand::Pair sample_figure(const RasterBand& b, Figure f) {
  return b.memoized(MEMO_SAMPLE + memo_key(f), [&]() -> RasterBand::Pair {
    const std::optional<RasterBand> s = b.sample();
    if (!s) return std::nullopt;
    if (f != Figure::Mean) return value_minmax(*s, f == Figure::RangeCm);
    const auto m = mean(*s);
    if (!m) return std::nullopt;
    return std::make_pair(*m, 0.0);
  });
}

// The exact figure when it is known (or the band whole), else the sample's; exact by `figures`.
RasterBand::Pair figure_by(const RasterBand& b, Figure f, Figures figures, bool* provisional) {
  if (provisional) *provisional = false;
  if (figures == Figures::Provisional && b.windowed()) {
    if (const auto known = b.memo(memo_key(f))) return *known;
    if (provisional) *provisional = true;
    return sample_figure(b, f);
  }
  return b.memoized(memo_key(f), [&] { return exact_figure(b, f, nullptr); });
}

}  // namespace

bool figure_known(const RasterBand& b, Figure f) {
  return !b.windowed() || b.memo(memo_key(f)).has_value();
}

bool compute_figure(const RasterBand& b, Figure f, const Progress& progress) {
  if (!b.windowed()) return true;
  try {
    b.memoized(memo_key(f), [&] { return exact_figure(b, f, progress ? &progress : nullptr); });
    return true;
  } catch (const Stopped&) {
    return false;
  }
}

std::optional<double> mean(const RasterBand& amp, Figures figures, bool* provisional) {
  if (provisional) *provisional = false;
  if (!amp.windowed()) return mean(amp);
  const auto m = figure_by(amp, Figure::Mean, figures, provisional);
  if (!m) return std::nullopt;
  return m->first;
}

std::optional<std::pair<double, double>> value_minmax(const RasterBand& oth, bool unw, Figures figures,
                                                      bool* provisional) {
  if (provisional) *provisional = false;
  if (!oth.windowed()) return value_minmax(oth, unw);
  return figure_by(oth, unw ? Figure::RangeCm : Figure::Range, figures, provisional);
}

std::optional<std::pair<double, double>> value_minmax(const RasterBand& oth, bool unw) {
  if (oth.windowed()) return value_minmax(oth, unw, Figures::Exact);
  const int rows = oth.rows();
  const int cols = oth.cols();
  std::vector<RowRange> per_row(size_t(std::max(rows, 0)));
  parallel_rows(rows, size_t(cols), [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      per_row[size_t(r)] = oth.precision() == RasterBand::Precision::Single ? row_minmax(oth, oth.row_f(r), cols, unw)
                                                                            : row_minmax(oth, oth.row_d(r), cols, unw);
  });
  RowRange acc;
  for (const RowRange& r : per_row) combine(acc, r);
  if (!acc.any) return std::nullopt;
  return std::make_pair(acc.lo, acc.hi);
}

namespace {

template <typename T>
inline uint8_t bin_with(T x, T mn, T span) {
  T t = (x - mn) * T(16) / span;
  t = t >= T(0) ? t : T(0);  // below the range, and NaN
  t = t <= T(15) ? t : T(15);
  return uint8_t(int(t));
}

}  // namespace

uint8_t bin_of(float x, double mn, double mx) {
  if (mx == mn) mx = mn + 1e-9;
  return bin_with<float>(x, float(mn), float(mx - mn));
}

uint8_t bin_of(double x, double mn, double mx) {
  if (mx == mn) mx = mn + 1e-9;
  return bin_with<double>(x, mn, mx - mn);
}

std::pair<double, double> value_bounds(const RasterBand& oth, bool unw, std::optional<double> min_value,
                                       std::optional<double> max_value, Figures figures, bool* provisional) {
  std::optional<std::pair<double, double>> range;
  if (provisional) *provisional = false;
  if (!min_value || !max_value) range = value_minmax(oth, unw, figures, provisional);
  // Without any valid sample, a missing bound has no value; nothing gets an index anyway.
  double mn = min_value ? *min_value : (range ? range->first : 0.0);
  double mx = max_value ? *max_value : (range ? range->second : 0.0);
  if (mx == mn) mx = mn + 1e-9;
  return {mn, mx};
}

void value_index_row(const RasterBand& oth, const float* p, int n, bool unw, double mn, double mx, uint8_t* o) {
  bin_row_f(p, o, n, float(mn), float(mx - mn), unw);
  invalid_to_f(p, o, n, oth.has_nodata(), float(oth.nodata()), J_NODATA);
}

void value_index_row(const RasterBand& oth, const double* p, int n, bool unw, double mn, double mx, uint8_t* o) {
  const double span = mx - mn;
  for (int i = 0; i < n; ++i)
    o[i] = oth.valid_sample(p[i]) ? bin_with<double>(scaled_value(p[i], unw), mn, span) : J_NODATA;
}

void value_index(const RasterBand& oth, bool unw, std::optional<double> min_value, std::optional<double> max_value,
                 uint8_t* out_J) {
  const int cols = oth.cols();
  const auto [mn, mx] = value_bounds(oth, unw, min_value, max_value);
  parallel_rows(oth.rows(), size_t(cols), [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      uint8_t* o = out_J + size_t(r) * size_t(cols);
      if (oth.precision() == RasterBand::Precision::Single)
        value_index_row(oth, oth.row_f(r), cols, unw, mn, mx, o);
      else
        value_index_row(oth, oth.row_d(r), cols, unw, mn, mx, o);
    }
  });
}

void reverse_index(uint8_t* J, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (J[i] <= 15) J[i] = uint8_t(15 - J[i]);
}

}  // namespace render_kernels
