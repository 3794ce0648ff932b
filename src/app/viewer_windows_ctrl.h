#pragma once

#include "event_flag.h"
#include "network_status.h"
#include "system_settings.h"
#include "viewer.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QThread>

#include <functional>
#include <memory>

// Owns every viewer window: creates them with the smallest free id, relays synchronised
// navigation, cursor and save-all between them, and runs the on-line check thread.
class ViewerWindowsCtrl : public QObject {
  Q_OBJECT

 public:
  using ViewerFactory = std::function<Viewer*(ViewerWindowsCtrl*, int vid, const SystemSettings&)>;
  using Clock = std::function<QDateTime()>;

  ViewerWindowsCtrl(SystemSettings sysconf, CommonSettings common, ViewerFactory factory = {}, Clock clock = {});
  ~ViewerWindowsCtrl() override;

  SystemSettings sysconf;
  QList<Viewer*> viewers;
  CommonSettings app_common_settings;
  StopFlag killme;
  double network_timeoutSec = 5.0;
  QDateTime now;

  void start();
  // A new window; `opener` is the window that asked for it, if any (the new one is placed beside it).
  Viewer* vadd(std::optional<int> vid = std::nullopt, const QWidget* opener = nullptr);
  static constexpr int OPEN_OFFSET = 40;
  // Every window holds its own layers and tile worker: a list of thousands of files would open
  // until memory ran out.
  static constexpr int ASK_ABOVE_FILES = 10;
  static constexpr int MAX_OPEN_FILES = 16;
  // Of the files not opened, the box names this many.
  static constexpr int MAX_NAMED_FILES = 20;
  int free_vid() const;

  void apply_common_settings(const CommonSettings& new_settings, const QString& scope);
  bool stop_checkonline_thread();
  // The on-line check thread's body; replaced by tests and by the network layer.
  void set_online_check_body(std::function<void(ViewerWindowsCtrl&)> body) { _online_body = std::move(body); }
  void check_isOnline();
  QThread* checkonline_thread() const { return _thread.get(); }

  // What ends the program when the last window has gone (the event loop's quit by default).
  std::function<void()> end_program;

 public slots:
  void newamp();
  void newphase();
  void newdrop(const QString& path);
  void newphase_file(const QString& path);
  // Files named on a command line (this start's, or one handed over by a later start): the first
  // as if dropped on the first window that shows nothing, the others each in a new window. A name
  // that is not a readable GeoTIFF is reported and passed over. More than ASK_ABOVE_FILES names
  // are opened only after one question, and then only the first MAX_OPEN_FILES of them: the rest
  // are named in one box.
  void open_files(const QStringList& files);
  void update_sync(int vid, double zoomlevel, double clat, double clon, bool is_on);
  void shiftupdate_sync(int vid, double zoomlevel, double clat, double clon);
  void lonlat_sync(int vid, double lon, double lat);
  // Every other synced window that shows a date of the same stack and keeps its dates in step
  // shows `date` too; not throttled, so that no step leaves the group out of step.
  void dateupdate_sync(int vid, const QString& stack, const QString& date);
  void save_all(double latmin, double latmax, double lonmin, double lonmax);
  void vdel(Viewer* viewer);
  void vclose_all();

 signals:
  void online_event(bool online);
  // What the last probe found, with the reason; shown by every window's status bar mark.
  void network_status(const NetworkStatus& status);

 private:
  QDateTime current_time() const { return _clock ? _clock() : QDateTime::currentDateTime(); }
  void raise_new(Viewer* v);

  ViewerFactory _factory;
  Clock _clock;
  std::function<void(ViewerWindowsCtrl&)> _online_body;
  std::unique_ptr<QThread> _thread;
  std::shared_ptr<EventFlag> _thread_done = std::make_shared<EventFlag>();  // the check thread's last step
  NetworkStatus _last_network_status;  // handed to windows that open between two probes
};
