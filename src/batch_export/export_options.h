#pragma once

#include "film_writer.h"

#include <QString>
#include <QStringList>

#include <optional>

// The command line of `mirelo export`: what to render and how, parsed without any window.
struct ExportOptions {
  enum class Format { Png, GeoTiff };
  // Where the automatic ends of a colour scale come from: each file's own values, or the values of
  // all the run's files of the same settings row, so that the pictures of a stack compare.
  enum class Range { PerFile, Common };

  QStringList files;       // files and folders, as given
  QStringList files_from;  // lists of further paths, one a line ("-": standard input)
  bool recursive = false;  // folders are searched below their top level too
  Range range = Range::PerFile;
  QString out_dir = QStringLiteral(".");
  Format format = Format::Png;
  // Per-run replacements of the common settings row of each file's kind.
  std::optional<QString> palette;
  std::optional<bool> reversed;
  std::optional<double> min_value;
  std::optional<double> max_value;
  bool colorbar = false;            // the colour bar as a picture of its own beside each output
  bool inset = false;               // the colour bar, the dates and a scale bar drawn into each picture
  bool overwrite = false;           // an existing output may be replaced (an input of the run never is)
  std::optional<QString> map_code;  // tile-set code of the map drawn underneath
  bool online = false;              // missing map tiles may be downloaded
  bool amplitude = true;            // accept the amplitude layer the viewer offers
  int jobs = 0;                     // files at once; 0: the work pool's default
  bool help = false;
  // --animate: the dates of one stack folder as one film instead of a picture per file.
  std::optional<film::Format> animate;
  QString from, to;  // the span's first and last date (YYYYMMDD); empty: the stack's own ends
  int fps = 2;
  int size = 0;  // the longer side of the picture in a frame; 0: the raster's own size

  // The file name extension of the output ("png" or "tif").
  QString extension() const { return format == Format::Png ? QStringLiteral("png") : QStringLiteral("tif"); }

  struct Parsed;
  // Arguments after "export". A failure gives a one-line reason in the user's language.
  static Parsed parse(const QStringList& args, bool japanese);
  // The --help text, Japanese or English.
  static QString help_text(bool japanese);
  // Whether the user's locale asks for Japanese texts.
  static bool locale_is_japanese();
  // The tile-set codes --map accepts.
  static QStringList map_codes();
};

struct ExportOptions::Parsed {
  ExportOptions options;
  QString error;  // empty when the line was understood
  bool ok() const { return error.isEmpty(); }
};
