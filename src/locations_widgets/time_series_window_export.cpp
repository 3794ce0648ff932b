// Saving from the time-series window: the save pop-up, the CSV table, the chart image and the
// legend image, and the last-save folder shared with the viewer.
#include "app_info.h"
#include "atomic_file.h"
#include "log.h"
#include "qtutils.h"
#include "time_series_window.h"
#include "xml_char_filter.h"

#include <QApplication>
#include <QSvgGenerator>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

// ---- pop-up --------------------------------------------------------------------------------------

void TimeSeriesWindow::_create_save_popup() {
  // Each pair is a key and its label. The key is what _on_save_popup_item_activated compares, so a
  // new entry also needs a branch there; the label is only shown and measured.
  _save_popup_items = {
      {QStringLiteral("chart_csv"), QStringLiteral("グラフをCSVとして保存")},
      {QStringLiteral("chart_image"), QStringLiteral("グラフを画像（PNG/JPG）として保存")},
      {QStringLiteral("chart_csv_wide"), QStringLiteral("グラフをCSV（日付×地点の表）として保存")},
      {QStringLiteral("chart_figure"), QStringLiteral("グラフを図（PNG/SVG/PDF，大きさ・解像度指定）として保存")},
      {QStringLiteral("locations_csv"), QStringLiteral("地点をCSVで保存")},
  };
  // A Qt::Popup window closes by itself when the user clicks outside it. The window is its parent
  // and therefore deletes it.
  _save_popup = new QFrame(this, Qt::Popup | Qt::FramelessWindowHint);
  _save_popup->setObjectName(QStringLiteral("ts_save_popup"));
  _save_popup->setFocusPolicy(Qt::StrongFocus);
  _save_popup->setStyleSheet(QStringLiteral(
      "QFrame#ts_save_popup { border: 1px solid palette(dark); background: palette(base); }"
      "QLabel { padding: 2px 6px; font-weight: bold; }"
      "QListWidget::item { padding: 2px 6px; }"
      "QListWidget::item:selected { background: palette(highlight); color: palette(highlighted-text); }"));
  auto* layout = new QVBoxLayout(_save_popup);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  _save_popup_title = new QLabel(QStringLiteral("保存"), _save_popup);
  _save_popup_list = new QListWidget(_save_popup);
  _save_popup_list->setSelectionMode(QAbstractItemView::SingleSelection);
  _save_popup_list->setFocusPolicy(Qt::StrongFocus);
  // No scroll bars, since _show_save_popup_under_action sizes the list from its text. When the
  // height is capped, the list still scrolls by wheel and arrow keys.
  _save_popup_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _save_popup_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _save_popup_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _save_popup_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  for (const auto& [key, label] : std::as_const(_save_popup_items)) {
    // The two leading spaces are added again where the pop-up's width is measured; change both
    // together, or the labels no longer match the width.
    auto* item = new QListWidgetItem(QStringLiteral("  ") + label, _save_popup_list);
    item->setData(Qt::UserRole, key);
  }
  layout->addWidget(_save_popup_title);
  layout->addWidget(_save_popup_list);
  // Styles that activate on a single click send both signals for one click: only the first, while
  // the pop-up is still up, runs the entry.
  auto run = [this](QListWidgetItem* item) {
    // The handler hides the pop-up before doing anything else, which is what makes the second
    // signal of the same click fail this test.
    if (_save_popup->isVisible()) MLOG_STEP(_on_save_popup_item_activated(item));
  };
  connect(_save_popup_list, &QListWidget::itemClicked, this, run);
  connect(_save_popup_list, &QListWidget::itemActivated, this, run);
  _save_popup->hide();
}

void TimeSeriesWindow::_toggle_save_popup() {
  if (_save_popup->isVisible()) {
    _save_popup->hide();
    return;
  }
  _show_save_popup_under_action();
}

