#include "layer_tiles.h"

#include "composition_plan.h"
#include "image_pool.h"
#include "resample.h"

#include <QRect>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace composition {

namespace {

QImage checked(QImage img, const char* what, qint64 w, qint64 h) {
  if (img.isNull() && w > 0 && h > 0) throw OutOfImageMemory(what, w, h);
  return img;
}

// Makes the pixels of a 32-bit picture outside its top-left w × h transparent (the padding up to
// whole display tiles); `bits` is the picture's own, taken once so that it cannot detach.
void clear_beyond(const QImage& img, uchar* bits, int w, int h) {
  const qsizetype bpl = img.bytesPerLine();
  for (int y = 0; y < img.height(); ++y)
    if (y >= h)
      std::memset(bits + y * bpl, 0, std::size_t(bpl));
    else if (img.width() > w)
      std::memset(bits + y * bpl + qsizetype(w) * 4, 0, std::size_t(img.width() - w) * 4);
}

// One rendered row (columns col0 … col0 + count) as premultiplied 0xAARRGGBB words, rendered in
// place. Renderings are opaque or fully transparent, which a branch-free (vectorised) byte swap
// handles; a row with half-transparent pixels is mended afterwards.
void premultiplied_row(const TifData& t, RenderKind kind, int row, int col0, int count, uint32_t* out) {
  t.render_row(kind, row, col0, count, reinterpret_cast<uint8_t*>(out));
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "RGBA bytes read as one word");
  uint32_t partial = 0;
  for (int x = 0; x < count; ++x) {
    const uint32_t v = out[x];  // bytes R, G, B, A
    const uint32_t a = v >> 24;
    const uint32_t argb = (v & 0xff00ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu);
    out[x] = a ? argb : 0u;
    partial |= uint32_t(a - 1u < 254u);
  }
  if (!partial) return;
  for (int x = 0; x < count; ++x) {
    const uint32_t v = out[x], a = v >> 24;
    if (a != 0 && a != 255)
      out[x] = (a << 24) | ((((v >> 16) & 0xff) * a / 255) << 16) | ((((v >> 8) & 0xff) * a / 255) << 8) |
               ((v & 0xff) * a / 255);
  }
}

}  // namespace

OutOfImageMemory::OutOfImageMemory(const char* what, qint64 w, qint64 h)
    : std::runtime_error(QStringLiteral("No memory for the %1 of %2 x %3 pixels; the view is not composed")
                             .arg(QLatin1String(what))
                             .arg(w)
                             .arg(h)
                             .toStdString()) {}

QImage checked_image(const char* what, qint64 w, qint64 h, QImage::Format format) {
  if (!image_fits(w, h)) throw OutOfImageMemory(what, w, h);
  QImage img = image_pool::make(int(w), int(h), format);
  if (img.isNull() && w > 0 && h > 0) throw OutOfImageMemory(what, w, h);
  return img;
}

// Large shrink factors first average (k/2) × (k/2) blocks while the rows are rendered. The rows
// are rendered, averaged and resampled in one stream on both cores, so neither the
// full-resolution picture nor the averaged one is ever held in memory.
QImage scaled_layer(const TifData& tifdata, RenderKind kind, double z, int T,
                    const std::function<void(const QImage&, int)>& rows_done) {
  const int k = int(std::lround(1.0 / z));
  const auto [th, tw] = tifdata.shape();
  const int pw = tw + k - (tw % k), ph = th + k - (th % k);
  const int sw = int(std::nearbyint(pw * z)), sh = int(std::nearbyint(ph * z));
  // Blocks of at most 256 rows keep the column sums within 16 bits.
  const int f = k >= 4 ? std::min(k / 2, 256) : 1;
  resample::Rows rows;
  rows.width = pw / f;
  rows.height = ph / f;
  const TifData* t = &tifdata;
  rows.row = [t, kind, tw, th, f, ow = rows.width](int oy, uint32_t* out) -> const uint32_t* {
    thread_local std::vector<uint32_t> line;
    thread_local std::vector<uint16_t> acc;
    if (f == 1) {
      std::fill(out, out + ow, 0u);  // padding stays transparent
      if (oy < th) premultiplied_row(*t, kind, oy, 0, tw, out);
      return out;
    }
    const int y0 = oy * f, y1 = std::min(y0 + f, th);
    if (y0 >= th) {
      std::fill(out, out + ow, 0u);
      return out;
    }
    // Columns past the raster's blocks are padding and stay transparent.
    std::fill(out + std::min(ow, (tw + f - 1) / f), out + ow, 0u);
    // Column sums of the block rows first (contiguous, vectorised; f ≤ 257 rows fit 16 bits),
    // then the sums across each block's columns.
    line.resize(std::size_t(tw));
    acc.resize(std::size_t(tw) * 4);
    uint16_t* a = acc.data();
    for (int y = y0; y < y1; ++y) {
      premultiplied_row(*t, kind, y, 0, tw, line.data());
      const auto* b = reinterpret_cast<const uint8_t*>(line.data());
      const std::size_t n = std::size_t(tw) * 4;
      if (y == y0)
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i];
      else
        for (std::size_t i = 0; i < n; ++i) a[i] = uint16_t(a[i] + b[i]);
    }
    const uint32_t div = uint32_t(f) * uint32_t(f), half = div / 2;
    // The zoom levels are powers of two, and so are the block areas: a shift, not a division.
    const int shift = (div & (div - 1)) == 0 ? std::countr_zero(div) : -1;
    for (int ox = 0, x = 0; ox < ow && x < tw; ++ox) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (const int x1 = std::min(x + f, tw); x < x1; ++x)
        for (int c = 0; c < 4; ++c) sum[c] += a[std::size_t(x) * 4 + std::size_t(c)];
      uint8_t px[4];
      for (int c = 0; c < 4; ++c) px[c] = uint8_t(shift >= 0 ? (sum[c] + half) >> shift : (sum[c] + half) / div);
      std::memcpy(out + ox, px, 4);
    }
    return out;
  };
  // Every tile is a window on the padded picture rather than a copy.
  QImage scaled =
      checked_image("scaled layer", (sw + T - 1) / T * qint64(T), (sh + T - 1) / T * qint64(T), QImage::Format_ARGB32);
  uchar* bits = scaled.bits();  // once: copies handed out below must not make it detach
  const qsizetype bpl = scaled.bytesPerLine();
  clear_beyond(scaled, bits, sw, sh);
  for (int y0 = 0; y0 < sh; y0 += T) {
    const QRect band(0, y0, sw, std::min(T, sh - y0));
    resample::scale_into(rows, QRectF(0, 0, rows.width, rows.height), QSize(sw, sh), band, bits + y0 * bpl, bpl,
                         resample::Output::Straight);
    if (rows_done) rows_done(scaled, band.bottom() + 1);
  }
  if (rows_done && sh <= 0) rows_done(scaled, 0);
  return scaled;
}

