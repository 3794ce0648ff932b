/*
 * Keeps a chart window in step with a location model: each location gets a row in a side list and
 * a series in a SeriesSet, which the chart widget draws. A location waits in _to_build until its
 * row is made, then its values are read as part of a batch, then it passes through _to_chart,
 * where its tooltip is filled and the axes are refitted. Long stages run in short slices chained
 * by zero-delay timers, each with a flag that keeps a second chain from starting. Code that
 * changes rows usually sets _bulk_changing and blocks the tree's signals, so that its own edits
 * are not taken for a person's clicks. Follow-up work on the list and the axes is collected as
 * flags by _request_refresh and done in one go by _apply_refresh.
 */
#include "time_series_window.h"

#include "app_info.h"
#include "axis_ticks.h"
#include "decimal_text.h"
#include "log.h"
#include "path_utils.h"
#include "qtutils.h"
#include "toolbar_help_dialog.h"
#include "series_row_delegate.h"
#include "vcenter_multiline_delegate.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressDialog>
#include <QRadioButton>
#include <QSet>
#include <QSizePolicy>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

// Made at the first call and kept until the program ends, so a reference to it stays valid after
// the window that asked for it is gone.
const std::shared_ptr<SaveFolder>& TimeSeriesWindow::shared_save_folder() {
  static const std::shared_ptr<SaveFolder> folder = std::make_shared<SaveFolder>();
  return folder;
}

namespace {

// Midnight in local time: "20240115" gives the milliseconds of 2024-01-15 00:00 on this machine's
// clock. The text must be a full eight-digit date; set_map_date sorts out the empty one before
// calling.
qint64 date_ms(const QString& yyyymmdd) {
  return QDateTime(QDate::fromString(yyyymmdd, QStringLiteral("yyyyMMdd")), QTime(0, 0)).toMSecsSinceEpoch();
}

}  // namespace

// With a data path ending in "a.h5" the title is "a.h5 - " followed by the program's name and
// suffix; without a path it is the name and suffix alone.
QString TimeSeriesWindow::window_title(const std::optional<QString>& main_data_path) {
  const QString suffix = APP_NAME + QStringLiteral(" 時系列グラフ");
  if (!main_data_path) return suffix;
  return QFileInfo(*main_data_path).fileName() + QStringLiteral(" - ") + suffix;
}

// The order matters: the series set comes first because the controls and the axes are set up from
// its dates, the toolbar entries come before the toolbar that indexes them, and the model's
// signals are connected last, when every widget their slots touch exists.
TimeSeriesWindow::TimeSeriesWindow(LocationModel& m, QWidget* parent) : QMainWindow(parent), _model(&m) {
  // An accepted close deletes the window, so a pointer kept elsewhere must not be used after it; a
  // refused close leaves the window alive.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(window_title(_model->main_data_path));
  _series = new SeriesSet(*_model, _model->get_real_dates(), this);
  connect(_series, &SeriesSet::read_finished, this, &TimeSeriesWindow::_on_read_finished);
  connect(_series, &SeriesSet::read_cancelled, this, &TimeSeriesWindow::_on_read_cancelled);
  connect(_series, &SeriesSet::reference_changed, this, &TimeSeriesWindow::_on_reference_changed);
  // The toolbar takes these entries by position, 0 to 3, so a new entry in the middle shifts the
  // actions behind it. The help dialog lists the same entries in the same order.
  _toolbar_spec = {
      {QStringLiteral("save"), QStringLiteral("保存"), QStringLiteral("icons/02_savefile.svg"),
       QStringLiteral("保存オプションを表示")},
      {QStringLiteral("zoom"), QStringLiteral("範囲調整"), QStringLiteral("icons/12_plot_xyZoom.svg"),
       QStringLiteral("グラフX軸・Y軸の表示範囲を調整")},
      {QStringLiteral("trend"), QStringLiteral("トレンド"), QStringLiteral("icons/13_plot_trend.svg"),
       QStringLiteral("トレンド線（最小二乗の速度）を表示")},
      {QStringLiteral("help"), QStringLiteral("ヘルプ"), QStringLiteral("icons/99_help.svg"),
       QStringLiteral("操作方法を表示")},
  };
  _build_menu_bar_like_toolbar();
  _create_save_popup();
  _build_main_ui();
  _build_axes();
  _rebuild_from_model();
  connect(_model, &LocationModel::location_added, this, &TimeSeriesWindow::_on_model_added);
  connect(_model, &LocationModel::location_removed, this, &TimeSeriesWindow::_on_model_removed);
  connect(_model, &LocationModel::location_updated, this, &TimeSeriesWindow::_on_model_updated);
  connect(_model, &LocationModel::location_visibility_changed, this, &TimeSeriesWindow::_on_model_visibility_changed);
  connect(_model, &LocationModel::reset, this, &TimeSeriesWindow::_on_model_reset);
  connect(_model, &LocationModel::locations_added, this, &TimeSeriesWindow::_on_model_added_many);
  connect(_model, &LocationModel::locations_removed, this, &TimeSeriesWindow::_on_model_removed_many);
}

