#pragma once

#include "atomic_file.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <optional>

class QFontMetrics;
class QPainter;
class QRect;

// What a colour bar shows: a palette as a horizontal gradient, optionally with a scale underneath
// (base line, three ticks, the minimum, middle and maximum values and a unit). The status bar's
// widget and the headless export both paint it through these functions, so a saved bar is the
// one on screen.
struct ColourBarLook {
  QList<QColor> colors;  // the stops in use, already expanded when doubled
  bool reversed = false;
  bool grayscale = false;  // black to white, without a scale
  bool show_scale = false;
  double scale_min = -12;  // as given: typed ends keep their fraction
  double scale_max = 12;
  QString unit = QStringLiteral("cm");
  // Said under the bar in place of the ticks and values, when values would mislead (all zero).
  QString note;
};

namespace colour_bar_paint {

inline constexpr int BAR_HEIGHT = 18;
inline constexpr int OUTER_PAD = 4;
inline constexpr int TICK_LEN = 6;
inline constexpr int TICK_GAP = 3;
inline constexpr int UNIT_GAP = 6;
inline const QColor FLAT_GREY{0x7a, 0x7a, 0x7a};

// The stops for `colors`, expanded when doubled: c1, c2, c2, …, cn, cn, c1, c1, …, cn, cn, c1.
QList<QColor> expand_doubled(const QList<QColor>& colors);
// The stops of the palette `name` (the default palette when there is no such one; `name` then
// says which was used), expanded when doubled; one flat grey without any palette.
QList<QColor> palette_stops(QString& name, bool doubled);
// Left edge of a text `advance` wide centred on x, kept within x0 … x1 (the right bound wins).
int draw_centered_left(int x, int advance, int x0, int x1);
// The label of one end of a scale: the shortest decimal text of the value, no trailing zeros.
QString end_text(double v);
// The middle label of a scale from mn to mx: their mean with one decimal more than the ends need
// (so 0.5 between whole ends, 0.25 between -0.5 and 1), without trailing zeros.
QString middle_text(double mn, double mx);
// "[unit]", or nothing without a unit.
QString unit_text(const QString& unit);
// The room right of the bar that the unit takes.
int right_pad(const ColourBarLook& look, const QFontMetrics& fm);
// The height the bar needs with this font.
int height(const ColourBarLook& look, const QFontMetrics& fm);

// A value text of the scale and where it is drawn.
struct ScaleLabel {
  QString text;
  int left = 0;   // left edge
  int width = 0;  // advance in the font
};
// The value texts of the scale painted into `rect`, left to right, none overlapping another: the
// minimum, middle and maximum as given while they fit; otherwise in three significant digits
// with an exponent, then without the middle, then the ends elided to half the bar each.
QList<ScaleLabel> scale_labels(const QRect& rect, const ColourBarLook& look, const QFontMetrics& fm);

void paint(QPainter& painter, const QRect& rect, const ColourBarLook& look, const QFont& font);

// The bar as a picture of `size`: on white for JPEG, transparent otherwise.
QImage picture(const ColourBarLook& look, QSize size, const QFont& font, bool jpeg);

// Saves the picture: JPEG (quality 95, on white) at the very path for .jpg/.jpeg, otherwise PNG
// (transparent) with the extension replaced by .png. The path written, or nothing with the
// system's reason in `error`. Written whole or not at all.
std::optional<QString> save(const ColourBarLook& look, QSize size, const QFont& font, const QString& path,
                            QString* error = nullptr, AtomicFile::Replace replace = AtomicFile::Replace::Allow);

}  // namespace colour_bar_paint