QImage layer_tile_zoom_in(const TifData& tifdata, RenderKind kind, int ix, int iy, int zi, int T) {
  const auto [th, tw] = tifdata.shape();
  const int n = std::max(1, T / zi);
  const int c0 = ix / zi, r0 = iy / zi;
  const int c1 = std::min(c0 + n, tw), r1 = std::min(r0 + n, th);
  resample::Rows rows;
  rows.width = rows.height = n;
  const TifData* t = &tifdata;
  rows.row = [t, kind, n, c0, c1, r0, r1](int y, uint32_t* out) -> const uint32_t* {
    std::fill(out, out + n, 0u);
    if (c1 > c0 && r0 + y < r1) premultiplied_row(*t, kind, r0 + y, c0, c1 - c0, out);
    return out;
  };
  if (n == T) {
    // Opaque or transparent pixels only: the premultiplied words are the straight ones.
    QImage square = checked_image("layer tile", n, n, QImage::Format_ARGB32);
    for (int y = 0; y < n; ++y) rows.row(y, reinterpret_cast<uint32_t*>(square.scanLine(y)));
    return square;
  }
  return checked(resample::scale(rows, QRectF(0, 0, n, n), QSize(T, T), QRect(0, 0, T, T), resample::Output::Straight),
                 "layer tile", T, T);
}

QImage layer_tile_half(const TifData& tifdata, RenderKind kind, int ix, int iy, int T) {
  const auto [th, tw] = tifdata.shape();
  constexpr int k = 2;
  const int pw = tw + k - (tw % k), ph = th + k - (th % k);
  const QSize out(int(std::nearbyint(pw * 0.5)), int(std::nearbyint(ph * 0.5)));
  const QRect part = QRect(ix, iy, T, T).intersected(QRect(QPoint(0, 0), out));
  QImage tile = checked_image("layer tile", T, T, QImage::Format_ARGB32);
  uchar* bits = tile.bits();
  const qsizetype bpl = tile.bytesPerLine();
  clear_beyond(tile, bits, part.width(), part.height());
  if (part.isEmpty()) return tile;
  // Only the source columns under the tile, with room for the kernel's reach (a few pixels at a
  // shrink of 2); the resampler reads no others.
  constexpr int REACH = 16;
  const int c0 = std::max(0, part.x() * k - REACH), c1 = std::min(tw, (part.right() + 1) * k + REACH);
  resample::Rows rows;
  rows.width = pw;
  rows.height = ph;
  const TifData* t = &tifdata;
  rows.row = [t, kind, th, c0, c1, pw](int y, uint32_t* scratch) -> const uint32_t* {
    std::fill(scratch, scratch + pw, 0u);
    if (y < th && c1 > c0) premultiplied_row(*t, kind, y, c0, c1 - c0, scratch + c0);
    return scratch;
  };
  resample::scale_into(rows, QRectF(0, 0, pw, ph), out, part, bits, bpl, resample::Output::Straight);
  return tile;
}

QImage map_tile_from_picture(const QImage& pic, int T, bool split) {
  // The map picture is opaque (RGB32 rows are read in place), and so is the tile.
  return resample::scale(resample::rows_of(pic), QRectF(0, 0, pic.width(), pic.height()), QSize(T, T),
                         QRect(0, 0, T, T), resample::Output::Opaque, split);
}

}  // namespace composition