// Disconnecting comes before cancelling: a cancelled read would otherwise be able to reach
// _on_read_cancelled, which removes the unread locations from the shared model.
TimeSeriesWindow::~TimeSeriesWindow() {
  // A read still running ends at its next file, unheard.
  _series->disconnect(this);
  _series->cancel_read();
  // Our `destroyed` makes the registration controller clear the model, which must not reach us.
  disconnect(_model, nullptr, this, nullptr);
}

// ---- building ----------------------------------------------------------------------------------

void TimeSeriesWindow::_build_menu_bar_like_toolbar() {
  _toolbar = new QToolBar(QStringLiteral("menu"), this);
  _toolbar->setMovable(false);
  _toolbar->setIconSize(QSize(64, 64));
  addToolBar(Qt::TopToolBarArea, _toolbar);
  auto make = [&](const ToolbarEntry& e) {
    const QString path = const_rc_path(e.icon);
    // A missing icon file leaves the icon empty instead of failing; the action still works and can
    // be told by its tooltip.
    auto* a = new QAction(QFileInfo::exists(path) ? QIcon(path) : QIcon(), QString(), this);
    a->setToolTip(e.text);
    return a;
  };
  _save_action = make(_toolbar_spec[0]);
  _zoom_action = make(_toolbar_spec[1]);
  _trend_action = make(_toolbar_spec[2]);
  _help_action = make(_toolbar_spec[3]);
  _toolbar->addAction(_save_action);
  _toolbar->addAction(_zoom_action);
  // Off by default: the chart then looks exactly as without the option.
  _trend_action->setCheckable(true);
  _toolbar->addAction(_trend_action);
  connect(_trend_action, &QAction::toggled, this, &TimeSeriesWindow::set_show_trend);
  // An empty widget that takes all the spare width, which pushes the help action to the far end of
  // the bar.
  auto* spacer = new QWidget(_toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _toolbar->addWidget(spacer);
  _toolbar->addAction(_help_action);
  connect(_save_action, &QAction::triggered, this, &TimeSeriesWindow::_on_save_triggered);
  connect(_zoom_action, &QAction::triggered, this, &TimeSeriesWindow::_on_zoom_triggered);
  connect(_help_action, &QAction::triggered, this, &TimeSeriesWindow::_on_help_triggered);
}

void TimeSeriesWindow::_build_main_ui() {
  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  _side_bar = new QWidget(central);
  auto* side = new QVBoxLayout(_side_bar);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  _tree = new QTreeWidget(_side_bar);
  _tree->setColumnCount(3);
  _tree->setHeaderHidden(true);
  _tree->setRootIsDecorated(true);
  _tree->setIndentation(12);
  // Names wrap over several lines, so rows differ in height and the view has to measure each one.
  _tree->setUniformRowHeights(false);
  _tree->setWordWrap(true);
  _tree->setExpandsOnDoubleClick(false);
  _tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _tree->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
  _tree->setTextElideMode(Qt::ElideNone);
  QFont f = _tree->font();
  // A 9 pt font becomes 13 pt. The floor of 1 keeps the size positive, which setPointSizeF
  // requires.
  f.setPointSizeF(std::max(1.0, f.pointSizeF() + 4));
  _tree->setFont(f);
  // Columns cannot be dragged or stretched; their widths are set by code whenever a refresh asks
  // for the side bar.
  _tree->header()->setSectionResizeMode(QHeaderView::Fixed);
  _tree->header()->setStretchLastSection(false);
  _tree->header()->setSectionsMovable(false);
  _tree->setStyleSheet(
      QStringLiteral("QTreeWidget { border: 0px; }"
                     "QTreeView::item { padding-top: 6px; padding-bottom: 6px; margin: 0px; }"
                     "QTreeView::branch { background: transparent; }"
                     "QPushButton { margin: 0px; padding: 0px 0px; }"));
  _tree->setItemDelegateForColumn(0, new VCenterMultilineDelegate(_tree));
  // The clicked cell is traced back from index to item to location id. An item without an entry in
  // _id_by_item gives an empty id, and the click is dropped.
  auto* rows = new SeriesRowDelegate(_tree, [this](const QModelIndex& index) {
    const QString id = _id_by_item.value(_tree->itemFromIndex(index));
    if (!id.isEmpty()) MLOG_STEP(on_click_edit(id));
  });
  _tree->setItemDelegateForColumn(1, rows);
  // One delegate serves both columns. A view does not own its delegates, so the tree is given as
  // its parent to delete it.
  _tree->setItemDelegateForColumn(2, rows);
  _tree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_tree, &QTreeWidget::itemChanged, this, &TimeSeriesWindow::_on_item_changed);
  connect(_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* row = _tree->itemAt(pos);
    // Below the last row itemAt gives null, which is not a key in the hash, so the id is empty and
    // no menu opens.
    const QString id = _id_by_item.value(row);
    if (id.isEmpty()) return;
    QMenu menu(this);
    build_row_menu(menu, id);
    menu.exec(_tree->viewport()->mapToGlobal(pos));
  });
  side->addWidget(_tree);
  _side_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  layout->addWidget(_side_bar);
  _chart = new SeriesChart(*_series, *_model, central);
  _chart->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(_chart, &SeriesChart::point_clicked, this, &TimeSeriesWindow::_on_point_clicked);

  // The model of every series, above the chart.
  auto* right = new QVBoxLayout();
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  auto* controls = new QHBoxLayout();
  controls->setContentsMargins(0, 0, 0, 0);
  controls->addWidget(new QLabel(QStringLiteral("モデル"), central));
  _model_combo = new QComboBox(central);
  // The enum value travels as the item's data, so that reading and setting the combo go by value
  // and the entries can be reordered freely.
  _model_combo->addItem(QStringLiteral("線形"), int(SeriesModelKind::Linear));
  _model_combo->addItem(QStringLiteral("線形＋季節"), int(SeriesModelKind::Seasonal));
  _model_combo->setToolTip(QStringLiteral("線形：速度のみ．線形＋季節：年周・半年周の項を加えた最小二乗"));
  controls->addWidget(_model_combo);
  _step_check = new QCheckBox(QStringLiteral("段差"), central);
  _step_check->setToolTip(QStringLiteral("この日付以降に一定のずれ（段差）を加える"));
  controls->addWidget(_step_check);
  _step_date = new QDateEdit(central);
  _step_date->setCalendarPopup(true);
  _step_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  _step_date->setEnabled(false);
  const QList<SeriesReader::Date>& dates = _series->reader().dates();
  // Proposes the middle date: of 5 dates the one at index 2, the third. An empty folder proposes
  // today.
  _step_date->setDate(dates.isEmpty() ? QDate::currentDate()
                                      : QDateTime::fromMSecsSinceEpoch(dates[dates.size() / 2].x_ms).date());
  controls->addWidget(_step_date);
  _error_bar_check = new QCheckBox(QStringLiteral("誤差棒（±1σ）"), central);
  _error_bar_check->setToolTip(QStringLiteral("各点に残差RMSの誤差棒を表示"));
  controls->addWidget(_error_bar_check);
  controls->addStretch(1);
  // Connected only after the combo is filled and the date is set, since both of those emit change
  // signals that would run the slot on half-built controls.
  connect(_model_combo, &QComboBox::currentIndexChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_step_check, &QCheckBox::toggled, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_step_date, &QDateEdit::dateChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_error_bar_check, &QCheckBox::toggled, this, &TimeSeriesWindow::set_show_error_bars);
  right->addLayout(controls);
  right->addWidget(_chart, 1);
  layout->addLayout(right, 1);
  setCentralWidget(central);
}

