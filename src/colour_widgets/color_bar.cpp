#include "color_bar.h"

#include "palette_store.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const QColor FLAT_GREY(0x7a, 0x7a, 0x7a);
const QColor INK(0x40, 0x40, 0x40);

// Truncation toward zero, kept within int (a huge value would otherwise be undefined).
int to_int(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return int(t);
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
  set_palette(palette_name);
  _recalc_fixed_height();
}

QStringList ColorBar::available_palette_names() {
  QStringList names = PaletteStore::names();
  names.sort();
  return names;
}

QList<QColor> ColorBar::expand_doubled(const QList<QColor>& colors) {
  QList<QColor> twice;
  twice.reserve(colors.size() * 2);
  for (const QColor& c : colors) twice << c << c;
  QList<QColor> out = twice + twice;
  if (!out.isEmpty()) out.append(out.takeFirst());
  return out;
}

int ColorBar::draw_centered_left(int x, int advance, int x0, int x1) {
  int left = int(std::floor(x - advance / 2.0));
  left = std::max(left, x0);
  left = std::min(left, x1 - advance);
  return left;
}

QString ColorBar::middle_text(int mn, int mx) {
  const qint64 sum = qint64(mn) + qint64(mx);
  if (sum % 2 == 0) return QString::number(sum / 2);
  return QString::number(double(sum) / 2.0, 'f', 1);
}

void ColorBar::set_palette(const QString& name) {
  if (name == _palette_name && _colors_built && _colors_doubled == _doubled) return;
  QString used = name;
  QList<QColor> colors = PaletteStore::colors(used);
  if (colors.isEmpty() && used != DEFAULT_PALETTE) {
    used = DEFAULT_PALETTE;
    colors = PaletteStore::colors(used);
  }
  if (_doubled) colors = expand_doubled(colors);
  if (colors.isEmpty()) colors = {FLAT_GREY};
  _palette_name = used;
  _colors = colors;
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
  _scale_min = to_int(min_value);
  _scale_max = to_int(max_value);
  _scale_unit = unit;
  _recalc_fixed_height();
  update();
}

QString ColorBar::_unit_text() const {
  return _scale_unit.isEmpty() ? QString() : QLatin1Char('[') + _scale_unit + QLatin1Char(']');
}

void ColorBar::_recalc_fixed_height() {
  const QFontMetrics fm(font());
  int h = BAR_HEIGHT + 2 * OUTER_PAD;
  if (!_show_scale) {
    _scale_right_pad = 0;
  } else {
    const QString unit = _unit_text();
    _scale_right_pad = unit.isEmpty() ? 0 : fm.horizontalAdvance(unit) + _unit_gap;
    h = BAR_HEIGHT + _tick_len + _tick_gap + fm.height() + 2 + 2 * OUTER_PAD;
  }
  setFixedHeight(h);
}

QSize ColorBar::sizeHint() const {
  int w = 140 + 2 * OUTER_PAD;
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

void ColorBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  _paint(p, rect());
}

