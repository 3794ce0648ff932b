#pragma once

#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <functional>

// Draws the sample (column 1) and the flat "編集" button (column 2) of a location's list row, and
// turns a click on that button into `on_edit`. Painted rather than one widget pair per row: a
// widget per cell makes every layout of the list walk all of them, so a list of many locations
// grew slower with each row added.
class SeriesRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The sample's colour (QColor) and marker shape (int, MarkerShape), on column 1.
  static constexpr int ColorRole = Qt::UserRole + 1;
  static constexpr int ShapeRole = Qt::UserRole + 2;
  // The sizes of the sample and of the button, centred in their cells.
  static constexpr QSize SAMPLE_SIZE{58, 20};
  static constexpr QSize BUTTON_SIZE{46, 22};

  explicit SeriesRowDelegate(QObject* parent, std::function<void(const QModelIndex&)> on_edit);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // Where the button of a row lies within the cell's rectangle.
  static QRect button_rect(const QRect& cell);
  static QRect sample_rect(const QRect& cell);

 private:
  std::function<void(const QModelIndex&)> _on_edit;
  QPersistentModelIndex _pressed;  // the button held down, until the release
};