void TimeSeriesWindow::_build_axes() {
  _is_auto_x = _is_auto_y = true;
  // Until a value is charted the date axis spans the folder's dates, not the epoch.
  const QList<SeriesReader::Date>& dates = _series->reader().dates();
  if (!dates.isEmpty()) {
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(dates.first().x_ms);
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(dates.last().x_ms);
    // With a single date first and last are equal, which would leave the axis no width; it then
    // spans that date and the day after.
    _chart->set_x_range(first, last > first ? last : first.addDays(1));
  }
}

// Stores the colour and the shape under the roles the row delegate defines for column 1. A
// location that has no row yet is passed over; it gets its style when its row is made.
void TimeSeriesWindow::_style_row(const LocationEntry& e) {
  if (QTreeWidgetItem* row = _item_by_id.value(e.location_id.text())) {
    row->setData(1, SeriesRowDelegate::ColorRole, e.color);
    row->setData(1, SeriesRowDelegate::ShapeRole, int(e.marker_shape));
  }
}

// The new row only goes into _new_rows: the caller must call _flush_new_rows afterwards to put it
// in the tree. During a batch the call to _schedule_read does nothing, because _to_build still
// holds the ids being worked on.
void TimeSeriesWindow::_create_ui_for_entry(const LocationEntry& e) {
  const QString id = e.location_id.text();
  _built.insert(id);
  _new_rows.append(_create_tree_row(e));
  // The points follow once the values are read.
  _series->add(id);
  _schedule_read();
}