void TimeSeriesWindow::_show_save_popup_under_action() {
  // Without a toolbar, or when the action has no button on it, there is nothing to anchor to, and
  // the pop-up opens at a fixed spot inside the window.
  QWidget* button = _toolbar ? _toolbar->widgetForAction(_save_action) : nullptr;
  if (!_toolbar || !button) {
    _save_popup->move(mapToGlobal(QPoint(20, 80)));
    _save_popup->show();
    return;
  }
  // The button's bottom left corner in screen coordinates, one pixel lower so that the pop-up does
  // not cover the button's edge.
  const QPoint anchor = button->mapToGlobal(QPoint(0, button->height())) + QPoint(0, 1);
  // screenAt gives null for a point outside all screens, for instance when the window is partly
  // dragged off; the window's own screen and then the primary one stand in.
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect bounds = frameGeometry();
  // The pop-up is kept within the part of the window that lies on the usable screen area, with 4
  // pixels to spare on each side.
  if (screen) bounds = bounds.intersected(screen->availableGeometry());
  bounds.adjust(4, 4, -4, -4);

  const QFontMetrics fm(_save_popup_list->font());
  int widest = 0;
  for (const auto& item : std::as_const(_save_popup_items))
    widest = std::max(widest, fm.horizontalAdvance(QStringLiteral("  ") + item.second));
  const int list_text = _save_popup_items.isEmpty() ? 220 + 24 : widest + 24;
  // The width follows the widest of the title and the labels, but is at least 260.
  const int inner_w = std::max({_save_popup_title->sizeHint().width(), list_text, 260});
  // The first row's height stands for all rows. The hint is negative when the list has no such
  // row, hence the fallback of 24.
  int row_h = _save_popup_list->count() > 0 ? _save_popup_list->sizeHintForRow(0) : 0;
  if (row_h <= 0) row_h = 24;
  const int content_h = row_h * std::max(1, int(_save_popup_items.size())) + 4;
  const int title_h = _save_popup_title->sizeHint().height();
  // The whole pop-up aims at 70 % of the available height, at most 300. With 600 available, a
  // title of 20 and five rows of 24, the list could take 300 - 20 - 8 = 272 and gets the 124 it
  // needs. With 200 available the limit is 140, the list gets 112 and scrolls.
  const int limit = std::min(int(bounds.height() * 0.7), 300);
  const int list_h = std::min(content_h, std::max(80, limit - title_h - 2 - 6));
  _save_popup_list->setFixedSize(inner_w, list_h);
  // Adds the layout's 2 pixel margin on both sides and, in height, the 2 pixel spacing between
  // title and list. These numbers have to follow the margins and spacing set in
  // _create_save_popup.
  const QSize frame(inner_w + 4, title_h + 2 + list_h + 4);
  _save_popup->setFixedSize(frame);
  // std::clamp requires its lower bound not to exceed the upper one. The inner max ensures that
  // when the pop-up is larger than the bounds, which then pins it to their left or top edge.
  const int x = std::clamp(anchor.x(), bounds.left(), std::max(bounds.left(), bounds.right() - frame.width()));
  const int y = std::clamp(anchor.y(), bounds.top(), std::max(bounds.top(), bounds.bottom() - frame.height()));
  _save_popup->move(x, y);
  {
    // Preselects the first entry for the keyboard without sending the list's selection signals.
    const QSignalBlocker block(_save_popup_list);
    _save_popup_list->setCurrentRow(0);
  }
  // Showing waits for the next turn of the event loop. By then the pop-up may have been deleted,
  // which the QPointer detects.
  QPointer<QFrame> popup(_save_popup);
  QTimer::singleShot(0, this, [popup] {
    if (popup) popup->show();
  });
  QPointer<QListWidget> list(_save_popup_list);
  // Queued after the show, because a widget that is still hidden cannot take the keyboard focus.
  QTimer::singleShot(0, this, [list] {
    if (list) list->setFocus();
  });
}

// Finds the entry by its stored key, asks for a path and hands it to the matching save. A
// cancelled prompt returns before the last-save folder is changed.
void TimeSeriesWindow::_on_save_popup_item_activated(QListWidgetItem* item) {
  if (!item) return;
  const QString key = item->data(Qt::UserRole).toString();
  if (key.isEmpty()) return;
  // Has to come before the dialogs: it takes the pop-up off the screen and makes the check in the
  // list's click handler reject a repeated signal.
  _save_popup->hide();
  if (key == QLatin1String("chart_image")) {
    const auto chosen = _prompt_save_image_path(QStringLiteral("グラフを画像として保存"));
    if (!chosen) return;
    _save_chart_image(chosen->first, chosen->second);
    remember_last_save_dir(chosen->first);
  } else if (key == QLatin1String("chart_csv")) {
    const auto path = _prompt_save_csv_path(QStringLiteral("グラフをCSVとして保存"));
    if (!path) return;
    _export_csv(*path);
    remember_last_save_dir(*path);
  } else if (key == QLatin1String("chart_csv_wide")) {
    const auto path = _prompt_save_csv_path(QStringLiteral("グラフをCSV（日付×地点の表）として保存"));
    if (!path) return;
    _export_csv_wide(*path);
    remember_last_save_dir(*path);
  } else if (key == QLatin1String("chart_figure")) {
    // The dialog starts from the options last accepted in this window, except for the title, which
    // is rebuilt because the data or the reference may have changed since.
    ChartFigureOptions initial = _figure_options;
    initial.title = default_figure_title();
    ChartFigureDialog dlg(this, initial);
    if (dialogs().exec_dialog(dlg) != QDialog::Accepted) return;
    // Kept as soon as the dialog is accepted, so cancelling the path prompt that follows does not
    // lose the settings.
    _figure_options = dlg.values();
    const auto chosen = _prompt_save_figure_path(QStringLiteral("グラフを図として保存"));
    if (!chosen) return;
    save_chart_figure(chosen->first, chosen->second, _figure_options);
    remember_last_save_dir(chosen->first);
  } else if (key == QLatin1String("locations_csv")) {
    const auto path = _prompt_save_csv_path(QStringLiteral("地点をCSVで保存"));
    if (!path) return;
    _export_locations_csv(*path);
    remember_last_save_dir(*path);
  }
}

// ---- paths -----------------------------------------------------------------------------------------

