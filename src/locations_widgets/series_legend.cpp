/*
 * Draws the line-and-marker sample of a series and the marker shapes themselves, and cuts long
 * labels. The preview widget only stores a colour and a shape and hands them to
 * paint_series_preview, which sets pen and brush and leaves the shape to paint_marker. The series
 * list's delegate calls the same function, so both samples look alike.
 */
#include "series_legend.h"

#include <QPainter>
#include <QPolygonF>
#include <QTransform>

#include <cmath>
#include <numbers>

QString wrap_label_by_chars(const QString& text, int max_chars) {
  if (max_chars <= 0) return text;
  QString t = text;
  // CR LF has to go first; replacing lone CRs before it would turn each pair into two breaks.
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList out;
  for (const QString& line : t.split(QLatin1Char('\n'))) {
    // Counting code points rather than UTF-16 units keeps a surrogate pair from being split. With
    // max_chars 4, a line of 10 gives pieces of 4, 4 and 2; an empty line is kept as it is.
    const QList<uint> cps = line.toUcs4();
    if (cps.size() <= max_chars) {
      out << line;
      continue;
    }
    for (qsizetype i = 0; i < cps.size(); i += max_chars) {
      const qsizetype n = std::min<qsizetype>(max_chars, cps.size() - i);
      out << QString::fromUcs4(reinterpret_cast<const char32_t*>(cps.constData() + i), n);
    }
  }
  return out.join(QLatin1Char('\n'));
}

namespace {

// Corners around (cx, cy), corner i at −90° + step·i (y pointing down) and at distance radius(i).
template <typename Radius>
QPolygonF star_polygon(double cx, double cy, int corners, double step_deg, Radius radius) {
  QPolygonF p;
  for (int i = 0; i < corners; ++i) {
    const double a = (-90.0 + step_deg * i) * std::numbers::pi / 180.0;
    const double r = radius(i);
    p << QPointF(cx + r * std::cos(a), cy + r * std::sin(a));
  }
  return p;
}

}  // namespace

void paint_marker(QPainter& painter, const QPointF& c, double size, MarkerShape shape) {
  const double half = size / 2, xm = c.x(), y = c.y();
  const QRectF square(xm - half, y - half, size, size);
  switch (shape) {
    case MarkerShape::Rectangle:
      painter.drawRect(square);
      break;
    case MarkerShape::RotatedRectangle: {
      QTransform t;
      // The calls apply to the points in reverse: centre to the origin, turn, move back. The
      // corners end up half·√2 from the centre, so size 8 gives a diamond about 11.3 across.
      t.translate(xm, y);
      t.rotate(45);
      t.translate(-xm, -y);
      painter.drawPolygon(t.map(QPolygonF(square)));
      break;
    }
    case MarkerShape::Triangle:
      painter.drawPolygon(
          QPolygonF({QPointF(xm, y - half), QPointF(xm - half, y + half), QPointF(xm + half, y + half)}));
      break;
    case MarkerShape::Star:
      // Ten corners 36° apart alternate between tip and notch, starting with a tip at the top. For
      // size 8 the radii are 4 and 1.8.
      painter.drawPolygon(star_polygon(xm, y, 10, 36.0, [half](int i) { return i % 2 == 0 ? half : half * 0.45; }));
      break;
    case MarkerShape::Pentagon:
      painter.drawPolygon(star_polygon(xm, y, 5, 72.0, [half](int) { return half; }));
      break;
    default:
      painter.drawEllipse(square);
      break;
  }
}

void paint_series_preview(QPainter& painter, const QRect& rect, const QColor& color, MarkerShape shape) {
  const int w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0) return;
  // For a 58 × 20 rectangle at the origin the line runs from x 6 to 52 at y 10, with the marker at
  // x 29.
  const int y = rect.top() + h / 2;
  const int x1 = rect.left() + 6, x2 = rect.left() + w - 6;
  const int xm = (x1 + x2) / 2;
  painter.save();
  const QPen pen(color, 2);
  painter.setPen(pen);
  painter.drawLine(x1, y, x2, y);
  painter.setBrush(color);
  paint_marker(painter, QPointF(xm, y), 8, shape);
  painter.restore();
}

LegendPreviewWidget::LegendPreviewWidget(const QColor& color, MarkerShape shape, QWidget* parent)
    : QWidget(parent), _color(color), _shape(shape) {
  setFixedSize(58, 20);
}

void LegendPreviewWidget::set_color(const QColor& color) {
  _color = color;
  update();
}

void LegendPreviewWidget::set_marker_shape(MarkerShape shape) {
  _shape = shape;
  update();
}

void LegendPreviewWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  paint_series_preview(p, rect(), _color, _shape);
}
