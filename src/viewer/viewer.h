#pragma once

#include "colour_scale_resolver.h"
#include "common_settings.h"
#include "composition_plan.h"
#include "setting_row_values.h"
#include "coordinate_transform.h"
#include "file_filter.h"
#include "file_pixel_map.h"
#include "layer_document.h"
#include "network_status.h"
#include "pass_series.h"
#include "save_folder.h"
#include "special_menu.h"
#include "system_settings.h"
#include "tifdata.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QJsonObject>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class ColorBar;
class DateStepper;
class ImageViewer;
class LocationRegistrationController;
class OverviewBuild;
class QAction;
class QCheckBox;
class QCloseEvent;
class QGraphicsPathItem;
class QKeyEvent;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QScrollArea;
class QStackedWidget;
class QStatusBar;
class QTimer;
class QToolBar;
class StaticMap;
class ToolPopup;

// Result of saving one window's region: whether the save went through, and the colour-bar answer
// (yes, no, or not asked) handed on to the next synchronised window.
struct SaveOutcome {
  bool success = false;
  std::optional<bool> save_cbar;
};

// One viewer window: toolbar, canvas and status bar; the document of its layers (the layers, the
// dates of a stack, the exact figures), the background map engine with its tile worker, the layer
// switch panel inside the tool pop-up. The window shows what its document holds and follows its
// signals; it writes no layer itself.
//
// The implementation is split by concern: viewer.cpp (construction, loading, window state,
// closing), viewer_composition.cpp (composing the view from layer and map tiles, the cache
// clean-up), viewer_navigation.cpp (zoom levels, wheel and keys, status-bar read-out, cross-hair
// and synchronisation), viewer_toolbar.cpp (toolbar and pop-up pages), viewer_colour_scale.cpp
// (the colour scale refresh), viewer_save.cpp (saving regions and the seen view), viewer_views.cpp
// (what others read and tune).
class Viewer : public QWidget {
  Q_OBJECT

 public:
  // The 14 zoom levels: name and factor (scene pixels per raster pixel), smallest first.
  static const QList<std::pair<QString, double>>& zoomlevels();

  // Makes the window's map engine (debug flag, system settings); without one, the real engine
  // with its tile worker and the per-user cache.
  using MapFactory = std::function<std::unique_ptr<StaticMap>(bool debug, const SystemSettings& sysconf)>;

  // `parent` is the object that owns the window (the windows controller), opaque to the window:
  // it reports up through its signals only. `common` is the application copy of the common
  // settings that the window starts from (without one, the settings file is read).
  Viewer(QObject* parent, int vid, const SystemSettings& sysconf,
         const std::optional<CommonSettings>& common = std::nullopt, MapFactory map_factory = {});
  ~Viewer() override;

  // ---- what the controller, tests and benchmarks read (the state itself is private) ----
  int id() const { return vid; }
  bool is_synced() const { return sync; }
  // Whether this window's dates follow, and lead, the synced windows of its stack (on unless the
  // user turned it off beside the sync button): off, two windows compare two dates in one view.
  bool dates_synced() const;
  // The helpers the window owns: its layers, its locations (pins and time-series window), its map
  // engine, its colour scale, the save folder it shares and the overview build (none before the first).
  const TifData& layers() const { return tifdata; }
  // The document of the layers: the stack's dates and the one shown, the read-ahead, the figures.
  LayerDocument* document() const { return _doc; }
  LocationRegistrationController* locations() const { return locreg; }
  StaticMap* map_engine() const { return map.get(); }
  const ColourScaleResolver& colour_scale() const { return _colour_scale; }
  const SaveFolder& save_folder() const { return *_save_folder; }
  OverviewBuild* overview_job() const { return overview_build; }