QString TimeSeriesWindow::_get_last_save_dir() {
  return shared_save_folder()->dir();
}

QString TimeSeriesWindow::_default_file_name(const QString& extension) {
  return QStringLiteral("timeseries_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) +
         extension;
}

namespace {

// Runs a save dialog that opens in the shared last-save folder with the proposed name filled in.
// An answer that is returned holds a non-empty first file name, so callers read files.first()
// without checking.
std::optional<FileDialogAnswer> ask_save(QWidget* parent, const QString& title, const QString& proposed,
                                         const QString& filters) {
  QFileDialog dlg(parent, title, QDir(TimeSeriesWindow::shared_save_folder()->dir()).filePath(proposed), filters);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  dlg.selectFile(proposed);
  const auto answer = dialogs().exec_file_dialog(dlg);
  if (!answer || answer->files.isEmpty() || answer->files.first().isEmpty()) return std::nullopt;
  return answer;
}

// The general message for a picture that could not be saved when the system gave no reason.
const QString SAVE_FAILED = QStringLiteral("画像の保存に失敗しました．");

// How a picture's save ended: written whole; not begun (no file can be made there) or refused by
// the encoder, which the save reports as a failure; or failed while writing with the system's
// reason. Nothing is written and an older file is untouched unless it succeeded.
struct PictureSave {
  bool ok = false;
  QString error;  // the system's reason of a failed write; empty when the save reported failure
};

// Encodes the image into an AtomicFile and commits it only at the end. Callers tell the two kinds
// of failure apart by whether the error text is empty.
PictureSave save_picture(const QImage& img, const QString& path, const char* format) {
  AtomicFile file(path);
  if (!file.open()) {
    // Logged here because the result carries no reason in this case and the caller can only show
    // the general message.
    MLOG_ERROR(QStringLiteral("save failed: %1: %2").arg(path, file.error_text()));
    return {false, {}};
  }
  // A failed save without a file error means that the encoder refused the image, so the file is
  // cancelled. If the file does hold an error, control goes on to the commit, whose failure branch
  // passes the system's reason on.
  if (!img.save(&file, format) && file.error_text().isEmpty()) {
    file.cancel();
    return {false, {}};
  }
  if (!file.commit()) return {false, file.error_text()};
  return {true, {}};
}

// The one place that both logs a failure and shows it; functions that call it return false without
// another message.
void report_save_error(QWidget* parent, const QString& path, const QString& reason) {
  MLOG_ERROR(QStringLiteral("save failed: %1: %2").arg(path, reason));
  show_critical(parent, QStringLiteral("保存エラー"), reason);
}

bool ends_with(const QString& path, const char* ext) {
  return path.endsWith(QLatin1String(ext), Qt::CaseInsensitive);
}

}  // namespace

// Returns the path with a fitting extension, and the format name that _save_chart_image expects,
// "JPG" or "PNG".
std::optional<std::pair<QString, QString>> TimeSeriesWindow::_prompt_save_image_path(const QString& title) {
  const auto answer = ask_save(this, title, _default_file_name(QStringLiteral(".png")),
                               QStringLiteral("PNG (*.png);;JPEG (*.jpg *.jpeg)"));
  if (!answer) return std::nullopt;
  QString path = answer->files.first();
  const QString filter = answer->selected_filter.toLower();
  // Either the JPEG filter or a typed JPEG extension selects JPEG. "a" with the JPEG filter
  // becomes "a.jpg", while "a.jpeg" with the PNG filter keeps its name and is written as JPEG.
  if (filter.contains(QLatin1String("jpeg")) || filter.contains(QLatin1String("jpg")) || ends_with(path, ".jpg") ||
      ends_with(path, ".jpeg")) {
    if (!ends_with(path, ".jpg") && !ends_with(path, ".jpeg")) path += QStringLiteral(".jpg");
    return std::make_pair(path, QStringLiteral("JPG"));
  }
  if (!ends_with(path, ".png")) path += QStringLiteral(".png");
  return std::make_pair(path, QStringLiteral("PNG"));
}

std::optional<std::pair<QString, QString>> TimeSeriesWindow::_prompt_save_figure_path(const QString& title) {
  const auto answer = ask_save(this, title, _default_file_name(QStringLiteral(".png")),
                               QStringLiteral("PNG (*.png);;SVG (*.svg);;PDF (*.pdf)"));
  if (!answer) return std::nullopt;
  QString path = answer->files.first();
  // A typed extension wins over the filter; without one, the filter's.
  const QString filter = answer->selected_filter.toLower();
  const bool svg = ends_with(path, ".svg") || (!ends_with(path, ".pdf") && filter.contains(QLatin1String("svg")));
  // Considered only once SVG is ruled out, so at most one of the two flags is set. "a.pdf" under
  // the SVG filter arrives here and becomes PDF; "a" under the PDF filter becomes "a.pdf".
  const bool pdf =
      !svg && (ends_with(path, ".pdf") || (!ends_with(path, ".png") && filter.contains(QLatin1String("pdf"))));
  if (svg) {
    if (!ends_with(path, ".svg")) path += QStringLiteral(".svg");
    return std::make_pair(path, QStringLiteral("SVG"));
  }
  if (pdf) {
    if (!ends_with(path, ".pdf")) path += QStringLiteral(".pdf");
    return std::make_pair(path, QStringLiteral("PDF"));
  }
  if (!ends_with(path, ".png")) path += QStringLiteral(".png");
  return std::make_pair(path, QStringLiteral("PNG"));
}

// With a single filter there is no format to choose, so only the extension is completed.
std::optional<QString> TimeSeriesWindow::_prompt_save_csv_path(const QString& title) {
  const auto answer = ask_save(this, title, _default_file_name(QStringLiteral(".csv")), QStringLiteral("CSV (*.csv)"));
  if (!answer) return std::nullopt;
  QString path = answer->files.first();
  if (!ends_with(path, ".csv")) path += QStringLiteral(".csv");
  return path;
}

// Puts "_legend" before the last extension: "out/ts.v2.png" has the suffix "png", is cut by 3 + 1
// characters and gives "out/ts.v2_legend.png". Without an extension, "out/ts" gives
// "out/ts_legend".
QString TimeSeriesWindow::legend_path_for(const QString& chart_path) {
  const QFileInfo fi(chart_path);
  const QString suffix = fi.suffix();
  const QString stem = suffix.isEmpty() ? chart_path : chart_path.left(chart_path.size() - suffix.size() - 1);
  return stem + QStringLiteral("_legend") + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

// ---- CSV -------------------------------------------------------------------------------------------

namespace {

bool write_file(QWidget* parent, const QString& path, const QByteArray& bytes) {
  AtomicFile f(path);
  // The steps stop at the first failure, and a short write counts as one, so the commit is reached
  // only with all bytes written.
  if (!f.open() || f.write(bytes) != bytes.size() || !f.commit()) {
    report_save_error(parent, path, f.error_text());
    return false;
  }
  return true;
}

}  // namespace

// Saves the chart's series as CSV. Returns false both when there is nothing to save and when
// writing fails; the user has been told in either case.
bool TimeSeriesWindow::_export_csv(const QString& path) {
  const QByteArray bytes = series_csv(*_series);
  // Empty bytes mean there is nothing to export. The check comes before writing so that a chosen
  // older file is not replaced by an empty one.
  if (bytes.isEmpty()) {
    show_information(this, QStringLiteral("CSV"),
                     QStringLiteral("出力対象のデータがありません．凡例で系列を表示にしてください．"));
    return false;
  }
  return write_file(this, path, bytes);
}

// Works like _export_csv, but takes its bytes from series_wide_csv, the table of dates by
// locations.
bool TimeSeriesWindow::_export_csv_wide(const QString& path) {
  const QByteArray bytes = series_wide_csv(*_series);
  if (bytes.isEmpty()) {
    show_information(this, QStringLiteral("CSV"),
                     QStringLiteral("出力対象のデータがありません．凡例で系列を表示にしてください．"));
    return false;
  }
  return write_file(this, path, bytes);
}

bool TimeSeriesWindow::_export_locations_csv(const QString& path) {
  // Every location, shown or hidden: the file carries the locations themselves, not the chart.
  const QByteArray bytes = locations_csv(*_model);
  if (bytes.isEmpty()) {
    show_information(this, QStringLiteral("CSV"), QStringLiteral("出力対象の地点がありません．"));
    return false;
  }
  return write_file(this, path, bytes);
}

// ---- images ----------------------------------------------------------------------------------------

bool TimeSeriesWindow::_save_chart_image(const QString& path, const QString& format) {
  _chart->clear_hover();  // the read-out is not part of the chart
  // A picture of the widget as it stands on the screen, at its present size; save_chart_figure is
  // the way to a chosen size and resolution.
  const QPixmap pm = _chart->grab();
  const QByteArray fmt = format == QLatin1String("JPG") ? QByteArray("JPG") : QByteArray("PNG");
  const PictureSave saved = save_picture(pm.toImage(), path, fmt.constData());
  // A reason from the system is logged and shown as an error. The general failure gets a warning
  // instead.
  if (!saved.ok && !saved.error.isEmpty()) {
    report_save_error(this, path, saved.error);
    return false;
  }
  if (!saved.ok) {
    show_warning(this, QStringLiteral("保存エラー"), SAVE_FAILED);
    return false;
  }
  // Asked only after the chart has been written. Declining still counts as success.
  if (!ask(QStringLiteral("凡例を別画像として保存しますか？"), APP_NAME + QStringLiteral(" 時系列グラフ"))) return true;
  // The legend reports its own failure, and its result does not change the return value, since the
  // chart itself is already saved.
  _save_legend_image(legend_path_for(path), format);
  return true;
}

// Builds one entry per visible location in the order of the series' ids. Both the separate legend
// image and the legend inside a figure start from this list.
QList<LegendExportEntry> TimeSeriesWindow::legend_entries() const {
  QList<LegendExportEntry> out;
  for (const QString& id : _series->ids()) {
    const LocationEntry* l = _model->get(id);
    // Skips an id that the model does not know as well as a hidden location.
    if (!l || !l->visible) continue;
    LegendExportEntry e;
    e.location_id = id;
    e.name = l->name;
    e.color = l->color.isValid() ? l->color : QColor(Qt::black);
    e.marker_shape = l->marker_shape;
    e.visible = true;
    const SeriesSet::Series* s = _series->get(id);
    // Without a usable fit, or with the trend switched off, the text stays unset and legend_rows
    // adds no line for it.
    if (_show_trend && s->model_fit.ok()) e.trend_text = format_model_legend(s->model_fit);
    out.append(e);
  }
  return out;
}

bool TimeSeriesWindow::_save_legend_image(const QString& path, const QString& format) {
  const QList<LegendExportEntry> entries = legend_entries();
  if (entries.isEmpty()) {
    show_information(this, QStringLiteral("凡例"),
                     QStringLiteral("出力対象の凡例がありません．凡例で系列を表示にしてください．"));
    return false;
  }
  // JPEG has no transparency, so its legend is drawn on plain white; PNG gets a transparent
  // background.
  const bool png = format != QLatin1String("JPG");
  const QImage img = render_legend(entries, png ? LegendStyle::Transparent : LegendStyle::Plain);
  const PictureSave saved = save_picture(img, path, png ? "PNG" : "JPG");
  if (!saved.ok) {
    report_save_error(this, path, saved.error.isEmpty() ? SAVE_FAILED : saved.error);
    return false;
  }
  return true;
}

namespace {

// Shared by _legend_size and _paint_legend: the first adds these up for the size, the second steps
// through them while drawing. A gap added in only one of them would cut or shift the rows.
constexpr int LEGEND_MARGIN = 8, LEGEND_SAMPLE_W = 58, LEGEND_SAMPLE_H = 20, LEGEND_GAP = 8, LEGEND_EXTRA = 6;

// One legend entry after wrapping: its text, the text's measured box, and the row's height
// including the extra space.
struct LegendRow {
  QString text;
  QRect box;
  int height;
};

// Wraps and measures all entries. Sizing and painting both call it with the same wrap and font,
// which keeps the drawn rows within the computed size.
QList<LegendRow> legend_rows(const QList<LegendExportEntry>& entries, const QFont& font, int wrap, int& widest,
                             int& total) {
  const QFontMetrics fm(font);
  QList<LegendRow> rows;
  widest = 1;
  total = 0;
  for (const LegendExportEntry& e : entries) {
    // Only the name is wrapped. The trend text is appended unwrapped on a line of its own, so a
    // long one can set the legend's width.
    QString text = wrap_label_by_chars(e.name, wrap);
    if (e.trend_text) text += QLatin1Char('\n') + *e.trend_text;
    // The huge rectangle leaves the text free to take its natural size; line breaks in the text
    // are honoured.
    const QRect box = fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, text);
    // A row is at least as high as the line sample: text 15 high gives 20 + 6 = 26, text 34 high
    // gives 40.
    const int h = std::max(LEGEND_SAMPLE_H, box.height()) + LEGEND_EXTRA;
    widest = std::max(widest, box.width());
    total += h;
    rows.append({text, box, h});
  }
  return rows;
}

}  // namespace

QSize TimeSeriesWindow::_legend_size(const QList<LegendExportEntry>& entries, const QFont& font) const {
  int widest = 1, total = 0;
  legend_rows(entries, font, _legend_wrap_chars, widest, total);
  // For two rows of 26 with a widest text of 100 this is 8 + 58 + 8 + 100 + 8 = 182 wide and 8 +
  // 52 + 8 = 68 high.
  return QSize(LEGEND_MARGIN + LEGEND_SAMPLE_W + LEGEND_GAP + widest + LEGEND_MARGIN,
               LEGEND_MARGIN + total + LEGEND_MARGIN);
}

// Draws the rows downwards from the origin, each with its sample on the left and its text on the
// right. The background is left to the caller, and the painter's state is restored at the end.
void TimeSeriesWindow::_paint_legend(QPainter& p, const QPoint& origin, const QList<LegendExportEntry>& entries,
                                     const QFont& font) const {
  int widest = 1, total = 0;
  const QList<LegendRow> rows = legend_rows(entries, font, _legend_wrap_chars, widest, total);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font);
  const int x = origin.x() + LEGEND_MARGIN;
  int y = origin.y() + LEGEND_MARGIN;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const LegendRow& r = rows[i];
    // Centres the sample in the row: in a row of 40 it starts 10 below the row's top. The text
    // below is centred likewise.
    paint_series_preview(p, QRect(x, y + (r.height - LEGEND_SAMPLE_H) / 2, LEGEND_SAMPLE_W, LEGEND_SAMPLE_H),
                         entries[i].color, entries[i].marker_shape);
    // Set again for each row, so that the text is black whatever pen the sample drawing leaves
    // behind.
    p.setPen(QPen(Qt::black, 1));
    p.drawText(QRect(x + LEGEND_SAMPLE_W + LEGEND_GAP, y + (r.height - r.box.height()) / 2, widest, r.box.height()),
               Qt::AlignLeft | Qt::AlignVCenter, r.text);
    y += r.height;
  }
  p.restore();
}

