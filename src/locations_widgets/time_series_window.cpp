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
#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGraphicsItem>
#include <QLabel>
#include <QChartView>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLineSeries>
#include <QProgressDialog>
#include <QRadioButton>
#include <QSet>
#include <QSizePolicy>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

const std::shared_ptr<SaveFolder>& TimeSeriesWindow::shared_save_folder() {
  static const std::shared_ptr<SaveFolder> folder = std::make_shared<SaveFolder>();
  return folder;
}

namespace {

// Empties a chart that its window let go, a slice of series per turn of the event loop, and then
// deletes it with its view. Qt Charts takes each series out of its legend and axes in time linear
// in the series left, so a chart at the location limit (2000 series) took seconds to delete, and
// the close of the viewer waited for it. The chart stays in its view's scene meanwhile: taking it
// out of the scene at once walks every item of every series. Not parented: a chart still pending
// when the application object goes is left to the process's end rather than deleted after the
// widgets' machinery is gone.
class ChartReaper : public QObject {
 public:
  ChartReaper(QChartView* view, QChart* chart) : _view(view), _chart(chart) {
    QTimer::singleShot(0, this, &ChartReaper::step);
  }

 private:
  void step() {
    const QList<QAbstractSeries*> all = _chart->series();
    for (qsizetype i = all.size() - 1, n = 0; i >= 0 && n < 100; --i, ++n) {
      _chart->removeSeries(all[i]);
      delete all[i];
    }
    if (_chart->series().isEmpty()) {
      delete _view;  // and the chart, an item of the view's scene
      deleteLater();
    } else {
      QTimer::singleShot(0, this, &ChartReaper::step);
    }
  }
  QChartView* _view;
  QChart* _chart;
};

// The ± residual-RMS bars at the charted points, painted over the plot area in the series' colours.
// An item of the chart (not a series), so that it follows the axes and goes into every picture of
// the chart without adding series.
class ErrorBarsItem : public QGraphicsItem {
 public:
  using Painter = std::function<void(QPainter*)>;
  ErrorBarsItem(QChart* chart, Painter paint) : QGraphicsItem(chart), _chart(chart), _paint(std::move(paint)) {}
  QRectF boundingRect() const override { return _area; }
  void area_changed() {
    prepareGeometryChange();
    _area = _chart->plotArea();
  }
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
    p->save();
    p->setClipRect(_chart->plotArea());
    p->setRenderHint(QPainter::Antialiasing);
    _paint(p);
    p->restore();
  }

 private:
  QChart* _chart;
  Painter _paint;
  QRectF _area;
};

// The date shown on the map: a vertical line across the plot area, an item of the chart like the
// error bars, so that it is neither a series nor part of the exported data.
class DateMarkerItem : public QGraphicsItem {
 public:
  DateMarkerItem(TimeSeriesWindow* w, QChart* chart) : QGraphicsItem(chart), _w(w), _chart(chart) {}
  QRectF boundingRect() const override { return _area; }
  void area_changed() {
    prepareGeometryChange();
    _area = _chart->plotArea();
  }
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
    const auto x = _w->map_date_marker_x();
    if (!x) return;
    const QRectF a = _chart->plotArea();
    p->save();
    p->setPen(QPen(QColor(80, 80, 80), 1.5, Qt::DashLine));
    p->drawLine(QPointF(*x, a.top()), QPointF(*x, a.bottom()));
    p->restore();
  }

 private:
  TimeSeriesWindow* _w;
  QChart* _chart;
  QRectF _area;
};

qint64 date_ms(const QString& yyyymmdd) {
  return QDateTime(QDate::fromString(yyyymmdd, QStringLiteral("yyyyMMdd")), QTime(0, 0)).toMSecsSinceEpoch();
}

}  // namespace

QScatterSeries::MarkerShape to_scatter_shape(MarkerShape shape) {
  switch (shape) {
    case MarkerShape::Circle:
      return QScatterSeries::MarkerShapeCircle;
    case MarkerShape::Triangle:
      return QScatterSeries::MarkerShapeTriangle;
    case MarkerShape::Rectangle:
      return QScatterSeries::MarkerShapeRectangle;
    case MarkerShape::Star:
      return QScatterSeries::MarkerShapeStar;
    case MarkerShape::RotatedRectangle:
      return QScatterSeries::MarkerShapeRotatedRectangle;
    case MarkerShape::Pentagon:
      return QScatterSeries::MarkerShapePentagon;
  }
  return QScatterSeries::MarkerShapeCircle;
}

