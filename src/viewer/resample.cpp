/*
 * Scales pictures in fixed-point integer arithmetic, one axis at a time. smooth_scale() shrinks
 * strongly reduced pictures with box_reduce() first and leaves the rest to bicubic_resize(), which
 * runs the horizontal and vertical passes in the cheaper order. Each pass takes its weights from
 * precompute() and may share its rows between two threads through split_rows(). The passes assume
 * four bytes per pixel, so the public functions convert to premultiplied ARGB32 before calling
 * them.
 */
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
// Each marked function is compiled twice, and the AVX2 version is chosen at run time where the
// processor has it. Elsewhere the macro is empty and the same plain loops run.
#define MIRELO_RESAMPLE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define MIRELO_RESAMPLE_KERNEL
#endif

namespace resample {

namespace {

// A weight of 1.0 is 16384, which leaves int16_t room for weights just below 2. A full byte times
// that weight is about 4.2 million, so the sums of a row stay far inside int32_t.
constexpr int PREC = 14;  // fixed-point bits of the weights
// Half a unit, put into each sum at the start so that the final shift rounds to nearest instead of
// down.
constexpr int32_t ROUND = 1 << (PREC - 1);

// The weight is 1 at distance 0, falls to 0 at 1, is negative between 1 and 2, and is 0 beyond.
// Halfway between pixels the four taps are -0.0625, 0.5625, 0.5625 and -0.0625, which add up to 1.
double keys_cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Taps of one axis: for every output index the first source index, the count, and the weights.
struct Coeffs {
  std::vector<int> first;
  std::vector<int> count;
  int taps = 0;            // row stride of `w`
  std::vector<int16_t> w;  // out × taps, fixed point
};

// Shrinking 8 pixels to 4 gives filterscale 2, support 4 and 9 taps per row. Output 1 is centred
// at 3.0, so its window of -1 to 7 is cut to 0 to 7 and 7 taps remain. When enlarging, filterscale
// stays 1 and the support is 2 source pixels on each side.
Coeffs precompute(int in_size, int out_size) {
  Coeffs c;
  const double scale = double(out_size) / double(in_size);
  const double filterscale = std::max(1.0, 1.0 / scale);
  const double support = 2.0 * filterscale;
  const double inscale = double(in_size) / double(out_size);
  c.taps = int(std::ceil(support)) * 2 + 1;
  c.first.resize(out_size);
  c.count.resize(out_size);
  c.w.assign(std::size_t(out_size) * c.taps, 0);
  std::vector<double> k(c.taps);
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * inscale;
    // Cutting the window to the picture keeps every later read inside the source; dividing by
    // `sum` below makes up for the lost taps.
    int xmin = std::max(int(std::floor(center - support + 0.5)), 0);
    int xmax = std::min(int(std::floor(center + support + 0.5)), in_size);
    int n = std::min(xmax - xmin, c.taps);
    double sum = 0;
    for (int x = 0; x < n; ++x) {
      k[x] = keys_cubic((x + xmin - center + 0.5) / filterscale);
      sum += k[x];
    }
    if (sum == 0) {  // cannot happen for in_size ≥ 1, kept for safety
      k[0] = 1;
      sum = 1;
      n = std::max(n, 1);
    }
    // Fixed-point weights whose sum is exactly 1 << PREC, so flat areas stay exactly flat.
    int total = 0;
    int biggest = 0;
    for (int x = 0; x < n; ++x) {
      const int v = int(std::lround(k[x] / sum * (1 << PREC)));
      c.w[std::size_t(xx) * c.taps + x] = int16_t(v);
      total += v;
      if (std::abs(v) > std::abs(c.w[std::size_t(xx) * c.taps + biggest])) biggest = x;
    }
    // The rounding remainder goes to the largest weight, where it matters least: if the rounded
    // weights add up to 16382, that one gains 2.
    c.w[std::size_t(xx) * c.taps + biggest] = int16_t(c.w[std::size_t(xx) * c.taps + biggest] + ((1 << PREC) - total));
    c.first[xx] = xmin;
    c.count[xx] = n;
  }
  return c;
}

// Runs f(first, last) over [0, n) in two halves on two threads when the work is large enough.
template <typename F>
void split_rows(int n, double work, F&& f) {
  // hardware_concurrency() may return 0 when the count is unknown; that counts as one core and
  // keeps the work on the calling thread.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (cores < 2 || work < 2e6 || n < 2) {
    f(0, n);
    return;
  }
  const int mid = n / 2;
  // The two calls of `f` run at the same time, so `f` may write only to its own rows: for n = 101
  // these are 0 to 49 and 50 to 100. The join must come before the return, because the thread uses
  // `f` and `mid` by reference.
  std::thread other([&] { f(mid, n); });
  f(0, mid);
  other.join();
}

