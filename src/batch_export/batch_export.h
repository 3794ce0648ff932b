#pragma once

#include "color_bar_painter.h"
#include "common_settings.h"
#include "coordinate_transform.h"
#include "export_options.h"
#include "region_save.h"
#include "system_settings.h"

#include <QHash>
#include <QImage>
#include <QString>
#include <QTextStream>

#include <functional>
#include <optional>
#include <utility>

// `mirelo export`: renders GeoTIFF products to pictures without a window, by the rules of the
// viewer's whole-image save (kind from the name, colour scale from the common settings, amplitude
// × phase for interferograms), one file per task of the work pool.
namespace batch_export {

// What the colour bar of one file shows; drawn by the thread that reports the file.
struct ColourBarSpec {
  bool scale = false;  // a settings row applies: the palette and scale below
  bool grey = false;   // the amplitude alone is shown
  QString palette = QStringLiteral("default");
  bool reversed = false;
  bool doubled = false;
  double min_value = 0;
  double max_value = 0;
  QString unit;
  QString note;  // said in place of the scale's values (a scale of one value says nothing)
};

// The automatic range of each settings row (layer key) over all the files of a run of that row,
// so that the pictures of a stack share one colour scale.
using CommonRanges = QHash<QString, std::pair<double, double>>;

// The text the colour bar shows for a file whose values are all zero.
inline const QString ALL_ZERO_NOTE = QStringLiteral("値がすべて0です");

// One file rendered as the whole-image save renders it.
struct Rendered {
  // RGBA8888: the raster opaque, outside it white and transparent. Rendered strip by strip as it
  // is written (from the layers it keeps), except with a map underneath, which is blended whole.
  region_save::Strips picture;
  GeoTransform gt;
  QString crs;  // WKT, empty without one
  ColourBarSpec bar;
  QStringList missing_tiles;  // map tiles the picture lacks (with a map underneath)
  // Whether some block of the file could not be read so far (a damaged or cut-off large file read
  // by windows): its picture would show holes, and the file fails. The strips of `picture` come
  // out null once it is so.
  std::function<bool()> damaged;
};

// Loads and renders one file (any thread). Absent with a one-line reason in `error`. With
// `common`, the automatic range of the file's row is taken from there instead of from the file.
std::optional<Rendered> render_file(const QString& path, const ExportOptions& options, const CommonSettings& settings,
                                    const SystemSettings& sysconf, QString* error, bool japanese = false,
                                    const CommonRanges* common = nullptr);

// The automatic ranges of `files` by settings row, each file read once on the work pool. Files
// that cannot be read, names that break their kind's rule and interferograms (a fixed range) add
// nothing.
CommonRanges common_ranges(const QStringList& files);

// What the colour bar of a file looks like, beside the picture or drawn in.
ColourBarLook colour_bar_look(const ColourBarSpec& spec);

// Draws the colour bar picture at `path`. The path written, or nothing with the
// system's reason in `error`. An existing file is replaced only when `overwrite`.
std::optional<QString> write_colorbar(const ColourBarSpec& spec, const QString& path, bool overwrite = true,
                                      QString* error = nullptr);

// The output file of an input: its name without the last extension, then the format's, in the
// output folder.
QString output_path(const QString& input, const ExportOptions& options);

// Exports every file of `options` (folders searched, lists read): progress lines on `out`, one
// line per failure on `err`. Returns 0 when every file was written, 1 otherwise, 2 when a list of
// --files-from cannot be read.
int run(const ExportOptions& options, const CommonSettings& settings, const SystemSettings& sysconf, QTextStream& out,
        QTextStream& err, bool japanese);

// The program's entry for `mirelo export ...` (argv[1] is "export"). Needs no display. Not called
// main: Qt's Windows entry point renames every function of that name in the program's sources.
int export_main(int argc, char** argv);

}  // namespace batch_export