  // The widgets a user works with, and the tile poll timer; the tool pop-up's are null until
  // create_tool_popup.
  struct Widgets {
    ImageViewer* canvas = nullptr;
    QToolBar* toolbar = nullptr;
    std::array<QAction*, 8> buttons{};  // button1 … button8, in the toolbar's order
    SpecialMenu* layer_panel = nullptr;
    QStatusBar* statusbar = nullptr;
    ColorBar* colorbar = nullptr;
    DateStepper* date_stepper = nullptr;
    ToolPopup* popup = nullptr;
    QStackedWidget* popup_pages = nullptr;
    QHash<QString, int> popup_page_index;  // page key → index in popup_pages
    QAction* popup_anchor = nullptr;       // the button the pop-up hangs under; null while closed
    QScrollArea* layers_page = nullptr;
    QListWidget* save_list = nullptr;
    // On the save page: saved pictures get the colour bar, the date and a scale bar drawn in.
    QCheckBox* save_legend = nullptr;
    QListWidget* zoom_list = nullptr;
    QListWidget* pin_list = nullptr;
    QTimer* tile_poll = nullptr;
    QAction* sync_dates = nullptr;  // beside the sync button: dates in step or not
    // Toolbar button `n` (1-8); null for any other n.
    QAction* button(int n) const { return n >= 1 && n <= 8 ? buttons[std::size_t(n - 1)] : nullptr; }
  };
  Widgets widgets() const;

  // The view: the zoom factor and the zoom list's row, the raster's centre and the viewport's
  // centre (longitude, latitude; none before a load).
  double zoom() const { return zoomlevel; }
  QString zoom_name() const { return _zoom_selected_name; }
  std::optional<LonLat> raster_center() const { return center; }
  std::optional<LonLat> view_center() const { return vpcenter; }
  // Synchronisation may be switched on (more than one window), and is waiting for a region drawn.
  bool is_sync_enabled() const { return sync_enabled; }
  bool is_waiting_for_region() const { return wait_for_region; }
  // The phase layer is a time-series file: its dates can be stepped through.
  bool shows_time_series() const { return tsok; }
  // The key of the colour-scale row of the layer the colour bar is for; none when nothing tells it.
  std::optional<QString> active_layer_key() const;
  // Side of a display tile.
  int tile_size() const { return tsize; }

  // What one composition pass did: its scene band (sx0, sy0, sx1, sy1), the layer picture's
  // scaled size, the cache paths of the map tiles it found missing, and whether another pass is
  // owed (tiles were missing).
  struct PassReport {
    QRect band;
    QSize scaled_size;
    QStringList missing;
    bool owes_pass = false;
  };
  // The report of the last pass (empty before the first); each pass also ends with pass_finished.
  const PassReport& last_pass() const { return _last_pass; }

  // A zoom name's factor: "a/b" gives a ÷ b, any other name its number; absent if it does not parse.
  static std::optional<double> parse_zoom_name(const QString& name);
  // The name of a zoom factor: "4" for x ≥ 1, "1/8" below (halves to even).
  static QString zoom_name_of(double zoom);

  // ---- what others set ----
  // Closing without asking (the controller's end of the program, tests).
  void set_die_silent(bool on) { die_silent = on; }
  // Whether closing every window would lose locations (given by whoever knows every window; unset,
  // only this window's are considered).
  void set_unsaved_locations_anywhere(std::function<bool()> f) { unsaved_locations_anywhere = std::move(f); }
  // What tests and benchmarks change; each part that is set replaces the window's own.
  struct Tuning {
    // Side of a display tile (the system settings refuse sizes that a test may need).
    std::optional<int> tile_size;
    // Bytes of pictures kept at canvas positions outside the view's band.
    std::optional<qint64> far_tiles_budget;
    // Writes the colour bar's picture to `path` in place of the status-bar colour bar.
    std::function<bool(const QString& path)> colorbar_image_writer;
  };
  void tune(Tuning t);

