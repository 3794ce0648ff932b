#include "layer_tiles.h"

#include "composition_plan.h"
#include "image_pool.h"
#include "resample.h"

#include <QRect>
#include <QRectF>
#include <QString>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace composition {

namespace {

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

// Rendered pixels made premultiplied 0xAARRGGBB words in place. Renderings are opaque or fully
// transparent, which a branch-free (vectorised) byte swap handles; a row with half-transparent
// pixels is mended afterwards.
void premultiply(uint32_t* out, int count) {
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

// One rendered row (columns col0 … col0 + count) as premultiplied words, rendered in place.
void premultiplied_row(const TifData& t, RenderKind kind, int row, int col0, int count, uint32_t* out) {
  t.render_row(kind, row, col0, count, reinterpret_cast<uint8_t*>(out));
  premultiply(out, count);
}

// The smallest overview of the layers at least as fine as the picture of the whole layer at 1/k.
std::optional<QSize> overview_for(const TifData& t, RenderKind kind, int k) {
  const auto [th, tw] = t.shape();
  const QSize need((tw + k - 1) / k, (th + k - 1) / k);
  std::optional<QSize> best;
  for (const QSize s : t.overview_sizes(kind))
    if (s.width() >= need.width() && s.height() >= need.height() && (!best || s.width() < best->width())) best = s;
  return best;
}

// The rows of the whole layer from its overview `level`, premultiplied, `width` words each (the
// columns past the overview's are padding). Each thread renders a strip of rows at a time and
// serves the rows from it: the resampler asks for them in order.
std::function<const uint32_t*(int, uint32_t*)> overview_rows(const TifData& t, RenderKind kind, QSize level,
                                                             int width) {
  static std::atomic<uint64_t> passes{0};
  const uint64_t pass = ++passes;
  return [&t, kind, level, width, pass](int oy, uint32_t* out) -> const uint32_t* {
    struct Strip {
      uint64_t pass = 0;
      int first = 0, count = 0;
      std::vector<uint32_t> px;
    };
    thread_local Strip s;
    constexpr int STRIP = 32;
    const int lw = std::min(level.width(), width);
    std::fill(out + lw, out + width, 0u);
    if (oy >= level.height()) {
      std::fill(out, out + lw, 0u);
      return out;
    }
    if (s.pass != pass || oy < s.first || oy >= s.first + s.count) {
      s.pass = pass;
      s.first = oy;
      s.count = std::min(STRIP, level.height() - oy);
      s.px.resize(std::size_t(s.count) * std::size_t(level.width()));
      t.render_overview_rows(kind, level, s.first, s.count, reinterpret_cast<uint8_t*>(s.px.data()));
      premultiply(s.px.data(), int(s.px.size()));
    }
    std::memcpy(out, s.px.data() + std::size_t(oy - s.first) * std::size_t(level.width()), std::size_t(lw) * 4);
    return out;
  };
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
//
// A windowed layer with overviews (its file's own, or those the user had cached for it) is drawn
// from the smallest one at least as fine as the picture instead: the picture then shows the
// overview's pixels, not an average of the full-resolution ones, at a fraction of the reading. A
// layer read whole, or without overviews, keeps the exact picture.
QImage scaled_layer(const TifData& tifdata, RenderKind kind, double z, int T,
                    const std::function<void(const QImage&, int)>& rows_done) {
  const int k = int(std::lround(1.0 / z));
  const auto [th, tw] = tifdata.shape();
  const int pw = tw + k - (tw % k), ph = th + k - (th % k);
  const int sw = int(std::nearbyint(pw * z)), sh = int(std::nearbyint(ph * z));
  resample::Rows rows;
  QRectF from;
  const TifData* t = &tifdata;
  if (const auto level = tifdata.windowed() ? overview_for(tifdata, kind, k) : std::nullopt) {
    // The padded raster in the overview's pixels.
    const double fx = double(level->width()) / tw, fy = double(level->height()) / th;
    from = QRectF(0, 0, pw * fx, ph * fy);
    rows.width = int(std::ceil(from.width()));
    rows.height = int(std::ceil(from.height()));
    rows.row = overview_rows(tifdata, kind, *level, rows.width);
  } else {
    // Blocks of at most 256 rows keep the column sums within 16 bits.
    const int f = k >= 4 ? std::min(k / 2, 256) : 1;
    // A windowed layer renders the rows of a block a few megabytes at a time, reading each band once
    // for them; a whole one row by row, which keeps each row in the processor's cache.
    const int batch =
        tifdata.windowed() ? std::clamp(int((std::size_t(2) << 20) / (std::size_t(tw) * 4 + 1)), 1, f) : 1;
    rows.width = pw / f;
    rows.height = ph / f;
    from = QRectF(0, 0, rows.width, rows.height);
    rows.row = [t, kind, tw, th, f, batch, ow = rows.width](int oy, uint32_t* out) -> const uint32_t* {
      thread_local std::vector<uint32_t> lines;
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
      lines.resize(std::size_t(tw) * std::size_t(batch));
      acc.resize(std::size_t(tw) * 4);
      uint16_t* a = acc.data();
      for (int c0 = y0; c0 < y1; c0 += batch) {
        const int nr = std::min(batch, y1 - c0);
        t->render_rows(kind, c0, nr, 0, tw, reinterpret_cast<uint8_t*>(lines.data()));
        for (int r = 0; r < nr; ++r) {
          uint32_t* line = lines.data() + std::size_t(r) * std::size_t(tw);
          premultiply(line, tw);
          const auto* b = reinterpret_cast<const uint8_t*>(line);
          const std::size_t n = std::size_t(tw) * 4;
          if (c0 + r == y0)
            for (std::size_t i = 0; i < n; ++i) a[i] = b[i];
          else
            for (std::size_t i = 0; i < n; ++i) a[i] = uint16_t(a[i] + b[i]);
        }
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
  }
  // Every tile is a window on the padded picture rather than a copy.
  QImage scaled =
      checked_image("scaled layer", (sw + T - 1) / T * qint64(T), (sh + T - 1) / T * qint64(T), QImage::Format_ARGB32);
  uchar* bits = scaled.bits();  // once: copies handed out below must not make it detach
  const qsizetype bpl = scaled.bytesPerLine();
  clear_beyond(scaled, bits, sw, sh);
  for (int y0 = 0; y0 < sh; y0 += T) {
    const QRect band(0, y0, sw, std::min(T, sh - y0));
    resample::scale_into(rows, from, QSize(sw, sh), band, bits + y0 * bpl, bpl, resample::Output::Straight);
    if (rows_done) rows_done(scaled, band.bottom() + 1);
  }
  if (rows_done && sh <= 0) rows_done(scaled, 0);
  return scaled;
}

QImage layer_tile_zoom_in(const TifData& tifdata, RenderKind kind, int ix, int iy, int zi, int T) {
  const auto [th, tw] = tifdata.shape();
  zi = std::max(1, zi);
  // Every scene pixel shows the raster pixel it lies on (nearest neighbour): each raster pixel is
  // a zi × zi square of its own colour, its edges on the scene's multiples of zi whatever the tile
  // size, and beyond the raster the tile stays transparent. A smoothing kernel would invent
  // colours that no pixel has, and reach past the raster's edge.
  QImage tile = checked_image("layer tile", T, T, QImage::Format_ARGB32);
  uchar* bits = tile.bits();
  const qsizetype bpl = tile.bytesPerLine();
  const long long first_col = ix / zi, last_col = std::min<long long>(tw, (ix + qint64(T) - 1) / zi + 1);
  const int c0 = int(std::min<long long>(first_col, tw)), count = int(std::max<long long>(0, last_col - first_col));
  // Scene columns of the tile that lie on the raster, and where each takes its pixel from.
  const int inside = int(std::clamp<long long>(qint64(tw) * zi - ix, 0, T));
  std::vector<uint32_t> segment(std::size_t(std::max(1, count)));
  int row_shown = -1;
  for (int y = 0; y < T; ++y) {
    auto* out = reinterpret_cast<uint32_t*>(bits + y * bpl);
    const long long row = (qint64(iy) + y) / zi;
    if (row >= th || count == 0) {
      std::fill(out, out + T, 0u);
      continue;
    }
    if (row == row_shown) {  // the same raster row as the tile row above
      std::memcpy(out, bits + (y - 1) * bpl, std::size_t(T) * 4);
      continue;
    }
    // Opaque or transparent pixels only: the premultiplied words are the straight ones.
    premultiplied_row(tifdata, kind, int(row), c0, count, segment.data());
    for (int x = 0; x < inside; ++x) out[x] = segment[std::size_t((qint64(ix) + x) / zi - first_col)];
    std::fill(out + inside, out + T, 0u);
    row_shown = int(row);
  }
  return tile;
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
