/*
 * Decodes a GIF or MP4 file into a list of RGB32 images and measures how two images differ.
 * `frames` picks the decoder by format; each decoder is compiled in only with its library, and
 * otherwise the call falls through to an empty list. GIF images build up on one shared canvas,
 * while MP4 packets pass through a decoder and then a colour converter. The two comparisons take
 * images from any source.
 */
#include "film_decode.h"

#include <QFile>

#include <cmath>

#ifdef MIRELO_HAVE_GIF
#include <gif_lib.h>
#endif
#ifdef MIRELO_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#endif

namespace film_decode {

namespace {

#ifdef MIRELO_HAVE_GIF
// The frames as a viewer shows them: each image drawn over what the frames before left, its
// transparent entry showing what was there.
QList<QImage> gif_frames(const QString& path) {
  int err = 0;
  GifFileType* g = DGifOpenFileName(QFile::encodeName(path).constData(), &err);
  if (!g) return {};
  QList<QImage> frames;
  // The whole file is read at once; if that fails the list stays empty, and the file is still
  // closed below.
  if (DGifSlurp(g) == GIF_OK) {
    QImage canvas(g->SWidth, g->SHeight, QImage::Format_RGB32);
    canvas.fill(Qt::black);
    for (int i = 0; i < g->ImageCount; ++i) {
      const SavedImage& s = g->SavedImages[i];
      GraphicsControlBlock gcb{};
      // An image without a graphics control block leaves `gcb` as it was. Zero would then make
      // colour index 0 transparent, so the "none" value is set first.
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      DGifSavedExtensionToGCB(g, i, &gcb);
      // An image's own colour table takes precedence over the table shared by the file.
      const ColorMapObject* cm = s.ImageDesc.ColorMap ? s.ImageDesc.ColorMap : g->SColorMap;
      for (int y = 0; y < s.ImageDesc.Height; ++y)
        for (int x = 0; x < s.ImageDesc.Width; ++x) {
          // An image may cover only part of the canvas. In one 10 wide, x 3 and y 2 is entry 23;
          // with Left 5 and Top 1 it is drawn at 8,3.
          const int k = s.RasterBits[y * s.ImageDesc.Width + x];
          if (k == gcb.TransparentColor) continue;
          const GifColorType c = cm->Colors[k];
          canvas.setPixel(s.ImageDesc.Left + x, s.ImageDesc.Top + y, qRgb(c.Red, c.Green, c.Blue));
        }
      frames << canvas.copy();
    }
  }
  DGifCloseFile(g, &err);
  return frames;
}
#endif

#ifdef MIRELO_HAVE_FFMPEG
QList<QImage> mp4_frames(const QString& path) {
  QList<QImage> frames;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) return {};
  avformat_find_stream_info(fmt, nullptr);
  const AVCodec* codec = nullptr;
  const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si < 0 || !codec) {
    avformat_close_input(&fmt);
    return {};
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(ctx, fmt->streams[si]->codecpar);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  SwsContext* sws = nullptr;
  // One packet may give no frame or several, so this takes frames until the decoder has none
  // ready.
  const auto take = [&] {
    while (avcodec_receive_frame(ctx, f) >= 0) {
      // The converter is reused while size and pixel format stay the same and replaced when they
      // change, so `sws` must hold the newest one for the final free.
      sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                 AV_PIX_FMT_RGB32, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                 nullptr, nullptr);
      QImage img(f->width, f->height, QImage::Format_RGB32);
      uint8_t* dst[1] = {img.bits()};
      // The converter needs the image's real row length in bytes, which may include padding.
      const int stride[1] = {int(img.bytesPerLine())};
      sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
      frames << img;
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    // Packets of other streams, such as sound, are dropped, but they are still released below.
    if (pkt->stream_index == si && avcodec_send_packet(ctx, pkt) >= 0) take();
    av_packet_unref(pkt);
  }
  // A null packet tells the decoder that the input has ended. It may hold frames back to reorder
  // them, and without this second `take` the last ones would be missing.
  avcodec_send_packet(ctx, nullptr);
  take();
  sws_freeContext(sws);
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  avformat_close_input(&fmt);
  return frames;
}
#endif

}  // namespace

QList<QImage> frames(const QString& path, film::Format format) {
#ifdef MIRELO_HAVE_GIF
  if (format == film::Format::Gif) return gif_frames(path);
#endif
#ifdef MIRELO_HAVE_FFMPEG
  if (format == film::Format::Mp4) return mp4_frames(path);
#endif
  Q_UNUSED(path);
  Q_UNUSED(format);
  return {};
}

// Peak signal-to-noise ratio of `b` against `a` over their RGB channels, in dB.
double psnr(const QImage& a, const QImage& b) {
  // `b` must be at least as large as `a`, whose size sets the loops. If every channel is off by 1,
  // the mean square error is 1 and the result is about 48.1 dB.
  double se = 0;
  qint64 n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      for (const int d : {qRed(p) - qRed(q), qGreen(p) - qGreen(q), qBlue(p) - qBlue(q)}) se += double(d) * d;
      n += 3;
    }
  // Equal images would divide by zero below, so they get a finite value that still compares as
  // high.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

QString first_difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return QStringLiteral("sizes differ");
  // Rows are scanned from the top and each from the left, so the pixel reported is the leftmost
  // one in the topmost differing row.
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if ((a.pixel(x, y) | 0xff000000u) != (b.pixel(x, y) | 0xff000000u))
        return QStringLiteral("pixel %1,%2: %3 vs %4")
            .arg(x)
            .arg(y)
            .arg(a.pixel(x, y), 8, 16)
            .arg(b.pixel(x, y), 8, 16);
  return {};
}

}  // namespace film_decode
