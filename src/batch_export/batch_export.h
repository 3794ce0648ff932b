#pragma once

#include "common_settings.h"
#include "coordinate_transform.h"
#include "export_options.h"
#include "system_settings.h"

#include <QImage>
#include <QString>
#include <QTextStream>

#include <optional>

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
};

// One file rendered as the whole-image save renders it.
struct Rendered {
  QImage picture;  // RGBA8888: the raster opaque, outside it white and transparent
  GeoTransform gt;
  QString crs;  // WKT, empty without one
  ColourBarSpec bar;
  QStringList missing_tiles;  // map tiles the picture lacks (with a map underneath)
};

// Loads and renders one file (any thread). Absent with a one-line reason in `error`.
std::optional<Rendered> render_file(const QString& path, const ExportOptions& options, const CommonSettings& settings,
                                    const SystemSettings& sysconf, QString* error, bool japanese = false);

// Draws the colour bar picture at `path`. The path written, or nothing with the
// system's reason in `error`. An existing file is replaced only when `overwrite`.
std::optional<QString> write_colorbar(const ColourBarSpec& spec, const QString& path, bool overwrite = true,
                                      QString* error = nullptr);

// The output file of an input: its name without the last extension, then the format's, in the
// output folder.
QString output_path(const QString& input, const ExportOptions& options);

// Exports every file of `options`: progress lines on `out`, one line per failure on `err`.
// Returns 0 when every file was written, 1 otherwise.
int run(const ExportOptions& options, const CommonSettings& settings, const SystemSettings& sysconf, QTextStream& out,
        QTextStream& err, bool japanese);

// The program's entry for `mirelo export ...` (argv[1] is "export"). Needs no display.
int main(int argc, char** argv);

}  // namespace batch_export
