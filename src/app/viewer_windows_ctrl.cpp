#include "viewer_windows_ctrl.h"

#include "location_registration_controller.h"
#include "log.h"
#include "qtutils.h"
#include "user_state.h"
#include "session_file.h"
#include "window_placement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

ViewerWindowsCtrl::ViewerWindowsCtrl(SystemSettings sysconf_, CommonSettings common, ViewerFactory factory, Clock clock)
    : sysconf(std::move(sysconf_)),
      app_common_settings(std::move(common)),
      _factory(std::move(factory)),
      _clock(std::move(clock)) {
  network_timeoutSec = sysconf.network_timer() / 1000.0;
  if (!_factory) {
    _factory = [](ViewerWindowsCtrl* ctrl, int vid, const SystemSettings& conf) {
      return new Viewer(ctrl, vid, conf, ctrl->app_common_settings);
    };
  }
  end_program = [] { QCoreApplication::quit(); };
  // Kept and handed on here, on the GUI thread, so that a window made while a report is on its
  // way still gets it (from vadd, or from here).
  connect(this, &ViewerWindowsCtrl::network_status, this, [this](const NetworkStatus& status) {
    _last_network_status = status;
    for (Viewer* v : std::as_const(viewers)) v->update_networkMark(status);
  });
  // The thread holds its own share of the end flag: its last notify may still be running when the
  // waiter wakes and this object goes away.
  _thread.reset(QThread::create([this, done = _thread_done] {
    check_isOnline();
    done->set();
  }));
  _thread->setObjectName(QStringLiteral("workerN"));
}

ViewerWindowsCtrl::~ViewerWindowsCtrl() {
  killme.set();
  if (_thread && _thread->isRunning()) {
    while (!_thread_done->wait(3600.0)) {
    }
    _thread->wait();
  }
  for (Viewer* v : std::as_const(viewers)) delete v;
}

void ViewerWindowsCtrl::start() {
  _thread->start();
  vadd(0);
  now = current_time();
}

int ViewerWindowsCtrl::free_vid() const {
  int id = 0;
  while (std::any_of(viewers.begin(), viewers.end(), [id](const Viewer* v) { return v->id() == id; })) ++id;
  return id;
}

Viewer* ViewerWindowsCtrl::vadd(std::optional<int> vid, const QWidget* opener) {
  Viewer* v = _factory(this, vid.value_or(free_vid()), sysconf);
  // A window opened from another one comes down and right of it, on its screen; every new window
  // is kept inside the available area of that screen (the first one, of the primary screen).
  if (opener)
    window_placement::place(v, opener, opener->frameGeometry().topLeft() + QPoint(OPEN_OFFSET, OPEN_OFFSET));
  else
    window_placement::place(v, nullptr);
  // The first window comes back where the user last closed one, inside a present screen's
  // available area (Qt alone left a window of a larger screen hanging over the edges).
  if (!opener && viewers.isEmpty() && !user_state().geometry().isEmpty()) {
    v->restoreGeometry(user_state().geometry());
    window_placement::keep_on_screen(v);
  }
  v->init_common_settings(app_common_settings);
  // The program's windows keep their locations in sessions of the per-user folder.
  if (v->locations()) v->locations()->session()->set_folder(session_file::folder());
  v->set_unsaved_locations_anywhere([this] {
    bool unsaved = false;
    // Every window's pending change is written before the question, not only the first's.
    for (Viewer* w : std::as_const(viewers))
      if (w->locations() && w->locations()->session()->locations_unsaved()) unsaved = true;
    return unsaved;
  });
  connect(v, &Viewer::newamp, this, &ViewerWindowsCtrl::newamp);
  connect(v, &Viewer::newphase, this, &ViewerWindowsCtrl::newphase);
  connect(v, &Viewer::newdrop, this, &ViewerWindowsCtrl::newdrop);
  connect(v, &Viewer::newphase_file, this, &ViewerWindowsCtrl::newphase_file);
  connect(v, &Viewer::imdying, this, &ViewerWindowsCtrl::vdel);
  connect(v, &Viewer::appdying, this, &ViewerWindowsCtrl::vclose_all);
  connect(this, &ViewerWindowsCtrl::online_event, v, &Viewer::update_networkStatus);
  v->update_networkMark(_last_network_status);
  v->show();
  connect(v, &Viewer::togglesync, this, &ViewerWindowsCtrl::update_sync);
  connect(v, &Viewer::shiftsync, this, &ViewerWindowsCtrl::shiftupdate_sync);
  connect(v, &Viewer::saveall, this, &ViewerWindowsCtrl::save_all);
  connect(v, &Viewer::lonlat_notify, this, &ViewerWindowsCtrl::lonlat_sync);
  connect(v, &Viewer::datesync, this, &ViewerWindowsCtrl::dateupdate_sync);
  connect(v, &Viewer::common_settings_chosen, this, &ViewerWindowsCtrl::apply_common_settings);
  viewers.append(v);
  if (viewers.size() == 1) {
    v->sync_enable(false);
  } else if (viewers.size() == 2) {
    for (Viewer* w : std::as_const(viewers)) w->sync_enable(true);
  } else {
    v->sync_enable(true);
  }
  return v;
}

