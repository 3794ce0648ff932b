/*
 * Draws dated value series as a chart in a widget and answers hover and click on their points. A
 * layout step first turns the area, the font and the axis ranges into a plot rectangle, title
 * lines and label boxes; painting then works from that layout, so the same code can serve the
 * widget or another paint device. Values come from the shared series set, relative to the
 * reference series if one is chosen, while visibility, colour and marker shape come from the
 * location model. Hover and click share one nearest-point search. Changing a range drops the
 * hover, because its stored pixel position belongs to the old range.
 */
#include "series_chart.h"

#include "axis_ticks.h"
#include "decimal_text.h"
#include "series_legend.h"
#include "series_model_fit.h"

#include <QFontMetricsF>
#include <QHash>
#include <QMouseEvent>
#include <QPaintDevice>
#include <QPainter>
#include <QPolygonF>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Length in pixels of the tick marks outside the frame. The layout reserves this room and the
// painting draws into it, so both have to use the same value.
constexpr double TICK = 4;
// Above this many points in the plot, lines and markers are drawn without antialiasing: the
// picture is then a cloud, and antialiasing would make a paint of 10 000 series take seconds.
constexpr qsizetype ANTIALIAS_LIMIT = 40000;

// With one decimal, −0.04 formats as "-0.0"; no digit from 1 to 9 follows the sign, so the sign is
// dropped and "0.0" is returned. −0.5 keeps its sign.
QString tick_text(double v, int decimals) {
  QString t = QString::number(v, 'f', decimals);
  // −0.0 and a rounding remainder below the last decimal read as 0.
  if (t.startsWith(QLatin1Char('-')) && t.mid(1).count(QRegularExpression(QStringLiteral("[1-9]"))) == 0)
    t.remove(0, 1);
  return t;
}

// Where a title of one line is best cut in two: at a break nearest its middle.
QStringList split_title(const QString& t) {
  // Index of the first character of the second line, −1 while no break has been found. For
  // "Displacement [mm]", 17 characters with the middle at 8, the space at 12 beats the bracket at
  // 13, and trimming then leaves "Displacement" and "[mm]".
  int best = -1;
  for (int i = 1; i < t.size(); ++i) {
    const QChar c = t[i], prev = t[i - 1];
    const bool at = c == QLatin1Char(' ') || c == QLatin1Char('[') || c == QChar(0xFF08) || prev == QChar(0x300D) ||
                    prev == QChar(0xFF09) || prev == QLatin1Char(')');
    if (at && (best < 0 || std::abs(i - t.size() / 2) < std::abs(best - t.size() / 2))) best = i;
  }
  // A title without any break is cut at its middle, so the caller still gets two lines.
  if (best < 0) best = int(t.size() / 2);
  return {t.left(best).trimmed(), t.mid(best).trimmed()};
}

// Text measures differently on devices of different resolution, so the device painted on is passed
// wherever it is known; null falls back to the default metrics.
QFontMetricsF metrics(const QFont& f, const QPaintDevice* d) {
  return d ? QFontMetricsF(f, d) : QFontMetricsF(f);
}

// The charted values of a series as SeriesSet::charted_values gives them, into a buffer reused
// from series to series, with the dates' usability looked up once for all of them: a paint or a
// hover over 10 000 series then allocates and locks nothing per series.
struct ValueFrame {
  // The frame keeps a reference to the set, and `ref` points into it, so it must not outlive the
  // set or a change to it. It is built afresh for each paint and each search.
  const SeriesSet& set;
  std::vector<char> usable;
  const SeriesSet::Series* ref = nullptr;
  bool relative = false;
  explicit ValueFrame(const SeriesSet& s) : set(s) {
    const qsizetype n = s.reader().dates().size();
    usable.resize(size_t(n));
    for (qsizetype i = 0; i < n; ++i) usable[size_t(i)] = s.reader().usable(int(i));
    // A reference that is chosen but missing or unread leaves `relative` true and `ref` null. That
    // state is kept apart from having no reference, because the values must then come out empty
    // rather than absolute.
    if (const auto r = s.reference_id()) {
      relative = true;
      ref = s.get(*r);
      if (ref && !ref->read) ref = nullptr;
    }
  }
  // Fills `out` with one entry per value of the series, empty where the date is unusable or either
  // side has no value. A series value of 12.5 against a reference value of 10.0 on the same date
  // gives 2.5.
  void values(const SeriesSet::Series& series, SeriesValues& out) const {
    const SeriesValues& v = series.values;
    out.assign(v.size(), std::nullopt);
    if (relative && !ref) return;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!v[i] || i >= usable.size() || !usable[i]) continue;
      if (!relative) {
        out[i] = v[i];
      } else if (i < ref->values.size() && ref->values[i]) {
        out[i] = *v[i] - *ref->values[i];
      }
    }
  }
};

}  // namespace

