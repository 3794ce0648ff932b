/*
 * Works out where a legend box sits on a picture, paints that box once, and copies its rows over
 * the picture's as strips are asked for. The layout comes first and fixes the final size; painting
 * and strip merging both read it, so text, bar and box share one set of picture coordinates. The
 * scale bar's length depends on the ground distance at its own position, which is why it is chosen
 * inside the layout. Without a transform or a usable ground distance the box keeps its height and
 * the scale row stays empty.
 */
#include "map_legend.h"

#include "file_filter.h"
#include "ground_scale.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace map_legend {

namespace {

const QColor INK(0x40, 0x40, 0x40);
constexpr int MARGIN = 8;  // between the picture's edges and the box
constexpr int PAD = 6;     // inside the box
constexpr int GAP = 4;     // between the lines of the box
constexpr int BAR_WIDTH = 240;
constexpr int TICK = 8;  // the scale bar's end ticks

QString iso_date(const QString& yyyymmdd) {
  return yyyymmdd.left(4) + QLatin1Char('-') + yyyymmdd.mid(4, 2) + QLatin1Char('-') + yyyymmdd.mid(6, 2);
}

}  // namespace

// The dates are cut out by fixed position, relying on checkname having accepted the path: in the
// two-date kinds the first starts at character 4 and the second at 13, in a time-series name at 0
// and 9.
QString title_of(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  const auto [accepted, kind] = checkname(path);
  if (accepted && (kind == FileFilter::DIF || kind == FileFilter::UNW))
    return iso_date(name.mid(4, 8)) + QStringLiteral(" – ") + iso_date(name.mid(13, 8));
  if (accepted && kind == FileFilter::TS)
    return iso_date(name.mid(0, 8)) + QStringLiteral(" – ") + iso_date(name.mid(9, 8));
  return QFileInfo(path).completeBaseName();
}

QString distance_text(double metres) {
  const auto number = [](double v) { return QString::number(v, 'g', 12); };
  if (metres >= 1000) return number(metres / 1000) + QStringLiteral(" km");
  return number(metres) + QStringLiteral(" m");
}

// With 30 m per pixel and 100 pixels, the limit is 3000 m, so 2000 m wins and the bar is
// lround(66.67) = 67 pixels long. The negated comparison also turns NaN away.
std::optional<ScaleBar> scale_bar(double mpp, int max_pixels) {
  if (!(mpp > 0) || !std::isfinite(mpp) || max_pixels < 1) return std::nullopt;
  const double most = mpp * max_pixels;
  double best = 0;
  const int top = int(std::floor(std::log10(most)));
  // One decade either side of the estimate covers a logarithm that rounds across a power of ten.
  for (int e = top - 1; e <= top + 1; ++e)
    for (const double k : {1.0, 2.0, 5.0}) {
      // 10^e from a whole power or its inverse, so that 0.5 and 5000 come out exact.
      const double v = e >= 0 ? k * std::pow(10.0, e) : k / std::pow(10.0, -e);
      // The small tolerance keeps a distance that equals the limit but for rounding.
      if (v <= most * (1 + 1e-12)) best = std::max(best, v);
    }
  const int pixels = int(std::lround(best / mpp));
  // A very short limit can round to no pixels: at 4.9 m per pixel and one pixel, 2 m gives 0.
  if (!(best > 0) || pixels < 1) return std::nullopt;
  return ScaleBar{best, pixels, distance_text(best)};
}