void ColorBar::_paint(QPainter& painter, const QRect& rect) const {
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setFont(font());
  const int x0 = rect.left() + OUTER_PAD;
  const int top = rect.top() + OUTER_PAD;
  const int right = rect.right() - OUTER_PAD - 1;
  const int x1 = right - (_show_scale ? _scale_right_pad : 0);
  if (x1 <= x0) return;

  QList<QColor> stops;
  if (_grayscale_enabled)
    stops = {QColor(0, 0, 0), QColor(255, 255, 255)};
  else
    stops = _colors.isEmpty() ? QList<QColor>{FLAT_GREY} : _colors;
  if (_reversed && !_grayscale_enabled) std::reverse(stops.begin(), stops.end());

  QLinearGradient grad(QPointF(x0, 0), QPointF(x1 + 1, 0));
  const qsizetype n = stops.size();
  if (n == 1) {
    grad.setColorAt(0, stops.first());
    grad.setColorAt(1, stops.first());
  } else {
    for (qsizetype i = 0; i < n; ++i) grad.setColorAt(double(i) / double(n - 1), stops[i]);
  }
  painter.fillRect(QRect(x0, top, x1 - x0 + 1, BAR_HEIGHT), grad);
  painter.setPen(QPen(INK, 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRect(x0, top, x1 - x0, BAR_HEIGHT - 1));

  if (!_show_scale || _grayscale_enabled) return;

  const int base = top + BAR_HEIGHT - 1;
  painter.drawLine(x0, base, x1, base);
  const int xc = int(std::floor((x0 + x1) / 2.0));
  for (int x : {x0, xc, x1}) painter.drawLine(x, base, x, base + _tick_len);

  const QFontMetrics fm(font());
  const int text_y = base + _tick_len + _tick_gap + fm.ascent();
  for (const ScaleLabel& label : scale_labels(rect)) painter.drawText(label.left, text_y, label.text);
  const QString unit = _unit_text();
  if (!unit.isEmpty()) painter.drawText(x1 + _unit_gap, text_y, unit);
}

QList<ColorBar::ScaleLabel> ColorBar::scale_labels(const QRect& rect) const {
  const int x0 = rect.left() + OUTER_PAD;
  const int right = rect.right() - OUTER_PAD - 1;
  const int x1 = right - (_show_scale ? _scale_right_pad : 0);
  const int xc = int(std::floor((x0 + x1) / 2.0));
  const int mn = std::min(_scale_min, _scale_max);
  const int mx = std::max(_scale_min, _scale_max);
  const QFontMetrics fm(font());
  // Room between two neighbouring texts, so that "-5" "0" never read as "-50".
  const int gap = std::max(4, fm.horizontalAdvance(QLatin1Char(' ')));
  const auto place = [&](const QString& text, int x) {
    const int w = fm.horizontalAdvance(text);
    return ScaleLabel{text, draw_centered_left(x, w, x0, x1), w};
  };
  const auto apart = [&](const QList<ScaleLabel>& labels) {
    for (qsizetype i = 1; i < labels.size(); ++i)
      if (labels[i - 1].left + labels[i - 1].width + gap > labels[i].left) return false;
    return true;
  };
  QList<ScaleLabel> labels{place(QString::number(mn), x0), place(middle_text(mn, mx), xc),
                           place(QString::number(mx), x1)};
  if (apart(labels)) return labels;
  // Long integers (a range near the int limits) in their leading digits.
  const auto compact = [](double v) {
    return std::fabs(v) < 1e4 ? QString::number(v, 'g', 5) : QString::number(v, 'g', 3);
  };
  labels = {place(compact(mn), x0), place(compact((double(mn) + double(mx)) / 2.0), xc), place(compact(mx), x1)};
  if (apart(labels)) return labels;
  labels.removeAt(1);
  if (apart(labels)) return labels;
  // A bar too narrow for two texts: each end keeps half of it.
  const int half = std::max(0, (x1 - x0 + 1 - gap) / 2);
  const QString lo = fm.elidedText(labels[0].text, Qt::ElideRight, half);
  const QString hi = fm.elidedText(labels[1].text, Qt::ElideRight, half);
  const int hi_w = fm.horizontalAdvance(hi);
  return {ScaleLabel{lo, x0, fm.horizontalAdvance(lo)}, ScaleLabel{hi, x1 + 1 - hi_w, hi_w}};
}

std::optional<QString> ColorBar::save_image(const QString& path) {
  const QFileInfo fi(path);
  const QString ext = fi.suffix().toLower();
  const bool jpeg = ext == QLatin1String("jpg") || ext == QLatin1String("jpeg");
  QString out = path;
  if (!jpeg) {
    // The extension is what follows the last dot of the file name (not of a folder).
    const QString name = fi.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > 0 ? name.left(dot) : name;
    out = path.left(path.size() - name.size()) + stem + QStringLiteral(".png");
  }
  ensurePolished();
  QSize size = this->size();
  if (size.width() <= 0 || size.height() <= 0) size = sizeHint();
  size = size.expandedTo(QSize(1, 1));
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(jpeg ? Qt::white : Qt::transparent);
  {
    QPainter p(&img);
    _paint(p, img.rect());
  }
  const bool ok = jpeg ? img.save(out, "JPEG", 95) : img.save(out, "PNG");
  if (!ok) return std::nullopt;
  return out;
}