SeriesChart::SeriesChart(const SeriesSet& set, const LocationModel& model, QWidget* parent)
    : QWidget(parent), _set(set), _model(model) {
  // Without mouse tracking, move events arrive only while a button is held, and hovering would not
  // work. The opaque paint attribute stops Qt from erasing the background, so paintEvent has to
  // fill the whole rectangle itself.
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(200, 150);
}

// Stores the range as milliseconds since the epoch, the unit of all x values here. The explicit
// update is needed because clear_hover repaints only if there was a hover to clear.
void SeriesChart::set_x_range(const QDateTime& min, const QDateTime& max) {
  _x0 = double(min.toMSecsSinceEpoch());
  _x1 = double(max.toMSecsSinceEpoch());
  clear_hover();
  update();
}

void SeriesChart::set_y_range(double min, double max) {
  _y0 = min;
  _y1 = max;
  clear_hover();
  update();
}

void SeriesChart::set_y_title(const QString& t) {
  _y_title = t;
  update();
}

void SeriesChart::set_show_trend(bool on) {
  _show_trend = on;
  update();
}

void SeriesChart::set_show_error_bars(bool on) {
  _show_error_bars = on;
  update();
}

// The date is in milliseconds since the epoch, like the X range; nullopt removes the mark. A date
// outside the range is kept but not drawn, so it appears once the range includes it.
void SeriesChart::set_map_date(const std::optional<double>& x_ms) {
  _map_date = x_ms;
  update();
}

// ---- ticks -----------------------------------------------------------------------------------------

std::optional<double> SeriesChart::y_tick_step() const {
  // A span beyond the doubles (limits typed at ±1e308) has no round step.
  if (!std::isfinite(_y1 - _y0)) return std::nullopt;
  return nice_tick_step(_y0, _y1, 8);
}

int SeriesChart::y_tick_decimals() const {
  const auto step = y_tick_step();
  return step ? tick_decimals(*step) : 0;
}

QList<double> SeriesChart::y_ticks() const {
  QList<double> out;
  const auto step = y_tick_step();
  // Without a round step, five evenly spaced ticks are made by weighting the two ends, which
  // avoids the overflowing difference. For ±1e308 the second tick is −0.75e308 + 0.25e308 =
  // −0.5e308.
  if (!step) {
    for (int i = 0; i <= 4; ++i) out.append(_y0 * (1 - i / 4.0) + _y1 * (i / 4.0));
    return out;
  }
  if (!(_y1 > _y0)) return {_y0};
  const double s = *step;
  // Ticks are whole multiples of the step: from −3 to 7 with step 2, k starts at −1 and gives −2,
  // 0, 2, 4, 6. The 1e-9 slack keeps a tick that rounding pushes just past an end, the limit of
  // 100 bounds the loop, and the test on k turns −0.0 into a plain 0.
  for (double k = std::ceil(_y0 / s - 1e-9); k * s <= _y1 + s * 1e-9 && out.size() < 100; k += 1)
    out.append(std::abs(k) < 0.5 ? 0.0 : k * s);
  return out;
}

// Tries the steps from fine to coarse and takes the first whose ticks all have room for a label.
// With 600 pixels and 86 per label, 6 fit; for 1 January to 31 December 2020 monthly steps are too
// many, and two-monthly ones give exactly 6.
QList<QDateTime> SeriesChart::x_ticks(double plot_width, const QFont& font) const {
  const QDateTime a = x_min(), b = x_max();
  if (!(_x1 > _x0)) return {a};
  const double label = QFontMetricsF(font).horizontalAdvance(QStringLiteral("0000-00-00")) + 16;
  const int most = std::max(1, int(plot_width / label));
  const double span_days = (_x1 - _x0) / 86400000.0;
  enum Unit { Days, Months, Years };
  struct Step {
    Unit unit;
    int n;
    double days;
  };
  static const Step steps[] = {{Days, 1, 1},       {Days, 2, 2},       {Days, 5, 5},        {Days, 10, 10},
                               {Months, 1, 30.4},  {Months, 2, 60.9},  {Months, 3, 91.3},   {Months, 6, 182.6},
                               {Years, 1, 365.25}, {Years, 2, 730.5},  {Years, 5, 1826},    {Years, 10, 3652},
                               {Years, 20, 7305},  {Years, 50, 18262}, {Years, 100, 36525}, {Years, 1000, 365250}};
  for (const Step& s : steps) {
    // A cheap estimate that skips hopeless steps before any dates are built. The extra one leaves
    // room for its inexactness; the real count is checked after the loop.
    if (span_days / s.days > most + 1) continue;
    QList<QDateTime> out;
    QDate d = a.date();
    if (s.unit == Days) {
      // Ticks fall on Julian day numbers divisible by the step, not on offsets from the range's
      // start, so they stay on the same dates while the range is moved. The outer remainder keeps
      // an already aligned day instead of adding a whole step.
      d = d.addDays((s.n - d.toJulianDay() % s.n) % s.n);
    } else if (s.unit == Months) {
      // Goes back to the first of the month, then forward to a month counted from January, so
      // quarters start in January, April, July and October. The result may lie before the range,
      // and the loop below leaves such dates out.
      d = QDate(d.year(), d.month(), 1);
      while ((d.month() - 1) % s.n != 0) d = d.addMonths(1);
    } else {
      d = QDate(d.year() - d.year() % s.n, 1, 1);
    }
    for (int guard = 0; guard < 1000 && d.isValid(); ++guard) {
      const QDateTime t = d.startOfDay();
      if (t > b) break;
      if (t >= a) out.append(t);
      d = s.unit == Days ? d.addDays(s.n) : s.unit == Months ? d.addMonths(s.n) : d.addYears(s.n);
    }
    // A range so short that no midnight falls inside it still gets one tick, at its start.
    if (out.size() <= most) return out.isEmpty() ? QList<QDateTime>{a} : out;
  }
  return {a, b};
}