void TimeSeriesWindow::_build_some() {
  _build_scheduled = false;
  // A slice of at most about 20 ms, so that the event loop is served between slices.
  QElapsedTimer t;
  t.start();
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  // Rows added under an expanded row lay the whole list out again each time (with every row's
  // cell widgets): a long batch is built collapsed and laid out once at its end.
  if (_to_build.size() > 50 && _master_item && _master_item->isExpanded()) {
    _master_item->setExpanded(false);
    // Kept across slices: of 200 ids a later slice may find fewer than 50 left and would not
    // decide to collapse by itself, yet the last one must still know to expand the row again.
    _expand_after_build = true;
  }
  // The k == 0 test lets one id through whatever the clock says, so the queue shrinks with every
  // slice and the chain comes to an end.
  qsizetype k = 0;
  while (k < _to_build.size() && (k == 0 || t.elapsed() < 20)) {
    // A reference into _to_build, so the list must not change inside the loop; the handled ids are
    // cut off together after it. Ids that have left the model, or that already have a row, are
    // skipped.
    const QString& id = _to_build[k++];
    if (const LocationEntry* e = _model->get(id); e && !_built.contains(id)) _create_ui_for_entry(*e);
  }
  _to_build.remove(0, k);
  // Has to come before the signals are unblocked, so that the insertion of the rows is as quiet as
  // their making.
  _flush_new_rows();
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  if (!_to_build.isEmpty()) {
    // While this is set, newly added ids are only appended to the queue and the waiting slice
    // picks them up.
    _build_scheduled = true;
    QTimer::singleShot(0, this, &TimeSeriesWindow::_build_some);
    return;
  }
  // The whole batch is in: one layout, one refresh and one read for all of it.
  if (std::exchange(_expand_after_build, false) && _master_item) {
    const bool b = _tree->blockSignals(true);
    _master_item->setExpanded(true);
    _tree->blockSignals(b);
  }
  _request_refresh(true, true, true, true, true);
  // The queue is empty now, so this call gets past the test that held back the ones made for each
  // location.
  _schedule_read();
  emit built();
}

// The first slice runs inside this call, so a small batch has its rows before the model's signal
// returns; only what is left over waits for the timer.
void TimeSeriesWindow::_on_model_added_many(const QStringList& ids) {
  _to_build.append(ids);
  if (!_build_scheduled) _build_some();
}

void TimeSeriesWindow::_on_model_removed_many(const QStringList& ids) {
  QSet<QString> gone;
  for (const QString& id : ids) gone.insert(id);
  // One pass over each list, not one search per id.
  auto is_gone = [&](const QString& id) { return gone.contains(id); };
  _to_build.removeIf(is_gone);
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  for (const QString& id : ids) {
    // An id that was still queued has no row to delete; taking it out of _to_build above was
    // enough.
    if (!_built.remove(id)) continue;
    if (QTreeWidgetItem* row = _item_by_id.take(id)) {
      // The entry goes before the row is deleted, so that the hash never holds a dangling pointer
      // as a key.
      _id_by_item.remove(row);
      delete row;
    }
  }
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  // After the chart items: the reference leaving recharts the series that stay.
  _series->remove(ids);
  _request_refresh(true, true, true, true, true);
  // The removal may have taken the last queued ids, and someone may be waiting for the batch to
  // end. A slice already scheduled will find the queue empty and emit the signal again, so
  // receivers must bear a repeat.
  if (_to_build.isEmpty()) emit built();
}

// Starts over from the model's present entries. Both hashes are emptied before the tree deletes
// the items they point to, and the queue is refilled in the model's order. With an empty model
// _build_some still runs once, which refreshes the window and emits built.
void TimeSeriesWindow::_rebuild_from_model() {
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  _built.clear();
  _series->clear();
  _id_by_item.clear();
  _item_by_id.clear();
  _tree->clear();
  _master_item = nullptr;
  _update_value_axis_title();
  _ensure_master_item();
  _to_build.clear();
  for (const LocationEntry* e : _model->entries()) _to_build.append(e->location_id.text());
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  // A slice left waiting from an earlier batch will work off the new queue, so a second chain is
  // not started.
  if (!_build_scheduled) _build_some();
}

// ---- model signals -----------------------------------------------------------------------------

void TimeSeriesWindow::_on_model_added(const QString& id) {
  const LocationEntry* e = _model->get(id);
  if (!e) return;
  // Behind a batch still being built: keep the model's order.
  if (!_to_build.isEmpty()) {
    _to_build.append(id);
    return;
  }
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  // Nothing is queued at this point, so the read for this location can be scheduled from within
  // the call.
  _create_ui_for_entry(*e);
  _flush_new_rows();
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  _request_refresh(true, true, true, true, true);
}

void TimeSeriesWindow::_on_model_removed(const QString& id) {
  // A location removed before its row was made stays in _to_build; _build_some later finds no
  // entry for it in the model and skips it.
  if (!_built.remove(id)) return;
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  if (QTreeWidgetItem* row = _item_by_id.take(id)) {
    _id_by_item.remove(row);
    delete row;
  }
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  // The reference leaving takes the relative view with it.
  _series->remove({id});
  _request_refresh(true, true, true, true, true);
}

