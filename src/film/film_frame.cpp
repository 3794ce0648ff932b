/*
 * Builds the still pictures of a film of dated rasters. stack_dates() maps dates to files, span()
 * picks a range of them, map_under() and layer_picture() make the picture of one raster, and
 * compose_frame() sets it above a date stamp and a colour bar. Sizes come from one layout(), so
 * frame_size() and compose_frame() agree for the same non-empty `shown`. Where a map or layer
 * can't be made, a null image is returned.
 */
#include "film_frame.h"

#include "file_filter.h"
#include "pixel_blend.h"
#include "resample.h"
#include "static_map.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace film {

QMap<QString, QString> stack_dates(const QString& folder) {
  QMap<QString, QString> out;
  const QDir dir(folder);
  const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.ts.cm.data.geo.tif")}, QDir::Files, QDir::Name);
  for (const QFileInfo& f : files) {
    const auto [accepted, kind] = checkname(f.fileName());
    if (!accepted || kind != FileFilter::TS) continue;
    // The eight characters from index 9 become the key, with no check that they form a date. Of
    // two files with the same key, the later in name order stays.
    out.insert(f.fileName().mid(9, 8), f.absoluteFilePath());
  }
  return out;
}

// toInt() accepts a sign, so without the digit test "2024+1+5" would pass as 5 January 2024.
// isValid() then refuses days such as 20230229.
std::optional<QDate> parse_date(const QString& t) {
  if (t.size() != 8) return std::nullopt;
  for (const QChar c : t)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  const QDate d(t.left(4).toInt(), t.mid(4, 2).toInt(), t.mid(6, 2).toInt());
  if (!d.isValid()) return std::nullopt;
  return d;
}

QStringList span(const QMap<QString, QString>& dates, const QString& from, const QString& to) {
  QStringList out;
  // Keys of eight digits sort as text in date order, and QMap iterates in ascending order. Both
  // ends are included; an empty one leaves its side open.
  for (auto it = dates.cbegin(); it != dates.cend(); ++it)
    if ((from.isEmpty() || it.key() >= from) && (to.isEmpty() || it.key() <= to)) out << it.key();
  return out;
}

QSize scaled_size(QSize picture, int longest) {
  if (longest <= 0 || picture.isEmpty()) return picture;
  // With `longest` 1000, a picture of 4000 × 1000 gives k = 0.25 and so 1000 × 250; a smaller
  // picture is enlarged. The max() below keeps a thin side from rounding to 0.
  const double k = double(longest) / double(std::max(picture.width(), picture.height()));
  return QSize(std::max(1, int(std::lround(picture.width() * k))), std::max(1, int(std::lround(picture.height() * k))));
}

QString stamp_text(const QString& d) {
  if (!parse_date(d)) return d;
  return d.left(4) + QLatin1Char('-') + d.mid(4, 2) + QLatin1Char('-') + d.mid(6, 2);
}

namespace {

struct Layout {
  QSize frame;
  int stamp_top = 0, stamp_h = 0;
  int bar_top = 0, bar_h = 0;
};

Layout layout(QSize shown, const ColourBarLook& bar, const QFont& font, bool even) {
  const QFontMetrics fm(font);
  Layout l;
  l.stamp_top = shown.height();
  l.stamp_h = fm.height() + 2 * colour_bar_paint::OUTER_PAD;
  l.bar_top = l.stamp_top + l.stamp_h;
  l.bar_h = colour_bar_paint::height(bar, fm);
  // A narrow picture gets a wider frame: compose_frame() draws it at the left and the rest beside
  // it stays white.
  int w = std::max(shown.width(), MIN_FRAME_WIDTH);
  int h = l.bar_top + l.bar_h;
  if (even) {
    w += w % 2;
    h += h % 2;
  }
  l.frame = QSize(w, h);
  return l;
}

}  // namespace

QSize frame_size(QSize shown, const ColourBarLook& bar, const QFont& font, bool even) {
  return layout(shown, bar, font, even).frame;
}

QImage compose_frame(const QImage& picture, QSize shown, const ColourBarLook& bar, const QString& stamp,
                     const QFont& font, bool even) {
  if (shown.isEmpty()) shown = picture.size();
  const Layout l = layout(shown, bar, font, even);
  QImage frame(l.frame, QImage::Format_RGB32);
  frame.fill(Qt::white);
  // Transparent parts (no data, beside the raster) are white, as in a saved picture.
  QImage opaque = picture.convertToFormat(QImage::Format_RGB32);
  if (opaque.size() != shown) opaque = opaque.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QPainter p(&frame);
  p.drawImage(0, 0, opaque);
  p.setFont(font);
  p.setPen(QColor(0x40, 0x40, 0x40));
  const QFontMetrics fm(font);
  p.drawText(colour_bar_paint::OUTER_PAD, l.stamp_top + colour_bar_paint::OUTER_PAD + fm.ascent(), stamp);
  // Ended here because a second painter can't begin on the image while this one is active.
  p.end();
  // The bar as the saved colour bar paints it, on white.
  const QImage b = colour_bar_paint::picture(bar, QSize(l.frame.width(), l.bar_h), font, true);
  QPainter q(&frame);
  q.drawImage(0, l.bar_top, b);
  return frame;
}

QImage map_under(StaticMap& map, const TifData& t, QStringList* missing_tiles) {
  if (!t.aff) return {};
  const auto [rows, cols] = t.shape();
  if (rows <= 0 || cols <= 0) return {};
  const GeoTransform& a = *t.aff;
  const int level = composition::map_level(std::fabs(a.a));
  // Widened by half a pixel at both ends: with a.a = 0.5 and lonmin = 10 the span starts at 9.75.
  // For the latitudes the signs suit a negative a.e.
  const StaticMap::Span rlon{t.lonmin - a.a / 2, t.lonmax + a.a / 2};
  const StaticMap::Span rlat{t.latmin + a.e / 2, t.latmax - a.e / 2};
  auto [pic, missing] = map.orvelmap(level, rlon, rlat);
  // Handed out before the null test, so the caller learns of missing tiles even when there is no
  // picture.
  if (missing_tiles) *missing_tiles = missing;
  if (pic.isNull()) return {};
  const QImage opaque = pic.convertToFormat(QImage::Format_RGB32);
  const QSize size(cols, rows);
  return resample::scale(resample::rows_of(opaque), QRectF(0, 0, opaque.width(), opaque.height()), size,
                         QRect(QPoint(0, 0), size), resample::Output::Opaque, false);
}

QImage layer_picture(const TifData& t, const composition::Choice& choice, const QImage& under) {
  if (!choice.kind || !t.has_render()) return {};
  const QImage layer = t.render_image(*choice.kind);
  if (layer.isNull()) return {};
  // A map of another size than the layer is not blended. In that case, or when blend() gives a
  // null image, the layer is returned alone.
  if (!under.isNull() && under.size() == layer.size() && choice.blend != pixel_blend::BlendMode::None) {
    const pixel_blend::LayerOperand op = pixel_blend::layer_operand(layer);
    const QImage blended = pixel_blend::blend(op.whitened, under, op.mask, choice.blend);
    if (!blended.isNull()) return blended.convertToFormat(QImage::Format_RGB32);
  }
  return layer.convertToFormat(QImage::Format_RGB32);
}

}  // namespace film