// ---- layout ----------------------------------------------------------------------------------------

double SeriesChart::_sx(double x, const QRectF& plot) const {
  // An empty or reversed range has no scale, so everything lands in the middle instead of dividing
  // by zero.
  if (!(_x1 > _x0)) return plot.center().x();
  return plot.left() + (x - _x0) / (_x1 - _x0) * plot.width();
}

double SeriesChart::_sy(double y, const QRectF& plot) const {
  // When the span overflows, each term is halved before subtracting: for limits of ±1e308, the
  // value 0 gives 0.5e308 / 1e308 = 0.5, the middle of the plot. Pixel y grows downwards, hence
  // the subtraction from the bottom.
  if (!(_y1 > _y0) || !std::isfinite(_y1 - _y0)) {
    if (!(_y1 > _y0)) return plot.center().y();
    const double t = (y / 2 - _y0 / 2) / (_y1 / 2 - _y0 / 2);
    return plot.bottom() - t * plot.height();
  }
  return plot.bottom() - (y - _y0) / (_y1 - _y0) * plot.height();
}

QPointF SeriesChart::map_to_position(const QPointF& v, const QRectF& plot) const {
  return QPointF(_sx(v.x(), plot), _sy(v.y(), plot));
}

SeriesChart::Layout SeriesChart::current_layout() const {
  return layout(QRectF(rect()), font(), this);
}

