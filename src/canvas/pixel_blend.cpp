/*
 * Prepares layer tiles for blending and combines them with map tiles pixel by pixel. layer_operand
 * turns a tile into an opaque copy, white where its mask is set, plus the mask; both go to blend
 * later with a map tile of the same size. PixelReader hides the byte order of the inputs, while
 * blended results are RGB32. A failed allocation comes back as a null image, which callers have to
 * test for.
 */
#include "pixel_blend.h"

namespace pixel_blend {

namespace {

// Reads pixels as straight 0xAARRGGBB whatever the tile's byte order, without converting (and so
// allocating) a whole tile when it already comes in one of the usual formats.
class PixelReader {
 public:
  // Premultiplied and indexed formats take the default branch, so at() can rely on unmultiplied
  // four-byte pixels. The direct cases share the caller's pixel buffer.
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
    // Formats without alpha do not promise a meaningful fourth byte, so at() puts 255 there; a
    // stray 0 would otherwise count as transparent.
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

LayerOperand layer_operand(const QImage& tile, const QImage& kept_mask) {
  const PixelReader src(tile);
  if (src.isNull() != tile.isNull()) return {};  // the conversion found no memory
  // A kept mask of matching size wins over the tile's own alpha. A tile that is already opaque
  // would yield a mask of zeros, and the transparent area would be lost.
  QImage mask = kept_mask;
  if (mask.isNull() || mask.size() != src.size()) {
    mask = QImage(src.size(), QImage::Format_Grayscale8);
    if (mask.isNull() && !src.size().isEmpty()) return {};
    for (int row = 0; row < mask.height(); ++row) {
      const uchar* s = src.row(row);
      uchar* dst = mask.scanLine(row);
      for (int col = 0; col < mask.width(); ++col) dst[col] = qAlpha(src.at(s, col)) == 0 ? MASK_OUTSIDE : 0;
    }
  }
  QImage out(src.size(), QImage::Format_RGB32);
  if (out.isNull() && !src.size().isEmpty()) return {};
  for (int row = 0; row < out.height(); ++row) {
    const uchar* s = src.row(row);
    auto* dst = reinterpret_cast<QRgb*>(out.scanLine(row));
    const uchar* m = mask.constScanLine(row);
    for (int col = 0; col < out.width(); ++col) dst[col] = m[col] ? 0xffffffffu : (src.at(s, col) | 0xff000000u);
  }
  return {out, mask};
}

QImage blend(const QImage& whitened, const QImage& map_in, const QImage& mask, BlendMode mode) {
  const QImage layer =
      whitened.format() == QImage::Format_RGB32 ? whitened : whitened.convertToFormat(QImage::Format_RGB32);
  if (layer.isNull()) return layer;
  const PixelReader map(map_in);
  // Nothing to blend with: the layer alone.
  if (mode == BlendMode::None || map.isNull() || map.size() != layer.size()) return layer;
  QImage out(layer.size(), QImage::Format_RGB32);
  if (out.isNull()) return out;
  // A null or differently sized mask is ignored; every pixel then counts as covered by the layer.
  const bool masked = mask.size() == layer.size();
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
          // A layer channel of 200 over a map channel of 100 gives 20000 div 255 = 78.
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