inline uint8_t clip8(int32_t v) {
  // The shift keeps the sign, so an undershoot from the negative weights becomes 0 and an
  // overshoot such as 260 becomes 255.
  v >>= PREC;
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One output row of the horizontal pass.
MIRELO_RESAMPLE_KERNEL
void horizontal_row(const uint8_t* src, uint8_t* dst, int out_w, const int* first, const int* count, const int16_t* w,
                    int taps) {
  for (int x = 0; x < out_w; ++x) {
    int32_t a0 = ROUND, a1 = ROUND, a2 = ROUND, a3 = ROUND;
    const uint8_t* s = src + 4 * first[x];
    const int16_t* k = w + std::size_t(x) * taps;
    const int n = count[x];
    for (int t = 0; t < n; ++t) {
      const int32_t kk = k[t];
      a0 += s[4 * t] * kk;
      a1 += s[4 * t + 1] * kk;
      a2 += s[4 * t + 2] * kk;
      a3 += s[4 * t + 3] * kk;
    }
    uint8_t* d = dst + 4 * x;
    d[0] = clip8(a0);
    d[1] = clip8(a1);
    d[2] = clip8(a2);
    d[3] = clip8(a3);
  }
}

// One output row of the vertical pass: a weighted sum of `n` source rows, byte by byte. Two taps
// at a time keep the accumulator traffic low; every loop runs over contiguous bytes.
MIRELO_RESAMPLE_KERNEL
void vertical_row(const uint8_t* const* rows, const int16_t* k, int n, uint8_t* __restrict dst, int bytes,
                  int32_t* __restrict acc) {
  // `acc` needs `bytes` entries and must not overlap `dst` or the source rows; the __restrict
  // qualifiers promise this to the compiler.
  for (int i = 0; i < bytes; ++i) acc[i] = ROUND;
  int t = 0;
  for (; t + 1 < n; t += 2) {
    const uint8_t* __restrict s0 = rows[t];
    const uint8_t* __restrict s1 = rows[t + 1];
    const int32_t k0 = k[t], k1 = k[t + 1];
    for (int i = 0; i < bytes; ++i) acc[i] += int32_t(s0[i]) * k0 + int32_t(s1[i]) * k1;
  }
  // An odd count leaves one tap over: with n = 5 the loop above adds taps 0 to 3 and this adds tap
  // 4.
  if (t < n) {
    const uint8_t* __restrict s0 = rows[t];
    const int32_t k0 = k[t];
    for (int i = 0; i < bytes; ++i) acc[i] += int32_t(s0[i]) * k0;
  }
  for (int i = 0; i < bytes; ++i) {
    const int32_t v = acc[i] >> PREC;
    dst[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
}

// Premultiplied colour may not exceed its alpha after the negative lobes of the kernel.
void fix_premultiplied(QImage& img) {
  for (int y = 0; y < img.height(); ++y) {
    auto* p = reinterpret_cast<uint32_t*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const uint32_t v = p[x];
      // Pixels are read as whole 32-bit values, so alpha is the top byte whatever the byte order.
      // With alpha 100, a red of 103 is cut to 100; alpha itself is kept.
      const uint32_t a = v >> 24;
      const uint32_t r = std::min((v >> 16) & 0xff, a), g = std::min((v >> 8) & 0xff, a), b = std::min(v & 0xff, a);
      p[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
}

QImage horizontal(const QImage& src, int out_w) {
  if (src.width() == out_w) return src;
  const Coeffs c = precompute(src.width(), out_w);
  QImage out(out_w, src.height(), QImage::Format_ARGB32_Premultiplied);
  uchar* base = out.bits();  // detached once here, not from two threads
  const qsizetype bpl = out.bytesPerLine();
  split_rows(src.height(), double(out_w) * src.height() * c.taps, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      horizontal_row(src.constScanLine(y), base + y * bpl, out_w, c.first.data(), c.count.data(), c.w.data(), c.taps);
  });
  return out;
}

QImage vertical(const QImage& src, int out_h) {
  if (src.height() == out_h) return src;
  const Coeffs c = precompute(src.height(), out_h);
  QImage out(src.width(), out_h, QImage::Format_ARGB32_Premultiplied);
  const int bytes = src.width() * 4;
  uchar* base = out.bits();
  const qsizetype bpl = out.bytesPerLine();
  // Dividing by 4 turns bytes into pixels, so the threshold in split_rows() means the same amount
  // of work as in the horizontal pass.
  split_rows(out_h, double(bytes) * out_h * c.taps / 4, [&](int y0, int y1) {
    // Scratch buffers belong to the call, so the two threads do not share them.
    std::vector<int32_t> acc(bytes);
    std::vector<const uint8_t*> rows(c.taps);
    for (int y = y0; y < y1; ++y) {
      const int n = c.count[y];
      for (int t = 0; t < n; ++t) rows[t] = src.constScanLine(c.first[y] + t);
      vertical_row(rows.data(), c.w.data() + std::size_t(y) * c.taps, n, base + y * bpl, bytes, acc.data());
    }
  });
  return out;
}

// Output pixel x sums source pixels x * f to x * f + f - 1 of each of the `f` rows; with f = 2,
// pixel 3 covers columns 6 and 7. `div` must be f * f for the result to be the mean.
MIRELO_RESAMPLE_KERNEL
void box_row(const uint8_t* const* rows, int f, int out_w, uint32_t* acc, uint8_t* dst, uint32_t div) {
  const int bytes = out_w * 4;
  for (int i = 0; i < bytes; ++i) acc[i] = 0;
  for (int r = 0; r < f; ++r) {
    const uint8_t* s = rows[r];
    for (int x = 0; x < out_w; ++x) {
      uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      const uint8_t* p = s + std::size_t(x) * f * 4;
      for (int k = 0; k < f; ++k) {
        a0 += p[4 * k];
        a1 += p[4 * k + 1];
        a2 += p[4 * k + 2];
        a3 += p[4 * k + 3];
      }
      acc[4 * x] += a0;
      acc[4 * x + 1] += a1;
      acc[4 * x + 2] += a2;
      acc[4 * x + 3] += a3;
    }
  }
  // Rounds to nearest: four bytes adding up to 10 give (10 + 2) / 4 = 3.
  const uint32_t half = div / 2;
  for (int i = 0; i < bytes; ++i) dst[i] = uint8_t((acc[i] + half) / div);
}

}  // namespace

QImage bicubic_resize(const QImage& src_in, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (src_in.isNull()) {
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    return out;
  }
  const QImage src = src_in.format() == QImage::Format_ARGB32_Premultiplied
                         ? src_in
                         : src_in.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (src.size() == QSize(width, height)) return src;
  // The cheaper order: shrink rows first when the width shrinks more, else grow columns last.
  QImage out;
  // The estimates count the pixels both passes write, not the taps. For 4000 × 3000 to 400 × 1500,
  // horizontal first costs 1.8 million and vertical first 6.6 million.
  const double cost_hv = double(width) * src.height() + double(width) * height;
  const double cost_vh = double(src.width()) * height + double(width) * height;
  if (cost_hv <= cost_vh)
    out = vertical(horizontal(src, width), height);
  else
    out = horizontal(vertical(src, height), width);
  // Has to come last: the passes clamp each channel to 0 to 255 on its own, which does not hold a
  // colour below its alpha.
  fix_premultiplied(out);
  return out;
}

QImage box_reduce(const QImage& src_in, int f) {
  const QImage src = src_in.format() == QImage::Format_ARGB32_Premultiplied
                         ? src_in
                         : src_in.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (f <= 1) return src;
  const int out_w = std::max(1, src.width() / f), out_h = std::max(1, src.height() / f);
  QImage out(out_w, out_h, QImage::Format_ARGB32_Premultiplied);
  // Without one whole block there is nothing to average, and the loop below would read past the
  // source, since the output is at least 1 × 1.
  if (src.width() < f || src.height() < f) {
    out.fill(Qt::transparent);
    return out;
  }
  std::vector<uint32_t> acc(std::size_t(out_w) * 4);
  std::vector<const uint8_t*> rows(f);
  for (int y = 0; y < out_h; ++y) {
    for (int r = 0; r < f; ++r) rows[r] = src.constScanLine(y * f + r);
    box_row(rows.data(), f, out_w, acc.data(), out.scanLine(y), uint32_t(f) * uint32_t(f));
  }
  return out;
}

QImage smooth_scale(const QImage& src, int width, int height) {
  width = std::max(1, width);
  height = std::max(1, height);
  if (src.isNull()) return bicubic_resize(src, width, height);
  // The axis that shrinks less decides. From 4000 × 3000 to 400 × 300 the factor is 10, so blocks
  // of 5 give 800 × 600 and the bicubic step halves that; from 4000 × 300 to 400 × 200 it is 1 and
  // no blocks are averaged.
  const int shrink = std::min(src.width() / width, src.height() / height);
  if (shrink >= 4) {
    const int f = shrink / 2;
    // Only whole blocks: the reduction keeps the picture's proportions to within one block.
    return bicubic_resize(box_reduce(src, f), width, height);
  }
  return bicubic_resize(src, width, height);
}

}  // namespace resample
