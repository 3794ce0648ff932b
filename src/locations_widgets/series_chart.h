#pragma once

#include "location_model.h"
#include "series_set.h"

#include <QDateTime>
#include <QFont>
#include <QList>
#include <QPen>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;
class QPaintDevice;

// The chart of a SeriesSet, painted in one pass for all series: a line with markers per shown
// location (broken where a date has no value), the fitted model curves and the ± residual-RMS bars
// on request, the date the map shows, the two axes with round ticks and the hover read-out. Nothing
// is kept per series or per point between paints: each paint reads the set and the location model,
// skips what lies outside the plot and draws a marker once where many fall on one pixel. The same
// painter draws the figures that are saved.
class SeriesChart : public QWidget {
  Q_OBJECT

 public:
  // Within this many pixels a point answers the hover and the click.
  static constexpr double PICK_RADIUS = 8.0;
  static constexpr double LINE_WIDTH = 2.0;
  static constexpr double MARKER_SIZE = 9.0;

  SeriesChart(const SeriesSet& set, const LocationModel& model, QWidget* parent = nullptr);

  // The shown ranges: X in milliseconds since the epoch, Y in the values' unit.
  QDateTime x_min() const { return QDateTime::fromMSecsSinceEpoch(qint64(_x0)); }
  QDateTime x_max() const { return QDateTime::fromMSecsSinceEpoch(qint64(_x1)); }
  double y_min() const { return _y0; }
  double y_max() const { return _y1; }
  void set_x_range(const QDateTime& min, const QDateTime& max);
  void set_y_range(double min, double max);

  QString x_title() const { return _x_title; }
  QString y_title() const { return _y_title; }
  void set_y_title(const QString& t);
  QString x_format() const { return QStringLiteral("yyyy-MM-dd"); }
  QString unit() const { return QStringLiteral("cm"); }

  // The round step of the value axis (1, 2 or 5 × 10^k, at most 8 parts); absent for a span beyond
  // the doubles, which is cut in equal parts.
  std::optional<double> y_tick_step() const;
  int y_tick_decimals() const;
  QList<double> y_ticks() const;
  QList<QDateTime> x_ticks(double plot_width, const QFont& font) const;

  void set_show_trend(bool on);
  void set_show_error_bars(bool on);
  // The date the map shows (milliseconds), marked by a dashed vertical line; absent: none.
  void set_map_date(const std::optional<double>& x_ms);

  // What a paint draws, for a series: its charted points, its runs of consecutive values (a lone
  // point is a marker only) and its model curve (empty unless trend lines are shown and it has a
  // fit), all in values.
  QList<QPointF> points(const QString& id) const;
  QList<QList<QPointF>> runs(const QString& id) const;
  QList<QPointF> model_curve(const QString& id, double plot_width = 0) const;
  static QPen line_pen(const QColor& c) { return QPen(c, LINE_WIDTH); }
  static QPen model_pen(const QColor& c) { return QPen(c, 1.5, Qt::DashLine); }

  // Where everything goes in `area` with `font`: the plot, the ticks' labels and the titles.
  struct Layout {
    QRectF area, plot;
    QFont font, y_title_font;
    QStringList y_title_lines;
    QRectF y_title_box, x_title_box;
    QList<std::pair<QRectF, QString>> y_labels, x_labels;
    QList<double> x_tick_pos;  // pixels, for the grid
  };
  Layout layout(const QRectF& area, const QFont& font, const QPaintDevice* device = nullptr,
                double reserve_right = 0) const;
  // Values ↔ pixels in a layout's plot (the widget's own when none is given).
  QPointF map_to_position(const QPointF& value) const { return map_to_position(value, current_layout().plot); }
  QPointF map_to_position(const QPointF& value, const QRectF& plot) const;
  Layout current_layout() const;
  QRectF plot_area() const { return current_layout().plot; }

  struct PaintOptions {
    bool map_date = true;
    bool hover = true;
  };
  // Paints the chart laid out in `l` (background left to the caller).
  void paint(QPainter& p, const Layout& l, const PaintOptions& options) const;
  // Markers drawn inside `r` of a layout (the legend's corner is chosen where none is).
  int points_inside(const QRectF& r, const Layout& l) const;

  // The nearest shown point within PICK_RADIUS of a widget position.
  struct Hit {
    QString id;
    int date_index = -1;
    QPointF value;
    QPointF pos;
  };
  std::optional<Hit> nearest(const QPointF& pos) const;
  // The read-out of the last pointer move: name, date, value and unit; empty when no point is near.
  QString hover_text() const { return _hover ? _hover_text : QString(); }
  // Where the read-out is drawn (inside the plot), in widget coordinates; empty without one.
  QRectF hover_rect() const;
  void clear_hover();

 signals:
  // A click on (or within a few pixels of) a point: its x.
  void point_clicked(double x_ms);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString _hover_label(const Hit& h) const;
  double _sx(double x, const QRectF& plot) const;
  double _sy(double y, const QRectF& plot) const;

  const SeriesSet& _set;
  const LocationModel& _model;
  double _x0 = 0, _x1 = 86400000.0, _y0 = 0, _y1 = 1;
  QString _x_title = QStringLiteral("年月日");
  QString _y_title = QStringLiteral("値 [cm]");
  bool _show_trend = false;
  bool _show_error_bars = false;
  std::optional<double> _map_date;
  std::optional<Hit> _hover;
  QString _hover_text;
};