  // ---- common settings and the window's own colour scales ----
  void init_common_settings(const CommonSettings& settings);
  virtual void apply_common_settings(const CommonSettings& settings, bool overwrite_overrides);
  // Values accepted in the colour bar dialog become the window's row for the key; re-render and
  // redraw.
  void set_colour_override(const QString& layer_key, const SettingRowValues& values);
  // Automatic range of an image for a key, cached per (path, key) for the window's lifetime.
  std::optional<std::pair<double, double>> automatic_range(const QString& path, const QString& layer_key);

  // ---- loading ----
  void load_phase_asknew();
  void load_amp_asknew();
  void dropped_file(const QString& path);
  virtual void load_amp();
  virtual void load_phase();
  virtual void load_drop(const QString& path);
  // Loads `path` as the phase layer of this window (a phase file opened in a new window).
  void load_phase_file(const QString& path);

  // ---- dates of a time-series stack (viewer_dates.cpp) ----
  // Shows the stack's date of text `date` in place of the phase layer: zoom, centre, colour scale
  // and pins stay. False, with a status message, when its file cannot be read or lies on another
  // grid.
  bool show_date(const QString& date);
  // A synchronised window's step: shows `date` when this window shows a date of `stack`, without
  // reporting it back; false when it stays as it is.
  bool set_stack_date(const QString& stack, const QString& date);

  // ---- window state ----
  virtual void update_networkStatus(bool is_online);
  // The status bar's network mark, from what the on-line check found.
  void update_networkMark(const NetworkStatus& status);
  void set_maptype(const QString& label);
  void tsw_generate();
  void tsw_destroy();

  // ---- composition ----
  // Which rendering the view shows and how it meets the map (`composition::choose` over the
  // panel's switches and the loaded layers).
  composition::Choice tif_orvel_choice() const;
  // The rendering itself (RGBA: no-data pixels transparent) and the blend mode; a null image and
  // an empty mode when nothing is rendered.
  std::pair<QImage, QString> get_tif_orvel() const;
  void update_view(bool req_tiles = true);
  // Map level of a scene pixel that spans dx degrees of longitude.
  static int map_level(double dx);
  // The tile worker stored a map tile (worker thread's report, delivered on this thread): when the
  // last pass was missing it, the view is composed again, at most once per ARRIVAL_GAP_MS, without
  // waiting for the poll.
  void tile_stored(const QString& cache_path);
  static constexpr int ARRIVAL_GAP_MS = 100;
  void resized_image();
  void dragged_image();
  void scrolled_image();
  void center_on_point(int x, int y);
  void center_tif();
  void center_on_lonlat(double lon, double lat, bool sync = true);
  // Sets the zoom factor, keeping the view's centre (navigation's zoom list and wheel call this).
  void set_zoom_level(double zoom);
  // Forgets the pictures kept between passes: the next pass computes everything anew (benchmarks
  // of a first visit).
  void drop_composition_caches();
  // Zooms to the zoom list's row `name` about the viewport's centre and re-renders, as a click on
  // the row does (even when the zoom stays); a name no row carries unmarks every row only.
  void zoom_to(const QString& name);

  // ---- navigation ----
  virtual void set_sync(bool on);
  virtual void sync_enable(bool enabled);
  virtual void set_zlatlon(double zoom, double lat, double lon);
  virtual void update_lonlat(double lon, double lat);
  virtual void remove_crosshair();
  void update_statusbar(int x, int y);
  // The canvas's context menu at a viewport position (the caller shows and deletes it).
  QMenu* position_context_menu(const QPoint& viewport_pos);
  // Overviews of the loaded files for reading a large file at small zooms (viewer_overviews.cpp): an
  // entry of the canvas menu, enabled while a layer is loaded and no build runs.
  QAction* overviews_action();
  void update_menu3(double steps);
  // The zoom list's row that fits the whole raster into the window (also the F and Ctrl+0 keys).
  static const QString FIT_NAME;
  // The largest zoom of the list at which a raster of `cols` × `rows` pixels fits into a viewport
  // of `viewport`; the smallest zoom when it fits at none.
  static double fit_zoom(int cols, int rows, const QSize& viewport);

