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
#include <QtConcurrent/QtConcurrentRun>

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
  ErrorBarsItem(TimeSeriesWindow* w, QChart* chart) : QGraphicsItem(chart), _w(w), _chart(chart) {}
  QRectF boundingRect() const override { return _area; }
  void area_changed() {
    prepareGeometryChange();
    _area = _chart->plotArea();
  }
  void paint(QPainter* p, const QStyleOptionGraphicsItem*, QWidget*) override {
    if (!_w->show_error_bars) return;
    p->save();
    p->setClipRect(_chart->plotArea());
    p->setRenderHint(QPainter::Antialiasing);
    for (const QString& id : std::as_const(_w->_bundle_order)) {
      const auto it = _w->_bundles_by_id.constFind(id);
      if (it == _w->_bundles_by_id.cend()) continue;
      const SeriesBundle& b = *it;
      if (!b.line->isVisible() || !b.model_fit.ok()) continue;
      p->setPen(QPen(b.line->pen().color(), 1.2));
      const double rms = b.model_fit.rms;
      for (const QPointF& pt : b.line->points()) {
        const QPointF top = _chart->mapToPosition(QPointF(pt.x(), pt.y() + rms), b.line);
        const QPointF bottom = _chart->mapToPosition(QPointF(pt.x(), pt.y() - rms), b.line);
        p->drawLine(top, bottom);
        p->drawLine(top - QPointF(3, 0), top + QPointF(3, 0));
        p->drawLine(bottom - QPointF(3, 0), bottom + QPointF(3, 0));
      }
    }
    p->restore();
  }

 private:
  TimeSeriesWindow* _w;
  QChart* _chart;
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

TimeSeriesWindow::TimeSeriesWindow(LocationModel& m, QWidget* parent) : QMainWindow(parent), model(&m) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(window_title(model->main_data_path));
  _real_dates = model->get_real_dates();
  _reader = std::make_shared<SeriesReader>(_real_dates);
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
  connect(&_watcher, &QFutureWatcher<std::vector<SeriesReader::Values>>::finished, this,
          &TimeSeriesWindow::_finish_read);
  _rebuild_from_model();
  connect(model, &LocationModel::location_added, this, &TimeSeriesWindow::_on_model_added);
  connect(model, &LocationModel::location_removed, this, &TimeSeriesWindow::_on_model_removed);
  connect(model, &LocationModel::location_updated, this, &TimeSeriesWindow::_on_model_updated);
  connect(model, &LocationModel::location_visibility_changed, this, &TimeSeriesWindow::_on_model_visibility_changed);
  connect(model, &LocationModel::reset, this, &TimeSeriesWindow::_on_model_reset);
  connect(model, &LocationModel::locations_added, this, &TimeSeriesWindow::_on_model_added_many);
  connect(model, &LocationModel::locations_removed, this, &TimeSeriesWindow::_on_model_removed_many);
}

TimeSeriesWindow::~TimeSeriesWindow() {
  // A read still running finishes on its own copy of the reader; nobody takes its result.
  if (_read_cancel) _read_cancel->store(true);
  _watcher.disconnect(this);
  // Our `destroyed` makes the registration controller clear the model, which must not reach us.
  disconnect(model, nullptr, this, nullptr);
  if (chart_view && chart && QCoreApplication::instance()) {
    delete _error_bars;  // it reads this window's series
    _error_bars = nullptr;
    delete _date_marker;
    _date_marker = nullptr;
    // The view goes with its chart, out of this window and unseen, to be emptied in slices.
    chart_view->removeEventFilter(this);
    chart_view->viewport()->removeEventFilter(this);
    chart_view->setUpdatesEnabled(false);
    chart_view->hide();
    chart_view->setParent(nullptr);
    new ChartReaper(chart_view, chart);
    chart = nullptr;
    chart_view = nullptr;
  }
}

// ---- building ----------------------------------------------------------------------------------

void TimeSeriesWindow::_build_menu_bar_like_toolbar() {
  toolbar = new QToolBar(QStringLiteral("menu"), this);
  toolbar->setMovable(false);
  toolbar->setIconSize(QSize(64, 64));
  addToolBar(Qt::TopToolBarArea, toolbar);
  auto make = [&](const ToolbarEntry& e) {
    const QString path = const_rc_path(e.icon);
    auto* a = new QAction(QFileInfo::exists(path) ? QIcon(path) : QIcon(), QString(), this);
    a->setToolTip(e.text);
    return a;
  };
  save_action = make(_toolbar_spec[0]);
  zoom_action = make(_toolbar_spec[1]);
  trend_action = make(_toolbar_spec[2]);
  help_action = make(_toolbar_spec[3]);
  toolbar->addAction(save_action);
  toolbar->addAction(zoom_action);
  // Off by default: the chart then looks exactly as without the option.
  trend_action->setCheckable(true);
  toolbar->addAction(trend_action);
  connect(trend_action, &QAction::toggled, this, &TimeSeriesWindow::set_show_trend);
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  toolbar->addAction(help_action);
  connect(save_action, &QAction::triggered, this, &TimeSeriesWindow::_on_save_triggered);
  connect(zoom_action, &QAction::triggered, this, &TimeSeriesWindow::_on_zoom_triggered);
  connect(help_action, &QAction::triggered, this, &TimeSeriesWindow::_on_help_triggered);
}

