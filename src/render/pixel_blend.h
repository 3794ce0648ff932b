#pragma once

#include <QImage>
#include <QRgb>

// How a layer tile meets the background map under it, pixel by pixel. A layer tile's pixels with
// alpha 0 lie outside the layer (no data) and show the map; elsewhere the layer is either shown
// as it is (underlay) or multiplied with the map channel by channel. Every result is opaque
// Format_RGB32, the raster paint engine's own format, so that showing it needs no conversion.
namespace pixel_blend {

enum class BlendMode {
  Multiply,  // floor(layer × map ÷ 255) per channel where the layer has pixels
  Underlay,  // the layer where it has pixels
  None,      // no map at all: the layer alone
};

// Mask value of a pixel outside the layer.
inline constexpr uchar MASK_OUTSIDE = 255;

// floor(l × m ÷ 255) per colour channel of two 8-bit colours, opaque.
inline QRgb multiply(QRgb l, QRgb m) {
  const auto ch = [](unsigned a, unsigned b) { return (a * b) / 255u; };
  return 0xff000000u | (ch(qRed(l), qRed(m)) << 16) | (ch(qGreen(l), qGreen(m)) << 8) | ch(qBlue(l), qBlue(m));
}

// A layer tile prepared for blending: `mask` (Format_Grayscale8) holds MASK_OUTSIDE where the
// tile is fully transparent, `whitened` (Format_RGB32) is the tile with those pixels white and
// every other pixel made opaque (colours of half-transparent pixels kept as they are).
struct LayerOperand {
  QImage whitened;
  QImage mask;
  // The tile was opaque and wholly inside: `whitened` shows exactly what the tile shows, and reads
  // the tile's own pixels (it keeps the tile alive).
  bool same_as_tile = false;
};

// The operand of a layer tile in any format. A `kept_mask` of the tile's size is used instead of
// a new one. Both images are null when memory for them cannot be had.
LayerOperand layer_operand(const QImage& tile, const QImage& kept_mask = QImage());

// The shown tile: `whitened` and `mask` from layer_operand, `map` of the same size in any format.
// Outside the layer the map shows; inside, the layer (Underlay) or the product (Multiply). With
// None, or without a map of the layer's size, the layer alone; so also Underlay when no pixel is
// outside (the result then shares the layer's pixels). A mask of another size counts as all inside.
// Null when memory for it cannot be had.
QImage blend(const QImage& whitened, const QImage& map, const QImage& mask, BlendMode mode);

}  // namespace pixel_blend
