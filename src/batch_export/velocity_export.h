#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <optional>

// `mirelo export --velocity`: the velocity maps of a folder's time-series stack over a span of
// dates, one float32 GeoTIFF per quantity on the stack's own grid, without a window.
namespace velocity_export {

struct Options {
  QString folder;
  std::optional<QDate> from, to;  // the span's ends, both included; absent: open
  bool seasonal = false;          // annual and semi-annual terms; the annual amplitude is written too
  QString out_dir = QStringLiteral(".");
  bool overwrite = false;
  int jobs = 0;  // threads; 0: the work pool's default
  bool help = false;
};

struct Parsed {
  Options options;
  QString error;  // one line in the user's language; empty when understood
  bool ok() const { return error.isEmpty(); }
};

// Whether the arguments after "export" ask for velocity maps (--velocity before any "--").
bool wanted(const QStringList& args);
// The arguments after "export".
Parsed parse(const QStringList& args, bool japanese);
QString help_text(bool japanese);

// The files a run writes, in the output folder: <first>_<last>.velocity.tif and .velocity_sigma.tif,
// with the seasonal model also .seasonal_amplitude.tif and .seasonal_amplitude_sigma.tif, where
// first and last are the first and last dates of the span.
QStringList output_names(const QString& first, const QString& last, bool seasonal);

// Computes and writes the maps: progress lines on `out`, failures one line on `err`. 0 when every
// file was written, 1 otherwise. `finished` and `total` count the files for an interrupted run's
// last line.
int run(const Options& options, QTextStream& out, QTextStream& err, bool japanese, std::atomic<int>& finished,
        std::atomic<int>& total);

}  // namespace velocity_export
