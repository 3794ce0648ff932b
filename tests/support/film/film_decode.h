#pragma once

#include "film_writer.h"

#include <QImage>
#include <QList>
#include <QString>

// Films decoded back with the encoders' own libraries, for tests that compare frames.
namespace film_decode {

// The frames as a player shows them (a GIF's images drawn over what the frames before left);
// empty when the file cannot be decoded or the build lacks the library.
QList<QImage> frames(const QString& path, film::Format format);
// Peak signal-to-noise ratio of `b` against `a` over their RGB channels, in dB (99 when equal).
double psnr(const QImage& a, const QImage& b);
// The first pixel where the two (alpha ignored) differ, or empty when they are the same.
QString first_difference(const QImage& a, const QImage& b);

}  // namespace film_decode
