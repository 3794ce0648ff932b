#include "pixel_blend.h"

#include "image_pool.h"

#include <mutex>

namespace pixel_blend {

namespace {

// Reads pixels as straight 0xAARRGGBB whatever the tile's byte order, without converting (and so
// allocating) a whole tile when it already comes in one of the usual formats.
class PixelReader {
 public:
  explicit PixelReader(const QImage& img) {
    switch (img.format()) {
      case QImage::Format_RGBA8888:
      case QImage::Format_RGBX8888:
        _rgba = true;
        _img = img;
        break;
      case QImage::Format_ARGB32:
      case QImage::Format_RGB32:
        _img = img;
        break;
      default:
        _img = img.convertToFormat(QImage::Format_ARGB32);
    }
    _opaque = !_img.hasAlphaChannel();
  }
  bool isNull() const { return _img.isNull(); }
  const uchar* row(int y) const { return _img.constScanLine(y); }
  QRgb at(const uchar* row, int x) const {
    if (_rgba) {
      const uchar* p = row + 4 * x;
      return qRgba(p[0], p[1], p[2], _opaque ? 255 : p[3]);
    }
    const QRgb v = reinterpret_cast<const QRgb*>(row)[x];
    return _opaque ? (v | 0xff000000u) : v;
  }
  QSize size() const { return _img.size(); }

 private:
  QImage _img;
  bool _rgba = false;
  bool _opaque = false;
};

}  // namespace

namespace {

bool all_zero(const QImage& mask) {
  const int w = mask.width();
  for (int row = 0; row < mask.height(); ++row) {
    const uchar* m = mask.constScanLine(row);
    for (int col = 0; col < w; ++col)
      if (m[col]) return false;
  }
  return true;
}

bool all_opaque_words(const QImage& tile) {
  if (tile.format() == QImage::Format_RGB32) return true;
  if (tile.format() != QImage::Format_ARGB32 && tile.format() != QImage::Format_ARGB32_Premultiplied) return false;
  const int w = tile.width();
  for (int row = 0; row < tile.height(); ++row) {
    const auto* s = reinterpret_cast<const QRgb*>(tile.constScanLine(row));
    QRgb alpha = 0xff000000u;
    for (int col = 0; col < w; ++col) alpha &= s[col];
    if (alpha != 0xff000000u) return false;
  }
  return true;
}

// An all-inside mask of the size, shared by every tile that has no pixel outside (most of them):
// 4 MiB per display tile that each would otherwise keep for nothing. Only the latest size is
// kept, which is the display tile's.
QImage zero_mask(QSize size) {
  static std::mutex mu;
  static QImage* shared = new QImage;  // never destroyed: tiles may outlive static destruction
  std::lock_guard<std::mutex> l(mu);
  if (shared->size() != size) {
    QImage m(size, QImage::Format_Grayscale8);
    if (m.isNull()) return m;
    m.fill(0);
    *shared = m;
  }
  return *shared;
}

}  // namespace

LayerOperand layer_operand(const QImage& tile, const QImage& kept_mask) {
  const PixelReader src(tile);
  if (src.isNull() != tile.isNull()) return {};  // the conversion found no memory
  QImage mask = kept_mask;
  bool nothing_outside = false;
  if (mask.isNull() || mask.size() != src.size()) {
    mask = image_pool::make(src.size().width(), src.size().height(), QImage::Format_Grayscale8);
    if (mask.isNull() && !src.size().isEmpty()) return {};
    uchar outside = 0;
    const int w = mask.width();
    for (int row = 0; row < mask.height(); ++row) {
      const uchar* s = src.row(row);
      uchar* dst = mask.scanLine(row);
      for (int col = 0; col < w; ++col) {
        dst[col] = qAlpha(src.at(s, col)) == 0 ? MASK_OUTSIDE : 0;
        outside |= dst[col];
      }
    }
    nothing_outside = outside == 0;
    if (nothing_outside)
      if (QImage z = zero_mask(mask.size()); !z.isNull()) mask = z;
  } else {
    nothing_outside = all_zero(mask);
  }
  // Most tiles lie wholly inside the raster and are opaque: their whitened picture is the tile
  // itself, read in place. Copying 16 MiB per display tile, in memory touched for the first time,
  // was a large part of a zoom change.
  if (nothing_outside && all_opaque_words(tile)) {
    const QImage whitened(
        tile.constBits(), tile.width(), tile.height(), tile.bytesPerLine(), QImage::Format_RGB32,
        [](void* held) { delete static_cast<QImage*>(held); }, new QImage(tile));
    return {whitened, mask, true};
  }
  QImage out = image_pool::make(src.size().width(), src.size().height(), QImage::Format_RGB32);
  if (out.isNull() && !src.size().isEmpty()) return {};
  const int w = out.width();
  for (int row = 0; row < out.height(); ++row) {
    const uchar* s = src.row(row);
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(row));
    const uchar* m = mask.constScanLine(row);
    for (int col = 0; col < w; ++col) dst[col] = m[col] ? 0xffffffffu : (src.at(s, col) | 0xff000000u);
  }
  return {out, mask, false};
}

QImage blend(const QImage& whitened, const QImage& map_in, const QImage& mask, BlendMode mode) {
  const QImage layer =
      whitened.format() == QImage::Format_RGB32 ? whitened : whitened.convertToFormat(QImage::Format_RGB32);
  if (layer.isNull()) return layer;
  const PixelReader map(map_in);
  // Nothing to blend with: the layer alone.
  if (mode == BlendMode::None || map.isNull() || map.size() != layer.size()) return layer;
  const bool masked = mask.size() == layer.size();
  // Under a layer without pixels outside it the map never shows: the layer is the picture, and a
  // tile wholly inside the raster needs no picture of its own (16 MiB at the shipped tile size).
  if (mode == BlendMode::Underlay && (!masked || all_zero(mask))) return layer;
  QImage out = image_pool::make(layer.width(), layer.height(), QImage::Format_RGB32);
  if (out.isNull()) return out;
  const int w = out.width();
  for (int row = 0; row < out.height(); ++row) {
    const auto* l = reinterpret_cast<const QRgb*>(layer.constScanLine(row));
    const uchar* m = map.row(row);
    const uchar* k = masked ? mask.constScanLine(row) : nullptr;
    auto* o = reinterpret_cast<QRgb*>(out.scanLine(row));
    switch (mode) {
      case BlendMode::Multiply:
        for (int col = 0; col < w; ++col) {
          const QRgb mp = map.at(m, col);
          o[col] = k && k[col] ? (mp | 0xff000000u) : multiply(l[col], mp);
        }
        break;
      case BlendMode::Underlay:
        for (int col = 0; col < w; ++col) o[col] = (k && k[col] ? map.at(m, col) : l[col]) | 0xff000000u;
        break;
      case BlendMode::None:
        break;
    }
  }
  return out;
}

}  // namespace pixel_blend
