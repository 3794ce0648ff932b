#pragma once

#include <QStyledItemDelegate>

// Draws the location names of the list: word-wrapped, left-aligned and centred vertically in the
// row (the standard drawing puts multi-line text at the top). The master row is drawn the standard
// way.
class VCenterMultilineDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