  // ---- saving (viewer_save.cpp) ----
  virtual SaveOutcome save(std::pair<double, double> lat_range, std::pair<double, double> lon_range,
                           std::optional<bool> save_cbar);
  // The canvas's viewport as the user sees it (layer and map as blended, current zoom), saved as
  // a picture or as a GeoTIFF in the raster's grid.
  SaveOutcome save_seen_view(std::optional<bool> save_cbar = std::nullopt);
  // A file was just saved at `saved` (by this window or its chart): its folder becomes the save
  // folder every window shares, announced by lsd_changed when it changes.
  void remember_save_path(const QString& saved);

  // ---- toolbar and the time-series window ----
  void toolbar_button3_clicked();
  void toolbar_button4_clicked();
  void toolbar_button6_clicked();
  void cache_clear();
  // Whether this window's time-series window is open (none until locations exist).
  bool has_time_series_window() const;

  // ---- closing ----
  // Runs once; joins the tile worker and closes without a second question.
  void delete_();

 signals:
  void imdying(Viewer* viewer);
  void appdying(Viewer* viewer);
  void newamp();
  void newphase();
  void newdrop(const QString& path);
  // A phase file that this window's amplitude layer refused is to be opened in a new window.
  void newphase_file(const QString& path);
  void togglesync(int vid, double zoom, double lat, double lon, bool on);
  void shiftsync(int vid, double zoom, double lat, double lon);
  // Each map tile of a pass as it is placed: the blend mode by name, the scene position, the
  // geographic top-left and the degrees per scene pixel. A report only; the pass does not need it.
  void calcorvel(const QString& blend, int x, int y, double lon, double lat, double dx, double dy);
  // A composition pass ended (also one that had nothing to draw, or gave up).
  void pass_finished(const Viewer::PassReport& report);
  void saveall(double latmin, double latmax, double lonmin, double lonmax);
  void lonlat_notify(int vid, double lon, double lat);
  // A synced window stepped to `date` of the stack in folder `stack` (by key, slider, play or chart).
  void datesync(int vid, const QString& stack, const QString& date);
  void zoom_scale_changed(double zoom);
  void lsd_changed(const QString& path);
  // The common settings dialog was applied: the saved settings and "all_open" or "future_only",
  // for the owner of every window to hand on.
  void common_settings_chosen(const CommonSettings& settings, const QString& scope);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Raster pixel (px, py) that was under the mouse and the mouse position (ax, ay) in viewport
  // pixels: after a zoom the point is put back under the mouse.
  struct ZoomAnchor {
    double px = 0, py = 0;
    double ax = 0, ay = 0;
  };

  // ---- construction steps ----
  void create_widgets();
  void create_toolbar();
  void create_menus();
  void create_statusbar();
  void create_tool_popup();
  void set_widgets();
  void layout_widgets();
  void create_connections();

  // ---- layer state ----
  bool _is_phase_loaded() const { return !tifdata.phspath.isEmpty(); }
  bool _is_amp_loaded() const { return !tifdata.amppath.isEmpty(); }
  bool _is_phase_visible() const;
  bool _is_amp_visible() const;
  bool _is_amp_only_visible() const { return _is_amp_visible() && !_is_phase_visible(); }

  // ---- loading and dates ----
  void _update_GUI_by_load_file(const std::optional<QString>& amppath, const std::optional<QString>& phasepath);
  void load_image();
  // The stack whose date is shown (its folder); empty when the window shows no date of a stack.
  QString date_stack() const;

  // ---- window state ----
  void update_window_title();
  void update_menuItem_enabled();
  void update_settings();

