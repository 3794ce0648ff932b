/*
 * Scales pictures in two passes of fixed-point integer arithmetic, first along the rows, then down
 * the columns. scale_into builds one table of taps and weights per axis for the asked-for part,
 * and run_rows turns each source row it needs into a 16-bit intermediate row, sums those rows into
 * 8-bit pixels and puts them in the output format. The tables are only read once built, and each
 * run_rows call owns its buffers, so bands of output rows can run on several threads. smooth_scale
 * puts a block average in front of this when the picture shrinks a lot. The SSE2 and scalar loops
 * compute the same integers and have to be changed together.
 */
#include "resample.h"

#include "image_pool.h"

#include "work_pool.h"

#include <QRgb>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define MIRELO_RESAMPLE_SSE2 1
#endif

#if defined(__GNUC__) && defined(__linux__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Builds the marked function twice, for AVX2 and for the baseline CPU, and the right copy is
// chosen when the program is loaded.
#define MIRELO_RESAMPLE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define MIRELO_RESAMPLE_KERNEL
#endif

namespace resample {

namespace {

constexpr int PREC = 14;  // fixed-point bits of the weights
constexpr int IB = 6;     // fractional bits of the rows between the passes
// A channel of 255 times a weight sum of 16384, shifted right by 8, is 16320 between the passes,
// so an int16 has room for about twice that. The vertical sum, 16320 × 16384 shifted by 20, is 255
// again.
constexpr int HSHIFT = PREC - IB;
constexpr int VSHIFT = PREC + IB;
// Half of the divisor: the sums start from it, so that the shifts round to nearest instead of
// down.
constexpr int32_t HROUND = 1 << (HSHIFT - 1);
constexpr int32_t VROUND = 1 << (VSHIFT - 1);

// The two cubic pieces meet at 0 for x = 1 and end at 0 for x = 2. Halfway between two source
// pixels the distances 0.5 and 1.5 give 0.5625 and −0.0625, and the four taps together give 1.
double keys_cubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// Taps of one axis for the output indices of a part: for every output index the first source
// index, the count, and the weights.
struct Axis {
  // An entry and its count stay 0 where the output pixel has no source under it; the passes then
  // give a transparent pixel.
  std::vector<int> first;
  std::vector<int> count;
  // Never 0, even when every count is, because run_rows takes row numbers modulo this value.
  int taps = 1;            // row stride of `w`: the largest count
  std::vector<int16_t> w;  // out × taps, fixed point
};

// Output index xx (of out_size over the source span from0 … from0 + from_len) has its centre at
// source coordinate from0 + (xx + 0.5) · from_len / out_size.
Axis make_axis(int in_size, double from0, double from_len, int out_size, int part0, int part_n) {
  Axis c;
  // Shrinking stretches the kernel by the scale, enlarging leaves it at 2 source pixels to each
  // side. For 8 pixels to 4 the scale is 2 and the support 4; output 0 has its centre at 1.0, and
  // the taps run from pixel 0 (−3 before the clamp) to pixel 4.
  const double scale = from_len / double(out_size);
  const double filterscale = std::max(1.0, scale);
  const double support = 2.0 * filterscale;
  const int maxtaps = int(std::ceil(support)) * 2 + 1;
  c.first.assign(std::size_t(part_n), 0);
  c.count.assign(std::size_t(part_n), 0);
  std::vector<double> k(static_cast<std::size_t>(maxtaps));
  std::vector<int16_t> all(std::size_t(part_n) * std::size_t(maxtaps), 0);
  int widest = 1;
  for (int i = 0; i < part_n; ++i) {
    // Counted from the whole output, not from the part, so a pixel gets the same weights whichever
    // part it is computed in.
    const double center = from0 + (part0 + i + 0.5) * scale;
    int xmin = std::max(int(std::floor(center - support + 0.5)), 0);
    const int xmax = std::min(int(std::floor(center + support + 0.5)), in_size);
    int n = std::clamp(xmax - xmin, 0, maxtaps);
    for (int x = 0; x < n; ++x) k[std::size_t(x)] = keys_cubic((x + xmin - center + 0.5) / filterscale);
    // Taps of weight zero (the kernel's ends) cost work and give nothing.
    int lead = 0;
    while (lead < n && k[std::size_t(lead)] == 0.0) ++lead;
    while (n > lead && k[std::size_t(n - 1)] == 0.0) --n;
    // At scale 1 the four weights are 0, 1, 0, 0: trimming leaves a single tap on the pixel
    // itself, and the pass copies it.
    double sum = 0;
    for (int x = lead; x < n; ++x) sum += k[std::size_t(x)];
    if (!(sum > 1e-3 * filterscale)) continue;  // no source under this pixel: it stays transparent
    // Fixed-point weights whose sum is exactly 1 << PREC, so flat areas stay exactly flat.
    int16_t* w = all.data() + std::size_t(i) * std::size_t(maxtaps);
    int total = 0, biggest = 0;
    // Dividing by the sum makes up for taps cut off at the picture's edge. Rounding each weight
    // can leave the total a few units off 16384, and the largest weight takes the difference,
    // where it matters least in proportion.
    for (int x = lead; x < n; ++x) {
      const int v = std::clamp(int(std::lround(k[std::size_t(x)] / sum * (1 << PREC))), -32768, 32767);
      w[x - lead] = int16_t(v);
      total += v;
      if (std::abs(v) > std::abs(int(w[biggest]))) biggest = x - lead;
    }
    w[biggest] = int16_t(std::clamp(int(w[biggest]) + ((1 << PREC) - total), -32768, 32767));
    c.first[std::size_t(i)] = xmin + lead;
    c.count[std::size_t(i)] = n - lead;
    widest = std::max(widest, n - lead);
  }
  // The rows of `all` are spaced for the worst case; they are copied closer together, so that the
  // stride, the vertical ring and the SSE2 groups are no longer than the widest pixel needs.
  c.taps = widest;
  c.w.assign(std::size_t(part_n) * std::size_t(widest), 0);
  for (int i = 0; i < part_n; ++i)
    std::copy_n(all.data() + std::size_t(i) * std::size_t(maxtaps), c.count[std::size_t(i)],
                c.w.data() + std::size_t(i) * std::size_t(widest));
  return c;
}

// Saturates like _mm_packs_epi32 in the SSE2 pass, so both passes also agree on values beyond the
// int16 range.
inline int16_t sat16(int32_t v) {
  return int16_t(std::clamp(v, -32768, 32767));
}

// Horizontal pass, any width: one source row to one intermediate row (4 values per pixel).
void hrow_scalar(const uint8_t* src, int16_t* dst, const Axis& a) {
  const int n_out = int(a.first.size());
  // With a count of 0 only the rounding term is left, and 128 >> 8 is 0: a transparent pixel.
  for (int x = 0; x < n_out; ++x) {
    int32_t a0 = HROUND, a1 = HROUND, a2 = HROUND, a3 = HROUND;
    const uint8_t* s = src + 4 * std::size_t(a.first[std::size_t(x)]);
    const int16_t* k = a.w.data() + std::size_t(x) * std::size_t(a.taps);
    const int n = a.count[std::size_t(x)];
    for (int t = 0; t < n; ++t) {
      const int32_t kk = k[t];
      a0 += s[4 * t] * kk;
      a1 += s[4 * t + 1] * kk;
      a2 += s[4 * t + 2] * kk;
      a3 += s[4 * t + 3] * kk;
    }
    int16_t* d = dst + 4 * std::size_t(x);
    d[0] = sat16(a0 >> HSHIFT);
    d[1] = sat16(a1 >> HSHIFT);
    d[2] = sat16(a2 >> HSHIFT);
    d[3] = sat16(a3 >> HSHIFT);
  }
}

#ifdef MIRELO_RESAMPLE_SSE2
// The horizontal weights laid out for 4-pixel loads: every output pixel reads `groups` × 4 source
// pixels from `first` (moved left at the right edge so that no load passes the row's end); per
// group two vectors (w0, w2, w0, w2, …) and (w1, w3, w1, w3, …) for the pairs that the unpacking
// below forms.
struct alignas(16) Lanes {
  // The alignment is what the aligned loads in hrow_sse2 rely on.
  int16_t v[8];
};
struct HPacked {
  int groups = 0;
  std::vector<int> first;
  std::vector<Lanes> w;  // out × groups × 2
};

// Gives false when the row is shorter than one full set of loads; scale_into then passes no packed
// weights and the scalar pass runs.
bool pack_horizontal(const Axis& a, int in_w, HPacked& p) {
  p.groups = (a.taps + 3) / 4;
  const int span = 4 * p.groups;
  if (in_w < span) return false;
  const int n_out = int(a.first.size());
  p.first.resize(std::size_t(n_out));
  p.w.resize(std::size_t(n_out) * std::size_t(p.groups) * 2);
  std::vector<int16_t> lane(static_cast<std::size_t>(span));
  for (int x = 0; x < n_out; ++x) {
    // Near the right edge the loads start further left and the weights move right by as much. With
    // 10 source pixels, 6 taps and first = 4, the span is 8: loading starts at 2, and two zero
    // weights come before the six real ones. The weights still fit, since first + count never
    // exceeds the source width.
    const int f = std::min(a.first[std::size_t(x)], in_w - span);
    const int off = a.first[std::size_t(x)] - f;
    std::fill(lane.begin(), lane.end(), int16_t(0));
    std::copy_n(a.w.data() + std::size_t(x) * std::size_t(a.taps), a.count[std::size_t(x)], lane.data() + off);
    p.first[std::size_t(x)] = f;
    for (int g = 0; g < p.groups; ++g) {
      const int16_t* l = lane.data() + 4 * g;
      Lanes& even = p.w[(std::size_t(x) * p.groups + g) * 2];
      Lanes& odd = p.w[(std::size_t(x) * p.groups + g) * 2 + 1];
      // The same pair four times over, once for each channel of a pixel.
      for (int j = 0; j < 8; j += 2) {
        even.v[j] = l[0];
        even.v[j + 1] = l[2];
        odd.v[j] = l[1];
        odd.v[j + 1] = l[3];
      }
    }
  }
  return true;
}

// Each multiply-add takes one channel of two pixels with their two weights and leaves four 32-bit
// sums, one per channel. The weights lie in the order of the two loops, so `w` simply runs on from
// pixel to pixel.
void hrow_sse2(const uint8_t* src, int16_t* dst, const HPacked& p) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(HROUND);
  const int n_out = int(p.first.size());
  const Lanes* w = p.w.data();
  for (int x = 0; x < n_out; ++x) {
    const uint8_t* s = src + 4 * std::size_t(p.first[std::size_t(x)]);
    __m128i acc = round;
    for (int g = 0; g < p.groups; ++g, s += 16, w += 2) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i lo = _mm_unpacklo_epi8(v, zero);  // pixels 0, 1 as 16-bit channels
      const __m128i hi = _mm_unpackhi_epi8(v, zero);  // pixels 2, 3
      const __m128i we = _mm_load_si128(reinterpret_cast<const __m128i*>(w[0].v));
      const __m128i wo = _mm_load_si128(reinterpret_cast<const __m128i*>(w[1].v));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(lo, hi), we));  // pixels 0 and 2
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi16(lo, hi), wo));  // pixels 1 and 3
    }
    acc = _mm_srai_epi32(acc, HSHIFT);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * std::size_t(x)), _mm_packs_epi32(acc, acc));
  }
}
#endif