Layout layout(QSize picture, const Legend& legend, const std::optional<GeoTransform>& gt, const QString& crs_wkt,
              const QFont& font) {
  const QFontMetrics fm(font);
  const int bar_w = BAR_WIDTH + colour_bar_paint::right_pad(legend.bar, fm);
  const int bar_h = colour_bar_paint::height(legend.bar, fm);
  const int line_h = fm.height();
  const int inner_w = std::max({bar_w, fm.horizontalAdvance(legend.title), 120});
  const int scale_h = std::max(TICK, line_h);
  const QSize box_size(inner_w + 2 * PAD, PAD + line_h + GAP + bar_h + GAP + scale_h + PAD);
  Layout l;
  // Width and height grow independently. A box 120 high on a picture 100 high needs 136 rows, and
  // its top then lies at row 8.
  l.size = picture.expandedTo(box_size + QSize(2 * MARGIN, 2 * MARGIN));
  l.box = QRect(QPoint(MARGIN, l.size.height() - MARGIN - box_size.height()), box_size);
  const int x0 = l.box.x() + PAD;
  l.title = QRect(x0, l.box.y() + PAD, inner_w, line_h);
  l.bar = QRect(x0, l.title.bottom() + 1 + GAP, bar_w, bar_h);
  const int scale_top = l.bar.bottom() + 1 + GAP;
  // The line sits at the middle of its row, the ticks around it; its text to the right.
  l.scale = QPoint(x0, scale_top + (scale_h - SCALE_LINE) / 2);
  if (gt) {
    const auto mpp = ground_scale::metres_per_pixel(*gt, crs_wkt, l.scale.x(), l.scale.y() + SCALE_LINE / 2.0);
    // Room for the distance text is set aside first, because the text stands to the right of the
    // line.
    const int room = inner_w - fm.horizontalAdvance(QStringLiteral("0000 km")) - GAP;
    if (mpp) l.scale_bar = scale_bar(*mpp, std::max(1, room));
  }
  if (l.scale_bar)
    l.scale_text =
        QRect(l.scale.x() + l.scale_bar->pixels + GAP, scale_top, fm.horizontalAdvance(l.scale_bar->text) + 1, scale_h);
  return l;
}

QImage box_picture(const Layout& l, const Legend& legend, const QFont& font) {
  QImage img(l.box.size(), QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setFont(font);
    // The layout is in picture coordinates, while this image starts at the box's corner.
    p.translate(-l.box.topLeft());
    p.setPen(INK);
    // A one-pixel outline reaches one past the rectangle's width and height, hence the shrink.
    p.drawRect(l.box.adjusted(0, 0, -1, -1));
    p.drawText(l.title, Qt::AlignLeft | Qt::AlignVCenter, legend.title);
    colour_bar_paint::paint(p, l.bar, legend.bar, font);
    if (l.scale_bar) {
      // The line covers exactly the pixels of its distance; the ticks stand at its two ends.
      const int x = l.scale.x(), y = l.scale.y(), n = l.scale_bar->pixels;
      p.fillRect(QRect(x, y, n, SCALE_LINE), Qt::black);
      const int t0 = y + SCALE_LINE / 2 - TICK / 2;
      p.fillRect(QRect(x, t0, 1, TICK), Qt::black);
      p.fillRect(QRect(x + n - 1, t0, 1, TICK), Qt::black);
      p.setPen(Qt::black);
      p.drawText(l.scale_text, Qt::AlignLeft | Qt::AlignVCenter, l.scale_bar->text);
    }
  }
  // Same four-byte format as the strips, so with_legend can copy rows directly.
  return img.convertToFormat(QImage::Format_RGBA8888);
}

region_save::Strips with_legend(const region_save::Strips& picture, const Legend& legend,
                                const std::optional<GeoTransform>& gt, const QString& crs_wkt, const QFont& font) {
  if (!picture.valid()) return picture;
  const Layout l = layout(QSize(picture.width, picture.height), legend, gt, crs_wkt, font);
  const QImage box = box_picture(l, legend, font);
  // The captures are copies, so the strips can outlive this call's arguments.
  auto rows = [picture, l, box](int y, int n) -> QImage {
    if (y < 0 || n <= 0 || y + n > l.size.height()) return {};
    QImage out(l.size.width(), n, QImage::Format_RGBA8888);
    if (out.isNull()) return {};
    out.fill(QColor(255, 255, 255, 0));
    if (y < picture.height) {
      const int m = std::min(n, picture.height - y);
      const QImage part = picture.rows(y, m);
      // A failed or unexpected strip fails this one too, before the row copies rely on its size
      // and format.
      if (part.size() != QSize(picture.width, m) || part.format() != QImage::Format_RGBA8888) return {};
      for (int r = 0; r < m; ++r) std::memcpy(out.scanLine(r), part.constScanLine(r), std::size_t(picture.width) * 4);
    }
    // Only the rows shared by strip and box are copied: for box rows 372 to 491, a strip of 20
    // from row 480 takes 12, starting at box row 108.
    const int b0 = std::max(y, l.box.top()), b1 = std::min(y + n, l.box.bottom() + 1);
    for (int r = b0; r < b1; ++r)
      std::memcpy(out.scanLine(r - y) + std::size_t(l.box.x()) * 4, box.constScanLine(r - l.box.top()),
                  std::size_t(box.width()) * 4);
    return out;
  };
  return region_save::Strips{l.size.width(), l.size.height(), std::move(rows)};
}

}  // namespace map_legend
