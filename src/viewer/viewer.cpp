#include "viewer.h"

#include "app_info.h"
#include "qtutils.h"

#include <QCloseEvent>
#include <QLabel>

Viewer::Viewer(ViewerWindowsCtrl* parent, int vid_, const SystemSettings& sysconf_)
    : QMainWindow(nullptr), vid(vid_), sysconf(sysconf_), _parent(parent) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setWindowTitle(APP_NAME + QStringLiteral("ビューア"));
  auto* hint = new QLabel(QStringLiteral("GeoTIFFファイルをドロップしてください"), this);
  hint->setAlignment(Qt::AlignCenter);
  setCentralWidget(hint);
  resize(800, 600);
}

Viewer::~Viewer() = default;

void Viewer::init_common_settings(const CommonSettings& settings) { common_settings = settings; }

void Viewer::apply_common_settings(const CommonSettings& settings, bool overwrite_overrides) {
  common_settings = settings;
  calls << QStringLiteral("apply_common_settings(%1)").arg(overwrite_overrides);
}

void Viewer::delete_() {
  if (_closed) return;
  _closed = true;
  // A close requested from inside our own close event is already under way; closing again would
  // raise a second close event.
  if (!_in_close_event) close();
  // The controller has let go of the window by now; it goes once the event loop is back.
  deleteLater();
}

void Viewer::set_sync(bool on) {
  sync = on;
  calls << QStringLiteral("set_sync(%1)").arg(on);
}

void Viewer::sync_enable(bool enabled) {
  sync_enabled = enabled;
  calls << QStringLiteral("sync_enable(%1)").arg(enabled);
}

void Viewer::set_zlatlon(double zoom, double lat, double lon) {
  zoomlevel = zoom;
  calls << QStringLiteral("set_zlatlon(%1,%2,%3)").arg(zoom).arg(lat).arg(lon);
}

void Viewer::update_lonlat(double lon, double lat) { calls << QStringLiteral("update_lonlat(%1,%2)").arg(lon).arg(lat); }

void Viewer::remove_crosshair() { calls << QStringLiteral("remove_crosshair"); }

void Viewer::update_networkStatus(bool online) { calls << QStringLiteral("update_networkStatus(%1)").arg(online); }

SaveOutcome Viewer::save(std::pair<double, double>, std::pair<double, double>, std::optional<bool> save_cbar) {
  calls << QStringLiteral("save");
  return SaveOutcome{false, save_cbar};
}

void Viewer::load_amp() { calls << QStringLiteral("load_amp"); }
void Viewer::load_phase() { calls << QStringLiteral("load_phase"); }
void Viewer::load_drop(const QString& path) { calls << QStringLiteral("load_drop(%1)").arg(path); }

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
  const auto answer =
      ask_with_custom_buttons(this, QStringLiteral("どのウィンドウを閉じますか？"),
                              {only_this, all, QMessageBox::Cancel}, QStringLiteral("確認"));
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
