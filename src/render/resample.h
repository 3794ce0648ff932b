#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>

#include <cstdint>
#include <functional>

// Picture resampling of the view composition.
//
// The resampler is a separable Keys cubic (a = −0.5) on premultiplied ARGB32; when shrinking,
// the kernel's support is widened by the shrink factor so that every source pixel contributes
// (an antialiased average rather than point samples). Edges are not extended: the weights of
// taps that would fall outside the picture are dropped and the rest renormalised.
//
// Weights are 14-bit fixed point, the rows between the two passes 16-bit with 6 fractional bits
// (room for the kernel's overshoot), so the result is within one level of an exact evaluation of
// the same kernel. Only the rows and columns of the asked-for part of the output are computed,
// and the source is read row by row through a callback, so a part of a large scaled picture
// costs what its own pixels cost and is identical to the same pixels of the whole picture.
//
// `smooth_scale` first averages k × k blocks when the shrink factor is 4 or more, leaving a
// factor of 2 to 4 for the bicubic step. The result is a smooth average of the source all the
// same, at a fraction of the cost of a full-support kernel over a large layer.
namespace resample {

// A source picture given row by row as premultiplied 0xAARRGGBB words. `row(y, scratch)` returns
// `width` pixels of row y, either written into `scratch` (room for `width` words) or pointing at
// storage that outlives the call. It is called from several threads at once for large pictures.
struct Rows {
  int width = 0;
  int height = 0;
  std::function<const uint32_t*(int y, uint32_t* scratch)> row;
};

// The rows of a picture in Format_ARGB32_Premultiplied or Format_RGB32 (kept alive by the copy).
Rows rows_of(const QImage& premultiplied_or_rgb32);

enum class Output {
  Premultiplied,  // Format_ARGB32_Premultiplied
  Straight,       // Format_ARGB32
  Opaque,         // Format_RGB32 (for opaque sources)
};

// The picture that scaling the source rectangle `from` (source pixel units, fractional allowed) to
// `out` pixels gives, of which only the output pixels in `part` are computed and returned (the
// image has the size of `part`; `part` must lie inside (0, 0, out)). Large parts are shared out
// in bands of rows over the shared work pool unless `split` is false (for callers that run
// several scalings at once). A null image when memory for it cannot be had.
QImage scale(const Rows& src, const QRectF& from, QSize out, const QRect& part, Output fmt = Output::Premultiplied,
             bool split = true);

// The same pixels written to memory: `base` is where the part's top-left pixel goes, `bpl` the
// bytes from one row to the next (pixels in the format that `fmt` names). Nothing else is written.
void scale_into(const Rows& src, const QRectF& from, QSize out, const QRect& part, uchar* base, qsizetype bpl,
                Output fmt = Output::Premultiplied, bool split = true);
QImage::Format format_of(Output fmt);

// Any format in, Format_ARGB32_Premultiplied out.
QImage bicubic_resize(const QImage& src, int width, int height);
// Mean of each f × f block (f ≥ 1); the picture must be premultiplied ARGB32. Sizes are rounded
// down; a partial block at the right or bottom edge is dropped.
QImage box_reduce(const QImage& src, int f);
// Bicubic with a box pre-reduction for large shrink factors; Format_ARGB32_Premultiplied out.
QImage smooth_scale(const QImage& src, int width, int height);

}  // namespace resample
