/*
 * Shows a palette as a bar with an optional value scale, on screen or saved as a picture. The
 * setters store the state, look() gathers it into one ColourBarLook, and colour_bar_paint does the
 * measuring, painting and saving from that, so both outputs follow the same state. Changes to the
 * scale also recompute the fixed height and the right padding.
 */
#include "color_bar.h"

#include "color_bar_painter.h"
#include "palette_store.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The value as given (a typed end keeps its fraction), kept finite so that every label has a text.
double kept_finite(double v) {
  // Has to come before the clamp: comparisons with NaN are false, so std::clamp would hand it
  // back. An infinity becomes the largest double of its sign.
  if (std::isnan(v)) return 0;
  return std::clamp(v, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
}

}  // namespace

ColorBar::ColorBar(const QString& palette_name, QWidget* parent, bool doubled, bool clickable,
                   const QString& click_title)
    : QWidget(parent),
      _clickable(clickable),
      _click_title(click_title),
      _palette_name(palette_name),
      _doubled(doubled) {
  setMinimumWidth(120);
  // _palette_name already equals the name here; _colors_built being false is what makes this first
  // call build the stops.
  set_palette(palette_name);
  _recalc_fixed_height();
}

QStringList ColorBar::available_palette_names() {
  QStringList names = PaletteStore::names();
  names.sort();
  return names;
}

QList<QColor> ColorBar::expand_doubled(const QList<QColor>& colors) {
  return colour_bar_paint::expand_doubled(colors);
}

int ColorBar::draw_centered_left(int x, int advance, int x0, int x1) {
  return colour_bar_paint::draw_centered_left(x, advance, x0, x1);
}

QString ColorBar::middle_text(double mn, double mx) {
  return colour_bar_paint::middle_text(mn, mx);
}

void ColorBar::set_palette(const QString& name) {
  // set_doubled() merely stores its flag, so a changed flag takes effect at the next
  // set_palette(), even one with the same name.
  if (name == _palette_name && _colors_built && _colors_doubled == _doubled) return;
  QString used = name;
  _colors = colour_bar_paint::palette_stops(used, _doubled);
  _palette_name = used;
  _colors_doubled = _doubled;
  _colors_built = true;
  update();
}

void ColorBar::set_reversed(bool reversed) {
  _reversed = reversed;
  update();
}

void ColorBar::set_grayscale_enabled(bool enabled) {
  if (_grayscale_enabled == enabled) return;
  _grayscale_enabled = enabled;
  update();
}

void ColorBar::set_scale_enabled(bool enabled) {
  _show_scale = enabled;
  _recalc_fixed_height();
  update();
}

void ColorBar::set_scale_range(double min_value, double max_value, const QString& unit) {
  _scale_min = kept_finite(min_value);
  _scale_max = kept_finite(max_value);
  _scale_unit = unit;
  // The new texts can need another padding, so the size is settled before the repaint.
  _recalc_fixed_height();
  update();
}

ColourBarLook ColorBar::look() const {
  ColourBarLook l;
  l.colors = _colors;
  l.reversed = _reversed;
  l.grayscale = _grayscale_enabled;
  l.show_scale = _show_scale;
  l.scale_min = _scale_min;
  l.scale_max = _scale_max;
  l.unit = _scale_unit;
  return l;
}

void ColorBar::_recalc_fixed_height() {
  const QFontMetrics fm(font());
  const ColourBarLook l = look();
  _scale_right_pad = colour_bar_paint::right_pad(l, fm);
  setFixedHeight(colour_bar_paint::height(l, fm));
}

QSize ColorBar::sizeHint() const {
  int w = 140 + 2 * OUTER_PAD;
  // The padding counts only while the scale is shown.
  if (_show_scale && _scale_right_pad > 0) w += _scale_right_pad;
  return {w, height()};
}

void ColorBar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _clickable) {
    emit clicked(_click_title);
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

QList<ColorBar::ScaleLabel> ColorBar::scale_labels(const QRect& rect) const {
  return colour_bar_paint::scale_labels(rect, look(), QFontMetrics(font()));
}

void ColorBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  colour_bar_paint::paint(p, rect(), look(), font());
}

std::optional<QString> ColorBar::save_image(const QString& path, QString* error, AtomicFile::Replace replace) {
  // Applies the style first, so that font() and the size hint are the ones used on screen.
  ensurePolished();
  QSize size = this->size();
  if (size.width() <= 0 || size.height() <= 0) size = sizeHint();
  return colour_bar_paint::save(look(), size, font(), path, error, replace);
}
