#pragma once

#include "atomic_file.h"
#include "color_bar_painter.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QPainter;

// A palette as a horizontal gradient, optionally with a scale underneath (base line, three ticks,
// the minimum, middle and maximum values and a unit). One painting routine serves the screen and
// the saved picture.
class ColorBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int BAR_HEIGHT = colour_bar_paint::BAR_HEIGHT;
  static constexpr int OUTER_PAD = colour_bar_paint::OUTER_PAD;
  static inline const QString DEFAULT_PALETTE = QStringLiteral("default");

  explicit ColorBar(const QString& palette_name = DEFAULT_PALETTE, QWidget* parent = nullptr, bool doubled = false,
                    bool clickable = false, const QString& click_title = QString());

  // The palette store's names, sorted.
  static QStringList available_palette_names();
  // The stops for `colors`, expanded when doubled: c1, c2, c2, …, cn, cn, c1, c1, …, cn, cn, c1.
  static QList<QColor> expand_doubled(const QList<QColor>& colors);
  // Left edge of a text `advance` wide centred on x, kept within x0 … x1 (the right bound wins).
  static int draw_centered_left(int x, int advance, int x0, int x1);
  // The middle label of a scale from mn to mx.
  static QString middle_text(double mn, double mx);

  QString palette_name() const { return _palette_name; }
  void set_palette(const QString& name = DEFAULT_PALETTE);
  void set_doubled(bool doubled) { _doubled = doubled; }
  void set_reversed(bool reversed);
  bool is_grayscale_enabled() const { return _grayscale_enabled; }
  void set_grayscale_enabled(bool enabled);
  bool is_clickable() const { return _clickable; }
  void set_clickable(bool clickable) { _clickable = clickable; }
  QString click_title() const { return _click_title; }
  void set_click_title(const QString& title) { _click_title = title; }
  void set_scale_enabled(bool enabled);
  void set_scale_range(double min_value, double max_value, const QString& unit = QString());

  // The stops in use (already expanded when doubled), and the read-outs of the scale.
  const QList<QColor>& colors() const { return _colors; }
  bool is_reversed() const { return _reversed; }
  bool is_doubled() const { return _doubled; }
  bool is_scale_enabled() const { return _show_scale; }
  double scale_min() const { return _scale_min; }
  double scale_max() const { return _scale_max; }
  QString scale_unit() const { return _scale_unit; }
  int scale_right_pad() const { return _scale_right_pad; }
  // What the bar shows, as the painter takes it.
  ColourBarLook look() const;

  using ScaleLabel = colour_bar_paint::ScaleLabel;
  // The value texts of the scale painted into `rect` (see colour_bar_paint::scale_labels).
  QList<ScaleLabel> scale_labels(const QRect& rect) const;

  QSize sizeHint() const override;
  // Paints the bar into a picture: JPEG (quality 95, on white) at the very path for .jpg/.jpeg,
  // otherwise PNG (transparent) with the extension replaced by .png. The path written, or nothing
  // with the system's reason in `error`. Written whole or not at all (see AtomicFile).
  std::optional<QString> save_image(const QString& path, QString* error = nullptr,
                                    AtomicFile::Replace replace = AtomicFile::Replace::Allow);

 signals:
  void clicked(const QString& title);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _recalc_fixed_height();

  bool _clickable;
  QString _click_title;
  QString _palette_name;
  QList<QColor> _colors;
  bool _colors_doubled = false;
  bool _colors_built = false;
  bool _reversed = false;
  bool _doubled;
  bool _grayscale_enabled = false;
  bool _show_scale = false;
  double _scale_min = -12;
  double _scale_max = 12;
  QString _scale_unit = QStringLiteral("cm");
  int _scale_right_pad = 0;
};
