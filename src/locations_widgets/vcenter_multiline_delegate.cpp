/*
 * Draws child rows as word-wrapped text centred vertically, and makes column 0 tall enough for its
 * wrapped lines. sizeHint wraps at the view's column width, paint at the text rectangle the style
 * reports, and both measure with the font initStyleOption sets. Top-level rows keep the standard
 * drawing and height.
 */
#include "vcenter_multiline_delegate.h"

#include <QApplication>
#include <QPainter>
#include <QTreeView>

#include <algorithm>

namespace {

bool is_master(const QModelIndex& index) {
  return index.column() == 0 && !index.parent().isValid();
}

}  // namespace

void VCenterMultilineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  // Without the pressed flag the style cannot draw the row as held down.
  opt.state &= ~QStyle::State_Sunken;
  if (is_master(index)) {
    QStyledItemDelegate::paint(painter, opt, index);
    return;
  }
  const QString text = opt.text;
  // The style draws the background and check box with no text, otherwise the name would appear
  // twice.
  opt.text.clear();
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
  if (text.isEmpty()) return;
  // The text goes back in before the style is asked where text belongs.
  opt.text = text;
  const QRect tr = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
  const QFontMetrics fm(opt.font);
  const QRect measured =
      fm.boundingRect(QRect(0, 0, std::max(1, tr.width()), 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, text);
  // A 60-pixel rectangle with 40 pixels of text leaves 10 above; text taller than the rectangle
  // starts at its top.
  const int spare = std::max(0, (tr.height() - measured.height()) / 2);
  const QRect target(tr.left(), tr.top() + spare, tr.width(), measured.height());
  painter->save();
  painter->setFont(opt.font);
  painter->setPen(opt.palette.color((opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
  painter->drawText(target, Qt::AlignLeft | Qt::TextWordWrap, text);
  painter->restore();
}

QSize VCenterMultilineDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize hint = QStyledItemDelegate::sizeHint(option, index);
  const QString text = index.data(Qt::DisplayRole).toString();
  if (is_master(index) || index.column() != 0 || text.isEmpty()) return hint;
  int width = 0;
  if (const auto* view = qobject_cast<const QTreeView*>(option.widget)) width = view->columnWidth(0);
  // Outside a tree view, or with a zero-width column, the standard hint supplies the wrapping
  // width.
  if (width <= 0) width = std::max(1, hint.width());
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QFontMetrics fm(opt.font);
  const QRect measured = fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignLeft | Qt::TextWordWrap, text);
  return QSize(hint.width(), std::max(hint.height(), measured.height() + 4));
}