  // ---- colour scale of the active layer ----
  // The layer the colour scale is for, as the layer switches and the loaded layers are now.
  ColourScaleTarget _colour_scale_target() const;
  // The colour bar and the rendering for that layer: its click title, its row, range and unit.
  void _refresh_colour_scale();
  QString _effective_unit_for_layer_key(const std::optional<QString>& layer_key) const;
  std::optional<SettingRowValues> _effective_row_values(const std::optional<QString>& layer_key) const;
  void _apply_colorbar_widget(const SettingRowValues& rs, const QString& unit, std::pair<double, double> scale_range);
  void _apply_colorbar_render(const SettingRowValues& rs, std::pair<double, double> scale_range);
  // What the colour bar dialog is opened with.
  struct ColorBarDialogRequest {
    QString title;
    QString layer_key;
    SettingRowValues initial;
    QString unit;
    std::optional<std::pair<double, double>> auto_minmax;
    bool grayscale = false;
  };
  // The click handler's checks and warnings; the request for the dialog when they pass.
  std::optional<ColorBarDialogRequest> _colorbar_dialog_request(const QString& image_path);
  void _on_colorbar_clicked(const QString& image_path);
  void check_for_tiles();
  void cleanup_cache();
  void update_center();

  // ---- navigation ----
  // Marks the row of `name` in the zoom list and, with `emit`, zooms to it about the viewport's
  // centre (or about a pending wheel anchor) and re-renders, even when the zoom stays.
  void _set_zoom_selected_name(const QString& name, bool emit = true, bool scroll = false);
  void build_overviews();
  // Shows the whole raster, centred, at fit_zoom of the canvas's viewport; synced windows follow.
  void fit_to_window();

  // ---- saving (viewer_save.cpp) ----
  // Row `index` of the save page: the whole raster, a rubber band, typed ranges, the view as seen.
  void save_menu(const QString& name, int index);
  // Saves the region here, or in every synced window when the user chooses so.
  void save_data(std::pair<double, double> rlat, std::pair<double, double> rlon);
  void save_xywh(int x, int y, int w, int h);
  // The viewport's picture and its geotransform in the raster's CRS (absent without a layer).
  std::pair<QImage, std::optional<GeoTransform>> seen_view() const;
  // The folder the save dialog opens in.
  QString _get_last_save_dir() const;

  // ---- toolbar and pop-ups ----
  struct ToolbarEntry {
    QString key, title, icon, icon_off, text;
  };
  static QList<ToolbarEntry> _build_toolbar_spec();
  void toolbar_button1_clicked();
  void toolbar_button2_clicked();
  void toolbar_button5_clicked();
  void toolbar_button7_clicked();
  void toolbar_button8_clicked();
  void _hide_tool_popup();
  void _show_tool_popup_under_action(QAction* action, const QString& page_key);
  QRect _popup_available_geometry(const QPoint& anchor) const;
  QSize _popup_overhead() const;
  int _list_content_height(QListWidget* list) const;
  static int _panel_text_width(QWidget* widget, const QStringList& texts);
  void _apply_popup_size_for_page(const QString& page_key, int max_w, int max_h);
  void _sync_pin_panel_state();
  void _on_zoom_item_clicked(QListWidgetItem* item);
  void _on_save_item_clicked(QListWidgetItem* item);
  void _on_pin_item_clicked(QListWidgetItem* item);