// The order matters: the height is settled first, because the rotated title has to fit along it;
// the title and value labels then fix the left edge, and only the finished plot can place labels.
// Pass the device that will be painted on, or the boxes will not match its text. `reserve_right`
// keeps that many pixels free beside the plot.
SeriesChart::Layout SeriesChart::layout(const QRectF& area, const QFont& font, const QPaintDevice* device,
                                        double reserve_right) const {
  Layout l;
  l.area = area;
  l.font = font;
  const QFontMetricsF fm = metrics(font, device);
  const double pad = std::max(4.0, fm.height() * 0.4);
  const double gap = std::max(3.0, fm.height() * 0.25);

  const int decimals = y_tick_decimals();
  const QList<double> yt = y_ticks();
  double label_w = 0;
  QStringList ytexts;
  for (double v : yt) {
    ytexts << tick_text(v, decimals);
    label_w = std::max(label_w, fm.horizontalAdvance(ytexts.last()));
  }
  const double date_w = fm.horizontalAdvance(QStringLiteral("0000-00-00"));
  const double top = area.top() + pad + fm.height() / 2;
  // Takes off exactly what the date row and the axis title below the plot use: tick, one gap split
  // in two halves, and two text rows. It must be kept in step with the label and title boxes
  // computed further down.
  const double bottom = area.bottom() - pad - fm.height() - gap - fm.height() - TICK;
  const double plot_h = std::max(1.0, bottom - top);

  // The value axis's title whole, with its unit: one line, else two, then smaller until it fits.
  l.y_title_font = font;
  l.y_title_lines = QStringList{_y_title};
  auto widest = [&](const QStringList& lines, const QFontMetricsF& m) {
    double w = 0;
    for (const QString& s : lines) w = std::max(w, m.horizontalAdvance(s));
    return w;
  };
  if (widest(l.y_title_lines, fm) > plot_h) l.y_title_lines = split_title(_y_title);
  // Each round shrinks the font by 8 percent, so 10 points become 9.2, then about 8.5. It stops
  // once the title fits or the size reaches 2, and the guard bounds the loop in any case.
  for (int guard = 0; guard < 60; ++guard) {
    const QFontMetricsF m = metrics(l.y_title_font, device);
    if (widest(l.y_title_lines, m) <= plot_h) break;
    // A font set in pixels reports a point size of −1, so its pixel size is used, and the same
    // unit is written back below.
    const double size = l.y_title_font.pointSizeF() > 0 ? l.y_title_font.pointSizeF() : l.y_title_font.pixelSize();
    if (size <= 2) break;
    if (l.y_title_font.pointSizeF() > 0)
      l.y_title_font.setPointSizeF(size * 0.92);
    else
      l.y_title_font.setPixelSize(std::max(1, int(size * 0.92)));
  }
  const QFontMetricsF tm = metrics(l.y_title_font, device);
  const double title_w = tm.height() * l.y_title_lines.size();

  const double left = area.left() + pad + title_w + gap + label_w + gap + TICK;
  // Half a date's width stays free on the right, so that a label centred under a tick at the
  // plot's edge fits.
  const double right = area.right() - pad - date_w / 2 - reserve_right;
  l.plot = QRectF(QPointF(left, top), QPointF(std::max(left + 1, right), top + plot_h));
  l.y_title_box = QRectF(area.left() + pad, l.plot.top(), title_w, l.plot.height());

  // Value labels, every one unless they would touch: then every second, third, ….
  const double row = fm.height();
  // With ticks 6 pixels apart and rows 15 high, 6 and 12 are too close and 18 is enough, so every
  // third value is labelled. The grid lines are not thinned.
  int every = 1;
  if (yt.size() > 1) {
    const double spacing = std::abs(_sy(yt[1], l.plot) - _sy(yt[0], l.plot));
    while (every < yt.size() && spacing * every < row) ++every;
  }
  for (qsizetype i = 0; i < yt.size(); ++i) {
    if (i % every) continue;
    const double y = _sy(yt[i], l.plot);
    if (y < l.plot.top() - 0.5 || y > l.plot.bottom() + 0.5) continue;
    const double w = fm.horizontalAdvance(ytexts[i]);
    l.y_labels.append({QRectF(l.plot.left() - TICK - gap - w, y - row / 2, w, row), ytexts[i]});
  }
  // Date labels centred under their ticks, kept inside the area.
  for (const QDateTime& t : x_ticks(l.plot.width(), font)) {
    const double x = _sx(double(t.toMSecsSinceEpoch()), l.plot);
    if (x < l.plot.left() - 0.5 || x > l.plot.right() + 0.5) continue;
    // The tick position is recorded before the label checks, so a date whose label is dropped
    // below keeps its tick and grid line.
    l.x_tick_pos.append(x);
    const QString text = t.toString(x_format());
    const double w = fm.horizontalAdvance(text);
    // The inner maximum keeps the upper bound from falling below the lower one when the area is
    // narrower than the label; std::clamp is undefined for reversed bounds.
    const double x0 = std::clamp(x - w / 2, area.left(), std::max(area.left(), area.right() - w));
    const QRectF r(x0, l.plot.bottom() + TICK + gap / 2, w, row);
    if (!l.x_labels.isEmpty() && l.x_labels.last().first.right() + gap > r.left()) continue;
    // The lowest value label reaches below the plot's corner: a date label there gives way.
    if (std::any_of(l.y_labels.cbegin(), l.y_labels.cend(), [&](const auto& y) { return y.first.intersects(r); }))
      continue;
    l.x_labels.append({r, text});
  }
  l.x_title_box = QRectF(l.plot.left(), l.plot.bottom() + TICK + gap / 2 + row + gap / 2, l.plot.width(), row);
  return l;
}

// ---- what is drawn --------------------------------------------------------------------------------

QList<QPointF> SeriesChart::points(const QString& id) const {
  const SeriesSet::Series* s = _set.get(id);
  if (!s || !s->read) return {};
  return _set.charted_points(id);
}

// Splits a series into the stretches its line connects. Values 1, 2, none, 4 give the runs (1, 2)
// and (4); if the third date is unusable for the whole set, it is passed over and 1, 2, 4 stay one
// run.
QList<QList<QPointF>> SeriesChart::runs(const QString& id) const {
  QList<QList<QPointF>> out;
  const SeriesSet::Series* s = _set.get(id);
  if (!s || !s->read) return out;
  const QList<SeriesReader::Date>& dates = _set.reader().dates();
  const SeriesValues v = _set.charted_values(id);
  bool open = false;
  for (qsizetype i = 0; i < dates.size() && size_t(i) < v.size(); ++i) {
    if (!_set.reader().usable(int(i))) continue;  // left out for every series: no break either
    if (v[size_t(i)]) {
      if (!open) out.append(QList<QPointF>());
      out.last().append(QPointF(double(dates[i].x_ms), *v[size_t(i)]));
      open = true;
    } else {
      open = false;
    }
  }
  return out;
}