// Vertical pass: a weighted sum of intermediate rows taken two at a time (`rows` holds an even
// number of pointers, `kp` the weight pairs as (k even) | (k odd) << 16), into 8-bit values.
void vrow(const int16_t* const* rows, const int32_t* kp, int pairs, uint8_t* dst, int nvals) {
  int i = 0;
#ifdef MIRELO_RESAMPLE_SSE2
  const __m128i round = _mm_set1_epi32(VROUND);
  // Four pixels at a time. Interleaving two rows puts the values of one column side by side, so
  // that one multiply-add applies both weights of the pair.
  for (; i + 16 <= nvals; i += 16) {
    __m128i a0 = round, a1 = round, a2 = round, a3 = round;
    for (int p = 0; p < pairs; ++p) {
      const int16_t* r0 = rows[2 * p] + i;
      const int16_t* r1 = rows[2 * p + 1] + i;
      const __m128i k = _mm_set1_epi32(kp[p]);
      const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0));
      const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1));
      const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8));
      const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8));
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(x0, y0), k));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(x0, y0), k));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(x1, y1), k));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(x1, y1), k));
    }
    const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(a0, VSHIFT), _mm_srai_epi32(a1, VSHIFT));
    const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(a2, VSHIFT), _mm_srai_epi32(a3, VSHIFT));
    __m128i v = _mm_packus_epi16(lo, hi);
    // Premultiplied colour may not exceed its alpha after the negative lobes of the kernel.
    const __m128i alpha = _mm_and_si128(v, _mm_set1_epi32(int32_t(0xff000000u)));
    // Copies the alpha byte into all four bytes of its pixel: 0x80000000 becomes 0x80800000, then
    // 0x80808080. The minimum then caps each colour and leaves alpha as it is.
    __m128i spread = _mm_or_si128(alpha, _mm_srli_epi32(alpha, 8));
    spread = _mm_or_si128(spread, _mm_srli_epi32(spread, 16));
    v = _mm_min_epu8(v, spread);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