  void _create_date_stepper();
  void _sync_date_stepper();
  // Asks the document for date `i`; false, with a status message, when it cannot be shown.
  bool _show_date_index(int i, bool followed);
  // The document shows another date: the window follows (colour scale, pass, title, pins).
  void _date_shown(const QString& date, const QString& path, bool followed);
  void _drop_far_tiles();
  // Re-labels the zoom rows for `name` and makes its row current; the row index or -1.
  int _mark_zoom_row(const QString& name, bool scroll = false);
  // One zoom level in (+1) or out (−1) about the viewport's centre (the + and − keys).
  void step_zoom(int levels);
  // Puts the point the status bar names on the clipboard in full: latitude, longitude, the file's
  // pixel, the value and its unit, the file's name and date, tab-separated (Ctrl+C on the canvas,
  // and its context menu). The shortcut copies the point of the window under the mouse.
  void copy_position();
  bool is_closed() const { return _closed; }
  // The tile-set code of a map type label (a label not in the table is its own code).
  static QString maptype_code(const QString& label);
  // A wheel or key zoom waiting for the next turn of the event loop; absent when none waits.
  struct PendingZoom {
    double zoom = 1;
    std::optional<ZoomAnchor> anchor;
  };
  // Loads a phase file (chosen in the file dialog when `path` is absent; as a drop with `drop`).
  // When the file's region differs from the amplitude layer's, the user may open it in a new
  // window or take the amplitude layer out and load it here.
  LoadResult _load_phase_offering_way_out(const std::optional<QString>& path, bool drop);
  void _drop_amp_layer();
  // The parts of a composition pass, in their order (viewer_composition.cpp).
  void _begin_pass();
  void _end_pass();
  void _forget_unshown_map_tiles();
  void _set_scene_rect(const GeoTransform& aff);
  void _apply_pending_positions();
  composition::Band _pass_band();
  void _compose_band(RenderKind kind, composition::BlendMode blend, const composition::Band& band, bool req_tiles);
  void _queue_missing_map(const composition::MapPlan& plan, bool req_tiles);
  // The map step of a pass: the map of the display tile at (lon, lat) spanning dx × dy degrees per
  // scene pixel, looked up once (a kept tile, or the picture the job resamples), and the tile the
  // job made of it kept and placed at its scene position, multiplying or underlaid.
  composition::MapSource gen_orveltile(double lon, double lat, double dx, double dy);
  void update_orvel(composition::BlendMode blend, composition::TileReady&& t, double dx, double dy);
  void _place_tile(composition::TileReady&& t, const composition::MapPlan& plan, composition::BlendMode blend);
  void _place_map_tile(QPoint pos, const QImage& tile, bool complete, composition::BlendMode blend);
  // A new pass cancels the job of one still running (a pass begun from a nested event loop).
  composition::PassSeries _pass_series;
  std::pair<QImage, QStringList> _map_picture(double lon, double lat, double dx, double dy);
  // The display tile of the map picture just composed when it is known to be of one colour
  // (nothing of the map cached yet, or no map): one shared tile instead of a resampled 16 MiB
  // picture per position. Null otherwise. GUI thread, right after `_map_picture`.
  QImage _uniform_map_tile(const QImage& pic);
  QImage _uniform_tile;
  void _join_worker();
  // The colour bar's picture at `path`: the tuned writer's, or the status-bar colour bar's.
  bool _write_colorbar_image(const QString& path, QString* reason) const;
  // What is read at pixel (tx, ty) of the shown grid at (lon, lat): the file's own pixel (another
  // one when the file is shown through a warp) and this window's visible value with its unit.
  struct PointReading {
    long long fx = 0, fy = 0;
    std::optional<std::pair<QString, double>> value;  // label, value
    QString unit;
  };
  PointReading _reading_at(double lon, double lat, long long tx, long long ty) const;
  // The map from places to the pixels of the file at `path`, when it is shown through a warp.
  const FilePixelMap* _file_pixel_map(const QString& path) const;
  // The unit of the values that `get_data_array` gives under `label` ("PHS" or "AMP").
  QString _reading_unit(const QString& label) const;
  // Shows the status-bar text for pixel (tx, ty) at (lon, lat), with this window's visible value,
  // and that value's unit beside it.
  void _show_status(double lon, double lat, long long tx, long long ty);
  // Maps to the files' own pixels, by path; made on first use after each load.
  mutable QHash<QString, std::shared_ptr<FilePixelMap>> _file_pixel_maps;
  // Shows the read-out of a position and keeps the position, so that a change of the layer
  // switches can read it again.
  void _show_read_out(double lon, double lat, long long tx, long long ty);
  void _refresh_read_out();
  // The read-out of the point under the mouse when it is over the canvas (else of the last one).
  void _read_out_under_cursor();
  // This window's last read-out point onto the clipboard.
  void _copy_read_out();
  struct ReadOut {
    double lon, lat;
    long long tx, ty;
  };
  std::optional<ReadOut> _last_read_out;
  void _report_sync_position();
  // Wheel notches and zoom keys arrive faster than a pass is composed: each request replaces the
  // waiting one, and one pass on the next turn of the event loop shows the last.
  void _request_zoom(double zoom, const std::optional<ZoomAnchor>& anchor);
  void _apply_pending_zoom();
  std::optional<PendingZoom> _pending_zoom;

