/*
 * Draws a colour bar and, when asked, its scale. The drawing itself happens in paint(); picture()
 * runs it on a fresh image, and save() encodes that image through an AtomicFile. Both paint() and
 * scale_labels() work out the bar's ends x0 and x1 from the rectangle, OUTER_PAD and right_pad(),
 * so a change to that geometry has to be made in both or the values leave their ticks. No state is
 * kept between calls.
 */
#include "color_bar_painter.h"

#include "decimal_text.h"
#include "palette_store.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace colour_bar_paint {

namespace {

const QColor INK(0x40, 0x40, 0x40);
const QString DEFAULT_PALETTE = QStringLiteral("default");

}  // namespace

// Repeats each colour, then the whole list, then moves the first entry to the end: A, B becomes A
// A B B A A B B and finally A B B A A B B A, four stops per colour. An empty list stays empty.
QList<QColor> expand_doubled(const QList<QColor>& colors) {
  QList<QColor> twice;
  twice.reserve(colors.size() * 2);
  for (const QColor& c : colors) twice << c << c;
  QList<QColor> out = twice + twice;
  if (!out.isEmpty()) out.append(out.takeFirst());
  return out;
}

QList<QColor> palette_stops(QString& name, bool doubled) {
  QList<QColor> colors = PaletteStore::colors(name);
  if (colors.isEmpty() && name != DEFAULT_PALETTE) {
    name = DEFAULT_PALETTE;
    colors = PaletteStore::colors(name);
  }
  if (doubled) colors = expand_doubled(colors);
  // Added after the doubling, so the grey stays a single stop, which paint() handles apart.
  if (colors.isEmpty()) colors = {FLAT_GREY};
  return colors;
}

// The bound x1 is applied last, so a text wider than the range sticks out at the left. With x = 50
// and an advance of 21 the edge is floor(39.5) = 39 before the bounds.
int draw_centered_left(int x, int advance, int x0, int x1) {
  int left = int(std::floor(x - advance / 2.0));
  left = std::max(left, x0);
  left = std::min(left, x1 - advance);
  return left;
}

namespace {

// Digits after the decimal point of a decimal text.
int decimals_of(const QString& text) {
  const qsizetype dot = text.indexOf(QLatin1Char('.'));
  return dot < 0 ? 0 : int(text.size() - dot - 1);
}

}  // namespace

QString end_text(double v) {
  return decimal_text(v);
}

QString middle_text(double mn, double mx) {
  // For ends -0.5 and 1 this is max(1, 0) + 1 = 2 digits, enough for their mean 0.25.
  const int decimals = std::max(decimals_of(end_text(mn)), decimals_of(end_text(mx))) + 1;
  // The mean of two doubles, halved apart so that large ends do not overflow.
  const double mid = mn / 2.0 + mx / 2.0;
  // Rounded to the digits the ends can give, which also hides the binary error of the mean.
  QString t = fixed_text(mid, std::min(decimals, 17));
  // Zeros are stripped only behind a point, so a text "10" keeps its zero, while "0.0" shrinks to
  // "0." and then "0".
  if (t.contains(QLatin1Char('.'))) {
    while (t.endsWith(QLatin1Char('0'))) t.chop(1);
    if (t.endsWith(QLatin1Char('.'))) t.chop(1);
  }
  return t;
}

QString unit_text(const QString& unit) {
  return unit.isEmpty() ? QString() : QLatin1Char('[') + unit + QLatin1Char(']');
}

int right_pad(const ColourBarLook& look, const QFontMetrics& fm) {
  if (!look.show_scale) return 0;
  const QString unit = unit_text(look.unit);
  return unit.isEmpty() ? 0 : fm.horizontalAdvance(unit) + UNIT_GAP;
}

int height(const ColourBarLook& look, const QFontMetrics& fm) {
  if (!look.show_scale) return BAR_HEIGHT + 2 * OUTER_PAD;
  // With a font 12 pixels high: 18 + 6 + 3 + 12 + 2 + 8 = 49.
  return BAR_HEIGHT + TICK_LEN + TICK_GAP + fm.height() + 2 + 2 * OUTER_PAD;
}

