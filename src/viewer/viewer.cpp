// Viewer window: construction, connections, layer loading, window state and closing.
#include "viewer.h"

#include "app_info.h"
#include "color_bar.h"
#include "date_stepper.h"
#include "exact_figures.h"
#include "image_viewer.h"
#include "layer_prompts.h"
#include "location_registration_controller.h"
#include "time_series_window.h"
#include "colour_scale_rule.h"
#include "log.h"
#include "path_utils.h"
#include "qtutils.h"
#include "settings_file.h"
#include "static_map.h"
#include "startup_trace.h"
#include "status_text.h"
#include "switch.h"
#include "toolbar_utils.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <exception>

Viewer::Viewer(QObject* parent, int vid_, const SystemSettings& sysconf_, const std::optional<CommonSettings>& common,
               MapFactory map_factory)
    : QWidget(nullptr),
      vid(vid_),
      _doc(new LayerDocument(this)),
      tifdata(_doc->layers()),
      sysconf(sysconf_),
      _parent(parent),
      _colour_scale(common ? *common : load_settings(), [this](const QString& path, const QString& key) {
        QString error;
        bool provisional = false;
        const auto range = colour_scale_rule::layers_automatic_range(
            tifdata, path, key, &error, render_kernels::Figures::Provisional, &provisional);
        if (!range && !error.isEmpty())
          MLOG_WARNING(QStringLiteral("Automatic range not available: %1 %2").arg(path, error));
        // A range of a sample is not remembered: it is asked for again once the exact one is in.
        _range_provisional = _range_provisional || provisional;
        return ColourScaleResolver::RangeReading{!provisional && (range || error.isEmpty()), range};
      }) {
  // 1. Fields from the arguments and the system settings.
  setAttribute(Qt::WA_DeleteOnClose, false);
  tsize = std::max(1, sysconf.tilesize());
  vpfactor = sysconf.vpfactor();
  debug = sysconf.debug();
  {
    const QJsonValue fit = sysconf.value(QStringLiteral("fit_on_open"));
    fit_on_open = fit.toString() == QStringLiteral("1") || (fit.isDouble() && fit.toDouble() == 1);
  }
  last_update = QDateTime::currentDateTime();

  // 2. The tile poll and the cache clean-up; their time-outs are connected with the rest.
  timer = new QTimer(this);
  timer->setInterval(std::max(1, sysconf.orvel_timer()));
  timer->start();
  ctimer = new QTimer(this);
  ctimer->setInterval(std::max(1, sysconf.cache_timer()));
  ctimer->start();
  _arrival_timer = new QTimer(this);
  _arrival_timer->setSingleShot(true);
  _arrival_timer->setTimerType(Qt::PreciseTimer);  // the gap between passes is a lower bound

  // 3.-6.
  create_widgets();
  startup_trace::mark("window: canvas");
  create_toolbar();
  create_menus();
  create_statusbar();
  locreg = new LocationRegistrationController(
      this, viewer,
      {[this] { return tifdata.has_render(); }, [this] { return tifdata.aff; }, [this] { return zoomlevel; }},
      statusbar, button6);
  // The save folder goes both ways between this window and its chart.
  locreg->set_window_save_dir([this](const QString& path) { remember_save_path(path); });
  // A session keeps this window's own colour scales with its locations.
  locreg->session()->set_hooks({[this] { return _colour_scale.overrides(); },
                                [this](const QMap<QString, SettingRowValues>& rows) {
                                  _colour_scale.set_overrides(rows);
                                  apply_common_settings(_colour_scale.common(), false);
                                }});
  connect(this, &Viewer::lsd_changed, locreg, &LocationRegistrationController::update_lsdtsw);
  create_tool_popup();
  startup_trace::mark("window: toolbar and pop-up");
  set_widgets();
  layout_widgets();

  // 7.
  create_connections();
  connect(&_doc->figures(), &ExactFigures::progress, this, &Viewer::_show_figures_progress);
  connect(&_doc->figures(), &ExactFigures::finished, this, &Viewer::_exact_figures_in);
  // New renderings key the scaled-layer cache anew.
  connect(_doc, &LayerDocument::rendering_changed, this, [this] { ++_render_gen; });

  // 8. The map engine; its worker waits until the window reports on-line.
  map = map_factory ? map_factory(debug, sysconf) : std::make_unique<StaticMap>(debug, sysconf);
  startup_trace::mark("window: map engine");
  // Stored tiles are reported from the worker thread; the report is queued to this thread. The
  // report is cleared before the window goes, so no call ever reaches a deleted window.
  map->set_tile_stored([this](const QString& path) {
    QMetaObject::invokeMethod(
        this, [this, path] { tile_stored(path); }, Qt::QueuedConnection);
  });

  // 9.
  set_maptype(_colour_scale.common().map_type);
}

