#pragma once

#include <QColor>
#include <QRect>
#include "location_model.h"

#include <QPointF>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

// Cuts every line of `text` into pieces of at most `max_chars` code points (CR LF and lone CR count
// as line breaks); word boundaries are ignored. `max_chars` ≤ 0 leaves the text as it is.
QString wrap_label_by_chars(const QString& text, int max_chars);

// The legend sample of a series: a horizontal line across `rect` with one marker of size 8 in the
// middle. A shape this function does not know is drawn as a circle.
void paint_series_preview(QPainter& painter, const QRect& rect, const QColor& color, MarkerShape shape);

// A marker of `size` centred on `c`, in the painter's pen and brush; a shape this function does not
// know is drawn as a circle.
void paint_marker(QPainter& painter, const QPointF& c, double size, MarkerShape shape);

// One row of the legend image.
struct LegendExportEntry {
  QString location_id;
  QString name;
  QColor color;
  MarkerShape marker_shape = MarkerShape::Circle;
  bool visible = true;
  // The series' velocity, written under the name while the trend lines are shown.
  std::optional<QString> trend_text = std::nullopt;
};

// The 58 × 20 sample of one series in the location list and the edit dialog.
class LegendPreviewWidget : public QWidget {
  Q_OBJECT

 public:
  LegendPreviewWidget(const QColor& color, MarkerShape shape, QWidget* parent = nullptr);

  void set_color(const QColor& color);
  void set_marker_shape(MarkerShape shape);
  QColor color() const { return _color; }
  MarkerShape marker_shape() const { return _shape; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  MarkerShape _shape;
};
