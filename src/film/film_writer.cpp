/*
 * Turns a run of equally sized pictures into an animated GIF through giflib or an H.264 MP4
 * through FFmpeg, as far as the build has them. FilmWriter::open checks the request, makes the
 * matching writer and runs its start(); the caller then adds frames in order and calls finish()
 * once, and destroying the writer earlier cancels the film. Both writers work into an AtomicFile
 * that is committed after the encoder has closed. The GIF path reduces frames with quantise() and
 * remembers in _shown what is on screen, so later frames store just the difference; the MP4 path
 * converts to YUV and goes through _send().
 */
#include "film_writer.h"

#include "work_pool.h"

#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#ifdef MIRELO_HAVE_GIF
#include <gif_lib.h>
#endif
#ifdef MIRELO_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#endif

namespace film {

// Decided at compile time: each library's macro adds its own test, and with neither defined every
// format falls through to false.
bool available(Format format) {
#ifdef MIRELO_HAVE_GIF
  if (format == Format::Gif) return true;
#endif
#ifdef MIRELO_HAVE_FFMPEG
  if (format == Format::Mp4) return true;
#endif
  Q_UNUSED(format);
  return false;
}

QString extension(Format format) {
  return format == Format::Gif ? QStringLiteral("gif") : QStringLiteral("mp4");
}

// Surrounding blanks and case are ignored, so " GIF " gives Format::Gif; an empty or unknown name
// gives nullopt.
std::optional<Format> format_named(const QString& name) {
  const QString n = name.trimmed().toLower();
  if (n == QLatin1String("gif")) return Format::Gif;
  if (n == QLatin1String("mp4")) return Format::Mp4;
  return std::nullopt;
}

QString unavailable_text(Format format, bool japanese) {
  if (available(format)) return {};
  if (format == Format::Mp4)
    return japanese ? QStringLiteral("このビルドでは MP4 を書き出せません（FFmpeg のライブラリなし）")
                    : QStringLiteral("MP4 is not available in this build (built without FFmpeg's libraries)");
  return japanese ? QStringLiteral("このビルドでは GIF を書き出せません（giflib なし）")
                  : QStringLiteral("GIF is not available in this build (built without giflib)");
}

namespace {

// One distinct colour and the number of pixels that have it, which is its weight in the cut and in
// the box's mean.
struct Entry {
  QRgb rgb;
  qint64 count;
};

int channel(QRgb c, int k) {
  return k == 0 ? qRed(c) : k == 1 ? qGreen(c) : qBlue(c);
}

// Median cut of `colours` into at most `boxes` weighted means.
QList<QRgb> median_cut(std::vector<Entry> colours, int boxes) {
  // A half-open range [begin, end) of `colours`. Splitting sorts inside the range, so boxes stay
  // contiguous and disjoint and no colour is copied.
  struct Box {
    std::size_t begin, end;
    int axis = 0;
    int range = 0;
  };
  // Finds the box's widest channel; on a tie the earlier of red, green, blue wins, because the
  // test is a strict greater-than. Must be run again whenever a box's bounds change.
  const auto measure = [&](Box& b) {
    std::array<int, 3> lo{255, 255, 255}, hi{0, 0, 0};
    for (std::size_t i = b.begin; i < b.end; ++i)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], channel(colours[i].rgb, k));
        hi[k] = std::max(hi[k], channel(colours[i].rgb, k));
      }
    b.range = -1;
    for (int k = 0; k < 3; ++k)
      if (hi[k] - lo[k] > b.range) {
        b.range = hi[k] - lo[k];
        b.axis = k;
      }
  };
  std::vector<Box> all;
  if (colours.empty() || boxes <= 0) return {};
  all.push_back({0, colours.size()});
  measure(all.back());
  while (int(all.size()) < boxes) {
    // The widest box that can be split.
    auto it = std::max_element(all.begin(), all.end(), [](const Box& a, const Box& b) {
      // Boxes with a single colour rank below those that can be split, whatever their range, so
      // the maximum is a single-colour box only when no box can be split.
      const bool sa = a.end - a.begin > 1, sb = b.end - b.begin > 1;
      if (sa != sb) return !sa;
      return a.range < b.range;
    });
    // Nothing left to split, so the result may have fewer entries than `boxes`.
    if (it->end - it->begin < 2 || it->range <= 0) break;
    Box b = *it;
    const int axis = b.axis;
    std::sort(colours.begin() + std::ptrdiff_t(b.begin), colours.begin() + std::ptrdiff_t(b.end),
              [axis](const Entry& x, const Entry& y) { return channel(x.rgb, axis) < channel(y.rgb, axis); });
    qint64 total = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) total += colours[i].count;
    qint64 half = 0;
    // The cut goes where half of the pixels, not half of the colours, are reached. With counts 5,
    // 1, 1, 1 the total is 8 and the first colour already gives 5 * 2 >= 8, so it gets a box of
    // its own. The loop stops one short of the end, which leaves both parts at least one colour.
    std::size_t cut = b.begin + 1;
    for (std::size_t i = b.begin; i < b.end - 1; ++i) {
      half += colours[i].count;
      cut = i + 1;
      if (half * 2 >= total) break;
    }
    *it = Box{b.begin, cut};
    measure(*it);
    Box rest{cut, b.end};
    measure(rest);
    all.push_back(rest);
  }
  QList<QRgb> out;
  for (const Box& b : all) {
    // The mean is weighted by pixel count, so a frequent colour pulls the entry towards itself. No
    // box is empty and counts start at 1, so n is above zero.
    double r = 0, g = 0, bl = 0, n = 0;
    for (std::size_t i = b.begin; i < b.end; ++i) {
      const double w = double(colours[i].count);
      r += w * qRed(colours[i].rgb);
      g += w * qGreen(colours[i].rgb);
      bl += w * qBlue(colours[i].rgb);
      n += w;
    }
    out << qRgb(int(std::lround(r / n)), int(std::lround(g / n)), int(std::lround(bl / n)));
  }
  return out;
}

}  // namespace

