#pragma once

#include "system_settings.h"

#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QCloseEvent;
class ViewerWindowsCtrl;

// The application copy of the common settings travels to every window as a deep copy.
struct CommonSettings {
  QJsonObject values;
};

// Result of saving one window's region: whether the save went through, and the colour-bar answer
// (yes, no, or not asked) handed on to the next synchronised window.
struct SaveOutcome {
  bool success = false;
  std::optional<bool> save_cbar;
};

// One viewer window. This first form carries the window's identity, its signals towards the
// controller and the close question; layers, canvas and map arrive with the full window.
class Viewer : public QMainWindow {
  Q_OBJECT

 public:
  Viewer(ViewerWindowsCtrl* parent, int vid, const SystemSettings& sysconf);
  ~Viewer() override;

  ViewerWindowsCtrl* parent_ctrl() const { return _parent; }

  int vid;
  bool die_silent = false;
  bool sync = false;
  bool sync_enabled = false;
  double zoomlevel = 1.0;
  SystemSettings sysconf;
  CommonSettings common_settings;

  void init_common_settings(const CommonSettings& settings);
  virtual void apply_common_settings(const CommonSettings& settings, bool overwrite_overrides);

  // Closing: runs once; joins the window's background work and closes without a second question.
  void delete_();
  bool is_closed() const { return _closed; }

  // Navigation and synchronisation.
  virtual void set_sync(bool on);
  virtual void sync_enable(bool enabled);
  virtual void set_zlatlon(double zoom, double lat, double lon);
  virtual void update_lonlat(double lon, double lat);
  virtual void remove_crosshair();
  virtual void update_networkStatus(bool online);

  // Saving the same region in every synchronised window.
  virtual SaveOutcome save(std::pair<double, double> lat_range, std::pair<double, double> lon_range,
                           std::optional<bool> save_cbar);

  // Loading into this window.
  virtual void load_amp();
  virtual void load_phase();
  virtual void load_drop(const QString& path);

  // What the window was asked to do, in order (used until the full window replaces this form).
  QStringList calls;

 signals:
  void imdying(Viewer* viewer);
  void appdying(Viewer* viewer);
  void newamp();
  void newphase();
  void newdrop(const QString& path);
  void togglesync(int vid, double zoom, double lat, double lon, bool on);
  void shiftsync(int vid, double zoom, double lat, double lon);
  void calcorvel(const QString& blend, int x, int y, double lon, double lat, double dx, double dy);
  void saveall(double latmin, double latmax, double lonmin, double lonmax);
  void lonlat_notify(int vid, double lon, double lat);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  ViewerWindowsCtrl* _parent;
  bool _closed = false;
  bool _in_close_event = false;
};
