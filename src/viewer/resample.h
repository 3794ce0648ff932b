#pragma once

#include <QImage>

// Picture resampling of the view composition.
//
// `bicubic_resize` is a separable Keys cubic (a = −0.5) on premultiplied ARGB32; when shrinking,
// the kernel's support is widened by the shrink factor so that every source pixel contributes
// (an antialiased average rather than point samples). Edges are not extended: the weights of
// taps that would fall outside the picture are dropped and the rest renormalised.
//
// `smooth_scale` first averages k × k blocks when the shrink factor is 4 or more, leaving a
// factor of 2 to 4 for the bicubic step. The result is a smooth average of the source all the
// same, at a fraction of the cost of a full-support kernel over a large layer.
namespace resample {

// Any format in, Format_ARGB32_Premultiplied out.
QImage bicubic_resize(const QImage& src, int width, int height);
// Mean of each f × f block (f ≥ 1); the picture must be premultiplied ARGB32. Sizes are rounded
// down; a partial block at the right or bottom edge is dropped.
QImage box_reduce(const QImage& src, int f);
// Bicubic with a box pre-reduction for large shrink factors; Format_ARGB32_Premultiplied out.
QImage smooth_scale(const QImage& src, int width, int height);

}  // namespace resample