QImage TimeSeriesWindow::render_legend(const QList<LegendExportEntry>& entries, LegendStyle style) const {
  // The same font measures and paints; with two different ones the text could overrun the image.
  const QFont font = _tree->font();
  QImage img(_legend_size(entries, font), QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it needs filling for the transparent style too.
  img.fill(style == LegendStyle::Transparent ? QColor(0, 0, 0, 0) : QColor(Qt::white));
  QPainter p(&img);
  _paint_legend(p, QPoint(0, 0), entries, font);
  return img;
}

// ---- figure ----------------------------------------------------------------------------------------

QString TimeSeriesWindow::default_figure_title() const {
  // The stack's folder and its date span, then the reference: what a reader of the figure needs
  // to tell one chart from another.
  QStringList parts;
  if (const auto dir = _model->data_dir()) parts << QFileInfo(*dir).fileName();
  const QList<SeriesReader::Date>& dates = _series->reader().dates();
  if (!dates.isEmpty()) {
    const auto text = [](qint64 ms) {
      return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd"));
    };
    parts << (dates.size() == 1 ? text(dates.first().x_ms)
                                : text(dates.first().x_ms) + QStringLiteral("〜") + text(dates.last().x_ms));
  }
  // Missing parts leave no stray separator. With neither folder nor dates nor reference the title
  // is empty, and the figure then reserves no space for one.
  QString title = parts.join(QStringLiteral("  "));
  if (const auto ref = _series->reference_id())
    if (const LocationEntry* r = _model->get(*ref)) title += QStringLiteral("（基準点: %1）").arg(r->name);
  return title;
}

namespace {

QFont title_font(const QFont& base) {
  QFont tf = base;
  // A font set in pixels reports a point size of -1, and Qt accepts only positive sizes; the lower
  // bound of 1 covers that. A 10 point base gives 13.
  tf.setPointSizeF(std::max(1.0, base.pointSizeF() * 1.3));
  tf.setBold(true);
  return tf;
}

}  // namespace

QList<LegendExportEntry> TimeSeriesWindow::_figure_legend_entries(const ChartFigureOptions& o) const {
  QList<LegendExportEntry> entries = legend_entries();
  for (LegendExportEntry& e : entries) {
    // legend_entries follows the window's trend switch, but a figure has its own option. The text
    // is therefore cleared and set again from that option alone.
    e.trend_text.reset();
    const SeriesSet::Series* s = _series->get(e.location_id);
    if (o.legend_velocities && s && s->model_fit.ok()) e.trend_text = format_model_legend(s->model_fit);
  }
  return entries;
}

// Computes where title, chart and legend go, without drawing. The order matters: the title takes
// its height first, the chart gets the rest, and the legend is placed by the plot that results.
// Sizes are in units of 1/96 inch, and text is measured for the given device.
TimeSeriesWindow::FigureLayout TimeSeriesWindow::_figure_layout(const QSizeF& size, const ChartFigureOptions& o,
                                                                const QPaintDevice* device) const {
  FigureLayout f;
  f.size = size;
  // The screen's text size up from a figure of about 13 × 8.5 cm; smaller figures get smaller
  // text (down to a little over half), so that the plot keeps most of the picture.
  QFont base = _chart->font();
  // For 400 × 320 the factor is 0.8, so 10 point text becomes 8; for 250 × 320 it would be 0.5 and
  // is raised to 0.55. Larger figures stay at 1.
  base.setPointSizeF(base.pointSizeF() * std::clamp(std::min(size.width() / 500, size.height() / 320), 0.55, 1.0));
  double top = 0;
  if (!o.title.isEmpty()) {
    // Measured, not guessed: the box holds the text's ascent and descent (an underscore sits
    // below the baseline), and a title wider than the figure is set smaller rather than cut.
    f.title_font = title_font(base);
    const double room = size.width() - 16;
    // Each pass shrinks the font by 8 % until the title fits or is down to 2 points. From 13
    // points that takes at most 23 passes; the counter bounds the loop in any case.
    for (int guard = 0; guard < 60; ++guard) {
      if (QFontMetricsF(f.title_font, device).horizontalAdvance(o.title) <= room || f.title_font.pointSizeF() <= 2)
        break;
      f.title_font.setPointSizeF(f.title_font.pointSizeF() * 0.92);
    }
    const QFontMetricsF fm(f.title_font, device);
    const double pad = std::max(4.0, fm.descent());
    f.title_box = QRectF(0, 0, size.width(), pad + fm.height() + pad);
    const double w = fm.horizontalAdvance(o.title);
    // Centred, but not starting left of 8, which matters when even the smallest size is too wide.
    f.title_baseline = QPointF(std::max(8.0, (size.width() - w) / 2), pad + fm.ascent());
    // The metrics give the box relative to the baseline's start, so it is moved to where the title
    // is drawn.
    f.title_text = fm.boundingRect(o.title).translated(f.title_baseline);
    top = f.title_box.bottom();
  }
  const QRectF area(0, top, size.width(), std::max(1.0, size.height() - top));
  f.chart = _chart->layout(area, base, device);
  // Returning with f.legend still empty is how _paint_chart_figure learns that there is no legend
  // to draw.
  if (!o.legend_inside) return f;
  QList<LegendExportEntry> entries = _figure_legend_entries(o);
  if (entries.isEmpty()) return f;
  // As many rows as the plot's height holds; the rest are counted below them.
  const auto fit = [&](const QFont& font, double room) {
    const QFontMetricsF lm(font, device);
    f.legend_font = font;
    f.legend_rows = int(entries.size());
    QSize ls = _legend_size(entries, font);
    while (f.legend_rows > 1 && ls.height() + (f.legend_rows < entries.size() ? lm.height() : 0) > room) {
      // Estimates the row count from the height ratio, cutting by at least 5 % so that the loop
      // moves on. With 20 rows of 26, 536 high, and room for 300 it tries 11; these take 302, so
      // it tries 10, which take 276 and leave space for the line counting the other 10. One row
      // stays even if it does not fit.
      f.legend_rows = std::max(1, int(f.legend_rows * std::min(0.95, room / std::max(1, ls.height()))));
      ls = _legend_size(entries.mid(0, f.legend_rows), font);
    }
    f.legend_hidden = int(entries.size()) - f.legend_rows;
    // The lambda may run twice on the same layout, and the second run may have room for all rows.
    f.legend_more.clear();
    QSizeF box(ls);
    if (f.legend_hidden > 0) {
      f.legend_more = QStringLiteral("ほか %1 系列").arg(f.legend_hidden);
      box = QSizeF(std::max(box.width(), lm.horizontalAdvance(f.legend_more) + 16), box.height() + lm.height());
    }
    return box;
  };
  // Leaves a gap of 6 above and below the legend inside the plot.
  QSizeF box = fit(base, f.chart.plot.height() - 12);
  // Inside, in the first corner of the plot that no point or line crosses; else beside the plot,
  // set smaller when it would take more than a third of the figure's width.
  const QRectF plot = f.chart.plot;
  // The order is the preference: top right, top left, bottom right, bottom left.
  const QPointF corners[] = {{plot.right() - box.width() - 6, plot.top() + 6},
                             {plot.left() + 6, plot.top() + 6},
                             {plot.right() - box.width() - 6, plot.bottom() - box.height() - 6},
                             {plot.left() + 6, plot.bottom() - box.height() - 6}};
  if (box.width() + 12 <= plot.width() && box.height() + 12 <= plot.height())
    for (const QPointF& c : corners) {
      const QRectF r(c, box);
      if (_chart->points_inside(r, f.chart) == 0) {
        f.legend = r;
        return f;
      }
    }
  // Beside: drawn smaller (to half its size) when it would take more than two fifths of the width.
  f.legend_scale = std::clamp(area.width() * 0.4 / std::max(1.0, box.width()), 0.5, 1.0);
  // Fitted again in unscaled units: a plot 240 high at scale 0.8 has room for 300, so more rows
  // may be listed than inside the plot. The next line turns the box back into figure units.
  box = fit(base, plot.height() / f.legend_scale);
  box *= f.legend_scale;
  const double pad = 4;
  // The chart is laid out a second time with the legend's width and gap passed in, so the plot
  // position used below must be read from this new layout.
  f.chart = _chart->layout(area, base, device, box.width() + pad);
  f.legend = QRectF(QPointF(area.right() - pad - box.width(), f.chart.plot.top()), box);
  f.legend_outside = true;
  return f;
}

TimeSeriesWindow::FigureLayout TimeSeriesWindow::figure_layout(const ChartFigureOptions& o) const {
  // The page the figures are drawn on: 96 dpi, the printed size.
  QImage page(1, 1, QImage::Format_ARGB32_Premultiplied);
  // QImage stores its resolution in dots per metre: 96 / 0.0254 is rounded to 3780. The single
  // pixel is not drawn on; the image only supplies the resolution for measuring text.
  const int dpm = int(std::lround(96 / 0.0254));
  page.setDotsPerMeterX(dpm);
  page.setDotsPerMeterY(dpm);
  return _figure_layout(QSizeF(o.width_cm / 2.54 * 96, o.height_cm / 2.54 * 96), o, &page);
}

// Draws the whole figure in units of 1/96 inch. The layout is computed here from the painter's own
// device, so that device has to report 96 dpi while this runs.
void TimeSeriesWindow::_paint_chart_figure(QPainter& p, const QSizeF& size, const ChartFigureOptions& o) {
  const FigureLayout f = _figure_layout(size, o, p.device());
  p.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
  if (!o.title.isEmpty()) {
    p.save();
    p.setFont(f.title_font);
    p.setPen(Qt::black);
    p.drawText(f.title_baseline, o.title);
    p.restore();
  }
  // The figure is the data: no date marker of the map, no hover read-out.
  _chart->paint(p, f.chart, {.map_date = false, .hover = false});
  if (f.legend.isEmpty()) return;
  // The same entries in the same order as the layout measured, cut to the number of rows it found
  // room for.
  const QList<LegendExportEntry> entries = _figure_legend_entries(o).mid(0, f.legend_rows);
  p.save();
  p.setPen(QPen(QColor(160, 160, 160), 1));
  p.setBrush(QColor(255, 255, 255, 230));
  // The frame is drawn before the painter is scaled, because f.legend is already in figure units.
  // The rows are laid out unscaled and need the scaling that follows.
  p.drawRect(f.legend);
  p.restore();
  const QFont& font = f.legend_font;
  p.save();
  p.translate(f.legend.topLeft());
  p.scale(f.legend_scale, f.legend_scale);
  _paint_legend(p, QPoint(0, 0), entries, font);
  if (!f.legend_more.isEmpty()) {
    const QFontMetricsF lm(font, p.device());
    p.setFont(font);
    p.setPen(Qt::black);
    // The legend's height is divided by the scale because the painter is scaled here: 240 at 0.8
    // is 300 in these units. The line goes into the space that the layout added below the last
    // row.
    p.drawText(QPointF(8, f.legend.height() / f.legend_scale - lm.descent() - 4), f.legend_more);
  }
  p.restore();
}

QImage TimeSeriesWindow::render_chart_figure(const ChartFigureOptions& o) {
  const QSize px = o.pixel_size();
  // Drawn on a 96 dpi page and scaled up: fonts keep their printed size at any resolution.
  const double scale = o.dpi / 96.0;
  QImage img(px, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  // Measured on the 96 dpi page the layout is made for; the file records the chosen resolution.
  const int page_dpm = int(std::lround(96 / 0.0254));
  // Fonts turn points into pixels by this value. If the chosen resolution were set already,
  // p.scale would enlarge the text a second time.
  img.setDotsPerMeterX(page_dpm);
  img.setDotsPerMeterY(page_dpm);
  {
    // The inner block ends the painter before the image's resolution is changed and the image is
    // returned.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale, scale);
    // The size is taken back from the whole pixels, not from the centimetres, so the figure covers
    // the image to its edge despite rounding.
    _paint_chart_figure(p, QSizeF(px.width() / scale, px.height() / scale), o);
  }
  // Changes only the resolution recorded in the image, not its pixels; 300 dpi becomes 11811 dots
  // per metre.
  const int dpm = int(std::lround(o.dpi / 0.0254));
  img.setDotsPerMeterX(dpm);
  img.setDotsPerMeterY(dpm);
  return img;
}

// SVG and PDF are drawn straight into the file as vectors, and any other format is rendered to an
// image and written as PNG. Failures are reported to the user here.
bool TimeSeriesWindow::save_chart_figure(const QString& path, const QString& format, const ChartFigureOptions& o) {
  if (format == QLatin1String("SVG") || format == QLatin1String("PDF")) {
    AtomicFile file(path);
    if (!file.open()) {
      report_save_error(this, path, file.error_text());
      return false;
    }
    // One unit per 1/96 inch: the figure's printed size whatever the resolution; text and lines
    // stay vectors.
    const QSizeF size(o.width_cm / 2.54 * 96, o.height_cm / 2.54 * 96);
    // The painter lives only inside the lambda. Its end makes the SVG generator or PDF writer
    // finish the document, which has to happen before the commit.
    const auto paint = [&](QPaintDevice& device) {
      QPainter p(&device);
      p.setRenderHint(QPainter::Antialiasing);
      _paint_chart_figure(p, size, o);
    };
    if (format == QLatin1String("SVG")) {
      QSvgGenerator gen;
      XmlCharFilter xml(&file);  // the names are the user's: only characters XML allows reach the file
      gen.setOutputDevice(&xml);
      gen.setSize(size.toSize());
      // The size above is rounded to whole units, whereas the view box keeps the exact one that
      // the figure is laid out for.
      gen.setViewBox(QRectF(QPointF(0, 0), size));
      gen.setResolution(96);
      gen.setTitle(o.title.toHtmlEscaped());  // written into the document as given
      paint(gen);
    } else {
      QPdfWriter pdf(&file);
      // Makes one painter unit 1/96 inch, as _paint_chart_figure expects; with the margins at
      // zero, its origin is the corner of the page.
      pdf.setResolution(96);
      pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
      // Centimetres to millimetres: a width of 13 becomes 130.
      pdf.setPageSize(QPageSize(QSizeF(o.width_cm * 10, o.height_cm * 10), QPageSize::Millimeter));
      pdf.setTitle(o.title);
      pdf.setCreator(APP_NAME);
      paint(pdf);
    }
    if (!file.commit()) {
      report_save_error(this, path, file.error_text());
      return false;
    }
    return true;
  }
  // Checked before render_chart_figure allocates the image, whose pixel count grows with the
  // resolution. The vector formats above have no such image and skip the check.
  if (refuse_too_large_figure(this, o)) return false;
  const PictureSave saved = save_picture(render_chart_figure(o), path, "PNG");
  if (!saved.ok) {
    report_save_error(this, path, saved.error.isEmpty() ? SAVE_FAILED : saved.error);
    return false;
  }
  return true;
}
