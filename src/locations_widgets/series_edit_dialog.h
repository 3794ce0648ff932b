#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>
#include "location_model.h"
#include <QString>

#include <optional>

class LegendPreviewWidget;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// Renames, recolours, changes the marker of, deletes, or makes the reference of one location's
// series. The caller reads the choices after the dialog closes and applies them through the model.
class SeriesEditDialog : public QDialog {
  Q_OBJECT

 public:
  SeriesEditDialog(QWidget* parent, const QString& name, const QColor& color, MarkerShape shape,
                   const std::optional<QFont>& font = std::nullopt);

  bool delete_requested() const { return _delete; }
  QString series_name() const;
  QColor color() const { return _color; }
  MarkerShape marker_shape() const { return _shape; }
  // Whether the location is to be (or stay) the reference of the chart.
  bool reference_requested() const;
  void set_reference(bool is_reference);

  // The marker shapes offered, in the order of the combo box, with their labels.
  static const QList<std::pair<MarkerShape, QString>>& shapes();

  QLineEdit* name_edit = nullptr;
  QLabel* color_chip = nullptr;
  QPushButton* color_button = nullptr;
  QComboBox* marker_combo = nullptr;
  LegendPreviewWidget* preview = nullptr;
  QCheckBox* reference_box = nullptr;
  QPushButton* delete_button = nullptr;

 private:
  void _choose_color();
  void _ask_delete();
  void _update_chip();

  QColor _color;
  MarkerShape _shape;
  bool _delete = false;
};
