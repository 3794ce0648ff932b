#pragma once

#include "color_bar_painter.h"
#include "coordinate_transform.h"
#include "region_save.h"

#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// The legend that makes a saved picture a map for a report: the colour bar with its unit, the
// date of the layer, and a scale bar of a round ground distance, drawn into the picture in a box
// at its lower-left corner. The window's saves and the headless export draw it alike.
namespace map_legend {

struct Legend {
  ColourBarLook bar;
  QString title;  // the layer's dates, or its file's name
};

// The dates a product's file name holds ("2023-01-05 – 2023-02-12" for an interferogram,
// an unwrapped phase or a time-series file), else the file's name without its extension.
QString title_of(const QString& path);

// A round distance (1, 2 or 5 × 10^n metres) no longer than `max_pixels` on the picture, the
// longest such, its length in pixels (rounded to the nearest) and its text ("500 m", "2 km").
struct ScaleBar {
  double metres = 0;
  int pixels = 0;
  QString text;
};
std::optional<ScaleBar> scale_bar(double metres_per_pixel, int max_pixels);
QString distance_text(double metres);

// Where everything goes on a picture of `picture` pixels (grown when the box would not fit, so
// `size` may be larger), in picture pixels.
struct Layout {
  QSize size;                         // the picture with its legend
  QRect box;                          // the legend's box (opaque)
  QRect title;                        // the title's line
  QRect bar;                          // the colour bar's rectangle, scale and unit included
  QPoint scale;                       // the left end of the scale bar's line (its top row)
  std::optional<ScaleBar> scale_bar;  // absent when the ground distance is not known
  QRect scale_text;
};
inline constexpr int SCALE_LINE = 3;  // rows of the scale bar's line
Layout layout(QSize picture, const Legend& legend, const std::optional<GeoTransform>& gt, const QString& crs_wkt,
              const QFont& font);

// The legend's box as painted (box.size(), opaque RGBA8888).
QImage box_picture(const Layout& l, const Legend& legend, const QFont& font);

// The picture with the legend drawn in, strip by strip: rows beyond the picture (when it grew)
// are white and transparent.
region_save::Strips with_legend(const region_save::Strips& picture, const Legend& legend,
                                const std::optional<GeoTransform>& gt, const QString& crs_wkt, const QFont& font);

}  // namespace map_legend