// Returns the fitted model between the first and last charted point, in data coordinates, or
// nothing without a usable fit. A model with neither seasonal part nor step needs only its two
// ends. Other curves are sampled over the shown part; if the series lies wholly outside the range,
// both limits meet at its nearer end and do not swap.
QList<QPointF> SeriesChart::model_curve(const QString& id, double plot_width) const {
  const SeriesSet::Series* s = _set.get(id);
  if (!_show_trend || !s || !s->read || !s->model_fit.ok()) return {};
  const QList<QPointF> pts = _set.charted_points(id);
  if (pts.isEmpty()) return {};
  const double x0 = pts.first().x(), x1 = pts.last().x();
  const ModelFit& f = s->model_fit;
  if (!f.seasonal() && !f.has_step()) return {QPointF(x0, f.value_at(x0)), QPointF(x1, f.value_at(x1))};
  // Fine enough for the semi-annual wave at any zoom: a sample every two pixels of the shown part,
  // at least 200 over the series, and upright at the step.
  const double a = std::max(x0, std::min(_x0, x1)), b = std::min(x1, std::max(_x1, x0));
  const double width = plot_width > 0 ? plot_width : std::max(200, this->width());
  // Pixels the sampled part covers: half of the range on a 1000-pixel plot is 500, giving 250
  // samples. Short parts still get 200 and long ones stop at 4000.
  const double shown = _x1 > _x0 ? (b - a) / (_x1 - _x0) * width : width;
  const int samples = std::clamp(int(shown / 2), 200, 4000);
  QList<QPointF> curve;
  for (int i = 0; i <= samples; ++i) {
    const double x = a + (b - a) * i / samples;
    if (f.spec.step_ms && i > 0 && curve.last().x() < *f.spec.step_ms && x > *f.spec.step_ms) {
      // Two extra points one millisecond apart carry the values before and at the step, so the
      // jump is drawn upright instead of slanting across a whole sample interval.
      curve.append(QPointF(*f.spec.step_ms - 1, f.value_at(*f.spec.step_ms - 1)));
      curve.append(QPointF(*f.spec.step_ms, f.value_at(*f.spec.step_ms)));
    }
    curve.append(QPointF(x, f.value_at(x)));
  }
  return curve;
}

// ---- painting ----------------------------------------------------------------------------------------

void SeriesChart::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  paint(p, current_layout(), {});
}

