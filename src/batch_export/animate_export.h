#pragma once

#include "common_settings.h"
#include "export_options.h"
#include "system_settings.h"

#include <QString>
#include <QTextStream>

// `mirelo export --animate gif|mp4 STACK_FOLDER`: the stack's dates of a span as one film, each
// frame the picture the export makes of that date, all with the span's one colour scale, the
// colour bar and the date beneath.
namespace animate_export {

// The film's file: "<folder name>_<first date>-<last date>.<gif|mp4>" in the output folder.
QString output_path(const QString& folder, const QString& first, const QString& last, const ExportOptions& options);

// Writes the film of `options.files[0]`: a progress line per frame on `out`, one line on `err`
// for a failure. 0 when written, 1 when the folder holds no dates in the span or a date cannot be
// rendered or the film cannot be written (no file is left then), 2 when the folder is none.
int run(const ExportOptions& options, const CommonSettings& settings, const SystemSettings& sysconf, QTextStream& out,
        QTextStream& err, bool japanese);

}  // namespace animate_export