MarkerShape from_scatter_shape(QScatterSeries::MarkerShape shape) {
  switch (shape) {
    case QScatterSeries::MarkerShapeTriangle:
      return MarkerShape::Triangle;
    case QScatterSeries::MarkerShapeRectangle:
      return MarkerShape::Rectangle;
    case QScatterSeries::MarkerShapeStar:
      return MarkerShape::Star;
    case QScatterSeries::MarkerShapeRotatedRectangle:
      return MarkerShape::RotatedRectangle;
    case QScatterSeries::MarkerShapePentagon:
      return MarkerShape::Pentagon;
    default:
      return MarkerShape::Circle;
  }
}

QString TimeSeriesWindow::window_title(const std::optional<QString>& main_data_path) {
  const QString suffix = APP_NAME + QStringLiteral(" 時系列グラフ");
  if (!main_data_path) return suffix;
  return QFileInfo(*main_data_path).fileName() + QStringLiteral(" - ") + suffix;
}

TimeSeriesWindow::TimeSeriesWindow(LocationModel& m, QWidget* parent) : QMainWindow(parent), _model(&m) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(window_title(_model->main_data_path));
  _series = new SeriesSet(*_model, _model->get_real_dates(), this);
  connect(_series, &SeriesSet::read_finished, this, &TimeSeriesWindow::_on_read_finished);
  connect(_series, &SeriesSet::read_cancelled, this, &TimeSeriesWindow::_on_read_cancelled);
  connect(_series, &SeriesSet::reference_changed, this, &TimeSeriesWindow::_on_reference_changed);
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

TimeSeriesWindow::~TimeSeriesWindow() {
  // A read still running ends at its next file, unheard.
  _series->disconnect(this);
  _series->cancel_read();
  // Our `destroyed` makes the registration controller clear the model, which must not reach us.
  disconnect(_model, nullptr, this, nullptr);
  if (_chart_view && _chart && QCoreApplication::instance()) {
    delete _error_bars;  // it reads this window's series
    _error_bars = nullptr;
    delete _date_marker;
    _date_marker = nullptr;
    // The view goes with its chart, out of this window and unseen, to be emptied in slices.
    _chart_view->removeEventFilter(this);
    _chart_view->viewport()->removeEventFilter(this);
    _chart_view->setUpdatesEnabled(false);
    _chart_view->hide();
    _chart_view->setParent(nullptr);
    new ChartReaper(_chart_view, _chart);
    _chart = nullptr;
    _chart_view = nullptr;
  }
}

// ---- building ----------------------------------------------------------------------------------