void TimeSeriesWindow::_build_main_ui() {
  auto* central = new QWidget(this);
  auto* layout = new QHBoxLayout(central);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(6);
  side_bar = new QWidget(central);
  auto* side = new QVBoxLayout(side_bar);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  tree = new QTreeWidget(side_bar);
  tree->setColumnCount(3);
  tree->setHeaderHidden(true);
  tree->setRootIsDecorated(true);
  tree->setIndentation(12);
  tree->setUniformRowHeights(false);
  tree->setWordWrap(true);
  tree->setExpandsOnDoubleClick(false);
  tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  tree->setSizeAdjustPolicy(QAbstractScrollArea::AdjustIgnored);
  tree->setTextElideMode(Qt::ElideNone);
  QFont f = tree->font();
  f.setPointSizeF(std::max(1.0, f.pointSizeF() + 4));
  tree->setFont(f);
  tree->header()->setSectionResizeMode(QHeaderView::Fixed);
  tree->header()->setStretchLastSection(false);
  tree->header()->setSectionsMovable(false);
  tree->setStyleSheet(
      QStringLiteral("QTreeWidget { border: 0px; }"
                     "QTreeView::item { padding-top: 6px; padding-bottom: 6px; margin: 0px; }"
                     "QTreeView::branch { background: transparent; }"
                     "QPushButton { margin: 0px; padding: 0px 0px; }"));
  tree->setItemDelegateForColumn(0, new VCenterMultilineDelegate(tree));
  auto* rows = new SeriesRowDelegate(tree, [this](const QModelIndex& index) {
    const QString id = _id_by_item.value(tree->itemFromIndex(index));
    if (!id.isEmpty()) MLOG_STEP(on_click_edit(id));
  });
  tree->setItemDelegateForColumn(1, rows);
  tree->setItemDelegateForColumn(2, rows);
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tree, &QTreeWidget::itemChanged, this, &TimeSeriesWindow::on_item_changed);
  connect(tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QTreeWidgetItem* row = tree->itemAt(pos);
    const QString id = _id_by_item.value(row);
    if (id.isEmpty()) return;
    QMenu menu(this);
    _build_row_menu(menu, id);
    menu.exec(tree->viewport()->mapToGlobal(pos));
  });
  side->addWidget(tree);
  side_bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  layout->addWidget(side_bar);
  chart = new QChart();
  chart->legend()->hide();
  chart_view = new QChartView(chart, central);
  chart_view->setRenderHint(QPainter::Antialiasing);
  chart_view->scene()->setItemIndexMethod(QGraphicsScene::NoIndex);
  chart_view->setMouseTracking(true);
  chart_view->viewport()->setMouseTracking(true);
  chart_view->viewport()->installEventFilter(this);
  _hover_item = new QGraphicsSimpleTextItem(chart);
  _hover_item->setZValue(1e6);
  _hover_item->hide();
  auto* bars = new ErrorBarsItem(this, chart);
  bars->setZValue(5);
  _error_bars = bars;
  connect(chart, &QChart::plotAreaChanged, this, [bars] { bars->area_changed(); });
  auto* marker = new DateMarkerItem(this, chart);
  marker->setZValue(4);
  _date_marker = marker;
  connect(chart, &QChart::plotAreaChanged, this, [marker] { marker->area_changed(); });

  // The model of every series, above the chart.
  auto* right = new QVBoxLayout();
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  auto* controls = new QHBoxLayout();
  controls->setContentsMargins(0, 0, 0, 0);
  controls->addWidget(new QLabel(QStringLiteral("モデル"), central));
  model_combo = new QComboBox(central);
  model_combo->addItem(QStringLiteral("線形"), int(SeriesModelKind::Linear));
  model_combo->addItem(QStringLiteral("線形＋季節"), int(SeriesModelKind::Seasonal));
  model_combo->setToolTip(QStringLiteral("線形：速度のみ．線形＋季節：年周・半年周の項を加えた最小二乗"));
  controls->addWidget(model_combo);
  step_check = new QCheckBox(QStringLiteral("段差"), central);
  step_check->setToolTip(QStringLiteral("この日付以降に一定のずれ（段差）を加える"));
  controls->addWidget(step_check);
  step_date = new QDateEdit(central);
  step_date->setCalendarPopup(true);
  step_date->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  step_date->setEnabled(false);
  const QList<SeriesReader::Date>& dates = _reader->dates();
  step_date->setDate(dates.isEmpty() ? QDate::currentDate()
                                     : QDateTime::fromMSecsSinceEpoch(dates[dates.size() / 2].x_ms).date());
  controls->addWidget(step_date);
  error_bar_check = new QCheckBox(QStringLiteral("誤差棒（±1σ）"), central);
  error_bar_check->setToolTip(QStringLiteral("各点に残差RMSの誤差棒を表示"));
  controls->addWidget(error_bar_check);
  controls->addStretch(1);
  connect(model_combo, &QComboBox::currentIndexChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(step_check, &QCheckBox::toggled, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(step_date, &QDateEdit::dateChanged, this, &TimeSeriesWindow::_on_model_controls_changed);
  connect(error_bar_check, &QCheckBox::toggled, this, &TimeSeriesWindow::set_show_error_bars);
  right->addLayout(controls);
  right->addWidget(chart_view, 1);
  layout->addLayout(right, 1);
  setCentralWidget(central);
}

void TimeSeriesWindow::_build_axes() {
  x_axis = new QDateTimeAxis(chart);
  x_axis->setFormat(QStringLiteral("yyyy-MM-dd"));
  x_axis->setTitleText(QStringLiteral("年月日"));
  chart->addAxis(x_axis, Qt::AlignBottom);
  // The date marker moves with the date axis.
  connect(x_axis, &QDateTimeAxis::rangeChanged, this, [this] {
    if (_date_marker) _date_marker->update();
  });
  y_axis = new QValueAxis(chart);
  y_axis->setTitleText(QStringLiteral("値 [cm]"));
  // Ticks on round values (multiples of a 1, 2 or 5 × 10^k step) whatever the range.
  y_axis->setTickType(QValueAxis::TicksDynamic);
  y_axis->setTickAnchor(0);
  y_axis->setMinorTickCount(0);
  connect(y_axis, &QValueAxis::rangeChanged, this, &TimeSeriesWindow::_update_value_ticks);
  _update_value_ticks(y_axis->min(), y_axis->max());
  chart->addAxis(y_axis, Qt::AlignLeft);
  is_auto_x = is_auto_y = true;
  // Until a value is charted the date axis spans the folder's dates, not the epoch.
  const QList<SeriesReader::Date>& dates = _reader->dates();
  if (!dates.isEmpty()) {
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(dates.first().x_ms);
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(dates.last().x_ms);
    x_axis->setRange(first, last > first ? last : first.addDays(1));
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
    chart->addSeries(s);
    s->attachAxis(x_axis);
    s->attachAxis(y_axis);
  }
  _set_bundle_visible(b, e.visible);
  _bundles_by_id.insert(id, b);
  _bundle_order.append(id);
  _new_rows.append(_create_tree_row(e));
  // The points follow once the values are read.
  _to_read.append(id);
  _schedule_read();
}

void TimeSeriesWindow::_build_some() {
  _build_scheduled = false;
  // A slice of at most about 20 ms, so that the event loop is served between slices.
  QElapsedTimer t;
  t.start();
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
  // Rows added under an expanded row lay the whole list out again each time (with every row's
  // cell widgets): a long batch is built collapsed and laid out once at its end.
  if (_to_build.size() > 50 && master_item && master_item->isExpanded()) {
    master_item->setExpanded(false);
    _expand_after_build = true;
  }
  // Nor is the chart painted while a long batch goes in: every paint walks all its series, and
  // the new ones have no points until their values are read. It is painted once they are charted.
  if (_to_build.size() > 50 && !_chart_frozen) {
    chart_view->setUpdatesEnabled(false);
    chart->hide();  // and not laid out: a hidden chart skips placing its axes and series
    _chart_frozen = true;
  }
  qsizetype k = 0;
  while (k < _to_build.size() && (k == 0 || t.elapsed() < 20)) {
    const QString& id = _to_build[k++];
    if (const LocationEntry* e = model->get(id); e && !_bundles_by_id.contains(id)) _create_ui_for_entry(*e);
  }
  _to_build.remove(0, k);
  _flush_new_rows();
  tree->blockSignals(blocked);
  _bulk_changing = false;
  if (!_to_build.isEmpty()) {
    _build_scheduled = true;
    QTimer::singleShot(0, this, &TimeSeriesWindow::_build_some);
    return;
  }
  // The whole batch is in: one layout, one refresh and one read for all of it.
  if (std::exchange(_expand_after_build, false) && master_item) {
    const bool b = tree->blockSignals(true);
    master_item->setExpanded(true);
    tree->blockSignals(b);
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
    chart->removeSeries(s);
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
  _to_read.removeIf(is_gone);
  _bundle_order.removeIf(is_gone);
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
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
  tree->blockSignals(blocked);
  _bulk_changing = false;
  if (_reference_id && gone.contains(*_reference_id)) set_reference(std::nullopt);
  _request_refresh(true, true, true, true, true);
  if (_to_build.isEmpty()) emit built();
}

void TimeSeriesWindow::_remove_bundle(const QString& id) {
  SeriesBundle b = _bundles_by_id.take(id);
  _bundle_order.removeOne(id);
  _to_read.removeOne(id);
  _drop_series(b);
  // The sample belongs to its row's cell, which goes with the row.
}

void TimeSeriesWindow::_rebuild_from_model() {
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
  const QStringList ids = _bundle_order;
  for (const QString& id : ids) _remove_bundle(id);
  _bundles_by_id.clear();
  _bundle_order.clear();
  _id_by_item.clear();
  _item_by_id.clear();
  tree->clear();
  master_item = nullptr;
  if (_reference_id && !model->get(*_reference_id)) _reference_id.reset();
  _update_value_axis_title();
  _ensure_master_item();
  _to_build.clear();
  for (const LocationEntry* e : model->entries()) _to_build.append(e->location_id.text());
  tree->blockSignals(blocked);
  _bulk_changing = false;
  if (!_build_scheduled) _build_some();
}

// ---- model signals -----------------------------------------------------------------------------

void TimeSeriesWindow::_on_model_added(const QString& id) {
  const LocationEntry* e = model->get(id);
  if (!e) return;
  // Behind a batch still being built: keep the model's order.
  if (!_to_build.isEmpty()) {
    _to_build.append(id);
    return;
  }
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
  _create_ui_for_entry(*e);
  _flush_new_rows();
  tree->blockSignals(blocked);
  _bulk_changing = false;
  _request_refresh(true, true, true, true, true);
}

void TimeSeriesWindow::_on_model_removed(const QString& id) {
  if (!_bundles_by_id.contains(id)) return;
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
  _remove_bundle(id);
  if (QTreeWidgetItem* row = _item_by_id.take(id)) {
    _id_by_item.remove(row);
    delete row;
  }
  tree->blockSignals(blocked);
  _bulk_changing = false;
  // The reference leaving takes the relative view with it.
  if (_reference_id == id) set_reference(std::nullopt);
  _request_refresh(true, true, true, true, true);
}

void TimeSeriesWindow::_on_model_updated(const QString& id) {
  const LocationEntry* e = model->get(id);
  auto it = _bundles_by_id.find(id);
  if (!e || it == _bundles_by_id.end()) return;
  _style_bundle(*it, *e);
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = tree->blockSignals(true);
    row->setText(0, _row_text(id));
    tree->blockSignals(blocked);
    _bulk_changing = false;
  }
  if (_reference_id == id) _update_value_axis_title();
  _request_refresh(false, true, false, true, true);
}

void TimeSeriesWindow::_on_model_visibility_changed(const QString& id, bool visible) {
  auto it = _bundles_by_id.find(id);
  if (it == _bundles_by_id.end()) return;
  _set_bundle_visible(*it, visible);
  if (QTreeWidgetItem* row = _item_by_id.value(id)) {
    _bulk_changing = true;
    const bool blocked = tree->blockSignals(true);
    row->setCheckState(0, visible ? Qt::Checked : Qt::Unchecked);
    tree->blockSignals(blocked);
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
    if (layout) tree->doItemsLayout();
    if (layout || repaint) tree->viewport()->update();
    if (_chart_frozen && series_ready()) {
      _chart_frozen = false;
      chart->show();
      chart_view->setUpdatesEnabled(true);
    }
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

// ---- reading values ----------------------------------------------------------------------------

void TimeSeriesWindow::_schedule_read() {
  // A batch still being built is read as a whole once it is in.
  if (_read_scheduled || !_reading.isEmpty() || !_to_build.isEmpty()) return;
  _read_scheduled = true;
  QTimer::singleShot(0, this, &TimeSeriesWindow::_start_read);
}

void TimeSeriesWindow::_start_read() {
  _read_scheduled = false;
  if (_to_read.isEmpty() || !_reading.isEmpty()) return;
  _reading = std::exchange(_to_read, {});
  std::vector<std::pair<double, double>> where;
  where.reserve(size_t(_reading.size()));
  for (const QString& id : std::as_const(_reading)) {
    const LocationEntry* e = model->get(id);
    where.push_back(e ? std::make_pair(e->lat, e->lon) : std::make_pair(0.0, 0.0));
  }
  _read_done = std::make_shared<std::atomic<int>>(0);
  _read_cancel = std::make_shared<std::atomic<bool>>(false);
  auto reader = _reader;
  auto done = _read_done;
  auto cancel = _read_cancel;
  _watcher.setFuture(QtConcurrent::run([reader, where = std::move(where), done, cancel] {
    return reader->read_many(where, [&](int d, int) {
      done->store(d);
      return !cancel->load();
    });
  }));
  // A long read shows its progress and can be cancelled; a short one shows nothing.
  const int files = int(_reader->dates().size());
  _progress = new QProgressDialog(QStringLiteral("時系列データを読み込んでいます…"), QStringLiteral("キャンセル"), 0,
                                  std::max(1, files), this);
  _progress->setWindowModality(Qt::WindowModal);
  _progress->setMinimumDuration(500);
  _progress->setAutoClose(false);
  _progress->setAutoReset(false);
  connect(_progress, &QProgressDialog::canceled, this, [cancel] { cancel->store(true); });
  if (!_progress_timer) {
    _progress_timer = new QTimer(this);
    _progress_timer->setInterval(50);
    connect(_progress_timer, &QTimer::timeout, this, [this] {
      if (_progress && _read_done) _progress->setValue(std::min(_read_done->load(), _progress->maximum() - 1));
    });
  }
  _progress_timer->start();
}

void TimeSeriesWindow::_finish_read() {
  _progress_timer->stop();
  if (_progress) _progress->deleteLater();
  _progress = nullptr;
  const QStringList ids = std::exchange(_reading, {});
  const bool cancelled = _read_cancel && _read_cancel->load();
  const std::vector<SeriesReader::Values> values = _watcher.result();
  if (cancelled || values.size() != size_t(ids.size())) {
    // Locations whose values were not read are not kept half-charted: they leave the model.
    MLOG_INFO(QStringLiteral("Time-series reading cancelled; %1 locations removed").arg(ids.size()));
    model->remove_locations(ids);
  } else {
    bool reference_read = false;
    QSet<QString> just_read;
    for (qsizetype k = 0; k < ids.size(); ++k) {
      auto it = _bundles_by_id.find(ids[k]);
      if (it == _bundles_by_id.end()) continue;
      it->values = values[size_t(k)];
      it->read = true;
      just_read.insert(ids[k]);
      if (_reference_id == ids[k]) reference_read = true;
    }
    // Relative series wait for their reference's values.
    for (const QString& id : std::as_const(_bundle_order))
      if (reference_read || just_read.contains(id)) _to_chart.append(id);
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
    if (it != _bundles_by_id.end() && it->read) _chart_bundle(*it);
  }
  _to_chart.remove(0, k);
  if (!_to_chart.isEmpty()) {
    _chart_scheduled = true;
    QTimer::singleShot(0, this, &TimeSeriesWindow::_chart_some);
    return;
  }
  _request_refresh(false, false, true, false, false);
  if (!_to_read.isEmpty()) _schedule_read();
}

std::vector<double> TimeSeriesWindow::date_x_ms() const {
  std::vector<double> x;
  for (const SeriesReader::Date& d : _reader->dates()) x.push_back(double(d.x_ms));
  return x;
}

SeriesValues TimeSeriesWindow::charted_values(const SeriesBundle& b) const {
  SeriesValues v = b.values;
  if (_reference_id) {
    const auto ref = _bundles_by_id.constFind(*_reference_id);
    v = relative_series(v, ref != _bundles_by_id.cend() && ref->read ? ref->values : SeriesValues());
  }
  // A file left out for every series has no value in any of them.
  for (size_t i = 0; i < v.size(); ++i)
    if (!_reader->usable(int(i))) v[i].reset();
  return v;
}

void TimeSeriesWindow::_chart_bundle(SeriesBundle& b) {
  for (QLineSeries* s : std::as_const(b.segments)) {
    chart->removeSeries(s);
    delete s;
  }
  b.segments.clear();
  QPen solid = b.line->pen();
  solid.setStyle(Qt::SolidLine);
  b.line->setPen(solid);

  const QList<SeriesReader::Date>& dates = _reader->dates();
  const SeriesValues values = charted_values(b);
  QList<QPointF> points;
  QList<QList<QPointF>> runs(1);
  for (int i = 0; i < dates.size() && size_t(i) < values.size(); ++i) {
    if (!_reader->usable(i)) continue;  // a file left out for every series: no break either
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
    for (const QList<QPointF>& run : std::as_const(runs)) {
      if (run.size() < 2) continue;
      auto* s = new QLineSeries();
      s->setPen(solid);
      s->setName(b.line->name());
      s->replace(run);
      chart->addSeries(s);
      s->attachAxis(x_axis);
      s->attachAxis(y_axis);
      s->setVisible(b.line->isVisible());
      b.segments.append(s);
    }
  }
  const std::vector<double> x = date_x_ms();
  b.trend_fit = fit_trend(x, values);
  b.model_fit = fit_series_model(x, values, model_spec);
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
  const QSignalBlocker quiet_list(tree->model());
  for (int c = 0; c < 3; ++c) row->setToolTip(c, tip);
  _bulk_changing = false;
}

void TimeSeriesWindow::set_model_spec(const SeriesModelSpec& spec) {
  const bool changed = spec != model_spec;
  model_spec = spec;
  if (changed) emit session_changed();
  _sync_model_controls();
  const std::vector<double> x = date_x_ms();
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it) {
    if (!it->read) continue;
    it->model_fit = fit_series_model(x, charted_values(*it), model_spec);
    _update_trend_line(*it);
    _update_row_tooltip(*it);
  }
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_sync_model_controls() {
  if (!model_combo) return;
  const QSignalBlocker b1(model_combo), b2(step_check), b3(step_date);
  model_combo->setCurrentIndex(model_combo->findData(int(model_spec.kind)));
  step_check->setChecked(model_spec.step_ms.has_value());
  step_date->setEnabled(model_spec.step_ms.has_value());
  if (model_spec.step_ms) step_date->setDate(QDateTime::fromMSecsSinceEpoch(qint64(*model_spec.step_ms)).date());
}

void TimeSeriesWindow::_on_model_controls_changed() {
  SeriesModelSpec spec;
  spec.kind = SeriesModelKind(model_combo->currentData().toInt());
  // The step takes effect from the chosen date's first moment, as the chart dates its points.
  if (step_check->isChecked()) spec.step_ms = double(step_date->date().startOfDay().toMSecsSinceEpoch());
  step_date->setEnabled(step_check->isChecked());
  if (spec == model_spec) return;  // a date picked while no step is asked for
  set_model_spec(spec);
  // Choosing a model is asking to see it.
  if (!show_trend) set_show_trend(true);
}

void TimeSeriesWindow::set_show_error_bars(bool on) {
  show_error_bars = on;
  if (error_bar_check && error_bar_check->isChecked() != on) {
    const QSignalBlocker block(error_bar_check);
    error_bar_check->setChecked(on);
  }
  if (_error_bars) _error_bars->update();
}

QList<QLineF> TimeSeriesWindow::error_bar_lines() const {
  QList<QLineF> out;
  if (!show_error_bars) return out;
  for (const QString& id : _bundle_order) {
    const auto it = _bundles_by_id.constFind(id);
    if (it == _bundles_by_id.cend()) continue;
    const SeriesBundle& b = *it;
    if (!b.line->isVisible() || !b.model_fit.ok()) continue;
    for (const QPointF& p : b.line->points())
      out.append(QLineF(p.x(), p.y() - b.model_fit.rms, p.x(), p.y() + b.model_fit.rms));
  }
  return out;
}

void TimeSeriesWindow::_update_value_ticks(double min, double max) {
  // A span beyond the doubles (limits typed at ±1e308) has no round step: equal parts then.
  if (!std::isfinite(max - min)) {
    y_axis->setTickType(QValueAxis::TicksFixed);
    return;
  }
  // The step first and then the kind, so that no layout sees the old step over the new range.
  const double step = nice_tick_step(min, max, 8);
  y_axis->setTickInterval(step);
  y_axis->setTickType(QValueAxis::TicksDynamic);
  y_axis->setLabelFormat(QStringLiteral("%.%1f").arg(tick_decimals(step)));
  if (_error_bars) _error_bars->update();
}

void TimeSeriesWindow::_update_trend_line(SeriesBundle& b) {
  const bool wanted = show_trend && b.model_fit.ok() && !b.line->points().isEmpty();
  if (!wanted) {
    if (b.trend) {
      chart->removeSeries(b.trend);
      delete b.trend;
      b.trend = nullptr;
    }
    return;
  }
  if (!b.trend) {
    b.trend = new QLineSeries();
    QPen pen(b.line->pen().color(), 1.5, Qt::DashLine);
    b.trend->setPen(pen);
    b.trend->setName(b.line->name());
    chart->addSeries(b.trend);
    b.trend->attachAxis(x_axis);
    b.trend->attachAxis(y_axis);
  }
  const QList<QPointF> pts = b.line->points();
  const double x0 = pts.first().x(), x1 = pts.last().x();
  const ModelFit& f = b.model_fit;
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
  b.trend->setVisible(b.line->isVisible());
}

void TimeSeriesWindow::set_show_trend(bool on) {
  show_trend = on;
  if (trend_action && trend_action->isChecked() != on) {
    const QSignalBlocker block(trend_action);
    trend_action->setChecked(on);
  }
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it) _update_trend_line(*it);
}

void TimeSeriesWindow::set_reference(const std::optional<QString>& id) {
  std::optional<QString> next = id;
  if (next && !_bundles_by_id.contains(*next)) next.reset();
  const std::optional<QString> previous = _reference_id;
  _reference_id = next;
  if (previous != next) emit session_changed();
  for (auto it = _bundles_by_id.begin(); it != _bundles_by_id.end(); ++it)
    if (it->read) _chart_bundle(*it);
  // Mark the rows of the old and the new reference.
  _bulk_changing = true;
  const bool blocked = tree->blockSignals(true);
  for (const auto& rid : {previous, next})
    if (rid)
      if (QTreeWidgetItem* row = _item_by_id.value(*rid)) row->setText(0, _row_text(*rid));
  tree->blockSignals(blocked);
  _bulk_changing = false;
  _update_value_axis_title();
  _request_refresh(false, true, true, true, true);
}

void TimeSeriesWindow::_update_value_axis_title() {
  const LocationEntry* e = _reference_id ? model->get(*_reference_id) : nullptr;
  y_axis->setTitleText(e ? QStringLiteral("値（基準点「%1」との差） [cm]").arg(e->name) : QStringLiteral("値 [cm]"));
}

void TimeSeriesWindow::_build_row_menu(QMenu& menu, const QString& id) {
  if (_reference_id == id) {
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
  for (const QString& id : std::as_const(_bundle_order)) {
    const SeriesBundle& b = _bundles_by_id[id];
    if (!b.line->isVisible()) continue;
    for (const QPointF& p : b.line->points()) {
      const QPointF v = chart_view->mapFromScene(chart->mapToPosition(p, b.line));
      const double d = (v.x() - viewport_pos.x()) * (v.x() - viewport_pos.x()) +
                       (v.y() - viewport_pos.y()) * (v.y() - viewport_pos.y());
      if (d <= best) {
        best = d;
        at = chart->mapToPosition(p, b.line);
        const qint64 ms = qint64(std::nearbyint(p.x()));
        const bool reference_date =
            std::any_of(_reader->dates().cbegin(), _reader->dates().cend(),
                        [ms](const SeriesReader::Date& r) { return r.reference && r.x_ms == ms; });
        text = QStringLiteral("%1  %2  %3")
                   .arg(b.line->name(),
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
  if (chart_view && watched == chart_view->viewport()) {
    if (event->type() == QEvent::MouseMove)
      MLOG_STEP(_update_hover(static_cast<QMouseEvent*>(event)->position()));
    else if (event->type() == QEvent::Leave)
      MLOG_STEP(_update_hover(QPointF(-1e9, -1e9)));
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---- ranges ----------------------------------------------------------------------------------------

std::optional<DataRange> TimeSeriesWindow::_compute_visible_data_range(bool y_margin) const {
  if (_bundles_by_id.isEmpty()) return std::nullopt;
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  bool any = false;
  for (const SeriesBundle& b : _bundles_by_id) {
    if (!b.line->isVisible()) continue;
    for (const QPointF& p : b.line->points()) {
      any = true;
      x0 = std::min(x0, p.x());
      x1 = std::max(x1, p.x());
      y0 = std::min(y0, p.y());
      y1 = std::max(y1, p.y());
    }
  }
  if (!any) return std::nullopt;
  if (y_margin) {
    const double m = std::max(1.0, (y1 - y0) / 10.0);
    y0 -= m;
    y1 += m;
  }
  return DataRange{QDateTime::fromMSecsSinceEpoch(qint64(x0)), QDateTime::fromMSecsSinceEpoch(qint64(x1)), y0, y1};
}

void TimeSeriesWindow::_recompute_axes_range() {
  const auto r = _compute_visible_data_range(true);
  if (!r) return;
  _apply_axis_range(
      is_auto_x ? std::optional(r->xmin) : std::nullopt, is_auto_x ? std::optional(r->xmax) : std::nullopt,
      is_auto_y ? std::optional(r->ymin) : std::nullopt, is_auto_y ? std::optional(r->ymax) : std::nullopt);
}

void TimeSeriesWindow::_apply_axis_range(const std::optional<QDateTime>& xmin, const std::optional<QDateTime>& xmax,
                                         const std::optional<double>& ymin, const std::optional<double>& ymax) {
  try {
    if (xmin && xmax) x_axis->setRange(*xmin, *xmax);
    if (ymin && ymax) {
      // Equal parts while the range moves: the axis lays its ticks out at once, and the old round
      // step over a range a thousand times wider made that many tick and label items.
      y_axis->setTickType(QValueAxis::TicksFixed);
      y_axis->setRange(*ymin, *ymax);
      _update_value_ticks(y_axis->min(), y_axis->max());
    }
  } catch (const std::exception& e) {
    show_critical(this, QStringLiteral("ズーム"), QString::fromUtf8(e.what()));
  }
}

void TimeSeriesWindow::_on_zoom_triggered() {
  const auto automatic = _compute_visible_data_range(true);
  AxisRangeDialog::Values cur{x_axis->min(), x_axis->max(), y_axis->min(), y_axis->max(), is_auto_x, is_auto_y};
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
  is_auto_x = v.auto_x;
  is_auto_y = v.auto_y;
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

void TimeSeriesWindow::_remember_last_save_dir(const QString& path) {
  if (!shared_save_folder()->remember(path)) return;
  emit lsd_changed(path);
}

void TimeSeriesWindow::closeEvent(QCloseEvent* event) {
  if (die_silent) {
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

// ---- AxisRangeDialog -------------------------------------------------------------------------------

AxisRangeDialog::AxisRangeDialog(QWidget* parent, const Values& current, const std::optional<DataRange>& automatic)
    : QDialog(parent), _auto(automatic), _auto_x(current.auto_x), _auto_y(current.auto_y) {
  setModal(true);
  setWindowTitle(QStringLiteral("ズーム"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);
  auto make_group = [&](const QString& title, QButtonGroup*& mode, QWidget* max_field, QWidget* min_field) {
    auto* box = new QGroupBox(title, this);
    auto* v = new QVBoxLayout(box);
    auto* radios = new QHBoxLayout();
    mode = new QButtonGroup(box);
    mode->setExclusive(true);
    auto* a = new QRadioButton(QStringLiteral("自動"), box);
    auto* m = new QRadioButton(QStringLiteral("手動"), box);
    mode->addButton(a, 0);
    mode->addButton(m, 1);
    radios->addWidget(a);
    radios->addWidget(m);
    v->addLayout(radios);
    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("最大"), max_field);
    form->addRow(QStringLiteral("最小"), min_field);
    v->addLayout(form);
    layout->addWidget(box);
    return box;
  };
  auto date_edit = [&](const QDateTime& t) {
    auto* e = new QDateTimeEdit(t, this);
    e->setCalendarPopup(true);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return e;
  };
  auto value_edit = [&](double v) {
    auto* e = new QDoubleSpinBox(this);
    e->setDecimals(6);
    e->setRange(-1e308, 1e308);
    e->setValue(v);
    return e;
  };
  x_min = date_edit(current.xmin);
  x_max = date_edit(current.xmax);
  y_min = value_edit(current.ymin);
  y_max = value_edit(current.ymax);
  x_group = make_group(QStringLiteral("X軸"), x_mode, x_max, x_min);
  y_group = make_group(QStringLiteral("Y軸"), y_mode, y_max, y_min);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &AxisRangeDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);

  x_mode->button(_auto_x ? 0 : 1)->setChecked(true);
  y_mode->button(_auto_y ? 0 : 1)->setChecked(true);
  _set_mode(true, _auto_x ? 0 : 1);
  _set_mode(false, _auto_y ? 0 : 1);
  connect(x_mode, &QButtonGroup::idClicked, this, [this](int id) { _set_mode(true, id); });
  connect(y_mode, &QButtonGroup::idClicked, this, [this](int id) { _set_mode(false, id); });
  if (!_auto) {
    x_group->setEnabled(false);
    y_group->setEnabled(false);
  }
}

void AxisRangeDialog::_set_mode(bool x, int id) {
  const bool automatic = id == 0;
  (x ? _auto_x : _auto_y) = automatic;
  if (x) {
    x_min->setEnabled(!automatic);
    x_max->setEnabled(!automatic);
    if (automatic && _auto) {
      x_min->setDateTime(_auto->xmin);
      x_max->setDateTime(_auto->xmax);
    }
  } else {
    y_min->setEnabled(!automatic);
    y_max->setEnabled(!automatic);
    if (automatic && _auto) {
      y_min->setValue(_auto->ymin);
      y_max->setValue(_auto->ymax);
    }
  }
}

AxisRangeDialog::Values AxisRangeDialog::values() const {
  return {x_min->dateTime(), x_max->dateTime(), y_min->value(), y_max->value(), _auto_x, _auto_y};
}

void AxisRangeDialog::accept() {
  if (!(x_min->dateTime() < x_max->dateTime())) {
    show_warning(this, QStringLiteral("入力エラー"), QStringLiteral("X軸の最小は最大より前の時刻にしてください．"));
    return;
  }
  if (!(y_min->value() < y_max->value())) {
    show_warning(this, QStringLiteral("入力エラー"), QStringLiteral("Y軸の最小は最大より小さくしてください．"));
    return;
  }
  QDialog::accept();
}

// ---- LocationInputDialog ---------------------------------------------------------------------------

LocationInputDialog::LocationInputDialog(QWidget* parent) : QDialog(parent) {
  setModal(true);
  setWindowTitle(QStringLiteral("地点登録"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  lat_edit = new QLineEdit(this);
  lon_edit = new QLineEdit(this);
  name_edit = new QLineEdit(this);
  form->addRow(QStringLiteral("緯度"), lat_edit);
  form->addRow(QStringLiteral("経度"), lon_edit);
  form->addRow(QStringLiteral("地点名"), name_edit);
  layout->addLayout(form);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
}

std::optional<std::tuple<double, double, QString>> LocationInputDialog::values() const {
  auto number = [](const QString& text) -> std::optional<double> {
    const QByteArray b = text.trimmed().toUtf8();
    const char* first = b.constData();
    const char* last = first + b.size();
    if (first != last && *first == '+') ++first;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // NaN and infinities are no coordinates.
    if (first == last || ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  const auto lat = number(lat_edit->text()), lon = number(lon_edit->text());
  if (!lat || !lon) return std::nullopt;
  return std::make_tuple(*lat, *lon, name_edit->text().trimmed());
}

// ---- the date shown on the map -------------------------------------------------------------------

void TimeSeriesWindow::set_map_date(const QString& date) {
  if (date == _map_date) return;
  _map_date = date;
  if (_date_marker) _date_marker->update();
}

std::optional<qreal> TimeSeriesWindow::map_date_marker_x() const {
  if (_map_date.isEmpty() || !x_axis || !chart) return std::nullopt;
  const double x0 = double(x_axis->min().toMSecsSinceEpoch());
  const double x1 = double(x_axis->max().toMSecsSinceEpoch());
  const double x = double(date_ms(_map_date));
  if (!(x1 > x0) || x < x0 || x > x1) return std::nullopt;
  const QRectF a = chart->plotArea();
  return a.left() + (x - x0) / (x1 - x0) * a.width();
}

void TimeSeriesWindow::_on_point_clicked(const QPointF& point) {
  // Points lie at midnight of their date; the nearest date of the stack is the one clicked.
  QString best;
  double best_d = 0;
  for (auto it = _real_dates.cbegin(); it != _real_dates.cend(); ++it) {
    const double d = std::abs(double(date_ms(it.key())) - point.x());
    if (best.isEmpty() || d < best_d) {
      best = it.key();
      best_d = d;
    }
  }
  if (!best.isEmpty()) emit date_clicked(best);
}