void ViewerWindowsCtrl::raise_new(Viewer* v) {
  v->raise();
  v->activateWindow();
}

void ViewerWindowsCtrl::newamp() {
  Viewer* v = vadd(std::nullopt, qobject_cast<QWidget*>(sender()));
  v->load_amp();
  raise_new(v);
}

void ViewerWindowsCtrl::newphase() {
  Viewer* v = vadd(std::nullopt, qobject_cast<QWidget*>(sender()));
  v->load_phase();
  raise_new(v);
}

void ViewerWindowsCtrl::newdrop(const QString& path) {
  Viewer* v = vadd(std::nullopt, qobject_cast<QWidget*>(sender()));
  v->load_drop(path);
  raise_new(v);
}

void ViewerWindowsCtrl::newphase_file(const QString& path) {
  Viewer* v = vadd(std::nullopt, qobject_cast<QWidget*>(sender()));
  v->load_phase_file(path);
  raise_new(v);
}

void ViewerWindowsCtrl::open_files(const QStringList& given) {
  QStringList files = given;
  QStringList left_out;
  if (given.size() > ASK_ABOVE_FILES) {
    if (!ask(QStringLiteral("%1 個のファイルを開きますか？").arg(given.size()))) {
      MLOG_INFO(QStringLiteral("command line: %1 files not opened (declined)").arg(given.size()));
      return;
    }
    files = given.mid(0, MAX_OPEN_FILES);
    left_out = given.mid(MAX_OPEN_FILES);
  }
  bool first = true;
  for (const QString& path : std::as_const(files)) {
    const QFileInfo fi(path);
    const QString suffix = fi.suffix().toLower();
    if (!fi.exists()) {
      // A mistyped name: saying the file cannot be opened would send the user looking at the file.
      MLOG_WARNING(QStringLiteral("command line: no such file: ") + path);
      show_critical(nullptr, QStringLiteral("エラー"),
                    QStringLiteral("ファイルがありません．\n") + QDir::toNativeSeparators(path));
      continue;
    }
    if (!fi.isFile() || !fi.isReadable() || (suffix != QLatin1String("tif") && suffix != QLatin1String("tiff"))) {
      MLOG_WARNING(QStringLiteral("command line: not a readable GeoTIFF: ") + path);
      show_critical(nullptr, QStringLiteral("エラー"),
                    QStringLiteral("GeoTIFFファイルを開けません．\n") + QDir::toNativeSeparators(path));
      continue;
    }
    const QString abs = fi.absoluteFilePath();
    // The open dialog goes on from the folder of a file named on a command line as well.
    user_state().remember_dir(UserState::OPEN, abs);
    Viewer* empty = nullptr;
    if (first) {
      for (Viewer* v : std::as_const(viewers))
        if (v->layers().amppath.isEmpty() && v->layers().phspath.isEmpty()) {
          empty = v;
          break;
        }
    }
    first = false;
    if (empty)
      empty->dropped_file(abs);
    else
      newdrop(abs);
  }
  if (left_out.isEmpty()) return;
  MLOG_WARNING(
      QStringLiteral("command line: %1 files beyond the first %2 not opened").arg(left_out.size()).arg(MAX_OPEN_FILES));
  QStringList names;
  for (const QString& path : left_out.mid(0, MAX_NAMED_FILES)) names << QDir::toNativeSeparators(path);
  if (left_out.size() > MAX_NAMED_FILES) names << QStringLiteral("ほか %1 個").arg(left_out.size() - MAX_NAMED_FILES);
  show_information(nullptr, QStringLiteral("注意"),
                   QStringLiteral("一度に開けるのは %1 個までです．次の %2 個のファイルは開きませんでした．\n")
                           .arg(MAX_OPEN_FILES)
                           .arg(left_out.size()) +
                       names.join(QLatin1Char('\n')));
}