#endif
  // The pixels left over, or all of them without SSE2. The same column can fall in the loop above
  // for one part and in this one for another, so clamping, rounding and the cap at alpha must
  // match exactly.
  for (; i < nvals; i += 4) {
    int32_t acc[4] = {VROUND, VROUND, VROUND, VROUND};
    for (int p = 0; p < pairs; ++p) {
      // The casts to int16_t bring back the sign of negative weights packed into half words.
      const int32_t k0 = int16_t(kp[p] & 0xffff), k1 = int16_t(uint32_t(kp[p]) >> 16);
      for (int c = 0; c < 4; ++c) acc[c] += rows[2 * p][i + c] * k0 + rows[2 * p + 1][i + c] * k1;
    }
    uint8_t px[4];
    for (int c = 0; c < 4; ++c) px[c] = uint8_t(std::clamp(acc[c] >> VSHIFT, 0, 255));
    for (int c = 0; c < 3; ++c) px[c] = std::min(px[c], px[3]);
    std::memcpy(dst + i, px, 4);
  }
}

// The passes work on premultiplied words; this turns a finished row into the asked-for format in
// place. Alpha 0 and 255 are skipped for Straight because dividing by alpha would change nothing:
// at 0 the colours are already capped to 0.
void finish_row(uint32_t* p, int n, Output fmt) {
  if (fmt == Output::Opaque) {
    for (int x = 0; x < n; ++x) p[x] |= 0xff000000u;
  } else if (fmt == Output::Straight) {
    for (int x = 0; x < n; ++x) {
      const uint32_t a = p[x] >> 24;
      if (a != 0 && a != 255) p[x] = qUnpremultiply(p[x]);
    }
  }
}