void TimeSeriesWindow::_on_model_updated(const QString& id) {
  const LocationEntry* e = _model->get(id);
  if (!e || !_built.contains(id)) return;
  _style_row(*e);
  _chart->update();
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = _tree->blockSignals(true);
    row->setText(0, _row_text(id));
    _tree->blockSignals(blocked);
    _bulk_changing = false;
  }
  // The axis title quotes the reference's name, so renaming that location has to reach it too.
  if (_series->reference_id() == id) _update_value_axis_title();
  // The side bar is measured again because a new name can need another width; the axes are left
  // alone, as they follow the values and not the names.
  _request_refresh(false, true, false, true, true);
}

void TimeSeriesWindow::_on_model_visibility_changed(const QString& id, bool visible) {
  if (!_built.contains(id)) return;
  _chart->update();
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = _tree->blockSignals(true);
    // Set with the tree's signals blocked: itemChanged would otherwise treat the model's own
    // change as a click on the check box.
    row->setCheckState(0, visible ? Qt::Checked : Qt::Unchecked);
    _tree->blockSignals(blocked);
    _bulk_changing = false;
  }
  // Showing or hiding a series can change the range that automatic axes have to cover.
  _request_refresh(true, false, true, false, true);
}

void TimeSeriesWindow::_on_model_reset() {
  _rebuild_from_model();
}

// ---- refresh -------------------------------------------------------------------------------------

void TimeSeriesWindow::_request_refresh(bool master_text, bool sidebar, bool axes, bool tree_layout,
                                        bool tree_repaint) {
  // Wishes add up until the next run: if three locations are removed one after another within one
  // event, three calls set the flags and one _apply_refresh serves them all.
  _refresh_need_master_text |= master_text;
  _refresh_need_sidebar |= sidebar;
  _refresh_need_axes |= axes;
  _refresh_need_tree_layout |= tree_layout;
  _refresh_need_tree_repaint |= tree_repaint;
  if (_refresh_pending) return;
  _refresh_pending = true;
  QTimer::singleShot(0, this, &TimeSeriesWindow::_apply_refresh);
}