// Paints in layers, from grid and labels through lines with markers, model curves and error bars
// to the map date and hover box. The layout must come from the current ranges, since the value
// ticks are computed again here. The painter's state is restored at the end.
void SeriesChart::paint(QPainter& p, const Layout& l, const PaintOptions& o) const {
  p.save();
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF& plot = l.plot;

  // Grid, frame, ticks and their labels.
  p.setFont(l.font);
  const QPen grid(QColor(225, 225, 225), 1);
  const QPen axis(QColor(90, 90, 90), 1);
  for (const double v : y_ticks()) {
    const double y = _sy(v, plot);
    if (y < plot.top() - 0.5 || y > plot.bottom() + 0.5) continue;
    p.setPen(grid);
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    p.setPen(axis);
    p.drawLine(QPointF(plot.left() - TICK, y), QPointF(plot.left(), y));
  }
  for (const double tx : l.x_tick_pos) {
    p.setPen(grid);
    p.drawLine(QPointF(tx, plot.top()), QPointF(tx, plot.bottom()));
    p.setPen(axis);
    p.drawLine(QPointF(tx, plot.bottom()), QPointF(tx, plot.bottom() + TICK));
  }
  p.setPen(axis);
  p.setBrush(Qt::NoBrush);
  p.drawRect(plot);
  p.setPen(Qt::black);
  for (const auto& [r, text] : l.y_labels) p.drawText(r, Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip, text);
  for (const auto& [r, text] : l.x_labels) p.drawText(r, Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, text);
  p.drawText(l.x_title_box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, _x_title);
  {
    // The rotation stays inside its own save and restore. After it, x runs up the plot and y to
    // the right, so each title line is a box as wide as the plot is high.
    p.save();
    p.setFont(l.y_title_font);
    const QFontMetricsF tm = metrics(l.y_title_font, p.device());
    // Rotated a quarter turn: the first line outermost.
    p.translate(l.y_title_box.left(), l.y_title_box.bottom());
    p.rotate(-90);
    for (qsizetype i = 0; i < l.y_title_lines.size(); ++i)
      p.drawText(QRectF(0, tm.height() * double(i), l.y_title_box.height(), tm.height()),
                 Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip, l.y_title_lines[i]);
    p.restore();
  }

  // The data, clipped to the plot: only the dates within the X range (and one beyond each side, for
  // the lines that leave it) are visited.
  p.setClipRect(plot.adjusted(-1, -1, 1, 1));
  const QList<SeriesReader::Date>& dates = _set.reader().dates();
  // Narrows the dates to the half-open window from `lo` to `hi`, which relies on ascending dates.
  // For dates 0, 10, 20, 30 and a range of 12 to 25 only 20 is inside; widening by one each way
  // adds 10 and 30, so the lines run on to the plot's edges.
  qsizetype lo = 0, hi = dates.size();
  while (lo < dates.size() && double(dates[lo].x_ms) < _x0) ++lo;
  while (hi > lo && double(dates[hi - 1].x_ms) > _x1) --hi;
  lo = std::max<qsizetype>(0, lo - 1);
  hi = std::min<qsizetype>(dates.size(), hi + 1);
  // Indexed like the dates, but filled only from `lo` to `hi`; the loops below must stay within
  // these bounds.
  std::vector<double> xs(size_t(dates.size()));
  for (qsizetype i = lo; i < hi; ++i) xs[size_t(i)] = _sx(double(dates[i].x_ms), plot);
  const ValueFrame frame(_set);
  SeriesValues v;
  QStringList shown;
  // Collects the series to draw in the set's order, which is also the stacking order. The loops
  // below use the entry and series of these ids without a null check, because this test has
  // already established both.
  for (const QString& id : _set.ids()) {
    const LocationEntry* e = _model.get(id);
    const SeriesSet::Series* s = _set.get(id);
    if (e && e->visible && s && s->read) shown.append(id);
  }
  // Counts series times visited dates: 100 series of 300 dates make 30 000 and stay smooth, while
  // 10 000 series of 30 dates make 300 000 and do not.
  const bool smooth = shown.size() * (hi - lo) <= ANTIALIAS_LIMIT;
  p.setRenderHint(QPainter::Antialiasing, smooth);
  // A dense chart on screen stamps each style's marker from a small picture drawn once per paint,
  // and draws its lines one pixel wide: a cloud of points at a fraction of the cost.
  const bool stamp = !smooth && p.transform().isIdentity();
  QHash<QPair<QRgb, int>, QImage> sprites;
  // Half the marker, one pixel for the outer half of its 2-pixel outline, and half a pixel of
  // margin for soft edges.
  const int sprite_half = int(std::ceil(MARKER_SIZE / 2 + 1.5));

  // A marker is drawn once where many of one style fall on one pixel: the style last drawn at each
  // pixel of the plot.
  const int gw = std::max(1, int(std::ceil(plot.width())) + 2), gh = std::max(1, int(std::ceil(plot.height())) + 2);
  // One cell per plot pixel holds the number of the style last drawn there. Zero means nothing
  // yet, which is why styles are numbered from 1; the two extra columns and rows take markers just
  // outside the frame.
  std::vector<quint16> drawn(size_t(gw) * size_t(gh), 0);
  QHash<QPair<QRgb, int>, quint16> styles;
  const double marker_reach = MARKER_SIZE;
  const QRectF marker_box = plot.adjusted(-marker_reach, -marker_reach, marker_reach, marker_reach);

  for (const QString& id : std::as_const(shown)) {
    const LocationEntry* e = _model.get(id);
    frame.values(*_set.get(id), v);
    // Lines: one polyline per run of values, points on one pixel merged.
    p.setPen(stamp ? QPen(e->color, 0) : line_pen(e->color));
    p.setBrush(Qt::NoBrush);
    QPolygonF run;
    auto flush = [&] {
      if (run.size() >= 2) p.drawPolyline(run);
      run.clear();
    };
    for (qsizetype i = lo; i < hi && size_t(i) < v.size(); ++i) {
      if (!frame.usable[size_t(i)]) continue;
      if (!v[size_t(i)]) {
        flush();
        continue;
      }
      const QPointF q(xs[size_t(i)], _sy(*v[size_t(i)], plot));
      // Compares with the last point kept, not the last one visited, so many tiny moves in one
      // direction still add up to a new point.
      if (!run.isEmpty() && std::abs(run.last().x() - q.x()) < 0.5 && std::abs(run.last().y() - q.y()) < 0.5) continue;
      run.append(q);
    }
    flush();
    // Markers.
    const auto key = qMakePair(e->color.rgba(), int(e->marker_shape));
    auto st = styles.find(key);
    if (st == styles.end()) st = styles.insert(key, quint16(std::min<qsizetype>(styles.size() + 1, 65535)));
    p.setPen(QPen(e->color, 2));
    p.setBrush(e->color);
    QImage* sprite = nullptr;
    if (stamp) {
      auto it = sprites.find(key);
      if (it == sprites.end()) {
        // At the device's pixel ratio, so that a scaled screen stamps sharp markers.
        const qreal dpr = std::max<qreal>(1, p.device()->devicePixelRatioF());
        // The image has the device's pixels but keeps its logical size: a half size of 6 at ratio
        // 1.5 gives 18 pixels shown as 12.
        QImage img(int(std::ceil(2 * sprite_half * dpr)), int(std::ceil(2 * sprite_half * dpr)),
                   QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        // A new QImage starts with undefined content, so it has to be cleared before the marker is
        // drawn.
        img.fill(Qt::transparent);
        QPainter sp(&img);
        sp.setRenderHint(QPainter::Antialiasing);
        sp.setPen(QPen(e->color, 2));
        sp.setBrush(e->color);
        paint_marker(sp, QPointF(sprite_half, sprite_half), MARKER_SIZE, e->marker_shape);
        sp.end();
        it = sprites.insert(key, img);
      }
      // Points into the hash and is valid only until the next insertion. It is fetched again for
      // each series and used before another sprite can be added.
      sprite = &*it;
    }
    for (qsizetype i = lo; i < hi && size_t(i) < v.size(); ++i) {
      if (!v[size_t(i)]) continue;
      const QPointF q(xs[size_t(i)], _sy(*v[size_t(i)], plot));
      if (!marker_box.contains(q)) continue;
      const int gx = int(std::lround(q.x() - plot.left())) + 1, gy = int(std::lround(q.y() - plot.top())) + 1;
      if (gx >= 0 && gy >= 0 && gx < gw && gy < gh) {
        quint16& cell = drawn[size_t(gy) * size_t(gw) + size_t(gx)];
        // Only a repeat of the style on top is skipped. If another style has covered the pixel
        // since, the marker is drawn again, so the later series still ends up on top.
        if (cell == *st) continue;
        cell = *st;
      }
      // Sprites are placed on whole pixels, so the prepared picture is copied without being
      // resampled.
      if (sprite)
        p.drawImage(QPointF(std::round(q.x()) - sprite_half, std::round(q.y()) - sprite_half), *sprite);
      else
        paint_marker(p, q, MARKER_SIZE, e->marker_shape);
    }
  }
  // The model curves over the data, then the error bars.
  if (_show_trend) {
    for (const QString& id : std::as_const(shown)) {
      const QList<QPointF> curve = model_curve(id, plot.width());
      if (curve.size() < 2) continue;
      QPolygonF poly;
      poly.reserve(curve.size());
      for (const QPointF& c : curve) poly.append(map_to_position(c, plot));
      p.setPen(model_pen(_model.get(id)->color));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(poly);
    }
  }
  if (_show_error_bars) {
    for (const QString& id : std::as_const(shown)) {
      const SeriesSet::Series* s = _set.get(id);
      if (!s->model_fit.ok()) continue;
      p.setPen(QPen(_model.get(id)->color, 1.2));
      // Every bar of a series has the same half length, the root mean square of its fit, centred
      // on the data value and not on the curve. A value of 5 with an rms of 2 gives a bar from 3
      // to 7.
      const double rms = s->model_fit.rms;
      // The value buffer still holds the series last drawn, so it has to be filled again for this
      // one.
      frame.values(*s, v);
      for (qsizetype i = lo; i < hi && size_t(i) < v.size(); ++i) {
        if (!v[size_t(i)]) continue;
        const double x = xs[size_t(i)];
        const double top = _sy(*v[size_t(i)] + rms, plot), bottom = _sy(*v[size_t(i)] - rms, plot);
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
        p.drawLine(QPointF(x - 3, top), QPointF(x + 3, top));
        p.drawLine(QPointF(x - 3, bottom), QPointF(x + 3, bottom));
      }
    }
  }
  if (o.map_date && _map_date && *_map_date >= _x0 && *_map_date <= _x1 && _x1 > _x0) {
    const double x = _sx(*_map_date, plot);
    p.setPen(QPen(QColor(80, 80, 80), 1.5, Qt::DashLine));
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
  }
  // Clipping ends before the hover box, which can be wider than a narrow plot.
  p.setClipping(false);
  if (o.hover && _hover) {
    // The box is computed from the widget's own layout and font, not from `l`, so the hover option
    // fits only when painting with the widget's current layout.
    const QRectF r = hover_rect();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(120, 120, 120), 1));
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawRect(r);
    p.setPen(Qt::black);
    p.setFont(l.font);
    p.drawText(r, Qt::AlignCenter | Qt::TextDontClip, _hover_text);
  }
  p.restore();
}