// Output rows [y0, y1) of the part. The intermediate rows live in a ring as long as the vertical
// taps need them; each source row is usually read once.
void run_rows(const Rows& src, const Axis& ha, const void* hpacked, const Axis& va, int y0, int y1, uchar* base,
              qsizetype bpl, Output fmt) {
  const int out_w = int(ha.first.size());
  const std::size_t nvals = std::size_t(out_w) * 4;
  // The ring is as long as the largest vertical count, so the consecutive rows of one output row
  // never share a slot. With 4 slots, rows 3 to 6 sit in slots 3, 0, 1, 2; when the next output
  // row needs 4 to 7, only row 7 is computed, over row 3.
  const int ring = va.taps;
  std::vector<int16_t> store(nvals * std::size_t(ring));
  // The source row that each slot holds; −1 matches no row, so every slot is filled before its
  // first use.
  std::vector<int> held(std::size_t(ring), -1);
  std::vector<uint32_t> scratch(std::size_t(std::max(1, src.width)));
  // One pointer more than the ring, for the filler that an odd count needs below.
  std::vector<const int16_t*> rp(std::size_t(ring) + 1);
  std::vector<int32_t> kp(std::size_t(ring) / 2 + 1);
  for (int y = y0; y < y1; ++y) {
    uchar* out = base + qsizetype(y) * bpl;
    const int n = va.count[std::size_t(y)], f = va.first[std::size_t(y)];
    if (n == 0) {
      std::memset(out, 0, nvals);
      // Zero words stay transparent, but Opaque still needs its alpha set and so gives black.
      finish_row(reinterpret_cast<uint32_t*>(out), out_w, fmt);
      continue;
    }
    for (int t = 0; t < n; ++t) {
      const int r = f + t;
      int16_t* slot = store.data() + std::size_t(r % ring) * nvals;
      if (held[std::size_t(r % ring)] != r) {
        const auto* s = reinterpret_cast<const uint8_t*>(src.row(r, scratch.data()));
#ifdef MIRELO_RESAMPLE_SSE2
        if (hpacked)
          hrow_sse2(s, slot, *static_cast<const HPacked*>(hpacked));
        else
#else
        (void)hpacked;
#endif
          hrow_scalar(s, slot, ha);
        held[std::size_t(r % ring)] = r;
      }
      rp[std::size_t(t)] = slot;
    }
    const int16_t* k = va.w.data() + std::size_t(y) * std::size_t(va.taps);
    const int pairs = (n + 1) / 2;
    for (int p = 0; p < pairs; ++p) {
      const int32_t k1 = 2 * p + 1 < n ? k[2 * p + 1] : 0;
      // Going through uint16_t keeps a negative even weight out of the upper half: −1 must become
      // 0x0000ffff, or its sign bits would overwrite the odd weight.
      kp[std::size_t(p)] = int32_t(uint32_t(uint16_t(k[2 * p])) | (uint32_t(uint16_t(k1)) << 16));
    }
    // vrow reads both rows of every pair, so the last one needs a valid partner, whose weight is
    // 0. Five taps make three pairs, with row 4 standing in twice.
    if (n % 2) rp[std::size_t(n)] = rp[std::size_t(n - 1)];
    vrow(rp.data(), kp.data(), pairs, out, int(nvals));
    finish_row(reinterpret_cast<uint32_t*>(out), out_w, fmt);
  }
}