void TimeSeriesWindow::_build_menu_bar_like_toolbar() {
  _toolbar = new QToolBar(QStringLiteral("menu"), this);
  _toolbar->setMovable(false);
  _toolbar->setIconSize(QSize(64, 64));
  addToolBar(Qt::TopToolBarArea, _toolbar);
  auto make = [&](const ToolbarEntry& e) {
    const QString path = const_rc_path(e.icon);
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
  _tree->setUniformRowHeights(false);
  _tree->setWordWrap(true);
  _tree->setExpandsOnDoubleClick(false);
  _tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _tree->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
  _tree->setTextElideMode(Qt::ElideNone);
  QFont f = _tree->font();
  f.setPointSizeF(std::max(1.0, f.pointSizeF() + 4));
  _tree->setFont(f);
  _tree->header()->setSectionResizeMode(QHeaderView::Fixed);
  _tree->header()->setStretchLastSection(false);
  _tree->header()->setSectionsMovable(false);
  _tree->setStyleSheet(
      QStringLiteral("QTreeWidget { border: 0px; }"
                     "QTreeView::item { padding-top: 6px; padding-bottom: 6px; margin: 0px; }"
                     "QTreeView::branch { background: transparent; }"
                     "QPushButton { margin: 0px; padding: 0px 0px; }"));
  _tree->setItemDelegateForColumn(0, new VCenterMultilineDelegate(_tree));
  auto* rows = new SeriesRowDelegate(_tree, [this](const QModelIndex& index) {
    const QString id = _id_by_item.value(_tree->itemFromIndex(index));
    if (!id.isEmpty()) MLOG_STEP(on_click_edit(id));
  });
  _tree->setItemDelegateForColumn(1, rows);
  _tree->setItemDelegateForColumn(2, rows);
  _tree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(_tree, &QTreeWidget::itemChanged, this, &TimeSeriesWindow::_on_item_changed);
  connect(_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* row = _tree->itemAt(pos);
    const QString id = _id_by_item.value(row);
    if (id.isEmpty()) return;
    QMenu menu(this);
    build_row_menu(menu, id);
    menu.exec(_tree->viewport()->mapToGlobal(pos));
  });
  side->addWidget(_tree);
  _side_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  layout->addWidget(_side_bar);
  _chart = new QChart();
  _chart->legend()->hide();
  _chart_view = new QChartView(_chart, central);
  _chart_view->setRenderHint(QPainter::Antialiasing);
  _chart_view->scene()->setItemIndexMethod(QGraphicsScene::NoIndex);
  _chart_view->setMouseTracking(true);
  _chart_view->viewport()->setMouseTracking(true);
  _chart_view->viewport()->installEventFilter(this);
  _hover_item = new QGraphicsSimpleTextItem(_chart);
  _hover_item->setZValue(1e6);
  _hover_item->hide();
  auto* bars = new ErrorBarsItem(_chart, [this](QPainter* p) { _paint_error_bars(*p); });
  bars->setZValue(5);
  _error_bars = bars;
  connect(_chart, &QChart::plotAreaChanged, this, [bars] { bars->area_changed(); });
  auto* marker = new DateMarkerItem(this, _chart);
  marker->setZValue(4);
  _date_marker = marker;
  connect(_chart, &QChart::plotAreaChanged, this, [marker] { marker->area_changed(); });

  // The model of every series, above the chart.
  auto* right = new QVBoxLayout();
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  auto* controls = new QHBoxLayout();
  controls->setContentsMargins(0, 0, 0, 0);
  controls->addWidget(new QLabel(QStringLiteral("モデル"), central));
  _model_combo = new QComboBox(central);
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
  _step_date->setDate(dates.isEmpty() ? QDate::currentDate()
                                      : QDateTime::fromMSecsSinceEpoch(dates[dates.size() / 2].x_ms).date());
  controls->addWidget(_step_date);
  _error_bar_check = new QCheckBox(QStringLiteral("誤差棒（±1σ）"), central);
  _error_bar_check->setToolTip(QStringLiteral("各点に残差RMSの誤差棒を表示"));
  controls->addWidget(_error_bar_check);
  controls->addStretch(1);
  connect(_model_combo, &QComboBox::currentIndexChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_step_check, &QCheckBox::toggled, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_step_date, &QDateEdit::dateChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(_error_bar_check, &QCheckBox::toggled, this, &TimeSeriesWindow::set_show_error_bars);
  right->addLayout(controls);
  right->addWidget(_chart_view, 1);
  layout->addLayout(right, 1);
  setCentralWidget(central);
}

void TimeSeriesWindow::_build_axes() {
  _x_axis = new QDateTimeAxis(_chart);
  _x_axis->setFormat(QStringLiteral("yyyy-MM-dd"));
  _x_axis->setTitleText(QStringLiteral("年月日"));
  _chart->addAxis(_x_axis, Qt::AlignBottom);
  // The date marker moves with the date axis.
  connect(_x_axis, &QDateTimeAxis::rangeChanged, this, [this] {
    if (_date_marker) _date_marker->update();
  });
  _y_axis = new QValueAxis(_chart);
  _y_axis->setTitleText(QStringLiteral("値 [cm]"));
  // Ticks on round values (multiples of a 1, 2 or 5 × 10^k step) whatever the range.
  _y_axis->setTickType(QValueAxis::TicksDynamic);
  _y_axis->setTickAnchor(0);
  _y_axis->setMinorTickCount(0);
  connect(_y_axis, &QValueAxis::rangeChanged, this, &TimeSeriesWindow::_update_value_ticks);
  _update_value_ticks(_y_axis->min(), _y_axis->max());
  _chart->addAxis(_y_axis, Qt::AlignLeft);
  _is_auto_x = _is_auto_y = true;
  // Until a value is charted the date axis spans the folder's dates, not the epoch.
  const QList<SeriesReader::Date>& dates = _series->reader().dates();
  if (!dates.isEmpty()) {
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(dates.first().x_ms);
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(dates.last().x_ms);
    _x_axis->setRange(first, last > first ? last : first.addDays(1));
  }
}

void TimeSeriesWindow::_style_bundle(SeriesBundle& b, const LocationEntry& e) {
  auto recolour = [&](QXYSeries* s) {
    QPen pen = s->pen();
    pen.setColor(e.color);
    s->setPen(pen);
    s->setName(e.name);
  };
  recolour(b.line);
  for (QLineSeries* s : std::as_const(b.segments)) recolour(s);
  recolour(b.scatter);
  if (b.trend) recolour(b.trend);
  b.scatter->setBrush(e.color);
  b.scatter->setMarkerShape(to_scatter_shape(e.marker_shape));
  if (QTreeWidgetItem* row = _item_by_id.value(b.location_id)) {
    row->setData(1, SeriesRowDelegate::ColorRole, e.color);
    row->setData(1, SeriesRowDelegate::ShapeRole, int(to_scatter_shape(e.marker_shape)));
  }
}

void TimeSeriesWindow::_set_bundle_visible(SeriesBundle& b, bool visible) {
  b.line->setVisible(visible);
  b.scatter->setVisible(visible);
  for (QLineSeries* s : std::as_const(b.segments)) s->setVisible(visible);
  if (b.trend) b.trend->setVisible(visible);
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_create_ui_for_entry(const LocationEntry& e) {
  const QString id = e.location_id.text();
  SeriesBundle b;
  b.location_id = id;
  b.line = new QLineSeries();
  b.line->setPen(QPen(e.color, 2));
  b.scatter = new QScatterSeries();
  b.scatter->setMarkerSize(9);
  b.scatter->setPen(QPen(e.color, 2));
  _style_bundle(b, e);
  connect(b.scatter, &QScatterSeries::clicked, this, &TimeSeriesWindow::_on_point_clicked);
  for (QXYSeries* s : {static_cast<QXYSeries*>(b.line), static_cast<QXYSeries*>(b.scatter)}) {
    _chart->addSeries(s);
    s->attachAxis(_x_axis);
    s->attachAxis(_y_axis);
  }
  _set_bundle_visible(b, e.visible);
  _bundles_by_id.insert(id, b);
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
    _expand_after_build = true;
  }
  // Nor is the chart painted while a long batch goes in: every paint walks all its series, and
  // the new ones have no points until their values are read. It is painted once they are charted.
  if (_to_build.size() > 50 && !_chart_frozen) {
    _chart_view->setUpdatesEnabled(false);
    _chart->hide();  // and not laid out: a hidden chart skips placing its axes and series
    _chart_frozen = true;
  }
  qsizetype k = 0;
  while (k < _to_build.size() && (k == 0 || t.elapsed() < 20)) {
    const QString& id = _to_build[k++];
    if (const LocationEntry* e = _model->get(id); e && !_bundles_by_id.contains(id)) _create_ui_for_entry(*e);
  }
  _to_build.remove(0, k);
  _flush_new_rows();
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  if (!_to_build.isEmpty()) {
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
  _schedule_read();
  emit built();
}

void TimeSeriesWindow::_on_model_added_many(const QStringList& ids) {
  _to_build.append(ids);
  if (!_build_scheduled) _build_some();
}

void TimeSeriesWindow::_drop_series(SeriesBundle& b) {
  QList<QAbstractSeries*> all;
  for (QLineSeries* s : std::as_const(b.segments)) all.append(s);
  all << b.line << b.scatter << b.trend;
  for (QAbstractSeries* s : all) {
    if (!s) continue;
    _chart->removeSeries(s);
    delete s;
  }
  b.segments.clear();
  b.line = nullptr;
  b.scatter = nullptr;
  b.trend = nullptr;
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
    auto it = _bundles_by_id.find(id);
    if (it == _bundles_by_id.end()) continue;
    _drop_series(*it);
    _bundles_by_id.erase(it);
    if (QTreeWidgetItem* row = _item_by_id.take(id)) {
      _id_by_item.remove(row);
      delete row;
    }
  }
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  // After the chart items: the reference leaving recharts the series that stay.
  _series->remove(ids);
  _request_refresh(true, true, true, true, true);
  if (_to_build.isEmpty()) emit built();
}

void TimeSeriesWindow::_remove_bundle(const QString& id) {
  SeriesBundle b = _bundles_by_id.take(id);
  _drop_series(b);
  // The sample belongs to its row's cell, which goes with the row.
}

void TimeSeriesWindow::_rebuild_from_model() {
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  const QStringList ids = _series->ids();
  for (const QString& id : ids) _remove_bundle(id);
  _bundles_by_id.clear();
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
  _create_ui_for_entry(*e);
  _flush_new_rows();
  _tree->blockSignals(blocked);
  _bulk_changing = false;
  _request_refresh(true, true, true, true, true);
}

void TimeSeriesWindow::_on_model_removed(const QString& id) {
  if (!_bundles_by_id.contains(id)) return;
  _bulk_changing = true;
  const bool blocked = _tree->blockSignals(true);
  _remove_bundle(id);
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
  auto it = _bundles_by_id.find(id);
  if (!e || it == _bundles_by_id.end()) return;
  _style_bundle(*it, *e);
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = _tree->blockSignals(true);
    row->setText(0, _row_text(id));
    _tree->blockSignals(blocked);
    _bulk_changing = false;
  }
  if (_series->reference_id() == id) _update_value_axis_title();
  _request_refresh(false, true, false, true, true);
}