  // ---- state ----
  int vid;
  // The layers are the document's; the window reads them.
  LayerDocument* _doc;
  const TifData& tifdata;
  bool die_silent = false;
  SystemSettings sysconf;
  int tsize = 2048;
  double vpfactor = 1.0;
  bool debug = false;
  // With system.json "fit_on_open" "1", a file smaller than the window opens fitted to it; by default
  // every file opens at the window's zoom, as before (「全体表示」, F and Ctrl+0 fit at any time).
  bool fit_on_open = false;
  bool sync = false;
  bool sync_enabled = false;
  bool wait_for_region = false;
  bool tsok = false;
  double zoomlevel = 1.0;
  std::optional<LonLat> center;
  std::optional<LonLat> vpcenter;
  std::optional<QPointF> _pending_center_pixel;
  std::optional<ZoomAnchor> _pending_zoom_anchor;
  bool uv = false;
  bool uvagain = false;
  QTimer* timer = nullptr;
  QTimer* ctimer = nullptr;
  bool need_update = false;
  QDateTime last_update;
  std::unique_ptr<StaticMap> map;
  // Locations registered on this window, their pins and the time-series window.
  LocationRegistrationController* locreg = nullptr;
  // Whether closing every window would lose locations (given by whoever knows every window; unset,
  // only this window's are considered).
  std::function<bool()> unsaved_locations_anywhere;

  // ---- widgets ----
  ImageViewer* viewer = nullptr;
  QToolBar* toolbar = nullptr;
  QAction* button1 = nullptr;
  QAction* button2 = nullptr;
  QAction* button3 = nullptr;
  QAction* button4 = nullptr;
  QAction* button5 = nullptr;
  QAction* button6 = nullptr;
  QAction* button7 = nullptr;
  QAction* button8 = nullptr;
  QAction* _sync_dates_action = nullptr;
  SpecialMenu* menu1 = nullptr;
  QStatusBar* statusbar = nullptr;
  ColorBar* colorbar = nullptr;
  QLabel* network_mark = nullptr;  // on-line / off-line / proxy-error, the reason as tooltip
  // The unit of the value in the read-out ("rad", "cm" ...), shown beside it; empty when the
  // read-out has no value with a unit.
  QLabel* read_out_unit = nullptr;
  QStringList save_names;
  QStringList zoom_names;
  QString _zoom_selected_name;

  // ---- tool pop-up (absent until create_tool_popup) ----
  ToolPopup* tool_popup = nullptr;
  QStackedWidget* popup_stack = nullptr;
  QScrollArea* layers_scroll = nullptr;
  QListWidget* save_list = nullptr;
  QCheckBox* save_legend = nullptr;
  QListWidget* zoom_list = nullptr;
  QListWidget* pin_list = nullptr;
  QHash<QString, QLabel*> popup_titles;
  QAction* _popup_anchor_action = nullptr;
  QHash<QString, int> _popup_page_index;
  int _popup_gap = 6;
  int _popup_soft_max_h = 460;
  int _popup_soft_max_w = 560;