// Sums the blocks of one output row over f source rows, then divides with rounding. For f = 3 the
// divisor is 9 and half of it 4, so a sum of 13 gives 1 and 14 gives 2. `rows` must hold f rows of
// at least out_w × f pixels.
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
  const uint32_t half = div / 2;
  for (int i = 0; i < bytes; ++i) dst[i] = uint8_t((acc[i] + half) / div);
}

// RGB32 words have 0xff in the alpha byte and so already read as opaque premultiplied pixels; no
// conversion is needed.
QImage premultiplied(const QImage& src) {
  if (src.format() == QImage::Format_ARGB32_Premultiplied || src.format() == QImage::Format_RGB32) return src;
  return src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

Rows rows_of(const QImage& img_in) {
  const QImage img = premultiplied(img_in);
  Rows r;
  r.width = img.width();
  r.height = img.height();
  // The callback holds its own QImage, which keeps the pixels alive as long as the Rows. It only
  // reads, returns a pointer into the picture and leaves the scratch row unused, so several bands
  // can call it at once.
  r.row = [img](int y, uint32_t*) { return reinterpret_cast<const uint32_t*>(img.constScanLine(y)); };
  return r;
}

// Has to agree with what finish_row leaves in memory for each output.
QImage::Format format_of(Output fmt) {
  return fmt == Output::Straight ? QImage::Format_ARGB32
         : fmt == Output::Opaque ? QImage::Format_RGB32
                                 : QImage::Format_ARGB32_Premultiplied;
}

void scale_into(const Rows& src, const QRectF& from, QSize out, const QRect& part_in, uchar* base, qsizetype bpl,
                Output fmt, bool split) {
  // `base` belongs to the top-left pixel of the clipped part, which is also what the row and
  // column tables count from.
  const QRect part = part_in.intersected(QRect(QPoint(0, 0), out));
  if (part.isEmpty()) return;
  // Without a usable source the part is still filled, transparent or opaque black, so the caller's
  // memory never keeps old contents.
  if (src.width <= 0 || src.height <= 0 || !src.row || from.width() <= 0 || from.height() <= 0) {
    const uint32_t v = fmt == Output::Opaque ? 0xff000000u : 0u;
    for (int y = 0; y < part.height(); ++y) std::fill_n(reinterpret_cast<uint32_t*>(base + y * bpl), part.width(), v);
    return;
  }
  const Axis ha = make_axis(src.width, from.x(), from.width(), out.width(), part.x(), part.width());
  const Axis va = make_axis(src.height, from.y(), from.height(), out.height(), part.y(), part.height());
  const void* hp = nullptr;
#ifdef MIRELO_RESAMPLE_SSE2
  // The bands read this through a plain pointer, so it has to live until the last of them is done.
  HPacked packed;
  if (pack_horizontal(ha, src.width, packed)) hp = &packed;
#endif
  const int h = part.height();
  WorkPool& pool = WorkPool::shared();
  const double work = double(part.width()) * h * (ha.taps + va.taps);
  // Bands of rows, one per thread of the pool; the rows at a seam are read by both bands, which
  // costs a few rows, not a lock. Each band gives the same pixels as the whole part would.
  const int bands = split ? std::min({pool.concurrency(), int(work / 2e5), h / 8}) : 1;
  // A part of 1000 × 800 with 4 + 4 taps is 6.4 million steps of work and allows 32 bands, or
  // fewer if the pool has fewer threads. One of 100 × 100 gives 0 and runs on the calling thread.
  if (bands < 2) {
    run_rows(src, ha, hp, va, 0, h, base, bpl, fmt);
  } else {
    pool.parallel_for(bands, [&](int b) {
      // Each band ends where the next begins: 100 rows in 3 bands split at 33 and 66. The 64-bit
      // product keeps tall parts from overflowing.
      run_rows(src, ha, hp, va, int(int64_t(h) * b / bands), int(int64_t(h) * (b + 1) / bands), base, bpl, fmt);
    });
  }
}

QImage scale(const Rows& src, const QRectF& from, QSize out, const QRect& part_in, Output fmt, bool split) {
  // Clipped as in scale_into, so that the image has just the size that gets written.
  const QRect part = part_in.intersected(QRect(QPoint(0, 0), out));
  QImage img = image_pool::make(part.width(), part.height(), format_of(fmt));
  if (!part.isEmpty() && !img.isNull()) scale_into(src, from, out, part, img.bits(), img.bytesPerLine(), fmt, split);
  return img;
}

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
  // At equal size the picture is handed back without resampling, sharing its pixels.
  if (src.size() == QSize(width, height)) return src;
  return scale(rows_of(src), QRectF(0, 0, src.width(), src.height()), QSize(width, height), QRect(0, 0, width, height),
               Output::Premultiplied);
}