void TimeSeriesWindow::_apply_refresh() {
  // The pending mark and the flags are cleared before the work starts, so a request made while it
  // runs schedules a new refresh and is not lost.
  _refresh_pending = false;
  ++_refreshes;
  const bool master_text = std::exchange(_refresh_need_master_text, false);
  const bool sidebar = std::exchange(_refresh_need_sidebar, false);
  const bool axes = std::exchange(_refresh_need_axes, false);
  bool layout = std::exchange(_refresh_need_tree_layout, false);
  bool repaint = std::exchange(_refresh_need_tree_repaint, false);
  // An exception must not escape into the event loop. The steps after the failing one are skipped,
  // and since their flags are already taken they run again only when something asks for them.
  try {
    if (master_text) MLOG_STEP(_update_master_text());
    if (sidebar) {
      MLOG_STEP(_recompute_sidebar_width_and_columns());
      // New column widths change how names wrap and so the row heights, which calls for a layout
      // and a repaint even if neither was asked for.
      layout = repaint = true;
    }
    if (axes) _recompute_axes_range();
    if (layout) _tree->doItemsLayout();
    if (layout || repaint) _tree->viewport()->update();
    _chart->update();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

// ---- reading values ----------------------------------------------------------------------------

void TimeSeriesWindow::_schedule_read() {
  // A batch still being built is read as a whole once it is in.
  if (_read_scheduled || _series->reading() || !_to_build.isEmpty()) return;
  _read_scheduled = true;
  QTimer::singleShot(0, this, &TimeSeriesWindow::_start_read);
}

void TimeSeriesWindow::_start_read() {
  _read_scheduled = false;
  // False means that no read was begun, so there is no progress to show.
  if (!_series->start_read()) return;
  // A long read shows its progress and can be cancelled; a short one shows nothing.
  const int files = int(_series->reader().dates().size());
  // The maximum is at least 1 because Qt shows a range of 0 to 0 as a busy bar without an end.
  _progress = new QProgressDialog(QStringLiteral("時系列データを読み込んでいます…"), QStringLiteral("キャンセル"), 0,
                                  std::max(1, files), this);
  _progress->setWindowModality(Qt::WindowModal);
  _progress->setMinimumDuration(500);
  // The dialog must neither close nor reset by its value; _end_read_progress takes it away when
  // the set reports the end of the read.
  _progress->setAutoClose(false);
  _progress->setAutoReset(false);
  connect(_progress, &QProgressDialog::canceled, _series, &SeriesSet::cancel_read);
  // One timer serves all reads. Its slot looks at _progress anew at each tick, because every read
  // brings its own dialog.
  if (!_progress_timer) {
    _progress_timer = new QTimer(this);
    _progress_timer->setInterval(50);
    connect(_progress_timer, &QTimer::timeout, this, [this] {
      // Stops one short of the end: with 12 files the bar stays at 11 until the read is reported
      // finished. setValue on a modal progress dialog handles pending events, so the dialog may be
      // gone when it returns; nothing may use it after this call.
      if (_progress) _progress->setValue(std::min(_series->files_done(), _progress->maximum() - 1));
    });
  }
  _progress_timer->start();
}

void TimeSeriesWindow::_end_read_progress() {
  if (_progress_timer) _progress_timer->stop();
  // Deleted later and not at once, since this can run from inside the dialog's own cancel signal
  // or its setValue.
  if (_progress) _progress->deleteLater();
  _progress = nullptr;
}

void TimeSeriesWindow::_on_read_cancelled(const QStringList& ids) {
  _end_read_progress();
  // Locations whose values were not read are not kept half-charted: they leave the model.
  MLOG_INFO(QStringLiteral("Time-series reading cancelled; %1 locations removed").arg(ids.size()));
  // The rows and series are not touched here; they go when the model reports the removal. The
  // model is shared, so the locations vanish for its other users as well.
  _model->remove_locations(ids);
  // Worth calling even with nothing to chart: its end refits the axes and starts a read for
  // locations that were added in the meantime.
  if (!_chart_scheduled) _chart_some();
}

void TimeSeriesWindow::_on_read_finished(const QStringList& ids, bool reference_read) {
  _end_read_progress();
  if (reference_read) {
    // Relative series waited for their reference's values.
    for (const QString& id : _series->ids()) _to_chart.append(id);
  } else {
    _to_chart.append(ids);
  }
  if (!_chart_scheduled) _chart_some();
}

void TimeSeriesWindow::_chart_some() {
  // In slices of about 20 ms, as the building: a read of many locations is charted without
  // leaving the event loop unserved.
  _chart_scheduled = false;
  QElapsedTimer t;
  t.start();
  qsizetype k = 0;
  while (k < _to_chart.size() && (k == 0 || t.elapsed() < 20)) {
    const QString& id = _to_chart[k++];
    // Between queuing and this slice a location may have been removed or the list rebuilt, so the
    // row, the series and its values are all checked again. An id queued twice does no harm, as an
    // unchanged tooltip is not set again.
    if (_built.contains(id) && _series->get(id) && _series->get(id)->read) _update_row_tooltip(id);
  }
  _to_chart.remove(0, k);
  if (!_to_chart.isEmpty()) {
    _chart_scheduled = true;
    QTimer::singleShot(0, this, &TimeSeriesWindow::_chart_some);
    return;
  }
  _request_refresh(false, false, true, false, false);
  if (_series->read_waiting()) _schedule_read();
}

void TimeSeriesWindow::_update_row_tooltip(const QString& id) {
  QTreeWidgetItem* row = _item_by_id.value(id);
  if (!row) return;
  const QString tip = _row_tooltip(id);
  if (row->toolTip(0) == tip) return;
  _bulk_changing = true;
  // A tooltip changes neither the size nor the look of a row: the list is not told, so that a
  // batch of charted locations does not measure the rows again, one per tooltip.
  const QSignalBlocker quiet_list(_tree->model());
  for (int c = 0; c < 3; ++c) row->setToolTip(c, tip);
  _bulk_changing = false;
}

void TimeSeriesWindow::set_model_spec(const SeriesModelSpec& spec) {
  // The signal is sent only if the set reports a change, but the controls and tooltips are brought
  // up to date either way.
  if (_series->set_model_spec(spec)) emit session_changed();
  _sync_model_controls();
  for (const QString& id : _series->ids()) {
    const SeriesSet::Series* s = _series->get(id);
    if (s && s->read) _update_row_tooltip(id);
  }
  _chart->update();
}

void TimeSeriesWindow::_sync_model_controls() {
  // The controls do not exist until _build_main_ui has run. From here to the end of the function
  // their signals are blocked, or setting one would call _on_model_controls_changed with the
  // others still at their old values.
  if (!_model_combo) return;
  const QSignalBlocker b1(_model_combo), b2(_step_check), b3(_step_date);
  const SeriesModelSpec& spec = _series->model_spec();
  _model_combo->setCurrentIndex(_model_combo->findData(int(spec.kind)));
  _step_check->setChecked(spec.step_ms.has_value());
  _step_date->setEnabled(spec.step_ms.has_value());
  // Without a step the date field keeps its last date, ready for when the box is ticked again.
  if (spec.step_ms) _step_date->setDate(QDateTime::fromMSecsSinceEpoch(qint64(*spec.step_ms)).date());
}

// Reads the whole model anew from the three controls, whichever of them changed. An unticked box
// leaves step_ms empty, so the date then has no effect on the spec.
void TimeSeriesWindow::_on_model_controls_changed() {
  SeriesModelSpec spec;
  spec.kind = SeriesModelKind(_model_combo->currentData().toInt());
  // The step takes effect from the chosen date's first moment, as the chart dates its points.
  if (_step_check->isChecked()) spec.step_ms = double(_step_date->date().startOfDay().toMSecsSinceEpoch());
  _step_date->setEnabled(_step_check->isChecked());
  if (spec == _series->model_spec()) return;  // a date picked while no step is asked for
  set_model_spec(spec);
  // Choosing a model is asking to see it.
  if (!_show_trend) set_show_trend(true);
}

void TimeSeriesWindow::set_show_error_bars(bool on) {
  _show_error_bars = on;
  // This function is both the check box's slot and open to other callers. Only in the second case
  // does the box differ, and it is then set with its signal blocked so that it does not call back
  // here.
  if (_error_bar_check && _error_bar_check->isChecked() != on) {
    const QSignalBlocker block(_error_bar_check);
    _error_bar_check->setChecked(on);
  }
  _chart->set_show_error_bars(on);
}

// Each line is upright and runs from the value minus the residual RMS to the value plus it: a
// point at 2.0 with an RMS of 0.3 gives a line from 1.7 to 2.3. Hidden locations and series
// without a usable fit contribute none.
QList<QLineF> TimeSeriesWindow::error_bar_lines() const {
  QList<QLineF> out;
  if (!_show_error_bars) return out;
  for (const QString& id : _series->ids()) {
    const LocationEntry* e = _model->get(id);
    const SeriesSet::Series* s = _series->get(id);
    if (!e || !e->visible || !s->model_fit.ok()) continue;
    for (const QPointF& p : _series->charted_points(id))
      out.append(QLineF(p.x(), p.y() - s->model_fit.rms, p.x(), p.y() + s->model_fit.rms));
  }
  return out;
}

void TimeSeriesWindow::set_show_trend(bool on) {
  _show_trend = on;
  // Same guard as for the error bars: a click on the toolbar action arrives with the action
  // already switched, while a call from _on_model_controls_changed still has to switch it.
  if (_trend_action && _trend_action->isChecked() != on) {
    const QSignalBlocker block(_trend_action);
    _trend_action->setChecked(on);
  }
  _chart->set_show_trend(on);
}

void TimeSeriesWindow::set_reference(const std::optional<QString>& id) {
  // Only passes the choice on; rows, tooltips and axis title follow in _on_reference_changed once
  // the set reports the change.
  _series->set_reference(id);
}

void TimeSeriesWindow::_on_reference_changed(const std::optional<QString>& previous) {
  // Sent before the widgets are updated: a receiver can already read the new reference from the
  // set, but rows and title still show the old one.
  emit session_changed();
  for (const QString& id : _series->ids()) {
    const SeriesSet::Series* s = _series->get(id);
    if (s && s->read) _update_row_tooltip(id);
  }
  _chart->update();
  // Mark the rows of the old and the new reference.
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  for (const auto& rid : {previous, _series->reference_id()})
    if (rid)
      if (QTreeWidgetItem* row = _item_by_id.value(*rid)) row->setText(0, _row_text(*rid));
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  _update_value_axis_title();
  _request_refresh(false, true, true, true, true);
}

void TimeSeriesWindow::_update_value_axis_title() {
  const auto ref = _series->reference_id();
  const LocationEntry* e = ref ? _model->get(*ref) : nullptr;
  // For a reference named P1 the title says that values are differences from 「P1」. Without a
  // reference, or when the model no longer has it, the plain title is used.
  _chart->set_y_title(e ? QStringLiteral("値（基準点「%1」との差） [cm]").arg(e->name) : QStringLiteral("値 [cm]"));
}

void TimeSeriesWindow::build_row_menu(QMenu& menu, const QString& id) {
  if (_series->reference_id() == id) {
    menu.addAction(QStringLiteral("基準点を解除"), this, [this] { set_reference(std::nullopt); });
  } else {
    // The id is captured by copy, since the action can fire after the caller's string is gone.
    // Passing the window as context drops the connection should the window be deleted first.
    menu.addAction(QStringLiteral("この地点を基準点にする"), this, [this, id] { set_reference(id); });
  }
  menu.addAction(QStringLiteral("編集…"), this, [this, id] { on_click_edit(id); });
}

// ---- ranges ----------------------------------------------------------------------------------------

std::optional<DataRange> TimeSeriesWindow::_compute_visible_data_range(bool y_margin) const {
  return _series->visible_range(y_margin);
}

void TimeSeriesWindow::_recompute_axes_range() {
  const auto r = _compute_visible_data_range(true);
  // With no range to show the axes stay as they are. Otherwise an axis with a fixed range is
  // passed as empty, so with only Y automatic set_y_range alone is called.
  if (!r) return;
  _apply_axis_range(
      _is_auto_x ? std::optional(r->xmin) : std::nullopt, _is_auto_x ? std::optional(r->xmax) : std::nullopt,
      _is_auto_y ? std::optional(r->ymin) : std::nullopt, _is_auto_y ? std::optional(r->ymax) : std::nullopt);
}

void TimeSeriesWindow::_apply_axis_range(const std::optional<QDateTime>& xmin, const std::optional<QDateTime>& xmax,
                                         const std::optional<double>& ymin, const std::optional<double>& ymax) {
  try {
    // An axis is set only when both of its ends are given. X comes first within the same try, so
    // if it throws, Y is left unchanged too.
    if (xmin && xmax) _chart->set_x_range(*xmin, *xmax);
    if (ymin && ymax) _chart->set_y_range(*ymin, *ymax);
  } catch (const std::exception& e) {
    show_critical(this, QStringLiteral("ズーム"), QString::fromUtf8(e.what()));
  }
}

void TimeSeriesWindow::_on_zoom_triggered() {
  const auto automatic = _compute_visible_data_range(true);
  AxisRangeDialog::Values cur{_chart->x_min(), _chart->x_max(), _chart->y_min(),
                              _chart->y_max(), _is_auto_x,      _is_auto_y};
  // An axis that has no usable range yet, an invalid date here or equal ends for Y below, takes
  // the range of the data as the dialog's starting values.
  if (!cur.xmin.isValid() && automatic) {
    cur.xmin = automatic->xmin;
    cur.xmax = automatic->xmax;
  }
  if (cur.ymin == cur.ymax && automatic) {
    cur.ymin = automatic->ymin;
    cur.ymax = automatic->ymax;
  }
  AxisRangeDialog dlg(this, cur, automatic);
  if (dialogs().exec_dialog(dlg) != QDialog::Accepted) return;
  const AxisRangeDialog::Values v = dlg.values();
  // The choice is stored as well as applied: the next refresh refits only the axes marked
  // automatic, so a range typed in by hand survives later changes of the model.
  _is_auto_x = v.auto_x;
  _is_auto_y = v.auto_y;
  _apply_axis_range(v.xmin, v.xmax, v.ymin, v.ymax);
}

void TimeSeriesWindow::_on_help_triggered() {
  QList<ToolbarHelpDialog::Item> items;
  for (const ToolbarEntry& e : std::as_const(_toolbar_spec)) {
    const QString path = const_rc_path(e.icon);
    items.append({e.title, QFileInfo::exists(path) ? QIcon(path) : QIcon(), e.text});
  }
  ToolbarHelpDialog dlg(this, QString(), items);
  dialogs().exec_dialog(dlg);
}

void TimeSeriesWindow::_on_save_triggered() {
  _toggle_save_popup();
}

void TimeSeriesWindow::remember_last_save_dir(const QString& path) {
  // A false result ends here, so lsd_changed goes out only when the shared folder accepted the
  // path as a change.
  if (!shared_save_folder()->remember(path)) return;
  emit lsd_changed(path);
}

void TimeSeriesWindow::close_silently() {
  // Must be set before close(), because closeEvent runs inside that call and reads it.
  _die_silent = true;
  close();
}

void TimeSeriesWindow::closeEvent(QCloseEvent* event) {
  if (_die_silent) {
    event->accept();
    return;
  }
  // No is the default button, so pressing Enter keeps the window. Yes lets the close go through,
  // which also deletes the window.
  const auto answer = dialogs().message(this, QMessageBox::Question, QStringLiteral("確認"),
                                        QStringLiteral("全ての地点を選択解除し時系列グラフウィンドウを閉じますか？"),
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::Yes)
    event->accept();
  else
    event->ignore();
}

// ---- the date shown on the map -------------------------------------------------------------------

void TimeSeriesWindow::set_map_date(const QString& date) {
  if (date == _map_date) return;
  _map_date = date;
  // An empty date takes the marker away. Any other is placed at its local midnight, in
  // milliseconds on the chart's own X scale.
  _chart->set_map_date(date.isEmpty() ? std::nullopt : std::optional<double>(double(date_ms(date))));
}

std::optional<qreal> TimeSeriesWindow::map_date_marker_x() const {
  if (_map_date.isEmpty() || !_chart) return std::nullopt;
  const double x0 = double(_chart->x_min().toMSecsSinceEpoch());
  const double x1 = double(_chart->x_max().toMSecsSinceEpoch());
  const double x = double(date_ms(_map_date));
  // Both ends of the range count as inside. An axis without width has no place for the marker,
  // whatever the date.
  if (!(x1 > x0) || x < x0 || x > x1) return std::nullopt;
  return _chart->map_to_position(QPointF(x, 0)).x();
}

void TimeSeriesWindow::_on_point_clicked(double x_ms) {
  // Only reports the date of the stack nearest to the click; the marker moves when set_map_date is
  // called. If the set finds no date, nothing is emitted.
  if (const auto date = _series->file_date_nearest(x_ms)) emit date_clicked(*date);
}