QList<ScaleLabel> scale_labels(const QRect& rect, const ColourBarLook& look, const QFontMetrics& fm) {
  const int x0 = rect.left() + OUTER_PAD;
  // QRect::right() is left + width - 1: a rectangle 200 wide from 0 gives x0 = 4 and right = 194,
  // and a unit taking 30 leaves x1 = 164.
  const int right = rect.right() - OUTER_PAD - 1;
  const int x1 = right - right_pad(look, fm);
  const int xc = int(std::floor((x0 + x1) / 2.0));
  const double mn = std::min(look.scale_min, look.scale_max);
  const double mx = std::max(look.scale_min, look.scale_max);
  // Room between two neighbouring texts, so that "-5" "0" never read as "-50".
  const int gap = std::max(4, fm.horizontalAdvance(QLatin1Char(' ')));
  // The end texts are centred on x0 and x1 and then pushed inward by the bounds, so they start at
  // x0 and end at x1.
  const auto place = [&](const QString& text, int x) {
    const int w = fm.horizontalAdvance(text);
    return ScaleLabel{text, draw_centered_left(x, w, x0, x1), w};
  };
  const auto apart = [&](const QList<ScaleLabel>& labels) {
    for (qsizetype i = 1; i < labels.size(); ++i)
      if (labels[i - 1].left + labels[i - 1].width + gap > labels[i].left) return false;
    return true;
  };
  QList<ScaleLabel> labels{place(end_text(mn), x0), place(middle_text(mn, mx), xc), place(end_text(mx), x1)};
  if (apart(labels)) return labels;
  // Long numbers (many digits either side of the point) in their leading digits.
  const auto compact = [](double v) { return significant_text(v, std::fabs(v) < 1e4 ? 5 : 3); };
  // Magnitudes under 10000 keep five digits here, larger ones three. The middle is the mean of the
  // values themselves, not of their shortened texts.
  labels = {place(compact(mn), x0), place(compact(mn / 2.0 + mx / 2.0), xc), place(compact(mx), x1)};
  if (apart(labels)) return labels;
  // Without the middle the maximum moves to index 1, where the elision below reads it.
  labels.removeAt(1);
  if (apart(labels)) return labels;
  // A bar too narrow for two texts: each end keeps half of it.
  const int half = std::max(0, (x1 - x0 + 1 - gap) / 2);
  // With x0 = 4, x1 = 43 and a gap of 4, half is (40 - 4) / 2 = 18: the minimum may reach 22 and
  // the maximum starts no earlier than 26.
  const QString lo = fm.elidedText(labels[0].text, Qt::ElideRight, half);
  const QString hi = fm.elidedText(labels[1].text, Qt::ElideRight, half);
  const int hi_w = fm.horizontalAdvance(hi);
  return {ScaleLabel{lo, x0, fm.horizontalAdvance(lo)}, ScaleLabel{hi, x1 + 1 - hi_w, hi_w}};
}