void ViewerWindowsCtrl::apply_common_settings(const CommonSettings& new_settings, const QString& scope) {
  app_common_settings = new_settings;
  if (scope == QStringLiteral("all_open")) {
    for (Viewer* v : std::as_const(viewers)) v->apply_common_settings(new_settings, true);
  }
}

void ViewerWindowsCtrl::update_sync(int, double zoomlevel, double clat, double clon, bool is_on) {
  if (viewers.size() == 1) {
    Viewer* only = viewers.first();
    if (only->is_synced()) only->set_sync(false);
    only->sync_enable(false);
    return;
  }
  const auto synced = std::count_if(viewers.begin(), viewers.end(), [](const Viewer* v) { return v->is_synced(); });
  if (synced == 1) {
    for (Viewer* v : std::as_const(viewers)) v->set_sync(is_on);
  }
  if (is_on) {
    for (Viewer* v : std::as_const(viewers))
      if (v->is_synced()) v->set_zlatlon(zoomlevel, clat, clon);
  }
}

void ViewerWindowsCtrl::shiftupdate_sync(int vid, double zoomlevel, double clat, double clon) {
  const QDateTime t = current_time();
  if (now.isValid() && now.msecsTo(t) < 100) return;
  now = t;
  for (Viewer* v : std::as_const(viewers))
    if (v->is_synced() && v->id() != vid) v->set_zlatlon(zoomlevel, clat, clon);
}

void ViewerWindowsCtrl::lonlat_sync(int vid, double lon, double lat) {
  for (Viewer* v : std::as_const(viewers)) {
    if (!v->is_synced()) continue;
    if (v->id() == vid)
      v->remove_crosshair();
    else
      v->update_lonlat(lon, lat);
  }
}

void ViewerWindowsCtrl::dateupdate_sync(int vid, const QString& stack, const QString& date) {
  for (Viewer* v : std::as_const(viewers))
    if (v->is_synced() && v->dates_synced() && v->id() != vid) v->set_stack_date(stack, date);
}

void ViewerWindowsCtrl::save_all(double latmin, double latmax, double lonmin, double lonmax) {
  std::optional<bool> save_cbar;
  // A snapshot: a save dialog runs its own event loop, during which the list may change.
  const QList<Viewer*> snapshot = viewers;
  for (Viewer* v : snapshot) {
    if (!viewers.contains(v) || !v->is_synced()) continue;
    save_cbar = v->save({latmin, latmax}, {lonmin, lonmax}, save_cbar).save_cbar;
  }
}

void ViewerWindowsCtrl::vdel(Viewer* viewer) {
  user_state().set_geometry(viewer->saveGeometry());
  viewers.removeAll(viewer);
  update_sync(viewer->id(), 1, 0, 0, false);
  viewer->delete_();
  if (viewers.isEmpty()) {
    killme.set();
    if (end_program) end_program();
  }
}

void ViewerWindowsCtrl::vclose_all() {
  const QList<Viewer*> snapshot = viewers;
  for (Viewer* v : snapshot) {
    v->set_die_silent(true);
    v->delete_();
  }
}

void ViewerWindowsCtrl::check_isOnline() {
  if (_online_body) _online_body(*this);
}

bool ViewerWindowsCtrl::stop_checkonline_thread() {
  killme.set();
  MLOG_INFO(QStringLiteral("workerN: Stopping online-check thread..."));
  bool ended = true;
  if (_thread && _thread->isRunning()) {
    // The end is awaited on our own flag first: QThread's join is invisible to ThreadSanitizer, the
    // flag's mutex is not, so what the thread last touched is seen as finished before we go on.
    ended = _thread_done->wait(network_timeoutSec + 1.0);
    if (ended) _thread->wait();
  }
  MLOG_INFO(QStringLiteral("workerN:    ") + (ended ? QStringLiteral("KILLED") : QStringLiteral("FAILED")));
  return ended;
}