// Counts how much of the shown data falls in a rectangle given in the layout's coordinates. A
// point can count twice, once for its marker and once for the line leading to it, so the result is
// a measure of crowding and not a number of points.
int SeriesChart::points_inside(const QRectF& r, const Layout& l) const {
  int n = 0;
  const double half = MARKER_SIZE / 2;
  for (const QString& id : _set.ids()) {
    const LocationEntry* e = _model.get(id);
    if (!e || !e->visible) continue;
    for (const QList<QPointF>& run : runs(id)) {
      for (qsizetype i = 0; i < run.size(); ++i) {
        const QPointF q = map_to_position(run[i], l.plot);
        if (QRectF(q.x() - half, q.y() - half, MARKER_SIZE, MARKER_SIZE).intersects(r)) ++n;
        // A line between two points across the corner counts as well (sampled along it).
        if (i > 0) {
          const QPointF a = map_to_position(run[i - 1], l.plot);
          for (int k = 1; k < 8; ++k)
            if (r.contains(a + (q - a) * (k / 8.0))) {
              ++n;
              break;
            }
        }
      }
    }
  }
  return n;
}

// ---- hover and click -------------------------------------------------------------------------------

std::optional<SeriesChart::Hit> SeriesChart::nearest(const QPointF& pos) const {
  const QRectF plot = plot_area();
  if (!plot.adjusted(-PICK_RADIUS, -PICK_RADIUS, PICK_RADIUS, PICK_RADIUS).contains(pos)) return std::nullopt;
  // Only the dates within the radius across are looked at, for every shown series.
  const QList<SeriesReader::Date>& dates = _set.reader().dates();
  // Filtering the dates once by horizontal distance leaves few indices to test, so the cost per
  // series stays small even with many series.
  std::vector<int> near;
  for (qsizetype i = 0; i < dates.size(); ++i) {
    const double x = _sx(double(dates[i].x_ms), plot);
    if (std::abs(x - pos.x()) <= PICK_RADIUS && _set.reader().usable(int(i))) near.push_back(int(i));
  }
  if (near.empty()) return std::nullopt;
  std::optional<Hit> best;
  // Distances are compared squared, which saves a square root per point; starting at the squared
  // radius rejects anything farther away.
  double best_d = PICK_RADIUS * PICK_RADIUS;
  const ValueFrame frame(_set);
  SeriesValues v;
  for (const QString& id : _set.ids()) {
    const LocationEntry* e = _model.get(id);
    const SeriesSet::Series* s = _set.get(id);
    if (!e || !e->visible || !s || !s->read) continue;
    frame.values(*s, v);
    for (const int i : near) {
      if (size_t(i) >= v.size() || !v[size_t(i)]) continue;
      const QPointF value(double(dates[i].x_ms), *v[size_t(i)]);
      const QPointF q = map_to_position(value, plot);
      // A point outside the value range is not drawn, so it cannot be picked even when the cursor
      // is close to where it would be.
      if (!plot.adjusted(-1, -1, 1, 1).contains(q)) continue;
      const double d = (q.x() - pos.x()) * (q.x() - pos.x()) + (q.y() - pos.y()) * (q.y() - pos.y());
      // Later series are drawn over earlier ones: at an equal distance the one on top answers.
      if (d <= best_d) {
        best_d = d;
        best = Hit{id, i, value, q};
      }
    }
  }
  return best;
}

