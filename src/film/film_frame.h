#pragma once

#include "color_bar_painter.h"
#include "composition_plan.h"
#include "tifdata.h"

#include <QDate>
#include <QFont>
#include <QImage>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class StaticMap;

// One frame of a stack's film and the dates it is made of. A frame is the date's picture at the
// top (untouched, so a frame holds the very pixels of a save of that date), and below it on white
// the date and the colour bar with its scale and unit, the same for every frame of a film.
namespace film {

// The time-series files of `folder` by observation date (YYYYMMDD → path): the names that the
// naming rule accepts as time-series files, hidden files left out.
QMap<QString, QString> stack_dates(const QString& folder);

// A date text YYYYMMDD that is a calendar date.
std::optional<QDate> parse_date(const QString& yyyymmdd);

// The dates of `dates` from `from` to `to` (both included, YYYYMMDD; empty for no bound), in
// date order.
QStringList span(const QMap<QString, QString>& dates, const QString& from, const QString& to);

// The size a picture of `picture` is shown at in a frame whose longer picture side is `longest`
// pixels (0: its own size); never below one pixel.
QSize scaled_size(QSize picture, int longest);

// Frames are at least this wide, so that the colour bar's labels fit under a narrow raster.
inline constexpr int MIN_FRAME_WIDTH = 240;

// The frame of a picture shown at `shown` size (its own when empty): the picture at the top left,
// then the stamp line and the colour bar beneath it, on white. With `even`, both sides are made
// even (H.264 takes no odd side) by a white row or column.
QImage compose_frame(const QImage& picture, QSize shown, const ColourBarLook& bar, const QString& stamp,
                     const QFont& font, bool even);
// The size compose_frame gives.
QSize frame_size(QSize shown, const ColourBarLook& bar, const QFont& font, bool even);

// "2023-02-12" for a date text 20230212 (other texts unchanged): the stamp of a frame.
QString stamp_text(const QString& yyyymmdd);

// The map under the layers' raster at the raster's own resolution (opaque), from the tiles that
// `map` has cached, at the level a window draws at zoom 1. Null when nothing of it can be made.
QImage map_under(StaticMap& map, const TifData& layers, QStringList* missing_tiles = nullptr);

// The layers' rendering `choice` as the window shows it over `under` (map_under; null: no map,
// the rendering on white), opaque.
QImage layer_picture(const TifData& layers, const composition::Choice& choice, const QImage& under);

}  // namespace film
