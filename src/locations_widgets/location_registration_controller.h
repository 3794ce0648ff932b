#pragma once

#include "location_model.h"
#include "location_session.h"
#include "pin_overlay.h"
#include "coordinate_transform.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class CsvImport;
class ImageViewer;
class QAction;
class QStatusBar;
class QWidget;
class TimeSeriesWindow;

// What the registration asks of its window's layer, when it needs it: whether a picture is shown,
// the geotransform, and the scene units per layer pixel (the zoom). The window answers from its own
// state, so nothing here is a copy that could fall behind.
struct LayerGeometry {
  std::function<bool()> shown;
  std::function<std::optional<GeoTransform>()> affine;
  std::function<double()> scene_scale;
};

// Ties one viewer window to its locations: owns the model, registers locations by click, by the
// latitude/longitude dialog and from a CSV file, keeps the pins on the canvas in step with the
// model, and opens, places and tears down the window's time-series chart.
class LocationRegistrationController : public QObject {
  Q_OBJECT

 public:
  LocationRegistrationController(QWidget* window, ImageViewer* viewer, LayerGeometry layer, QStatusBar* statusbar,
                                 QAction* pin_action);
  ~LocationRegistrationController() override;

  LocationModel* model() const { return _model; }
  // The open time-series window, or null.
  TimeSeriesWindow* chart_window() const;
  bool has_chart() const { return !_tsw.isNull(); }
  // Closes the open time-series window without asking (the window closing with its viewer).
  void close_chart_silently();

  void set_datadir(const std::optional<QString>& path);
  // The window shows the date `date` (YYYYMMDD; empty: none) of its stack: marked on the chart, now
  // and on a chart made later. A chart click asks the window through `show_date` for a date.
  void set_map_date(const QString& date);
  void set_show_date(std::function<void(const QString& date)> show) { _show_date = std::move(show); }
  bool in_click_mode() const { return _click_mode; }
  void enter_click_mode();
  void exit_click_mode();
  void add_location_by_dialog();
  void add_locations_by_csv();
  // A click on the layer in click mode, at the place of the pixel it names: registered, its pin on
  // that pixel. Ignored outside click mode or without a picture and its geotransform.
  void add_location_at(double lon, double lat);
  void schedule_redraw();
  // The save folder between the window and its chart: the window calls `update_lsdtsw` when it
  // saves (its lsd_changed), and gives the way its own folder is remembered, which
  // `update_lsdview` takes when the chart saves.
  void update_lsdtsw(const QString& path);
  void update_lsdview(const QString& path);
  void set_window_save_dir(std::function<void(const QString&)> remember) {
    _remember_window_save_dir = std::move(remember);
  }

  PinOverlay& overlay() { return _overlay; }
  // Pin syncs run so far (each coalesces every change since the previous one).
  int redraws() const { return _redraws; }
  // Whether a CSV import is under way (the file being read, or its locations being charted).
  bool importing() const { return bool(_import); }

  // The window's share of its stack's session (locations, reference, model, colour overrides).
  LocationSession* session() const { return _session.get(); }

 signals:
  void tsw_generate();
  void tsw_destroy();
  // A CSV import has ended (done, refused, failed or cancelled).
  void csv_import_finished();

 private:
  bool _require_image_loaded(const QString& purpose);
  std::optional<QString> _register_location(double lat, double lon, const std::optional<QString>& name,
                                            std::optional<std::pair<double, double>> pixel, bool ensure_window,
                                            bool report_duplicate, const QString& origin);
  void _ensure_time_series_window(bool show = true);
  void _on_tsw_destroyed();
  void _redraw();
  void _status(const QString& text);
  std::optional<std::pair<double, double>> _lonlat_to_pixel(double lon, double lat) const;
  friend class CsvImport;
  void _end_import();

  LocationModel* _model = nullptr;
  QPointer<TimeSeriesWindow> _tsw;
  QHash<QString, PixelPoint> _pixel_cache;
  int _pin_screen_px = 34;
  QPointer<QWidget> _window;
  QPointer<ImageViewer> _viewer;
  LayerGeometry _layer;
  QPointer<QStatusBar> _statusbar;
  QPointer<QAction> _pin_action;
  PinOverlay _overlay;
  bool _click_mode = false;
  bool _dirty_full_rebuild = true;
  QSet<QString> _dirty_ids, _dirty_style_ids, _removed_ids;
  bool _redraw_pending = false;
  int _redraws = 0;
  std::unique_ptr<CsvImport> _import;
  std::function<void(const QString&)> _remember_window_save_dir;
  std::function<void(const QString&)> _show_date;
  QString _map_date;

  void _on_session_restored(const Session& s);
  // Made after the model and gone before it: its last write reads the model.
  std::unique_ptr<LocationSession> _session;
};