Viewer::~Viewer() {
  // The session reads this window's fields: it is written while they still exist.
  if (locreg) locreg->session()->end();
  // A window deleted without delete_ (the controller's own end) still stops its worker.
  if (map) {
    map->set_tile_stored({});
    map->stop();
  }
}

void Viewer::create_widgets() {
  viewer = new ImageViewer(this);
  tool_popup = nullptr;
  popup_stack = nullptr;
  _popup_anchor_action = nullptr;
  _popup_page_index.clear();
}

void Viewer::create_menus() {
  zoom_names.clear();
  for (const auto& [name, factor] : zoomlevels()) zoom_names << name;
  menu1 = new SpecialMenu(this);
  save_names = {QStringLiteral("画像全体を保存"), QStringLiteral("範囲をマウス選択して部分保存"),
                QStringLiteral("範囲を入力して部分保存"), QStringLiteral("表示中の画面を保存")};
}

void Viewer::create_statusbar() {
  statusbar = new QStatusBar(this);
  statusbar->showMessage(status_text::initial());
  colorbar = new ColorBar(ColorBar::DEFAULT_PALETTE, this, false, true, QStringLiteral("未表示"));
  colorbar->setObjectName(QStringLiteral("colorbar"));
  statusbar->insertPermanentWidget(0, colorbar);
  // The read-out's own text stays as other windows and tools compare it; its unit sits beside it,
  // the first thing after the message area.
  read_out_unit = new QLabel(this);
  read_out_unit->setObjectName(QStringLiteral("read_out_unit"));
  read_out_unit->setTextFormat(Qt::PlainText);
  statusbar->insertPermanentWidget(0, read_out_unit);
  // How far the exact figures of a large file are, while its picture is a provisional one.
  _figures_mark = new QLabel(this);
  _figures_mark->setObjectName(QStringLiteral("figures_progress"));
  _figures_mark->setTextFormat(Qt::PlainText);
  _figures_mark->setVisible(false);
  statusbar->addPermanentWidget(_figures_mark);
  // Stays while the window shows a file with parts it cannot read: the read-out's messages would
  // overwrite a message of the status bar at the next mouse move.
  _unreadable_mark = new QLabel(this);
  _unreadable_mark->setObjectName(QStringLiteral("unreadable_parts"));
  _unreadable_mark->setTextFormat(Qt::PlainText);
  _unreadable_mark->setStyleSheet(QStringLiteral("color: #c00000;"));
  _unreadable_mark->setVisible(false);
  statusbar->addPermanentWidget(_unreadable_mark);
  network_mark = new QLabel(this);
  network_mark->setObjectName(QStringLiteral("network_mark"));
  network_mark->setTextFormat(Qt::RichText);
  statusbar->addPermanentWidget(network_mark);
  update_networkMark(NetworkStatus{});
  statusbar->setMaximumHeight(80);
}

void Viewer::set_widgets() {
  update_window_title();
  toolbar->setIconSize(QSize(64, 64));
  resize(800, 600);
  colorbar->set_palette(ColorBar::DEFAULT_PALETTE);
}

void Viewer::layout_widgets() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->setMenuBar(toolbar);
  layout->addWidget(viewer, 1);
  _create_date_stepper();
  layout->addWidget(date_stepper);
  layout->addWidget(statusbar);
}