Indexed quantise(const QImage& picture, int max_colours) {
  // An index is one byte, so more than 256 entries could not be addressed; zero or less is raised
  // to one colour.
  max_colours = std::clamp(max_colours, 1, 256);
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
  const int w = rgb.width(), h = rgb.height();
  Indexed out;
  out.index.resize(std::size_t(w) * std::size_t(h));
  std::unordered_map<QRgb, qint64> counts;
  for (int y = 0; y < h; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    // The top byte of an RGB32 pixel carries no colour. Forcing it to 0xff makes equal colours
    // equal keys here, in the final lookup and in the writer's comparisons with _shown.
    for (int x = 0; x < w; ++x) ++counts[row[x] | 0xff000000u];
  }
  std::unordered_map<QRgb, uint8_t> slot;
  slot.reserve(counts.size());
  if (int(counts.size()) <= max_colours) {
    for (const auto& [c, n] : counts) {
      slot[c] = uint8_t(out.palette.size());
      out.palette << c;
    }
  } else {
    std::vector<Entry> order;
    order.reserve(counts.size());
    for (const auto& [c, n] : counts) order.push_back({c, n});
    // Most frequent first. Ties are ordered by colour value because the hash map's order is
    // arbitrary and would otherwise decide which colours get an exact entry.
    std::sort(order.begin(), order.end(),
              [](const Entry& a, const Entry& b) { return a.count != b.count ? a.count > b.count : a.rgb < b.rgb; });
    // Colours that cover a visible part of the frame (a palette's flat areas, the white around
    // the raster) keep their own entry; a quarter of the entries stays for the rest.
    const qint64 visible = std::max<qint64>(1, qint64(w) * qint64(h) / 2048);
    // With 256 colours up to 192 are exact and at least 64 remain for the median cut; with 255 it
    // is 191 and 64.
    const int exact_max = max_colours * 3 / 4;
    std::size_t exact = 0;
    while (exact < order.size() && int(exact) < exact_max && order[exact].count >= visible) ++exact;
    for (std::size_t i = 0; i < exact; ++i) {
      slot[order[i].rgb] = uint8_t(out.palette.size());
      out.palette << order[i].rgb;
    }
    // There are more colours than entries here, so the remainder is not empty and at least one box
    // is left for it.
    out.palette << median_cut(std::vector<Entry>(order.begin() + std::ptrdiff_t(exact), order.end()),
                              max_colours - int(exact));
    // Every other colour takes its nearest entry.
    for (std::size_t i = exact; i < order.size(); ++i) {
      const QRgb c = order[i].rgb;
      // The search covers the exact entries too, so a rare colour may land on one of them instead
      // of on its own box's mean. On equal distance the lower index wins.
      int best = 0;
      long best_d = -1;
      for (int k = 0; k < int(out.palette.size()); ++k) {
        const QRgb p = out.palette[k];
        const long dr = qRed(c) - qRed(p), dg = qGreen(c) - qGreen(p), db = qBlue(c) - qBlue(p);
        // Squared distance with green weighted most and blue least. Its largest value is 9 * 255 *
        // 255 = 585225, which fits a 32-bit long.
        const long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (best_d < 0 || d < best_d) {
          best_d = d;
          best = k;
        }
      }
      slot[c] = uint8_t(best);
    }
  }
  for (int y = 0; y < h; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
    uint8_t* dst = out.index.data() + std::size_t(y) * std::size_t(w);
    // Each masked pixel was counted in the first pass, so the lookup finds an existing slot and
    // operator[] adds none.
    for (int x = 0; x < w; ++x) dst[x] = slot[row[x] | 0xff000000u];
  }
  return out;
}

