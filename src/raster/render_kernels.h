#pragma once

#include "raster_band.h"
#include "raster_constants.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// The per-pixel rules of layer rendering, as tight row loops spread over the CPU cores. Steps 3–5
// compute in the band's precision (single for single-precision files), the multiplied product in
// double with the division by 255 first. Results do not depend on the number of threads.
namespace render_kernels {

using ::EXP;
using ::J_NODATA;
using ::SCALE;

// Runs fn(first_row, end_row) over contiguous slices of [0, rows) on the shared work pool (one
// slice per thread of its concurrency); small jobs run inline.
void parallel_rows(int rows, size_t pixels_per_row, const std::function<void(int, int)>& fn);
// The concurrency of the shared work pool.
int worker_count();

// Mean of the valid samples: per-row sums in double, added in row order, then divided; nullopt when
// the band has no valid sample. A windowed band is read in strips (the same sums in the same
// order) once, and its mean kept.
std::optional<double> mean(const RasterBand& amp);

// The whole-band figures that a windowed band needs a pass over its file for: the amplitude's
// mean, and the range of a value layer (in the band's units, or in centimetres for UNW).
enum class Figure { Mean, Range, RangeCm };
// How a rendering gets those figures. Exact makes the pass when the figure is not known yet (a
// save or an export waits for it). Provisional takes, meanwhile, the figure of the band's small
// sample (RasterBand::sample), for a window that shows a picture at once and makes the pass in the
// background; once the exact figure is known, both give it.
enum class Figures { Exact, Provisional };

// Whether the exact figure is at hand without a pass: always for a whole band.
bool figure_known(const RasterBand& b, Figure f);
// Hears the part of a pass done (0–1) after each strip; returning false stops the pass.
using Progress = std::function<bool(double fraction)>;
// Makes the pass for the exact figure of a windowed band unless it is known, and keeps it with the
// band. True when the figure is known at the end; false when `progress` stopped the pass (nothing
// is then kept). Any thread; a second caller for the same band and figure waits for the first.
bool compute_figure(const RasterBand& b, Figure f, const Progress& progress = {});

// The mean by `figures`; `provisional` (when given) tells whether it is the sample's.
std::optional<double> mean(const RasterBand& amp, Figures figures, bool* provisional = nullptr);

// Brightness 210·(x/m)^0.2, clamped, floored. m = 0 (or no valid sample) and negative ratios give 0.
uint8_t brightness_of(float x, float m);
uint8_t brightness_of(double x, double m);
void brightness(const RasterBand& amp, uint8_t* out_I);
// The brightness of n samples of `amp` (a row or a part of one), as `brightness` gives them for
// the mean m: the whole-band and the windowed rendering share these row functions.
void brightness_row(const RasterBand& amp, const float* p, int n, std::optional<double> m, uint8_t* out);
void brightness_row(const RasterBand& amp, const double* p, int n, std::optional<double> m, uint8_t* out);

// Wrapped phase (radians) → palette index 0–15; values outside −π…π are first brought into the cycle.
uint8_t phase_index_of(float x);
uint8_t phase_index_of(double x);
void phase_index(const RasterBand& phs, uint8_t* out_J);
void phase_index_row(const RasterBand& phs, const float* p, int n, uint8_t* out);
void phase_index_row(const RasterBand& phs, const double* p, int n, uint8_t* out);

// Value layer: `unw` multiplies by PHASE_RAD_TO_CM first (in the band's precision).
float scaled_value(float x, bool unw);
double scaled_value(double x, bool unw);
// Min and max of the scaled valid samples; nullopt when none. A windowed band is read in strips
// once per unit, and its range kept.
std::optional<std::pair<double, double>> value_minmax(const RasterBand& oth, bool unw);
// The range by `figures`; `provisional` (when given) tells whether it is the sample's.
std::optional<std::pair<double, double>> value_minmax(const RasterBand& oth, bool unw, Figures figures,
                                                      bool* provisional = nullptr);
uint8_t bin_of(float x, double mn, double mx);
uint8_t bin_of(double x, double mn, double mx);
// mn/mx default to the band's range; mx == mn is widened by 1e-9.
void value_index(const RasterBand& oth, bool unw, std::optional<double> min_value, std::optional<double> max_value,
                 uint8_t* out_J);
// The (mn, mx) value_index bins by: the given bounds, else the band's range; mx == mn widened.
std::pair<double, double> value_bounds(const RasterBand& oth, bool unw, std::optional<double> min_value,
                                       std::optional<double> max_value, Figures figures = Figures::Exact,
                                       bool* provisional = nullptr);
void value_index_row(const RasterBand& oth, const float* p, int n, bool unw, double mn, double mx, uint8_t* out);
void value_index_row(const RasterBand& oth, const double* p, int n, bool unw, double mn, double mx, uint8_t* out);

void reverse_index(uint8_t* J, size_t n);

// floor(c × (I / 255)) in double: the division first decides the last unit for a few pairs.
inline uint8_t multiplied(uint8_t c, uint8_t I) {
  return uint8_t(std::floor(double(c) * (double(I) / 255.0)));
}

}  // namespace render_kernels