void TimeSeriesWindow::_on_model_visibility_changed(const QString& id, bool visible) {
  auto it = _bundles_by_id.find(id);
  if (it == _bundles_by_id.end()) return;
  _set_bundle_visible(*it, visible);
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = _tree->blockSignals(true);
    row->setCheckState(0, visible ? Qt::Checked : Qt::Unchecked);
    _tree->blockSignals(blocked);
    _bulk_changing = false;
  }
  _request_refresh(true, false, true, false, true);
}

void TimeSeriesWindow::_on_model_reset() {
  _rebuild_from_model();
}

// ---- refresh -------------------------------------------------------------------------------------

void TimeSeriesWindow::_request_refresh(bool master_text, bool sidebar, bool axes, bool tree_layout,
                                        bool tree_repaint) {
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
  _refresh_pending = false;
  ++_refreshes;
  const bool master_text = std::exchange(_refresh_need_master_text, false);
  const bool sidebar = std::exchange(_refresh_need_sidebar, false);
  const bool axes = std::exchange(_refresh_need_axes, false);
  bool layout = std::exchange(_refresh_need_tree_layout, false);
  bool repaint = std::exchange(_refresh_need_tree_repaint, false);
  try {
    if (master_text) MLOG_STEP(_update_master_text());
    if (sidebar) {
      MLOG_STEP(_recompute_sidebar_width_and_columns());
      layout = repaint = true;
    }
    if (axes) _recompute_axes_range();
    if (layout) _tree->doItemsLayout();
    if (layout || repaint) _tree->viewport()->update();
    if (_chart_frozen && series_ready()) {
      _chart_frozen = false;
      _chart->show();
      _chart_view->setUpdatesEnabled(true);
    }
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
  if (!_series->start_read()) return;
  // A long read shows its progress and can be cancelled; a short one shows nothing.
  const int files = int(_series->reader().dates().size());
  _progress = new QProgressDialog(QStringLiteral("時系列データを読み込んでいます…"), QStringLiteral("キャンセル"), 0,
                                  std::max(1, files), this);
  _progress->setWindowModality(Qt::WindowModal);
  _progress->setMinimumDuration(500);
  _progress->setAutoClose(false);
  _progress->setAutoReset(false);
  connect(_progress, &QProgressDialog::canceled, _series, &SeriesSet::cancel_read);
  if (!_progress_timer) {
    _progress_timer = new QTimer(this);
    _progress_timer->setInterval(50);
    connect(_progress_timer, &QTimer::timeout, this, [this] {
      if (_progress) _progress->setValue(std::min(_series->files_done(), _progress->maximum() - 1));
    });
  }
  _progress_timer->start();
}

void TimeSeriesWindow::_end_read_progress() {
  if (_progress_timer) _progress_timer->stop();
  if (_progress) _progress->deleteLater();
  _progress = nullptr;
}

void TimeSeriesWindow::_on_read_cancelled(const QStringList& ids) {
  _end_read_progress();
  // Locations whose values were not read are not kept half-charted: they leave the model.
  MLOG_INFO(QStringLiteral("Time-series reading cancelled; %1 locations removed").arg(ids.size()));
  _model->remove_locations(ids);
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
    const auto it = _bundles_by_id.find(_to_chart[k++]);
    if (it != _bundles_by_id.end() && _series->get(it.key()) && _series->get(it.key())->read) _chart_bundle(*it);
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

void TimeSeriesWindow::_chart_bundle(SeriesBundle& b) {
  for (QLineSeries* s : std::as_const(b.segments)) {
    _chart->removeSeries(s);
    delete s;
  }
  b.segments.clear();
  QPen solid = b.line->pen();
  solid.setStyle(Qt::SolidLine);
  b.line->setPen(solid);

  const QList<SeriesReader::Date>& dates = _series->reader().dates();
  const SeriesValues values = _series->charted_values(b.location_id);
  QList<QPointF> points;
  QList<QList<QPointF>> runs(1);
  for (int i = 0; i < dates.size() && size_t(i) < values.size(); ++i) {
    if (!_series->reader().usable(i)) continue;  // a file left out for every series: no break either
    if (values[size_t(i)]) {
      const QPointF p(double(dates[i].x_ms), *values[size_t(i)]);
      points.append(p);
      runs.last().append(p);
    } else if (!runs.last().isEmpty()) {
      runs.append(QList<QPointF>());  // no value for this date: the line breaks here
    }
  }
  if (runs.last().isEmpty()) runs.removeLast();
  b.line->replace(points);
  b.scatter->replace(points);
  if (runs.size() > 1) {
    QPen hidden = b.line->pen();
    hidden.setStyle(Qt::NoPen);
    b.line->setPen(hidden);
    const LocationEntry* e = _model->get(b.location_id);
    for (const QList<QPointF>& run : std::as_const(runs)) {
      if (run.size() < 2) continue;
      auto* s = new QLineSeries();
      s->setPen(solid);
      s->setName(e ? e->name : QString());
      s->replace(run);
      _chart->addSeries(s);
      s->attachAxis(_x_axis);
      s->attachAxis(_y_axis);
      s->setVisible(e && e->visible);
      b.segments.append(s);
    }
  }
  _update_trend_line(b);
  _update_row_tooltip(b);
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_update_row_tooltip(const SeriesBundle& b) {
  QTreeWidgetItem* row = _item_by_id.value(b.location_id);
  if (!row) return;
  const QString tip = _row_tooltip(b.location_id);
  if (row->toolTip(0) == tip) return;
  _bulk_changing = true;
  // A tooltip changes neither the size nor the look of a row: the list is not told, so that a
  // batch of charted locations does not measure the rows again, one per tooltip.
  const QSignalBlocker quiet_list(_tree->model());
  for (int c = 0; c < 3; ++c) row->setToolTip(c, tip);
  _bulk_changing = false;
}

void TimeSeriesWindow::set_model_spec(const SeriesModelSpec& spec) {
  if (_series->set_model_spec(spec)) emit session_changed();
  _sync_model_controls();
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it) {
    const SeriesSet::Series* s = _series->get(it.key());
    if (!s || !s->read) continue;
    _update_trend_line(*it);
    _update_row_tooltip(*it);
  }
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_sync_model_controls() {
  if (!_model_combo) return;
  const QSignalBlocker b1(_model_combo), b2(_step_check), b3(_step_date);
  const SeriesModelSpec& spec = _series->model_spec();
  _model_combo->setCurrentIndex(_model_combo->findData(int(spec.kind)));
  _step_check->setChecked(spec.step_ms.has_value());
  _step_date->setEnabled(spec.step_ms.has_value());
  if (spec.step_ms) _step_date->setDate(QDateTime::fromMSecsSinceEpoch(qint64(*spec.step_ms)).date());
}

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
  if (_error_bar_check && _error_bar_check->isChecked() != on) {
    const QSignalBlocker block(_error_bar_check);
    _error_bar_check->setChecked(on);
  }
  if (_error_bars) _error_bars->update();
}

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

void TimeSeriesWindow::_paint_error_bars(QPainter& p) const {
  if (!_show_error_bars) return;
  for (const QString& id : _series->ids()) {
    const LocationEntry* e = _model->get(id);
    const SeriesSet::Series* s = _series->get(id);
    const auto b = _bundles_by_id.constFind(id);
    if (!e || !e->visible || !s->model_fit.ok() || b == _bundles_by_id.cend()) continue;
    p.setPen(QPen(e->color, 1.2));
    const double rms = s->model_fit.rms;
    for (const QPointF& pt : _series->charted_points(id)) {
      const QPointF top = _chart->mapToPosition(QPointF(pt.x(), pt.y() + rms), b->line);
      const QPointF bottom = _chart->mapToPosition(QPointF(pt.x(), pt.y() - rms), b->line);
      p.drawLine(top, bottom);
      p.drawLine(top - QPointF(3, 0), top + QPointF(3, 0));
      p.drawLine(bottom - QPointF(3, 0), bottom + QPointF(3, 0));
    }
  }
}

void TimeSeriesWindow::_update_value_ticks(double min, double max) {
  // A span beyond the doubles (limits typed at ±1e308) has no round step: equal parts then.
  if (!std::isfinite(max - min)) {
    _y_axis->setTickType(QValueAxis::TicksFixed);
    return;
  }
  // The step first and then the kind, so that no layout sees the old step over the new range.
  const double step = nice_tick_step(min, max, 8);
  _y_axis->setTickInterval(step);
  _y_axis->setTickType(QValueAxis::TicksDynamic);
  _y_axis->setLabelFormat(QStringLiteral("%.%1f").arg(tick_decimals(step)));
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_update_trend_line(SeriesBundle& b) {
  const SeriesSet::Series* s = _series->get(b.location_id);
  const bool wanted = _show_trend && s && s->model_fit.ok() && !b.line->points().isEmpty();
  if (!wanted) {
    if (b.trend) {
      _chart->removeSeries(b.trend);
      delete b.trend;
      b.trend = nullptr;
    }
    return;
  }
  if (!b.trend) {
    const LocationEntry* e = _model->get(b.location_id);
    b.trend = new QLineSeries();
    b.trend->setPen(QPen(e ? e->color : QColor(Qt::black), 1.5, Qt::DashLine));
    b.trend->setName(e ? e->name : QString());
    _chart->addSeries(b.trend);
    b.trend->attachAxis(_x_axis);
    b.trend->attachAxis(_y_axis);
  }
  const QList<QPointF> pts = b.line->points();
  const double x0 = pts.first().x(), x1 = pts.last().x();
  const ModelFit& f = s->model_fit;
  if (!f.seasonal() && !f.has_step()) {
    b.trend->replace({QPointF(x0, f.value_at(x0)), QPointF(x1, f.value_at(x1))});
  } else {
    // Fine enough for the semi-annual wave (about 60 samples a year) and upright at the step.
    QList<QPointF> curve;
    const double years = std::max(ms_to_years(x1 - x0), 0.0);
    const int samples = std::clamp(int(years * 60), 200, 4000);
    for (int i = 0; i <= samples; ++i) {
      const double x = x0 + (x1 - x0) * i / samples;
      if (f.spec.step_ms && i > 0 && curve.last().x() < *f.spec.step_ms && x > *f.spec.step_ms) {
        curve.append(QPointF(*f.spec.step_ms - 1, f.value_at(*f.spec.step_ms - 1)));
        curve.append(QPointF(*f.spec.step_ms, f.value_at(*f.spec.step_ms)));
      }
      curve.append(QPointF(x, f.value_at(x)));
    }
    b.trend->replace(curve);
  }
  const LocationEntry* e = _model->get(b.location_id);
  b.trend->setVisible(e && e->visible);
}

void TimeSeriesWindow::set_show_trend(bool on) {
  _show_trend = on;
  if (_trend_action && _trend_action->isChecked() != on) {
    const QSignalBlocker block(_trend_action);
    _trend_action->setChecked(on);
  }
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it) _update_trend_line(*it);
}

void TimeSeriesWindow::set_reference(const std::optional<QString>& id) {
  _series->set_reference(id);
}

void TimeSeriesWindow::_on_reference_changed(const std::optional<QString>& previous) {
  emit session_changed();
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it) {
    const SeriesSet::Series* s = _series->get(it.key());
    if (s && s->read) _chart_bundle(*it);
  }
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
  _y_axis->setTitleText(e ? QStringLiteral("値（基準点「%1」との差） [cm]").arg(e->name) : QStringLiteral("値 [cm]"));
}

void TimeSeriesWindow::build_row_menu(QMenu& menu, const QString& id) {
  if (_series->reference_id() == id) {
    menu.addAction(QStringLiteral("基準点を解除"), this, [this] { set_reference(std::nullopt); });
  } else {
    menu.addAction(QStringLiteral("この地点を基準点にする"), this, [this, id] { set_reference(id); });
  }
  menu.addAction(QStringLiteral("編集…"), this, [this, id] { on_click_edit(id); });
}

QString TimeSeriesWindow::_update_hover(const QPointF& viewport_pos) {
  constexpr double radius = 24.0;  // screen pixels
  double best = radius * radius;
  QString text;
  QPointF at;
  for (const QString& id : _series->ids()) {
    const LocationEntry* e = _model->get(id);
    const auto b = _bundles_by_id.constFind(id);
    if (!e || !e->visible || b == _bundles_by_id.cend()) continue;
    for (const QPointF& p : b->line->points()) {
      const QPointF v = _chart_view->mapFromScene(_chart->mapToPosition(p, b->line));
      const double d = (v.x() - viewport_pos.x()) * (v.x() - viewport_pos.x()) +
                       (v.y() - viewport_pos.y()) * (v.y() - viewport_pos.y());
      if (d <= best) {
        best = d;
        at = _chart->mapToPosition(p, b->line);
        const qint64 ms = qint64(std::nearbyint(p.x()));
        const QList<SeriesReader::Date>& dates = _series->reader().dates();
        const bool reference_date = std::any_of(
            dates.cbegin(), dates.cend(), [ms](const SeriesReader::Date& r) { return r.reference && r.x_ms == ms; });
        text = QStringLiteral("%1  %2  %3")
                   .arg(e->name,
                        QDateTime::fromMSecsSinceEpoch(qint64(std::nearbyint(p.x())))
                            .toString(QStringLiteral("yyyy-MM-dd")),
                        nonzero_fixed_text(p.y(), 3));
        if (reference_date) text += QStringLiteral("（基準日）");
      }
    }
  }
  _hover_text = text;
  if (text.isEmpty()) {
    _hover_item->hide();
  } else {
    _hover_item->setText(text);
    _hover_item->setPos(at + QPointF(8, -24));
    _hover_item->show();
  }
  return text;
}

bool TimeSeriesWindow::eventFilter(QObject* watched, QEvent* event) {
  if (_chart_view && watched == _chart_view->viewport()) {
    if (event->type() == QEvent::MouseMove)
      MLOG_STEP(_update_hover(static_cast<QMouseEvent*>(event)->position()));
    else if (event->type() == QEvent::Leave)
      MLOG_STEP(_update_hover(QPointF(-1e9, -1e9)));
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---- ranges ----------------------------------------------------------------------------------------

std::optional<DataRange> TimeSeriesWindow::_compute_visible_data_range(bool y_margin) const {
  return _series->visible_range(y_margin);
}

void TimeSeriesWindow::_recompute_axes_range() {
  const auto r = _compute_visible_data_range(true);
  if (!r) return;
  _apply_axis_range(
      _is_auto_x ? std::optional(r->xmin) : std::nullopt, _is_auto_x ? std::optional(r->xmax) : std::nullopt,
      _is_auto_y ? std::optional(r->ymin) : std::nullopt, _is_auto_y ? std::optional(r->ymax) : std::nullopt);
}

void TimeSeriesWindow::_apply_axis_range(const std::optional<QDateTime>& xmin, const std::optional<QDateTime>& xmax,
                                         const std::optional<double>& ymin, const std::optional<double>& ymax) {
  try {
    if (xmin && xmax) _x_axis->setRange(*xmin, *xmax);
    if (ymin && ymax) {
      // Equal parts while the range moves: the axis lays its ticks out at once, and the old round
      // step over a range a thousand times wider made that many tick and label items.
      _y_axis->setTickType(QValueAxis::TicksFixed);
      _y_axis->setRange(*ymin, *ymax);
      _update_value_ticks(_y_axis->min(), _y_axis->max());
    }
  } catch (const std::exception& e) {
    show_critical(this, QStringLiteral("ズーム"), QString::fromUtf8(e.what()));
  }
}

void TimeSeriesWindow::_on_zoom_triggered() {
  const auto automatic = _compute_visible_data_range(true);
  AxisRangeDialog::Values cur{_x_axis->min(), _x_axis->max(), _y_axis->min(), _y_axis->max(), _is_auto_x, _is_auto_y};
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
  if (!shared_save_folder()->remember(path)) return;
  emit lsd_changed(path);
}

void TimeSeriesWindow::close_silently() {
  _die_silent = true;
  close();
}

const SeriesBundle* TimeSeriesWindow::chart_items(const QString& id) const {
  const auto it = _bundles_by_id.constFind(id);
  return it == _bundles_by_id.cend() ? nullptr : &*it;
}

void TimeSeriesWindow::closeEvent(QCloseEvent* event) {
  if (_die_silent) {
    event->accept();
    return;
  }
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
  if (_date_marker) _date_marker->update();
}

std::optional<qreal> TimeSeriesWindow::map_date_marker_x() const {
  if (_map_date.isEmpty() || !_x_axis || !_chart) return std::nullopt;
  const double x0 = double(_x_axis->min().toMSecsSinceEpoch());
  const double x1 = double(_x_axis->max().toMSecsSinceEpoch());
  const double x = double(date_ms(_map_date));
  if (!(x1 > x0) || x < x0 || x > x1) return std::nullopt;
  const QRectF a = _chart->plotArea();
  return a.left() + (x - x0) / (x1 - x0) * a.width();
}

void TimeSeriesWindow::_on_point_clicked(const QPointF& point) {
  if (const auto date = _series->file_date_nearest(point.x())) emit date_clicked(*date);
}
