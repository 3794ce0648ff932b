#pragma once

#include "coordinate_transform.h"
#include "raster_band.h"

#include <QRect>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class WorkPool;

// Velocity maps of a displacement stack: at every pixel, the least-squares model of the chart
// (series_model_fit) fitted to that pixel's values over a span of dates, as images. No widgets.
//
// The velocity at a pixel is the chart's trend for the series of that pixel: the same dates
// (the stack's reference date included, 0 wherever the pixel has a value), the same design rows,
// the same rules for too few dates. The fit works on the normal equations, whose design depends
// only on the dates: the dates' products are made once, and a pixel with gaps corrects them by its
// missing dates (or sums its valid ones, whichever are fewer).

// One date of a stack.
struct VelocityDate {
  QString text;     // YYYYMMDD
  double x_ms = 0;  // that date at 00:00 local time, as the chart places it
  // The stack's reference date, which no file holds: 0 at every pixel that has a value on some date.
  bool reference = false;
  QString path;
  std::optional<RasterBand> band;  // absent for the reference date
};

enum class VelocityModel {
  Linear,    // offset + velocity·(t − t0)
  Seasonal,  // the same with annual and semi-annual terms
};

// Dates from `from_ms` to `to_ms`, both included; an absent end is open.
struct VelocitySpan {
  std::optional<double> from_ms, to_ms;
  bool contains(double x_ms) const { return (!from_ms || x_ms >= *from_ms) && (!to_ms || x_ms <= *to_ms); }
};

// The maps of one region, row-major, region-sized; NaN where a pixel has no fit (too few dates with
// a value in the span, dates that cannot tell the terms apart) or no σ (no residual freedom).
struct VelocityMaps {
  QRect region;
  // Doubles, as the chart computes them; a float32 file of them rounds each once.
  std::vector<double> velocity;        // value units per year (cm/年 for time-series files)
  std::vector<double> velocity_sigma;  // its standard error
  // With the seasonal model only (empty otherwise): the annual amplitude and its standard error.
  std::vector<double> annual_amplitude;
  std::vector<double> annual_amplitude_sigma;
  std::vector<uint16_t> points;  // dates with a value that entered the fit
  int dates = 0;                 // dates of the span
};

struct VelocityResult {
  enum class Status { Ok, Cancelled, Failed };
  Status status = Status::Failed;
  QString error;  // why it failed: one line, the file it could not read
  VelocityMaps maps;
  bool ok() const { return status == Status::Ok; }
};

// Called with (reads done, reads in all), from the pool's threads one at a time; returning is all.
using VelocityProgress = std::function<void(int64_t done, int64_t total)>;

// Fewest dates with a value a fit takes: the model's terms (the chart's rule).
int velocity_model_terms(VelocityModel model);

// The dates of `dates` inside `span`, as indices.
std::vector<int> velocity_span_dates(const std::vector<VelocityDate>& dates, const VelocitySpan& span);

// Fits every pixel of `region` (clipped to the bands) over the span. The bands must share one grid.
// `stop`, when given, is looked at between reads (a few milliseconds apart): once it is set the
// work ends soon with Cancelled. A block that cannot be read fails the whole with its file named.
// Runs on `pool` (the shared pool when null) and on the calling thread.
VelocityResult compute_velocity_maps(const std::vector<VelocityDate>& dates, const VelocitySpan& span,
                                     VelocityModel model, const QRect& region, const std::atomic<bool>* stop = nullptr,
                                     const VelocityProgress& progress = {}, WorkPool* pool = nullptr);

// The time-series files of a folder as one stack on its own grid (no warp: the files' CRS and
// geotransform), with the dates and the reference date as the chart takes them; each band kept
// open for windowed reads.
struct VelocityStack {
  std::vector<VelocityDate> dates;
  int rows = 0, cols = 0;
  GeoTransform aff;
  QString crs;  // WKT, empty without one
};

// Absent with a one-line reason: no time-series file in the folder, a file that cannot be opened,
// files of different grids.
std::optional<VelocityStack> open_velocity_stack(const QString& folder, QString* error = nullptr);