void paint(QPainter& painter, const QRect& rect, const ColourBarLook& look, const QFont& font) {
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setFont(font);
  const QFontMetrics fm(font);
  const int x0 = rect.left() + OUTER_PAD;
  const int top = rect.top() + OUTER_PAD;
  const int right = rect.right() - OUTER_PAD - 1;
  const int x1 = right - right_pad(look, fm);
  // No room for a bar once the unit has its share: nothing is drawn, and the widths below stay
  // positive.
  if (x1 <= x0) return;

  QList<QColor> stops;
  if (look.grayscale)
    stops = {QColor(0, 0, 0), QColor(255, 255, 255)};
  else
    stops = look.colors.isEmpty() ? QList<QColor>{FLAT_GREY} : look.colors;
  if (look.reversed && !look.grayscale) std::reverse(stops.begin(), stops.end());

  QLinearGradient grad(QPointF(x0, 0), QPointF(x1 + 1, 0));
  const qsizetype n = stops.size();
  // A single stop would divide by n - 1 = 0 in the loop. Five stops land at 0, 0.25, 0.5, 0.75 and
  // 1.
  if (n == 1) {
    grad.setColorAt(0, stops.first());
    grad.setColorAt(1, stops.first());
  } else {
    for (qsizetype i = 0; i < n; ++i) grad.setColorAt(double(i) / double(n - 1), stops[i]);
  }
  painter.fillRect(QRect(x0, top, x1 - x0 + 1, BAR_HEIGHT), grad);
  painter.setPen(QPen(INK, 1));
  painter.setBrush(Qt::NoBrush);
  // A one-pixel outline covers one pixel more than its rectangle each way, so the sizes are one
  // less than those of the fill.
  painter.drawRect(QRect(x0, top, x1 - x0, BAR_HEIGHT - 1));

  if (!look.show_scale || look.grayscale) return;

  const int base = top + BAR_HEIGHT - 1;
  painter.drawLine(x0, base, x1, base);
  const int xc = int(std::floor((x0 + x1) / 2.0));
  // drawText() takes the baseline, hence the ascent.
  const int text_y = base + TICK_LEN + TICK_GAP + fm.ascent();
  if (!look.note.isEmpty()) {
    const QString note = fm.elidedText(look.note, Qt::ElideRight, x1 - x0 + 1);
    const int w = fm.horizontalAdvance(note);
    // An elided note may be x1 - x0 + 1 wide; bounded by x1 instead of x1 + 1 it would start left
    // of x0.
    painter.drawText(draw_centered_left(xc, w, x0, x1 + 1), text_y, note);
  } else {
    // The middle tick stays even where scale_labels() drops the middle text.
    for (int x : {x0, xc, x1}) painter.drawLine(x, base, x, base + TICK_LEN);
    for (const ScaleLabel& label : scale_labels(rect, look, fm)) painter.drawText(label.left, text_y, label.text);
  }
  const QString unit = unit_text(look.unit);
  if (!unit.isEmpty()) painter.drawText(x1 + UNIT_GAP, text_y, unit);
}

QImage picture(const ColourBarLook& look, QSize size, const QFont& font, bool jpeg) {
  // An empty size would give a null image, on which no painter can begin.
  size = size.expandedTo(QSize(1, 1));
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(jpeg ? Qt::white : Qt::transparent);
  QPainter p(&img);
  paint(p, img.rect(), look, font);
  return img;
}

std::optional<QString> save(const ColourBarLook& look, QSize size, const QFont& font, const QString& path,
                            QString* error, AtomicFile::Replace replace) {
  const QFileInfo fi(path);
  const QString ext = fi.suffix().toLower();
  const bool jpeg = ext == QLatin1String("jpg") || ext == QLatin1String("jpeg");
  QString out = path;
  if (!jpeg) {
    // The extension is what follows the last dot of the file name (not of a folder).
    const QString name = fi.fileName();
    // "a.b/bar.tif" becomes "a.b/bar.png". A name whose only dot comes first, such as ".bar",
    // counts as all stem and becomes ".bar.png".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    out = path.left(path.size() - name.size()) + stem + QStringLiteral(".png");
  }
  const QImage img = picture(look, size, font, jpeg);
  AtomicFile file(out, replace);
  const bool encoded = file.open() && (jpeg ? img.save(&file, "JPEG", 95) : img.save(&file, "PNG"));
  // A failed encoding without a file error is cancelled and given its own reason. When the file
  // does have an error text, control goes on to commit(), whose failure branch passes that text
  // on.
  if (!encoded && file.error_text().isEmpty()) {
    file.cancel();
    if (error) *error = QStringLiteral("encoding failed");
    return std::nullopt;
  }
  if (!file.commit()) {
    if (error) *error = file.error_text();
    return std::nullopt;
  }
  return out;
}

}  // namespace colour_bar_paint
