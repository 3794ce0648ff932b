#pragma once

#include "file_filter.h"
#include "raster_band.h"
#include "render_kernels.h"
#include "setting_row_values.h"
#include "tifdata.h"

#include <QString>

#include <optional>
#include <utility>

// The colour-scale decisions of a window that need no window: the layer key of a product kind or
// of a path, the automatic range of a band, and the integer range a row gives. The viewer window
// and the batch export both render with these, so a file looks the same in either.
namespace colour_scale_rule {

// dif, unw, ts, ar_dr, qe_qu or other from a product kind; absent without one.
std::optional<QString> layer_key_from_filter(const std::optional<FileFilter>& kind);
// The key a path names by one of its tokens (qe/qu, ar/dr, ts, unw, dif, first match wins),
// standing between the start or end of the text and the separators / _ -; absent otherwise.
std::optional<QString> layer_key_from_path(const std::optional<QString>& path);

// The automatic range of a band for a key: (min, max) in cm for unw, (−m, m) with m the largest
// magnitude otherwise; absent when no finite sample remains. With Figures::Provisional, a windowed
// band whose exact range is not known yet gives its sample's, and `provisional` says so.
std::optional<std::pair<double, double>> automatic_range(
    const RasterBand& band, const QString& key, render_kernels::Figures figures = render_kernels::Figures::Exact,
    bool* provisional = nullptr);
// The automatic range of band 1 of the file at `path`; absent, with a non-empty reason in `error`,
// when it cannot be read.
std::optional<std::pair<double, double>> file_automatic_range(const QString& path, const QString& key,
                                                              QString* error = nullptr);
// The automatic range of the image at `path` as a window reads it: the layer already in memory when
// the path is that of a loaded layer (the phase-like layer of a non-interferogram, or the
// amplitude), else band 1 of the file.
std::optional<std::pair<double, double>> layers_automatic_range(
    const TifData& layers, const QString& path, const QString& key, QString* error = nullptr,
    render_kernels::Figures figures = render_kernels::Figures::Exact, bool* provisional = nullptr);

// The range the colour bar shows and the rendering uses: (−12, 12) for dif; otherwise the row's
// manual ends (exactly as typed) over the automatic range (rounded outward to whole numbers), and
// where an automatic end has no automatic range, the manual ends where given and a symmetric
// default otherwise.
std::pair<double, double> scale_range(const QString& key, const SettingRowValues& rs,
                                      std::optional<std::pair<double, double>> automatic);

}  // namespace colour_scale_rule
