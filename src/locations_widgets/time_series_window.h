#pragma once

#include "axis_range_dialog.h"
#include "chart_figure_dialog.h"
#include "location_model.h"
#include "save_folder.h"
#include "series_analysis.h"
#include "series_export.h"
#include "series_legend.h"
#include "series_model_fit.h"
#include "series_reader.h"
#include "series_chart.h"
#include "series_set.h"

#include <QDateTime>
#include <QImage>
#include <QDialog>
#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

class QAbstractButton;
class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QDateTimeEdit;
class QDoubleSpinBox;
class QGroupBox;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class QPainter;
class QPaintDevice;

// The chart window of one viewer's locations: one line with markers per location over all
// observation dates of the data folder, following every change of the shared model. Its data is
// the SeriesSet it owns; it keeps only the chart items and the controls.
class TimeSeriesWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit TimeSeriesWindow(LocationModel& model, QWidget* parent = nullptr);
  ~TimeSeriesWindow() override;

  LocationModel* model() const { return _model; }
  // The chart's data: values, reads, reference and fits of every location.
  const SeriesSet& series() const { return *_series; }
  // The dates that the chart shows (files that could be read, in order).
  const SeriesReader& reader() const { return _series->reader(); }

  // Set, the window closes without asking (the viewer closing it itself).
  void set_die_silent(bool on) { _die_silent = on; }
  bool die_silent() const { return _die_silent; }
  // Closes without asking.
  void close_silently();

  static QString window_title(const std::optional<QString>& main_data_path);
  // The folder the save dialogs open in: one for every time-series window, apart from the viewers'
  // (the registration controller carries a change from one side to the other).
  static const std::shared_ptr<SaveFolder>& shared_save_folder();
  // Remembers the folder of a saved file (an existing file only); emits when the folder changed.
  void remember_last_save_dir(const QString& path);
  static QString legend_path_for(const QString& chart_path);

  // Analysis beyond the plain chart: a reference location (every series charted relative to it)
  // and the trend lines. Both off at start.
  std::optional<QString> reference_id() const { return _series->reference_id(); }
  void set_reference(const std::optional<QString>& id);
  bool show_trend() const { return _show_trend; }
  void set_show_trend(bool on);
  // The model fitted to every series (linear at start), its controls above the chart, and the
  // ± residual-RMS error bars at the points (off at start).
  const SeriesModelSpec& model_spec() const { return _series->model_spec(); }
  void set_model_spec(const SeriesModelSpec& spec);
  bool show_error_bars() const { return _show_error_bars; }
  void set_show_error_bars(bool on);
  // The error bars drawn: (x, model value's point y, half height) per point of the shown series.
  QList<QLineF> error_bar_lines() const;
  // The date the map shows (YYYYMMDD; empty: none), marked by a vertical line across the plot.
  void set_map_date(const QString& date);
  QString map_date() const { return _map_date; }
  // The marker's x in the chart's widget; absent while it is not drawn (no date, or the date
  // outside the X range).
  std::optional<qreal> map_date_marker_x() const;
  // The hover read-out of the last pointer move over the chart; empty when no point is near.
  QString hover_text() const { return _chart->hover_text(); }
  // Whether each axis follows the data.
  bool auto_x() const { return _is_auto_x; }
  bool auto_y() const { return _is_auto_y; }

  // The list row's context menu of a location (reference on/off, edit).
  void build_row_menu(QMenu& menu, const QString& id);
  // The edit dialog of a location (the row's edit button).
  void on_click_edit(const QString& id);

  // The legend as the legend image draws it: the shown locations in order, with their models
  // while trend lines are shown.
  enum class LegendStyle { Transparent, Plain };
  QList<LegendExportEntry> legend_entries() const;
  QImage render_legend(const QList<LegendExportEntry>& entries, LegendStyle style) const;
  // The chart as a figure at a chosen printed size and resolution, with a title and optionally the
  // legend inside; its proposed title names the file shown and the reference location, if any.
  QImage render_chart_figure(const ChartFigureOptions& options);
  // Writes the figure to path as PNG, SVG or PDF; false (after telling the user why) when it is not written.
  bool save_chart_figure(const QString& path, const QString& format, const ChartFigureOptions& options);
  QString default_figure_title() const;
  // Where the figure puts its parts, on its page of 96 dpi at the printed size: the title (box,
  // baseline and the text's bounding rect), the chart, and the legend inside or beside the plot
  // (as many rows as fit; the rest counted in one line).
  struct FigureLayout {
    QSizeF size;
    QFont title_font;
    QRectF title_box, title_text;
    QPointF title_baseline;
    SeriesChart::Layout chart;
    QRectF legend;
    QFont legend_font;
    double legend_scale = 1;
    bool legend_outside = false;
    int legend_rows = 0, legend_hidden = 0;
    QString legend_more;
  };
  FigureLayout figure_layout(const ChartFigureOptions& options) const;
  // The options of the last figure, proposed for the next (the title follows the chart).
  const ChartFigureOptions& figure_options() const { return _figure_options; }

  // Whether every location's values have been read and charted.
  bool series_ready() const {
    return _to_build.isEmpty() && !_series->reading() && !_series->read_waiting() && _to_chart.isEmpty();
  }
  // Locations whose series and list row are still to be made (many are made in slices).
  qsizetype pending_builds() const { return _to_build.size(); }
  // Chart refreshes run so far (each coalesces every change since the previous one).
  int refreshes() const { return _refreshes; }

  // The widgets, for what a person sees of them.
  SeriesChart* chart() const { return _chart; }
  QToolBar* toolbar() const { return _toolbar; }
  QAction* save_action() const { return _save_action; }
  QAction* zoom_action() const { return _zoom_action; }
  QAction* trend_action() const { return _trend_action; }
  QAction* help_action() const { return _help_action; }
  QComboBox* model_combo() const { return _model_combo; }
  QCheckBox* step_check() const { return _step_check; }
  QDateEdit* step_date() const { return _step_date; }
  QCheckBox* error_bar_check() const { return _error_bar_check; }
  QTreeWidget* tree() const { return _tree; }
  QTreeWidgetItem* master_item() const { return _master_item; }
  // The list row of a location; null when it has none (yet).
  QTreeWidgetItem* row(const QString& id) const { return _item_by_id.value(id); }
  // Whether a location has its row and is charted (once its values are in).
  bool has_series(const QString& id) const { return _built.contains(id); }
  // The save pop-up (hidden but while it is asked for).
  QFrame* save_popup() const { return _save_popup; }

 signals:
  void lsd_changed(const QString& path);
  // A point of the chart was clicked: its date (YYYYMMDD), one of the stack's.
  void date_clicked(const QString& date);
  // Every location queued for building has its series and row.
  void built();
  // The reference or the model changed (what a session keeps of the chart).
  void session_changed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct ToolbarEntry {
    QString key, title, icon, text;
  };

  void _build_menu_bar_like_toolbar();
  void _build_main_ui();
  void _build_axes();
  void _rebuild_from_model();
  void _create_ui_for_entry(const LocationEntry& entry);
  void _style_row(const LocationEntry& entry);
  void _request_refresh(bool master_text = false, bool sidebar = false, bool axes = false, bool tree_layout = false,
                        bool tree_repaint = false);
  void _apply_refresh();
  void _on_model_added(const QString& id);
  void _on_model_removed(const QString& id);
  void _on_model_updated(const QString& id);
  void _on_model_visibility_changed(const QString& id, bool visible);
  void _on_model_reset();
  void _on_model_added_many(const QStringList& ids);
  void _on_model_removed_many(const QStringList& ids);
  void _build_some();

  // Values are read off the GUI thread by the series set, all waiting locations at once, and
  // charted here when done.
  void _schedule_read();
  void _start_read();
  void _end_read_progress();
  void _on_read_finished(const QStringList& ids, bool reference_read);
  void _on_read_cancelled(const QStringList& ids);
  void _on_reference_changed(const std::optional<QString>& previous);
  void _chart_some();
  void _update_row_tooltip(const QString& id);
  void _sync_model_controls();
  void _on_model_controls_changed();
  void _update_value_axis_title();
  void _on_point_clicked(double x_ms);

  // Ranges.
  std::optional<DataRange> _compute_visible_data_range(bool y_margin = true) const;
  void _recompute_axes_range();
  void _apply_axis_range(const std::optional<QDateTime>& xmin, const std::optional<QDateTime>& xmax,
                         const std::optional<double>& ymin, const std::optional<double>& ymax);
  void _on_zoom_triggered();
  void _on_help_triggered();
  void _on_save_triggered();

  // The location list.
  void _ensure_master_item();
  void _on_item_changed(QTreeWidgetItem* item, int column);
  void _update_master_text();
  void _recompute_sidebar_width_and_columns();
  QString _row_text(const QString& id) const;
  QString _row_tooltip(const QString& id) const;
  // A location's list row, made but not yet added under the master row.
  QTreeWidgetItem* _create_tree_row(const LocationEntry& entry);
  // Adds the rows made since the last call under the master row, in one insertion.
  void _flush_new_rows();

  // Saving.
  void _create_save_popup();
  void _toggle_save_popup();
  void _show_save_popup_under_action();
  void _on_save_popup_item_activated(QListWidgetItem* item);
  static QString _get_last_save_dir();
  static QString _default_file_name(const QString& extension);
  // (path, "PNG" or "JPG"), absent when cancelled.
  std::optional<std::pair<QString, QString>> _prompt_save_image_path(const QString& title);
  std::optional<QString> _prompt_save_csv_path(const QString& title);
  // (path, "PNG", "SVG" or "PDF"), absent when cancelled.
  std::optional<std::pair<QString, QString>> _prompt_save_figure_path(const QString& title);
  // True when a file was written.
  bool _export_csv(const QString& path);
  // The wide table: one date column and one column per shown location.
  bool _export_csv_wide(const QString& path);
  // Every location in the file format of the location CSV import, so that it reads them back.
  bool _export_locations_csv(const QString& path);
  bool _save_chart_image(const QString& path, const QString& format);
  bool _save_legend_image(const QString& path, const QString& format);
  // "PNG" or "SVG". True when the file was written.
  void _paint_chart_figure(QPainter& painter, const QSizeF& size, const ChartFigureOptions& options);
  FigureLayout _figure_layout(const QSizeF& size, const ChartFigureOptions& options, const QPaintDevice* device) const;
  QList<LegendExportEntry> _figure_legend_entries(const ChartFigureOptions& options) const;
  QSize _legend_size(const QList<LegendExportEntry>& entries, const QFont& font) const;
  void _paint_legend(QPainter& painter, const QPoint& origin, const QList<LegendExportEntry>& entries,
                     const QFont& font) const;

  LocationModel* _model;
  SeriesSet* _series = nullptr;
  bool _die_silent = false;
  int _legend_wrap_chars = 12;
  // The locations that have their row (and so are charted once read).
  QSet<QString> _built;

  // The location list's bookkeeping.
  QHash<QTreeWidgetItem*, QString> _id_by_item;
  QHash<QString, QTreeWidgetItem*> _item_by_id;
  QTreeWidgetItem* _master_item = nullptr;
  bool _bulk_changing = false;
  int _last_master_check_state = 0;
  QList<QTreeWidgetItem*> _new_rows;
  // Stand-ins for the painted sample and edit button when the side bar measures its columns.
  QWidget* _measure_sample = nullptr;
  QPushButton* _measure_button = nullptr;

  bool _refresh_pending = false;
  bool _refresh_need_master_text = false;
  bool _refresh_need_sidebar = false;
  bool _refresh_need_axes = false;
  bool _refresh_need_tree_layout = false;
  bool _refresh_need_tree_repaint = false;
  int _refreshes = 0;

  SeriesChart* _chart = nullptr;
  bool _is_auto_x = true;
  bool _is_auto_y = true;

  QToolBar* _toolbar = nullptr;
  QAction* _save_action = nullptr;
  QAction* _zoom_action = nullptr;
  QAction* _trend_action = nullptr;
  QAction* _help_action = nullptr;
  QList<ToolbarEntry> _toolbar_spec;
  QWidget* _side_bar = nullptr;
  QTreeWidget* _tree = nullptr;
  QComboBox* _model_combo = nullptr;  // 線形 / 線形＋季節
  QCheckBox* _step_check = nullptr;   // a step at step_date
  QDateEdit* _step_date = nullptr;
  QCheckBox* _error_bar_check = nullptr;
  bool _show_trend = false;
  bool _show_error_bars = false;

  QFrame* _save_popup = nullptr;
  QLabel* _save_popup_title = nullptr;
  QListWidget* _save_popup_list = nullptr;
  QList<std::pair<QString, QString>> _save_popup_items;  // (key, label)
  // The options of the last figure, proposed for the next (the title follows the chart).
  ChartFigureOptions _figure_options;

  QString _map_date;

  QStringList _to_build;
  bool _build_scheduled = false;
  bool _expand_after_build = false;
  QStringList _to_chart;  // read, still to be charted (in slices)
  bool _chart_scheduled = false;
  bool _read_scheduled = false;
  QPointer<QProgressDialog> _progress;
  QTimer* _progress_timer = nullptr;
};