namespace {

#if defined(MIRELO_HAVE_GIF) || defined(MIRELO_HAVE_FFMPEG)
// The file's own reason is more precise than a general one, so the fallback is used only when the
// file reports nothing.
QString failed_text(const AtomicFile& file, const QString& fallback) {
  return file.error_text().isEmpty() ? fallback : file.error_text();
}
#endif

#ifdef MIRELO_HAVE_GIF
// An animated GIF, one local palette per frame. After the first frame only the rectangle that
// changed is stored, and in it the pixels that stay as shown are transparent: between two dates
// most of a stack keeps its colour, and long transparent runs cost the LZW coder almost nothing.
class GifWriter : public FilmWriter {
 public:
  // GIF delays are whole hundredths of a second, so the speed is rounded: 24 fps gives 4 (25 fps
  // in effect) and 30 fps gives 3 (about 33 fps). The delay is at least 1, and an fps below 1
  // counts as 1.
  GifWriter(const QString& path, QSize size, int fps, AtomicFile::Replace replace)
      : _file(path, replace), _size(size), _delay(std::max(1, int(std::lround(100.0 / std::max(1, fps))))) {}
  ~GifWriter() override { cancel(); }

  bool start() {
    if (!_file.open()) {
      _error = failed_text(_file, QStringLiteral("cannot create the file"));
      return false;
    }
    int err = 0;
    // `this` becomes the handle's UserData, through which _write finds the file; the writer must
    // therefore stay at its address while the handle is open.
    _gif = EGifOpen(this, &GifWriter::_write, &err);
    if (!_gif) return _gif_failed(err);
    // The loop, delay and transparency extensions belong to GIF89a. The version has to be set
    // before the screen descriptor, since the header goes out with that.
    EGifSetGifVersion(_gif, true);
    if (EGifPutScreenDesc(_gif, _size.width(), _size.height(), 8, 0, nullptr) == GIF_ERROR) return _gif_failed();
    // Loop for ever, as a film shown on a page or a slide does.
    static const unsigned char netscape[] = "NETSCAPE2.0";
    // Sub-block id 1, then the repeat count as two bytes, low byte first; a count of 0 means no
    // end.
    const unsigned char loop[3] = {1, 0, 0};
    if (EGifPutExtensionLeader(_gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(_gif, 11, netscape) == GIF_ERROR || EGifPutExtensionBlock(_gif, 3, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(_gif) == GIF_ERROR)
      return _gif_failed();
    _shown.assign(std::size_t(_size.width()) * std::size_t(_size.height()), 0);
    return true;
  }

  bool add(const QImage& frame) override {
    if (!_gif) return false;
    if (frame.size() != _size) {
      _error = QStringLiteral("frame of another size");
      return false;
    }
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    const int W = _size.width();
    // The rectangle that differs from what is shown.
    QRect changed;
    if (_first) {
      changed = QRect(QPoint(0, 0), _size);
    } else {
      // Starts as an inverted rectangle, so the first differing pixel sets all four sides; x1
      // still at -1 afterwards means that nothing differs.
      int x0 = W, y0 = _size.height(), x1 = -1, y1 = -1;
      for (int y = 0; y < _size.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        const QRgb* was = _shown.data() + std::size_t(y) * std::size_t(W);
        for (int x = 0; x < W; ++x)
          if ((row[x] | 0xff000000u) != was[x]) {
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
          }
      }
      // An unchanged frame still takes its time on screen: one transparent pixel.
      changed = x1 < 0 ? QRect(0, 0, 1, 1) : QRect(QPoint(x0, y0), QPoint(x1, y1));
    }
    // A deep copy: the kept pixels are overwritten in it below, while `rgb` stays as it was.
    QImage part = rgb.copy(changed);
    // Pixels that stay as shown do not count towards the palette: they will be transparent.
    std::vector<bool> keep(std::size_t(part.width()) * std::size_t(part.height()), false);
    std::optional<QRgb> filler;
    if (!_first) {
      for (int y = 0; y < part.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(part.scanLine(y));
        // `part` has its own origin, so its pixel (0, 0) is compared with _shown at
        // changed.topLeft().
        const QRgb* was = _shown.data() + std::size_t(y + changed.y()) * std::size_t(W) + changed.x();
        for (int x = 0; x < part.width(); ++x)
          if ((row[x] | 0xff000000u) == was[x])
            keep[std::size_t(y) * std::size_t(part.width()) + std::size_t(x)] = true;
          else if (!filler)
            filler = row[x];
      }
      // Kept pixels take a colour that is in the frame anyway, so they add none to the palette.
      const QRgb f = filler.value_or(qRgb(255, 255, 255));
      for (int y = 0; y < part.height(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(part.scanLine(y));
        for (int x = 0; x < part.width(); ++x)
          if (keep[std::size_t(y) * std::size_t(part.width()) + std::size_t(x)]) row[x] = f;
      }
    }
    // Later frames give up one of the 256 entries to transparency; the first frame has nothing
    // beneath it and uses them all.
    Indexed ix = quantise(part, _first ? 256 : 255);
    // The table's size is a power of two; after the first frame its last entry is transparent.
    int n = 2;
    while (n < int(ix.palette.size()) + (_first ? 0 : 1) && n < 256) n *= 2;
    // Five colours in a later frame need six entries, so n becomes 8 and slot 7 is transparent.
    // The loop above counts that extra entry, so the slot does not collide with a real colour. An
    // unchanged frame has one filler colour, n = 2 and slot 1.
    const int transparent_slot = _first ? -1 : n - 1;
    std::vector<GifColorType> colours(std::size_t(n), GifColorType{0, 0, 0});
    for (int k = 0; k < int(ix.palette.size()); ++k)
      colours[std::size_t(k)] = GifColorType{GifByteType(qRed(ix.palette[k])), GifByteType(qGreen(ix.palette[k])),
                                             GifByteType(qBlue(ix.palette[k]))};
    ColorMapObject* map = GifMakeMapObject(n, colours.data());
    if (!map) return _gif_failed(E_GIF_ERR_NOT_ENOUGH_MEM);
    GraphicsControlBlock gcb{};
    // Leaves the earlier picture in place. The transparent pixels rely on it: any other disposal
    // would clear what they are meant to show through.
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = _delay;
    gcb.TransparentColor = transparent_slot >= 0 ? transparent_slot : NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    // The control block applies to the image that follows it, so it has to be written directly
    // before the image descriptor.
    bool ok =
        EGifPutExtension(_gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) != GIF_ERROR &&
        EGifPutImageDesc(_gif, changed.x(), changed.y(), changed.width(), changed.height(), false, map) != GIF_ERROR;
    GifFreeMapObject(map);
    std::vector<GifPixelType> line(std::size_t(part.width()));
    for (int y = 0; ok && y < part.height(); ++y) {
      QRgb* was = _shown.data() + std::size_t(y + changed.y()) * std::size_t(W) + changed.x();
      for (int x = 0; x < part.width(); ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(part.width()) + std::size_t(x);
        if (!_first && keep[i]) {
          line[std::size_t(x)] = GifPixelType(transparent_slot);
        } else {
          line[std::size_t(x)] = ix.index[i];
          // Remembers the palette's colour, not the source's, because that is what a viewer shows.
          // A pixel that was rounded to a near colour thus differs from an identical next frame
          // and is stored again, instead of the error being taken for the true colour.
          was[x] = ix.palette[ix.index[i]] | 0xff000000u;
        }
      }
      ok = EGifPutLine(_gif, line.data(), part.width()) != GIF_ERROR;
    }
    if (!ok) return _gif_failed();
    _first = false;
    return true;
  }

  bool finish() override {
    if (!_gif) return false;
    int err = 0;
    const int rc = EGifCloseFile(_gif, &err);
    // Cleared at once so that a later cancel() or the destructor does not close the handle a
    // second time. _gif_failed then has no handle to ask, hence the explicit `err`.
    _gif = nullptr;
    if (rc == GIF_ERROR) {
      _gif_failed(err);
      _file.cancel();
      return false;
    }
    // Closing writes the GIF's trailer through _write, so the commit must come after it. A file
    // that has appeared at the name in the meantime is reported through _exists.
    if (!_file.commit()) {
      _exists = _file.exists();
      _error = failed_text(_file, QStringLiteral("cannot write the file"));
      return false;
    }
    return true;
  }

  // Closing the handle still writes to the temporary, so the file is dropped after it, not before.
  void cancel() override {
    if (_gif) {
      int err = 0;
      EGifCloseFile(_gif, &err);
      _gif = nullptr;
    }
    _file.cancel();
  }

 private:
  // giflib takes a count other than the one it asked for as a failed write, so a short write is
  // reported as 0.
  static int _write(GifFileType* gif, const GifByteType* data, int n) {
    auto* self = static_cast<GifWriter*>(gif->UserData);
    return self->_file.write(reinterpret_cast<const char*>(data), n) == n ? n : 0;
  }
  // Keeps the first error, since later ones tend to follow from it, and prefers the file's reason
  // (such as a full disk) to giflib's general text. Returns false so that callers can return it
  // directly.
  bool _gif_failed(int code = 0) {
    if (_error.isEmpty()) {
      if (!_file.error_text().isEmpty())
        _error = _file.error_text();
      else
        _error = QString::fromLatin1(GifErrorString(code ? code : (_gif ? _gif->Error : 0)));
    }
    return false;
  }

  AtomicFile _file;
  QSize _size;
  int _delay;
  GifFileType* _gif = nullptr;
  bool _first = true;
  std::vector<QRgb> _shown;  // what a viewer shows after the frames so far
};
#endif

#ifdef MIRELO_HAVE_FFMPEG
QString av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return QString::fromLocal8Bit(buf);
}

// H.264 in an MP4 container, 4:2:0 (what every player takes), BT.601 colours tagged as such.
class Mp4Writer : public FilmWriter {
 public:
  Mp4Writer(const QString& path, QSize size, int fps, AtomicFile::Replace replace)
      : _file(path, replace), _size(size), _fps(std::max(1, fps)) {}
  ~Mp4Writer() override { cancel(); }

  bool start() {
    // The libraries' chatter (the encoder's settings line) would join the failure lines of
    // standard error; what fails is reported through the return codes.
    av_log_set_level(AV_LOG_ERROR);
    // 4:2:0 stores one colour sample for each 2 x 2 block of pixels, so an odd side would leave
    // half a block.
    if (_size.width() % 2 || _size.height() % 2 || _size.isEmpty()) {
      _error = QStringLiteral("an MP4 frame needs even sides");
      return false;
    }
    // FFmpeg opens the temporary by its path in avio_open below, so the name is reserved here
    // instead of the file being opened for writing as in GifWriter.
    if (!_file.reserve()) {
      _error = failed_text(_file, QStringLiteral("cannot create the file"));
      return false;
    }
    const QByteArray tmp = QFile::encodeName(_file.temporary_path());
    // The container is named outright, so it does not depend on the temporary's file name.
    int rc = avformat_alloc_output_context2(&_fmt, nullptr, "mp4", tmp.constData());
    if (rc < 0 || !_fmt) return _failed(rc);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) {
      _error = QStringLiteral("no H.264 encoder in FFmpeg's libraries");
      return false;
    }
    _stream = avformat_new_stream(_fmt, nullptr);
    _ctx = avcodec_alloc_context3(codec);
    if (!_stream || !_ctx) return _failed(AVERROR(ENOMEM));
    _ctx->width = _size.width();
    _ctx->height = _size.height();
    // One tick is one frame: at 25 fps the frame with pts 50 is shown at 2 seconds.
    _ctx->time_base = AVRational{1, _fps};
    _ctx->framerate = AVRational{_fps, 1};
    _ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // A key frame at least every two seconds keeps seeking in a player quick.
    _ctx->gop_size = std::max(1, _fps * 2);
    _ctx->colorspace = AVCOL_SPC_SMPTE170M;
    _ctx->color_primaries = AVCOL_PRI_SMPTE170M;
    _ctx->color_trc = AVCOL_TRC_SMPTE170M;
    _ctx->color_range = AVCOL_RANGE_MPEG;
    // The encoder's threads are the program's bound of threads at once (-j, the pool's size).
    _ctx->thread_count = WorkPool::shared().concurrency();
    // MP4 keeps the codec's parameter sets in the file header rather than in the stream. The flag
    // takes effect when the encoder is opened, so it must be set before avcodec_open2.
    if (_fmt->oformat->flags & AVFMT_GLOBALHEADER) _ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Near-transparent quality: the flat palette areas and sharp edges of a stack's pictures
    // show any coarser step at once.
    av_opt_set(_ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(_ctx->priv_data, "crf", "16", 0);
    if ((rc = avcodec_open2(_ctx, codec, nullptr)) < 0) return _failed(rc);
    // The stream's parameters come from the opened encoder, as opening fills in its header data,
    // and they must be in place before avformat_write_header.
    if ((rc = avcodec_parameters_from_context(_stream->codecpar, _ctx)) < 0) return _failed(rc);
    _stream->time_base = _ctx->time_base;
    _stream->avg_frame_rate = _ctx->framerate;
    if ((rc = avio_open(&_fmt->pb, tmp.constData(), AVIO_FLAG_WRITE)) < 0) return _failed(rc);
    if ((rc = avformat_write_header(_fmt, nullptr)) < 0) return _failed(rc);
    // Both sizes are the same, so this only converts colours. swscale's default matrix is BT.601
    // with limited-range output, which agrees with the tags above; changing the tags alone would
    // make players show wrong colours.
    _sws = sws_getContext(_size.width(), _size.height(), AV_PIX_FMT_RGB32, _size.width(), _size.height(),
                          AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr,
                          nullptr);
    _frame = av_frame_alloc();
    _packet = av_packet_alloc();
    if (!_sws || !_frame || !_packet) return _failed(AVERROR(ENOMEM));
    _frame->format = AV_PIX_FMT_YUV420P;
    _frame->width = _size.width();
    _frame->height = _size.height();
    if ((rc = av_frame_get_buffer(_frame, 0)) < 0) return _failed(rc);
    // Set last, so add() and finish() refuse to work after a start() that failed halfway.
    _open = true;
    return true;
  }

  bool add(const QImage& frame) override {
    if (!_open) return false;
    if (frame.size() != _size) {
      _error = QStringLiteral("frame of another size");
      return false;
    }
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    // The encoder may still hold the previous frame's buffer for look-ahead. This gives the frame
    // a fresh buffer in that case, so the picture being encoded is not overwritten.
    int rc = av_frame_make_writable(_frame);
    if (rc < 0) return _failed(rc);
    const uint8_t* src[1] = {rgb.constBits()};
    const int stride[1] = {int(rgb.bytesPerLine())};
    sws_scale(_sws, src, stride, 0, _size.height(), _frame->data, _frame->linesize);
    _frame->pts = _next_pts++;
    return _send(_frame);
  }

  bool finish() override {
    if (!_open) return false;
    // A null frame tells the encoder to hand out the frames it has held back; without it the end
    // of the film would be missing.
    if (!_send(nullptr)) return false;
    int rc = av_write_trailer(_fmt);
    if (rc < 0) return _failed(rc);
    // Output is buffered, so a failed write can show up late: the error is checked after the
    // trailer and again on closing, before the film may replace an older file.
    if (_fmt->pb->error < 0) return _failed(_fmt->pb->error);
    rc = avio_closep(&_fmt->pb);
    if (rc < 0) return _failed(rc);
    _release();
    if (!_file.commit()) {
      _exists = _file.exists();
      _error = failed_text(_file, QStringLiteral("cannot write the file"));
      return false;
    }
    return true;
  }

  void cancel() override {
    _release();
    _file.cancel();
  }

 private:
  // Sends one frame, or null for the end, then takes out every packet that is ready. One frame may
  // yield no packet or several.
  bool _send(AVFrame* f) {
    int rc = avcodec_send_frame(_ctx, f);
    if (rc < 0) return _failed(rc);
    while ((rc = avcodec_receive_packet(_ctx, _packet)) >= 0) {
      // Packets are stamped in the encoder's time base, but writing the header may have given the
      // stream another. With 1/25 and 1/12800, pts 3 becomes 1536, the same 0.12 seconds.
      av_packet_rescale_ts(_packet, _ctx->time_base, _stream->time_base);
      _packet->stream_index = _stream->index;
      rc = av_interleaved_write_frame(_fmt, _packet);
      av_packet_unref(_packet);
      if (rc < 0) return _failed(rc);
    }
    // EAGAIN means that the encoder wants more input and EOF that it is drained; both are the
    // normal end of the loop.
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return _failed(rc);
    if (_fmt->pb && _fmt->pb->error < 0) return _failed(_fmt->pb->error);
    return true;
  }
  // Keeps the first error and shuts the writer for further frames. The FFmpeg objects stay until
  // _release().
  bool _failed(int rc) {
    if (_error.isEmpty()) _error = av_text(rc);
    _open = false;
    return false;
  }
  // May run repeatedly and after a start() that stopped anywhere, as each pointer is null before
  // it is made and after it is freed. The output is closed before the format context that holds
  // it, and _stream is merely forgotten because the context owns it.
  void _release() {
    _open = false;
    if (_fmt && _fmt->pb) avio_closep(&_fmt->pb);
    if (_sws) sws_freeContext(_sws);
    _sws = nullptr;
    av_frame_free(&_frame);
    av_packet_free(&_packet);
    avcodec_free_context(&_ctx);
    if (_fmt) avformat_free_context(_fmt);
    _fmt = nullptr;
    _stream = nullptr;
  }

  AtomicFile _file;
  QSize _size;
  int _fps;
  bool _open = false;
  int64_t _next_pts = 0;
  AVFormatContext* _fmt = nullptr;
  AVStream* _stream = nullptr;
  AVCodecContext* _ctx = nullptr;
  SwsContext* _sws = nullptr;
  AVFrame* _frame = nullptr;
  AVPacket* _packet = nullptr;
};
#endif

}  // namespace

std::unique_ptr<FilmWriter> FilmWriter::open(Format format, const QString& path, QSize frame, int fps,
                                             AtomicFile::Replace replace, QString* error, bool* exists) {
  const auto fail = [&](const QString& why) -> std::unique_ptr<FilmWriter> {
    if (error) *error = why;
    return nullptr;
  };
  if (!available(format)) return fail(unavailable_text(format, false));
  if (frame.isEmpty()) return fail(QStringLiteral("no frame size"));
  // An early refusal spares encoding a whole film for nothing. The file may still appear during
  // the encoding, which finish() reports through exists().
  if (replace == AtomicFile::Replace::Refuse && QFileInfo(path).exists()) {
    if (exists) *exists = true;
    return fail(QStringLiteral("the file exists"));
  }
#ifdef MIRELO_HAVE_GIF
  if (format == Format::Gif) {
    auto w = std::make_unique<GifWriter>(path, frame, fps, replace);
    // On failure the writer is destroyed on return, and its destructor cancels the temporary; the
    // error text has been handed on by then.
    if (!w->start()) return fail(w->error());
    return w;
  }
#endif
#ifdef MIRELO_HAVE_FFMPEG
  if (format == Format::Mp4) {
    auto w = std::make_unique<Mp4Writer>(path, frame, fps, replace);
    if (!w->start()) return fail(w->error());
    return w;
  }
#endif
  Q_UNUSED(fps);
  return fail(unavailable_text(format, false));
}

}  // namespace film