QString SeriesChart::_hover_label(const Hit& h) const {
  const LocationEntry* e = _model.get(h.id);
  const QList<SeriesReader::Date>& dates = _set.reader().dates();
  QString text = QStringLiteral("%1  %2  %3 %4")
                     .arg(e ? e->name : QString(),
                          QDateTime::fromMSecsSinceEpoch(qint64(std::nearbyint(h.value.x()))).toString(x_format()),
                          nonzero_fixed_text(h.value.y(), 3), unit());
  if (h.date_index >= 0 && h.date_index < dates.size() && dates[h.date_index].reference)
    text += QStringLiteral("（基準日）");
  return text;
}

// Near the right edge the box flips to the left: with the plot ending at 500, a point at 480 and a
// width of 60, 490 + 60 passes 498, so the box starts at 410. Near the top it moves below the
// point, and the final clamps cover plots too small for either side.
QRectF SeriesChart::hover_rect() const {
  if (!_hover) return {};
  const QFontMetricsF fm(font());
  const QRectF plot = plot_area();
  const double w = fm.horizontalAdvance(_hover_text) + 12, h = fm.height() + 6;
  // Above and right of the point, moved to stay inside the plot.
  double x = _hover->pos.x() + 10, y = _hover->pos.y() - h - 8;
  if (x + w > plot.right() - 2) x = _hover->pos.x() - 10 - w;
  if (y < plot.top() + 2) y = _hover->pos.y() + 8;
  x = std::clamp(x, plot.left() + 2, std::max(plot.left() + 2, plot.right() - 2 - w));
  y = std::clamp(y, plot.top() + 2, std::max(plot.top() + 2, plot.bottom() - 2 - h));
  return QRectF(x, y, w, h);
}

// Returns early without a hover, so moving the mouse over empty parts of the chart causes no
// repaints.
void SeriesChart::clear_hover() {
  if (!_hover) return;
  _hover.reset();
  _hover_text.clear();
  update();
}

void SeriesChart::mouseMoveEvent(QMouseEvent* event) {
  const auto hit = nearest(event->position());
  if (!hit) {
    clear_hover();
    return;
  }
  _hover = hit;
  _hover_text = _hover_label(*hit);
  update();
}

// Emits the date of the hit point in milliseconds, not the date under the cursor. A left press
// with no point in reach does nothing, and other buttons go to the base class.
void SeriesChart::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  if (const auto hit = nearest(event->position())) emit point_clicked(hit->value.x());
}

void SeriesChart::leaveEvent(QEvent* event) {
  clear_hover();
  QWidget::leaveEvent(event);
}