QImage box_reduce(const QImage& src_in, int f) {
  const QImage src = src_in.format() == QImage::Format_ARGB32_Premultiplied
                         ? src_in
                         : src_in.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (f <= 1) return src;
  // Rounded down: 1000 × 700 with f = 3 gives 333 × 233, and the last column and row are left out.
  const int out_w = std::max(1, src.width() / f), out_h = std::max(1, src.height() / f);
  QImage out(out_w, out_h, QImage::Format_ARGB32_Premultiplied);
  if (out.isNull()) return out;
  // A side shorter than one block has no whole block to average, and the loop below would read
  // past the source.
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
  // The axis that shrinks less decides, so neither is reduced too far; the other keeps a larger
  // factor for the bicubic step.
  const int shrink = std::min(src.width() / width, src.height() / height);
  if (shrink >= 4) {
    // Half of the shrink leaves at least a factor of 2 to the bicubic. From 4000 × 3000 to 400 ×
    // 300 the shrink is 10 and f is 5: the blocks give 800 × 600, and the bicubic halves that.
    const int f = shrink / 2;
    // Only whole blocks: the reduction keeps the picture's proportions to within one block.
    return bicubic_resize(box_reduce(src, f), width, height);
  }
  return bicubic_resize(src, width, height);
}

}  // namespace resample