void Viewer::create_connections() {
  connect(viewer, &ImageViewer::mouseMoveLoc, this, &Viewer::update_statusbar);
  connect(viewer, &ImageViewer::mouseReleaseLoc, this, [this](int, int) { _hide_tool_popup(); });
  connect(viewer, &ImageViewer::leftctrlLoc, this, &Viewer::center_on_point);
  connect(viewer, &ImageViewer::leftshft, menu1, &SpecialMenu::next);
  connect(viewer, &ImageViewer::dropped_file, this, &Viewer::dropped_file);
  connect(viewer, &ImageViewer::zoomChanged, this, &Viewer::update_menu3);
  connect(viewer, &ImageViewer::resized_image, this, &Viewer::resized_image);
  connect(viewer, &ImageViewer::dragged_image, this, &Viewer::dragged_image);
  connect(viewer, &ImageViewer::scrolled_image, this, &Viewer::scrolled_image);
  connect(viewer, &ImageViewer::selXYWH, this, &Viewer::save_xywh);
  copy_position_action = new QAction(QStringLiteral("位置と値をコピー"), this);
  copy_position_action->setShortcut(QKeySequence::Copy);
  copy_position_action->setShortcutContext(Qt::WindowShortcut);
  addAction(copy_position_action);
  connect(copy_position_action, &QAction::triggered, this, &Viewer::copy_position);
  viewer->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(viewer, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
    QMenu* menu = position_context_menu(pos);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(viewer->viewport()->mapToGlobal(pos));
  });
  connect(menu1->b1, &QPushButton::clicked, this, &Viewer::load_phase_asknew);
  connect(menu1->b2, &QPushButton::clicked, this, &Viewer::load_amp_asknew);
  connect(menu1, &SpecialMenu::status_changed, this, &Viewer::update_settings);
  connect(colorbar, &ColorBar::clicked, this, &Viewer::_on_colorbar_clicked);
  connect(timer, &QTimer::timeout, this, &Viewer::check_for_tiles);
  connect(_arrival_timer, &QTimer::timeout, this, &Viewer::_compose_arrivals);
  connect(ctimer, &QTimer::timeout, this, &Viewer::cleanup_cache);
  if (zoom_list) connect(zoom_list, &QListWidget::itemClicked, this, &Viewer::_on_zoom_item_clicked);
  if (save_list) connect(save_list, &QListWidget::itemClicked, this, &Viewer::_on_save_item_clicked);
  if (pin_list) connect(pin_list, &QListWidget::itemClicked, this, &Viewer::_on_pin_item_clicked);
  try {
    // A click reaches the locations as the place of the pixel that the read-out names there.
    connect(viewer, &ImageViewer::mouseReleaseLoc, locreg, [this](int x, int y) {
      if (!locreg->in_click_mode() || !tifdata.aff) return;
      if (const auto ll = scene_to_pixel_centre_lonlat(x, y, zoomlevel, *tifdata.aff))
        locreg->add_location_at(ll->first, ll->second);
    });
    connect(locreg, &LocationRegistrationController::tsw_generate, this, &Viewer::tsw_generate);
    connect(locreg, &LocationRegistrationController::tsw_destroy, this, &Viewer::tsw_destroy);
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

// ---- layer state -------------------------------------------------------------------------------

bool Viewer::_is_phase_visible() const {
  if (!menu1) return false;
  return menu1->status().phase.on && _is_phase_loaded();
}

bool Viewer::_is_amp_visible() const {
  if (!menu1) return false;
  return menu1->status().amp.on && _is_amp_loaded();
}

// ---- loading -----------------------------------------------------------------------------------

namespace {

enum class Target { None, New, This };

// Where a file goes: a new window while the time-series window is open, this window while it is
// empty, otherwise as the user answers.
Target choose_target(Viewer* w, bool chart_open) {
  if (chart_open) return Target::New;
  if (w->layers().amppath.isEmpty() && w->layers().phspath.isEmpty()) return Target::This;
  const QString fresh = QStringLiteral("新規ウィンドウで読込");
  const QString here = QStringLiteral("既存ウィンドウで読込");
  const auto answer = ask_with_custom_buttons(w, QStringLiteral("新規ウィンドウで開きますか？"),
                                              {fresh, here, QMessageBox::Cancel}, APP_NAME);
  if (label_is(answer, fresh)) return Target::New;
  if (label_is(answer, here)) return Target::This;
  return Target::None;
}

}  // namespace

void Viewer::load_phase_asknew() {
  switch (choose_target(this, has_time_series_window())) {
    case Target::New:
      emit newphase();
      break;
    case Target::This:
      load_phase();
      break;
    case Target::None:
      break;
  }
}

void Viewer::load_amp_asknew() {
  switch (choose_target(this, has_time_series_window())) {
    case Target::New:
      emit newamp();
      break;
    case Target::This:
      load_amp();
      break;
    case Target::None:
      break;
  }
}

void Viewer::dropped_file(const QString& path) {
  raise();
  activateWindow();
  switch (choose_target(this, has_time_series_window())) {
    case Target::New:
      emit newdrop(path);
      break;
    case Target::This:
      load_drop(path);
      break;
    case Target::None:
      break;
  }
}

void Viewer::load_phase() {
  _hide_tool_popup();
  const LoadResult r = _load_phase_offering_way_out(std::nullopt, false);
  if (r.phs_path) _update_GUI_by_load_file(r.amp_path, r.phs_path);
}

void Viewer::load_phase_file(const QString& path) {
  _hide_tool_popup();
  const LoadResult r = _load_phase_offering_way_out(path, false);
  if (r.phs_path) _update_GUI_by_load_file(r.amp_path, r.phs_path);
}

void Viewer::load_amp() {
  _hide_tool_popup();
  const LoadResult r = _doc->load_amp();
  if (r.amp_path) _update_GUI_by_load_file(r.amp_path, r.phs_path);
}

void Viewer::load_drop(const QString& path) {
  const LoadResult r = _load_phase_offering_way_out(path, true);
  _update_GUI_by_load_file(r.amp_path, r.phs_path);
}

namespace {

const QString AMP_REGION_MISMATCH = QStringLiteral("画像の領域が振幅レイヤの領域と一致しません");

// The loading prompts in force, with two things noted on the way: the file the user chose, and a
// refusal because the phase file's region differs from the amplitude layer's. That refusal is not
// shown here: the window shows it together with the ways out.
class RegionMismatchWatch : public LayerPrompts {
 public:
  explicit RegionMismatchWatch(std::shared_ptr<LayerPrompts> inner) : previous(std::move(inner)) {}
  bool ask(const QString& question) override { return previous ? previous->ask(question) : false; }
  void critical(const QString& title, const QString& message) override {
    if (message == AMP_REGION_MISMATCH) {
      mismatch = true;
      return;
    }
    if (previous) previous->critical(title, message);
  }
  Files get_files(const std::optional<QStringList>& filters, const QString& title) override {
    if (!previous) return {};
    Files f = previous->get_files(filters, title);
    if (!f.first.isEmpty()) chosen = f.first.first();
    return f;
  }
  bool warn_yes_no(const QString& title, const QString& message) override {
    return previous ? previous->warn_yes_no(title, message) : false;
  }

  // Nothing installed: the headless default, which answers No and cancels.
  std::shared_ptr<LayerPrompts> previous;
  bool mismatch = false;
  QString chosen;
};

}  // namespace

LoadResult Viewer::_load_phase_offering_way_out(const std::optional<QString>& path, bool drop) {
  auto watch = std::make_shared<RegionMismatchWatch>(installed_layer_prompts());
  set_layer_prompts(watch);
  LoadResult r;
  try {
    r = drop ? _doc->load_drop(*path) : _doc->load_phase(path);
  } catch (...) {
    set_layer_prompts(watch->previous);
    throw;
  }
  set_layer_prompts(watch->previous);
  if (!watch->mismatch) return r;
  const QString file = path ? *path : watch->chosen;
  // The amplitude layer stays until the user takes it out: offer the two ways to see the file.
  const QString fresh = QStringLiteral("新規ウィンドウで開く");
  const QString without_amp = QStringLiteral("振幅レイヤを外して開く");
  const auto answer = ask_with_custom_buttons(
      this,
      AMP_REGION_MISMATCH +
          QStringLiteral("\n新規ウィンドウで開くか，振幅レイヤを外してこのウィンドウで開くことができます．"),
      {fresh, without_amp, QMessageBox::Cancel}, APP_NAME);
  if (label_is(answer, fresh)) {
    emit newphase_file(file);
    return {};
  }
  if (!label_is(answer, without_amp)) return {};
  _drop_amp_layer();
  return _doc->load_phase(file);
}

void Viewer::_drop_amp_layer() {
  _doc->drop_amp();
  menu1->clear_amp_label();
}

void Viewer::_update_GUI_by_load_file(const std::optional<QString>& amppath, const std::optional<QString>& phasepath) {
  if (phasepath) menu1->set_phase_label(*phasepath);
  if (amppath) menu1->set_amp_label(*amppath);
  if (phasepath || amppath) {
    // Passes for layers this load replaced end here, before the first picture of the new ones.
    _doc->retain_figures();
    ++_render_gen;
    // A position read on the layers this load replaces says nothing about the new ones.
    _last_read_out.reset();
    _file_pixel_maps.clear();
    const bool loaded = tifdata.has_render();
    try {
      viewer->set_image_loaded(loaded);
    } catch (const std::exception& e) {
      MLOG_EXCEPTION(QStringLiteral("viewer.set_image_loaded(%1) failed").arg(loaded ? "True" : "False"), e);
    }
    _clear_canvas();
    // The date row takes its height before the view is measured and centred.
    date_stepper->setVisible(tifdata.phsfilt.has_value() && *tifdata.phsfilt == FileFilter::TS);
    load_image();
    tsok = tifdata.phsfilt.has_value() && *tifdata.phsfilt == FileFilter::TS;
    locreg->set_datadir(tsok ? std::optional<QString>(tifdata.phspath) : std::nullopt);
    button6->setIcon(QIcon(const_rc_path(tsok ? QStringLiteral("icons/06a_loc_pin_active.svg")
                                              : QStringLiteral("icons/06b_loc_pin_deactive.svg"))));
    if (locreg->in_click_mode()) locreg->exit_click_mode();
    if (pin_list) pin_list->clearSelection();
    button6->setChecked(false);
    button6->setCheckable(tsok);
    _sync_date_stepper();
    _want_exact_figures();
  }
  update_window_title();
  update_menuItem_enabled();
}

void Viewer::load_image() {
  // The window shows its first raster: one smaller than the window opens fitted to it.
  const bool first_raster = !center.has_value();
  center = tifdata.center();
  vpcenter = center;
  // The first pass composes where the view is about to be centred. Composed at the canvas's old
  // scroll position, its tiles would stay on the canvas beside the centred view's until the next
  // clearing: on a large raster some 100 MB of pictures that are never looked at.
  _pending_zoom_anchor.reset();
  _pending_center_pixel.reset();
  if (center && tifdata.aff)
    if (auto p = lonlat_to_pixel(center->first, center->second, *tifdata.aff))
      _pending_center_pixel = QPointF(p->first, p->second);
  _refresh_colour_scale();
  MLOG_STEP(emit zoom_scale_changed(zoomlevel));
  update_view();
  viewer->show();
  // The pass gave the canvas its scene rectangle; the scroll bars that it calls for arrive on the
  // next turn of the event loop and shrink the viewport about its top-left corner. Let them
  // arrive now, so that the centring below is made in the viewport the user will see. The status
  // bar's colour bar may have changed its size as well (its scale appears with the first layer):
  // the status bar takes its new height from its own layout request, and the window's layout
  // then gives the canvas what is left. That second request would come only on the next turn,
  // after the centring, and move the view's middle up by half the scale's height.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (layout()) layout()->activate();
  QCoreApplication::sendPostedEvents(viewer, QEvent::MetaCall);
  if (first_raster && fit_on_open && tifdata.has_render()) {
    // Measured now, with the scroll bars that the scene calls for.
    const auto [rows, cols] = tifdata.shape();
    const QSize vp = viewer->viewport()->size();
    if (cols <= vp.width() && rows <= vp.height()) {
      const double zoom = fit_zoom(int(cols), int(rows), vp);
      if (zoom != zoomlevel) {
        _mark_zoom_row(zoom_name_of(zoom));
        zoomlevel = zoom;
        MLOG_STEP(emit zoom_scale_changed(zoomlevel));
        _clear_canvas();
      }
    }
  }
  update_center();
  center_tif();
}

// ---- window state ------------------------------------------------------------------------------

void Viewer::update_window_title() {
  const QString suffix = APP_NAME + QStringLiteral("ビューア");
  if (!tifdata.phspath.isEmpty())
    setWindowTitle(QFileInfo(tifdata.phspath).fileName() + QStringLiteral(" - ") + suffix);
  else if (!tifdata.amppath.isEmpty())
    setWindowTitle(QFileInfo(tifdata.amppath).fileName() + QStringLiteral(" - ") + suffix);
  else
    setWindowTitle(suffix);
}

void Viewer::update_menuItem_enabled() {
  if (save_list) save_list->setEnabled(!(tifdata.amppath.isEmpty() && tifdata.phspath.isEmpty()));
}

void Viewer::update_networkStatus(bool is_online) {
  if (menu1) menu1->set_map_label(std::nullopt, is_online);
  if (map) map->set_online(is_online);
}

void Viewer::update_networkMark(const NetworkStatus& status) {
  if (!network_mark) return;
  network_mark->setText(network_mark_text(status.state));
  network_mark->setToolTip(network_mark_tooltip(status));
}

QString Viewer::maptype_code(const QString& label) {
  static const QHash<QString, QString> table = {
      {QStringLiteral("標準地図"), QStringLiteral("std")},       {QStringLiteral("淡色地図"), QStringLiteral("pale")},
      {QStringLiteral("白地図"), QStringLiteral("blank")},       {QStringLiteral("English"), QStringLiteral("english")},
      {QStringLiteral("写真"), QStringLiteral("seamlessphoto")},
  };
  return table.value(label, label);
}

void Viewer::set_maptype(const QString& label) {
  try {
    menu1->set_map_label(label, std::nullopt);
    if (map) map->set_maptype(maptype_code(label));
    _clear_canvas();
    update_view();
  } catch (const std::exception& e) {
    MLOG_EXCEPTION(QStringLiteral("Unexpected exception"), e);
  }
}

void Viewer::update_settings() {
  _refresh_colour_scale();
  _clear_canvas();
  update_view();
  _refresh_read_out();
}

bool Viewer::has_time_series_window() const {
  return locreg && locreg->has_chart();
}

void Viewer::tsw_generate() {
  menu1->enable_load(false);
}
void Viewer::tsw_destroy() {
  menu1->enable_load(true);
}

// ---- closing -------------------------------------------------------------------------------------

void Viewer::_join_worker() {
  if (!map) return;
  // No more arrival reports to a window that is going away.
  map->set_tile_stored({});
  // The worker's waits and a download in flight end on killme at once (about a millisecond), so
  // the join runs here; handing it to a Qt pool thread would hide the join from ThreadSanitizer.
  map->stop();
  map.reset();
}

void Viewer::delete_() {
  if (_closed) return;
  _closed = true;
  if (timer) timer->stop();
  if (ctimer) ctimer->stop();
  _hide_tool_popup();
  // A read-ahead or a figures pass under way is stopped, not waited for to its end.
  _doc->stop();
  // The locations stay in the session: closing the chart with the window is not removing them.
  if (locreg) locreg->session()->end();
  if (locreg) locreg->close_chart_silently();
  _join_worker();
  // A close requested from inside our own close event is already under way; closing again would
  // raise a second close event.
  if (!_in_close_event) close();
  // The controller has let go of the window by now; it goes once the event loop is back.
  deleteLater();
}

void Viewer::closeEvent(QCloseEvent* event) {
  if (die_silent) {
    _in_close_event = true;
    emit imdying(this);
    _in_close_event = false;
    event->accept();
    return;
  }
  const QString only_this = QStringLiteral("このウィンドウのみ閉じる");
  const QString all = QStringLiteral("全ウィンドウを閉じてアプリ終了");
  const auto answer = ask_with_custom_buttons(this, QStringLiteral("どのウィンドウを閉じますか？"),
                                              {only_this, all, QMessageBox::Cancel}, QStringLiteral("確認"));
  // Locations that no session holds are lost with the window (or with every window): asked first.
  if (label_is(answer, only_this) || label_is(answer, all)) {
    const bool unsaved = label_is(answer, all) && unsaved_locations_anywhere
                             ? unsaved_locations_anywhere()
                             : locreg && locreg->session()->locations_unsaved();
    if (unsaved && !ask(QStringLiteral("保存されていない地点があります．閉じると地点は失われます．閉じますか？"),
                        QStringLiteral("確認"))) {
      event->ignore();
      return;
    }
  }
  _in_close_event = true;
  if (label_is(answer, only_this)) {
    emit imdying(this);
    event->accept();
  } else if (label_is(answer, all)) {
    emit appdying(this);
    // Closing every window also reaches this one, but inside its own close event that close does
    // nothing; reporting it here is what takes it off the controller's list so the program ends.
    emit imdying(this);
    event->accept();
  } else {
    event->ignore();
  }
  _in_close_event = false;
}
