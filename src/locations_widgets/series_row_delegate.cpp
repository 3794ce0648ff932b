/*
 * Paints a colour sample in column 1 and an edit button in column 2 of rows that have a parent,
 * and turns mouse events on the button into a call of _on_edit. The button is no widget: paint()
 * and editorEvent() both take its place from button_rect(), so the drawn and the clickable area
 * agree. A press stores the index in _pressed, which paint() reads to draw the button sunken, and
 * the release clears it.
 */
#include "series_row_delegate.h"

#include "series_legend.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionButton>
#include <QTimer>

namespace {

// The spare space is halved: a width of 40 in a cell 60 wide starting at 10 begins at 20. A size
// larger than the cell sticks out of it.
QRect centred(const QRect& cell, QSize size) {
  return QRect(cell.left() + (cell.width() - size.width()) / 2, cell.top() + (cell.height() - size.height()) / 2,
               size.width(), size.height());
}

// Top-level rows have no parent and get neither sample nor button.
bool is_location_row(const QModelIndex& index) {
  return index.isValid() && index.parent().isValid();
}

}  // namespace

SeriesRowDelegate::SeriesRowDelegate(QObject* parent, std::function<void(const QModelIndex&)> on_edit)
    : QStyledItemDelegate(parent), _on_edit(std::move(on_edit)) {}

QRect SeriesRowDelegate::button_rect(const QRect& cell) {
  return centred(cell, BUTTON_SIZE);
}

QRect SeriesRowDelegate::sample_rect(const QRect& cell) {
  return centred(cell, SAMPLE_SIZE);
}

void SeriesRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Background and selection as for any cell; the sample or the button above it.
  QStyledItemDelegate::paint(painter, option, index);
  if (!is_location_row(index)) return;
  QStyle* style = option.widget ? option.widget->style() : QApplication::style();
  if (index.column() == 1) {
    const QVariant colour = index.data(ColorRole);
    // A row without a colour keeps the plain cell.
    if (!colour.isValid()) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    paint_series_preview(*painter, sample_rect(option.rect), colour.value<QColor>(),
                         MarkerShape(index.data(ShapeRole).toInt()));
    painter->restore();
  } else if (index.column() == 2) {
    QStyleOptionButton b;
    b.initFrom(option.widget);
    b.rect = button_rect(option.rect);
    b.text = QStringLiteral("編集");
    b.features = QStyleOptionButton::Flat;
    b.state = QStyle::State_Enabled | QStyle::State_Raised;
    if (_pressed.isValid() && _pressed == index) b.state = (b.state & ~QStyle::State_Raised) | QStyle::State_Sunken;
    b.fontMetrics = option.fontMetrics;
    painter->save();
    painter->setFont(option.font);
    style->drawControl(QStyle::CE_PushButton, &b, painter, nullptr);
    painter->restore();
  }
}

QSize SeriesRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QSize hint = QStyledItemDelegate::sizeHint(option, index);
  if (!is_location_row(index)) return hint;
  // The hint only grows here, so a larger one from the text or font is kept.
  if (index.column() == 1) return hint.expandedTo(SAMPLE_SIZE);
  if (index.column() == 2) return hint.expandedTo(BUTTON_SIZE);
  return hint;
}

bool SeriesRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) {
  // The option holds a const widget, but repainting needs a mutable one. The cast gives null when
  // there is no item view, and the repaints are then skipped.
  auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget));
  const bool on_button = index.column() == 2 && is_location_row(index);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    // The second press of a quick pair arrives as a double click; handled alike, it counts as a
    // press of its own.
    case QEvent::MouseButtonDblClick: {
      const auto* m = static_cast<QMouseEvent*>(event);
      if (!on_button || m->button() != Qt::LeftButton || !button_rect(option.rect).contains(m->position().toPoint()))
        break;
      _pressed = index;
      if (view) view->update(index);
      return true;  // a press on the button neither selects the row nor ticks it
    }
    case QEvent::MouseButtonRelease: {
      const auto* m = static_cast<QMouseEvent*>(event);
      if (m->button() != Qt::LeftButton || !_pressed.isValid()) break;
      // Copied before the reset, because the repaint and the comparison below still need it. The
      // reset comes first so that the button is drawn raised again, even when the release falls on
      // another row.
      const QModelIndex pressed = _pressed;
      _pressed = QPersistentModelIndex();
      if (view) view->update(pressed);
      // As a push button: a click is a press and a release both on the button.
      // The edit dialog is modal: it opens after the view has finished with this event.
      if (pressed == index && button_rect(option.rect).contains(m->position().toPoint()) && _on_edit)
        QTimer::singleShot(0, this, [this, row = QPersistentModelIndex(index)] {
          // The row may have been removed before the timer fires; the persistent index is then
          // invalid and nothing opens. With the delegate as context, the call is also dropped if
          // the delegate is destroyed first.
          if (row.isValid()) _on_edit(row);
        });
      return true;
    }
    default:
      break;
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}
