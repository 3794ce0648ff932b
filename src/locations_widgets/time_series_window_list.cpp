// The location list of the time-series window: master row, one row per location, check boxes,
// the edit dialog and the side bar's width.
#include "log.h"
#include "qtutils.h"
#include "series_edit_dialog.h"
#include "series_row_delegate.h"
#include "time_series_window.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>

void TimeSeriesWindow::_ensure_master_item() {
  if (_master_item) return;
  _master_item = new QTreeWidgetItem(_tree);
  _master_item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
  _master_item->setCheckState(0, Qt::Checked);
  _last_master_check_state = Qt::Checked;
  QFont f = QApplication::font();
  f.setBold(true);
  _master_item->setFont(0, f);
  _master_item->setFirstColumnSpanned(true);
  _master_item->setExpanded(true);
}

QString TimeSeriesWindow::_row_text(const QString& id) const {
  const LocationEntry* e = _model->get(id);
  QString text = wrap_label_by_chars(e ? e->name : QString(), _legend_wrap_chars);
  if (_series->reference_id() == id) text += QStringLiteral("\n（基準点）");
  return text;
}

QString TimeSeriesWindow::_row_tooltip(const QString& id) const {
  const SeriesSet::Series* s = _series->get(id);
  const LocationEntry* e = _model->get(id);
  if (!s || !e) return QString();
  const auto ref = _series->reference_id();
  QString tip = e->name;
  if (ref == id) tip += QStringLiteral("（基準点）");
  if (!s->read) return tip;
  const ModelFit& f = s->model_fit;
  if (f.ok())
    tip += QLatin1Char('\n') + format_model_fit(f);
  else if (f.spec == SeriesModelSpec{} && f.status == FitStatus::NotEnoughDates)
    tip += QStringLiteral("\n速度: なし（値のある日付が2つ未満）");
  else
    tip += QStringLiteral("\nモデル: ") + format_model_fit(f);
  if (ref && ref != id) tip += QStringLiteral("（基準点との差）");
  return tip;
}

QTreeWidgetItem* TimeSeriesWindow::_create_tree_row(const LocationEntry& e) {
  _ensure_master_item();
  const QString id = e.location_id.text();
  // Not yet in the list: the caller adds a batch of rows at once.
  auto* row = new QTreeWidgetItem();
  row->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  row->setText(0, wrap_label_by_chars(e.name, _legend_wrap_chars));
  row->setCheckState(0, e.visible ? Qt::Checked : Qt::Unchecked);
  // The sample and the edit button are painted by the row delegate from these.
  row->setData(1, SeriesRowDelegate::ColorRole, e.color);
  row->setData(1, SeriesRowDelegate::ShapeRole, int(e.marker_shape));
  _item_by_id.insert(id, row);
  _id_by_item.insert(row, id);
  return row;
}

void TimeSeriesWindow::_flush_new_rows() {
  if (_new_rows.isEmpty()) return;
  _ensure_master_item();
  // One insertion for the batch: the list lays itself out once, not once per row.
  _master_item->addChildren(std::exchange(_new_rows, {}));
}

void TimeSeriesWindow::_update_master_text() {
  if (!_master_item) return;
  int total = 0, shown = 0;
  for (int i = 0; i < _master_item->childCount(); ++i) {
    ++total;
    if (_master_item->child(i)->checkState(0) == Qt::Checked) ++shown;
  }
  QString text;
  Qt::CheckState state;
  if (total == 0) {
    text = QStringLiteral("凡例リスト");
    state = Qt::Unchecked;
  } else if (shown == 0) {
    text = QStringLiteral("凡例リスト（全て非表示）");
    state = Qt::Unchecked;
  } else if (shown == total) {
    text = QStringLiteral("凡例リスト（全て表示）");
    state = Qt::Checked;
  } else {
    text = QStringLiteral("凡例リスト（%1/%2 表示）").arg(shown).arg(total);
    state = Qt::PartiallyChecked;
  }
  _bulk_changing = true;
  _master_item->setText(0, text);
  _master_item->setCheckState(0, state);
  _bulk_changing = false;
  _last_master_check_state = state;
}

void TimeSeriesWindow::_on_item_changed(QTreeWidgetItem* item, int column) {
  if (_bulk_changing || column != 0 || !item) return;
  if (item == _master_item) {
    const int state = item->checkState(0);
    if (state == _last_master_check_state) return;
    _last_master_check_state = state;
    _model->set_all_visible(state == Qt::Checked);
  } else {
    const QString id = _id_by_item.value(item);
    if (id.isEmpty()) return;
    _model->set_visible(id, item->checkState(0) == Qt::Checked);
  }
  _request_refresh(true, false, true, false, true);
}

void TimeSeriesWindow::on_click_edit(const QString& id) {
  const LocationEntry* e = _model->get(id);
  if (!e) return;
  SeriesEditDialog dlg(this, e->name, e->color, e->marker_shape, _side_bar->font());
  const bool is_reference = _series->reference_id() == id;
  dlg.set_reference(is_reference);
  if (dialogs().exec_dialog(dlg) != QDialog::Accepted) return;
  // The location may have gone while the dialog was open.
  if (!_model->get(id)) return;
  if (dlg.delete_requested()) {
    _model->remove_location(id);
    return;
  }
  const QString name = dlg.series_name();
  if (name.isEmpty()) return;
  _model->update_location(id, {.name = name, .color = dlg.color(), .marker_shape = dlg.marker_shape()});
  if (dlg.reference_requested() != is_reference)
    set_reference(dlg.reference_requested() ? std::optional<QString>(id) : std::nullopt);
}

void TimeSeriesWindow::_recompute_sidebar_width_and_columns() {
  int w0 = 0;
  {
    const bool blocked = _tree->blockSignals(true);
    _bulk_changing = true;
    QString saved;
    if (_master_item) {
      saved = _master_item->text(0);
      _master_item->setText(0, QString());
    }
    _tree->resizeColumnToContents(0);
    w0 = _tree->columnWidth(0);
    if (_master_item) _master_item->setText(0, saved);
    _bulk_changing = false;
    _tree->blockSignals(blocked);
  }
  int w1 = 0, w2 = 0;
  if (_master_item && _master_item->childCount() > 0) {
    // The sample and the button as the row delegate paints them, measured as the widgets they
    // look like (font and style sheet of the list included).
    if (!_measure_sample) {
      _measure_sample = new LegendPreviewWidget(Qt::black, MarkerShape::Circle, _tree->viewport());
      _measure_sample->hide();
      _measure_button = new QPushButton(QStringLiteral("編集"), _tree->viewport());
      _measure_button->setFlat(true);
      _measure_button->setFixedSize(SeriesRowDelegate::BUTTON_SIZE);
      _measure_button->hide();
    }
    auto widest = [](QWidget* inner) {
      // The cell's width: the widget centred in a box without margins, which is as wide as the
      // widget's hint bounded by its fixed size.
      const QSize bounded = inner->sizeHint().boundedTo(inner->maximumSize()).expandedTo(inner->minimumSize());
      return std::max({bounded.width(), inner->sizeHint().width(), inner->minimumSizeHint().width()});
    };
    w1 = widest(_measure_sample);
    w2 = widest(_measure_button);
  }
  w1 = std::max(66, w1 + 8);
  w2 = std::max(54, w2 + 8);
  _tree->setColumnWidth(0, w0);
  _tree->setColumnWidth(1, w1);
  _tree->setColumnWidth(2, w2);
  _side_bar->setFixedWidth(_tree->header()->length() + 2 * _tree->frameWidth() + 2);
}