  // The date control, shown while the phase layer is a time-series file.
  DateStepper* date_stepper = nullptr;
  // Pictures of canvas positions outside the view's band are kept up to this many bytes; beyond
  // it the farthest go at the end of a pass. Panning at a high zoom over a large raster otherwise
  // keeps every tile ever composed, without bound.
  qint64 far_tiles_budget = 128LL * 1024 * 1024;
  QAction* copy_position_action = nullptr;
  OverviewBuild* overview_build = nullptr;
  // Writes the colour bar's picture to `path`; tests replace it. Unset, the status-bar colour bar
  // writes its own image (JPEG for .jpg, else PNG).
  std::function<bool(const QString& path)> _colorbar_image_writer;

  QObject* _parent;
  ColourScaleResolver _colour_scale;
  std::shared_ptr<SaveFolder> _save_folder = SaveFolder::shared();
  bool _closed = false;
  bool _in_close_event = false;
  PassReport _last_pass;
  QSet<QString> _last_missing_set;
  // Tiles that arrived are drawn together by one pass once this single-shot timer fires.
  QTimer* _arrival_timer = nullptr;
  QElapsedTimer _since_arrival_pass;  // from the end of the last pass started by arrivals
  void _compose_arrivals();
  // Bumped whenever the layer renderings change; keys the scaled-layer cache.
  quint64 _render_gen = 0;
  struct ScaledCache {
    quint64 gen = ~0ull;
    RenderKind kind = RenderKind::White;
    int k = 0;
    QImage image;
  } _scaled;
  // Composed map tiles of complete pictures, by their geographic key; the same key always gives
  // the same pixels while the tile set stays.
  struct MapTileKey {
    QString code;
    int level;
    double lon, lat, dx, dy;
    int t;
    bool operator==(const MapTileKey&) const = default;
  };
  friend size_t qHash(const MapTileKey& k, size_t seed);
  QHash<MapTileKey, QImage> _map_tiles;
  QList<MapTileKey> _map_tiles_order;
  // Map tiles of incomplete pictures now on the canvas, with their missing lists. Until one of
  // those tiles arrives, composing the picture again gives the same pixels: the tile poll then
  // reuses them instead of making (and blending) every picture of the view anew.
  QHash<MapTileKey, std::pair<QImage, QStringList>> _partial_map_tiles;
  bool _partial_map_tile_holds(const MapTileKey& key);
  // Keeps a map tile just made or used: complete ones by key within a budget, incomplete ones while
  // their missing tiles have not arrived.
  void _remember_map_tile(const MapTileKey& key, const QImage& tile, const QStringList& missing);
  // Per canvas position: what was last blended there (layer tile, map tile, mode).
  struct Blended {
    qint64 layer_key;
    qint64 map_key;
    bool mult;
  };
  QHash<QPoint, Blended> _blended;
  // Clears the canvas and what is remembered of its blended tiles.
  void _clear_canvas();

  // Parts of the layers' files that could not be read (a damaged large file, read by windows): they
  // are drawn as no data under a hatched red outline, named once in the status bar, and logged once
  // per file. Brought up to date after every pass.
  void _show_unreadable();
  QLabel* _unreadable_mark = nullptr;
  QGraphicsPathItem* _unreadable_outline = nullptr;
  QSet<QString> _unreadable_logged;

  // Exact whole-band figures of large files (viewer_figures.cpp): the picture is drawn first with
  // figures of a sample, and again once the passes on the work pool have the exact ones.
  QLabel* _figures_mark = nullptr;
  // The colour scale was given an automatic range of a sample since the last exact rendering.
  bool _range_provisional = false;
  void _want_exact_figures();
  void _show_figures_progress(int percent);
  void _exact_figures_in();
  // Renders with the exact figures (made here, waiting, when still missing): a save's picture.
  void _settle_figures();
  void _render_exact();
};
