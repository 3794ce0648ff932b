#pragma once

#include "atomic_file.h"

#include <QImage>
#include <QList>
#include <QRgb>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The encoders of a film: frames of one size, in order, into an animated GIF or an H.264 MP4.
// The file is written to a hidden temporary in the target's folder and renamed over the name only
// when the last frame and the trailer are written, so a failure or an interruption leaves no
// partial film and an older file as it was.
namespace film {

enum class Format { Gif, Mp4 };

// Whether this build can write the format (the libraries are optional at build time).
bool available(Format format);
QString extension(Format format);                         // "gif", "mp4"
std::optional<Format> format_named(const QString& name);  // "gif" or "mp4", any case
// Why the format cannot be written here, for the user; empty when it can.
QString unavailable_text(Format format, bool japanese = true);

// The colours of one GIF frame: at most `max_colours` entries, and for every pixel its entry.
struct Indexed {
  QList<QRgb> palette;  // opaque colours
  std::vector<uint8_t> index;
};
// The pixels of `rgb` (any format; alpha ignored) in at most `max_colours` (≤ 256) colours. A
// picture of that many colours or fewer keeps each exactly; beyond, every colour that covers a
// visible part of the picture keeps its exact entry and the rest are cut into boxes of similar
// colours (median cut), each pixel taking the nearest entry. No dithering: the palette pictures
// of a stack stay flat areas, which compress well.
Indexed quantise(const QImage& rgb, int max_colours = 256);

class FilmWriter {
 public:
  virtual ~FilmWriter() = default;
  // Opens the film at `path` for frames of `frame` size (even sides for MP4) at `fps` frames a
  // second. Absent with the reason in `error` (and `*exists` set when Replace::Refuse met a file).
  static std::unique_ptr<FilmWriter> open(Format format, const QString& path, QSize frame, int fps,
                                          AtomicFile::Replace replace, QString* error, bool* exists = nullptr);
  // Adds one frame of the film's size (any QImage format; alpha ignored). False on failure.
  virtual bool add(const QImage& frame) = 0;
  // Ends the film and renames it over its name. False on failure (nothing at the name changes).
  virtual bool finish() = 0;
  // Drops the film: the temporary goes, nothing at the name changes (also the destructor's).
  virtual void cancel() = 0;
  QString error() const { return _error; }
  bool exists() const { return _exists; }

 protected:
  QString _error;
  bool _exists = false;
};

}  // namespace film
