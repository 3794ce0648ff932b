// Saving from the time-series window: the save pop-up, the CSV table, the chart image and the
// legend image, and the last-save folder shared with the viewer.
#include "app_info.h"
#include "atomic_file.h"
#include "log.h"
#include "qtutils.h"
#include "time_series_window.h"

#include <QApplication>
#include <QChartView>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineSeries>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

// ---- pop-up --------------------------------------------------------------------------------------

void TimeSeriesWindow::_create_save_popup() {
  _save_popup_items = {
      {QStringLiteral("chart_csv"), QStringLiteral("グラフをCSVとして保存")},
      {QStringLiteral("chart_image"), QStringLiteral("グラフを画像（PNG/JPG）として保存")},
  };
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
  _save_popup_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _save_popup_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _save_popup_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _save_popup_list->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  for (const auto& [key, label] : std::as_const(_save_popup_items)) {
    auto* item = new QListWidgetItem(QStringLiteral("  ") + label, _save_popup_list);
    item->setData(Qt::UserRole, key);
  }
  layout->addWidget(_save_popup_title);
  layout->addWidget(_save_popup_list);
  // Styles that activate on a single click send both signals for one click: only the first, while
  // the pop-up is still up, runs the entry.
  auto run = [this](QListWidgetItem* item) {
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
  QWidget* button = toolbar ? toolbar->widgetForAction(save_action) : nullptr;
  if (!toolbar || !button) {
    _save_popup->move(mapToGlobal(QPoint(20, 80)));
    _save_popup->show();
    return;
  }
  const QPoint anchor = button->mapToGlobal(QPoint(0, button->height())) + QPoint(0, 1);
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = this->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect bounds = frameGeometry();
  if (screen) bounds = bounds.intersected(screen->availableGeometry());
  bounds.adjust(4, 4, -4, -4);

  const QFontMetrics fm(_save_popup_list->font());
  int widest = 0;
  for (const auto& item : std::as_const(_save_popup_items))
    widest = std::max(widest, fm.horizontalAdvance(QStringLiteral("  ") + item.second));
  const int list_text = _save_popup_items.isEmpty() ? 220 + 24 : widest + 24;
  const int inner_w = std::max({_save_popup_title->sizeHint().width(), list_text, 260});
  int row_h = _save_popup_list->count() > 0 ? _save_popup_list->sizeHintForRow(0) : 0;
  if (row_h <= 0) row_h = 24;
  const int content_h = row_h * std::max(1, int(_save_popup_items.size())) + 4;
  const int title_h = _save_popup_title->sizeHint().height();
  const int limit = std::min(int(bounds.height() * 0.7), 300);
  const int list_h = std::min(content_h, std::max(80, limit - title_h - 2 - 6));
  _save_popup_list->setFixedSize(inner_w, list_h);
  const QSize frame(inner_w + 4, title_h + 2 + list_h + 4);
  _save_popup->setFixedSize(frame);
  const int x = std::clamp(anchor.x(), bounds.left(), std::max(bounds.left(), bounds.right() - frame.width()));
  const int y = std::clamp(anchor.y(), bounds.top(), std::max(bounds.top(), bounds.bottom() - frame.height()));
  _save_popup->move(x, y);
  {
    const QSignalBlocker block(_save_popup_list);
    _save_popup_list->setCurrentRow(0);
  }
  QPointer<QFrame> popup(_save_popup);
  QTimer::singleShot(0, this, [popup] {
    if (popup) popup->show();
  });
  QPointer<QListWidget> list(_save_popup_list);
  QTimer::singleShot(0, this, [list] {
    if (list) list->setFocus();
  });
}

void TimeSeriesWindow::_on_save_popup_item_activated(QListWidgetItem* item) {
  if (!item) return;
  const QString key = item->data(Qt::UserRole).toString();
  if (key.isEmpty()) return;
  _save_popup->hide();
  if (key == QLatin1String("chart_image")) {
    const auto chosen = _prompt_save_image_path(QStringLiteral("グラフを画像として保存"));
    if (!chosen) return;
    _save_chart_image(chosen->first, chosen->second);
    _remember_last_save_dir(chosen->first);
  } else if (key == QLatin1String("chart_csv")) {
    const auto path = _prompt_save_csv_path(QStringLiteral("グラフをCSVとして保存"));
    if (!path) return;
    _export_csv(*path);
    _remember_last_save_dir(*path);
  }
}

// ---- paths -----------------------------------------------------------------------------------------

QString TimeSeriesWindow::_get_last_save_dir() {
  if (!_last_save_dir.isEmpty() && QFileInfo(_last_save_dir).isDir()) return _last_save_dir;
  return QDir::homePath();
}

QString TimeSeriesWindow::_default_file_name(const QString& extension) {
  return QStringLiteral("timeseries_") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) +
         extension;
}

namespace {

std::optional<FileDialogAnswer> ask_save(QWidget* parent, const QString& title, const QString& proposed,
                                         const QString& filters) {
  QFileDialog dlg(parent, title, QDir(TimeSeriesWindow::_get_last_save_dir()).filePath(proposed), filters);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  dlg.selectFile(proposed);
  const auto answer = dialogs().exec_file_dialog(dlg);
  if (!answer || answer->files.isEmpty() || answer->files.first().isEmpty()) return std::nullopt;
  return answer;
}

const QString SAVE_FAILED = QStringLiteral("画像の保存に失敗しました．");

// How a picture's save ended: written whole; not begun (no file can be made there) or refused by
// the encoder, which the save reports as a failure; or failed while writing with the system's
// reason. Nothing is written and an older file is untouched unless it succeeded.
struct PictureSave {
  bool ok = false;
  QString error;  // the system's reason of a failed write; empty when the save reported failure
};

PictureSave save_picture(const QImage& img, const QString& path, const char* format) {
  AtomicFile file(path);
  if (!file.open()) {
    MLOG_ERROR(QStringLiteral("save failed: %1: %2").arg(path, file.error_text()));
    return {false, {}};
  }
  if (!img.save(&file, format) && file.error_text().isEmpty()) {
    file.cancel();
    return {false, {}};
  }
  if (!file.commit()) return {false, file.error_text()};
  return {true, {}};
}

void report_save_error(QWidget* parent, const QString& path, const QString& reason) {
  MLOG_ERROR(QStringLiteral("save failed: %1: %2").arg(path, reason));
  show_critical(parent, QStringLiteral("保存エラー"), reason);
}

bool ends_with(const QString& path, const char* ext) {
  return path.endsWith(QLatin1String(ext), Qt::CaseInsensitive);
}

}  // namespace

std::optional<std::pair<QString, QString>> TimeSeriesWindow::_prompt_save_image_path(const QString& title) {
  const auto answer = ask_save(this, title, _default_file_name(QStringLiteral(".png")),
                               QStringLiteral("PNG (*.png);;JPEG (*.jpg *.jpeg)"));
  if (!answer) return std::nullopt;
  QString path = answer->files.first();
  const QString filter = answer->selected_filter.toLower();
  if (filter.contains(QLatin1String("jpeg")) || filter.contains(QLatin1String("jpg")) || ends_with(path, ".jpg") ||
      ends_with(path, ".jpeg")) {
    if (!ends_with(path, ".jpg") && !ends_with(path, ".jpeg")) path += QStringLiteral(".jpg");
    return std::make_pair(path, QStringLiteral("JPG"));
  }
  if (!ends_with(path, ".png")) path += QStringLiteral(".png");
  return std::make_pair(path, QStringLiteral("PNG"));
}

std::optional<QString> TimeSeriesWindow::_prompt_save_csv_path(const QString& title) {
  const auto answer = ask_save(this, title, _default_file_name(QStringLiteral(".csv")), QStringLiteral("CSV (*.csv)"));
  if (!answer) return std::nullopt;
  QString path = answer->files.first();
  if (!ends_with(path, ".csv")) path += QStringLiteral(".csv");
  return path;
}

QString TimeSeriesWindow::legend_path_for(const QString& chart_path) {
  const QFileInfo fi(chart_path);
  const QString suffix = fi.suffix();
  const QString stem = suffix.isEmpty() ? chart_path : chart_path.left(chart_path.size() - suffix.size() - 1);
  return stem + QStringLiteral("_legend") + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
}

// ---- CSV -------------------------------------------------------------------------------------------

bool TimeSeriesWindow::_export_csv(const QString& path) {
  QList<ExportSeries> series;
  const std::vector<double> x = date_x_ms();
  for (const QString& id : std::as_const(_bundle_order)) {
    const SeriesBundle& b = _bundles_by_id[id];
    if (!b.line->isVisible() || !b.read) continue;
    ExportSeries s;
    const LocationEntry* e = model->get(id);
    if (e) {
      s.lat = e->lat;
      s.lon = e->lon;
    }
    s.name = e && !e->name.isEmpty() ? e->name : b.line->name();
    // Dates left out for every series are not rows; a date without a value is an empty cell.
    const SeriesValues v = charted_values(b);
    for (size_t i = 0; i < x.size(); ++i) {
      if (!_reader->usable(int(i))) continue;
      s.x_ms.push_back(x[i]);
      s.values.push_back(i < v.size() ? v[i] : std::nullopt);
    }
    series.append(s);
  }
  const QList<ExportRow> rows = build_export_rows(series);
  if (rows.isEmpty()) {
    show_information(this, QStringLiteral("CSV"),
                     QStringLiteral("出力対象のデータがありません．凡例で系列を表示にしてください．"));
    return false;
  }
  std::optional<QString> value_header;
  if (_reference_id) {
    const LocationEntry* r = model->get(*_reference_id);
    value_header = reference_value_header(r ? r->name : _bundles_by_id[*_reference_id].line->name());
  }
  AtomicFile f(path);
  const QByteArray bytes = format_export_csv(rows, value_header);
  if (!f.open() || f.write(bytes) != bytes.size() || !f.commit()) {
    report_save_error(this, path, f.error_text());
    return false;
  }
  return true;
}

// ---- images ----------------------------------------------------------------------------------------

bool TimeSeriesWindow::_save_chart_image(const QString& path, const QString& format) {
  const bool hover_shown = _hover_item && _hover_item->isVisible();
  if (hover_shown) _hover_item->hide();  // the read-out is not part of the chart
  const QPixmap pm = chart_view->grab();
  if (hover_shown) _hover_item->show();
  const QByteArray fmt = format == QLatin1String("JPG") ? QByteArray("JPG") : QByteArray("PNG");
  const PictureSave saved = save_picture(pm.toImage(), path, fmt.constData());
  if (!saved.ok && !saved.error.isEmpty()) {
    report_save_error(this, path, saved.error);
    return false;
  }
  if (!saved.ok) {
    show_warning(this, QStringLiteral("保存エラー"), SAVE_FAILED);
    return false;
  }
  if (!ask(QStringLiteral("凡例を別画像として保存しますか？"), APP_NAME + QStringLiteral(" 時系列グラフ"))) return true;
  _save_legend_image(legend_path_for(path), format);
  return true;
}

QList<LegendExportEntry> TimeSeriesWindow::_collect_legend_export_entries() const {
  QList<LegendExportEntry> out;
  for (const QString& id : std::as_const(_bundle_order)) {
    const SeriesBundle& b = _bundles_by_id[id];
    if (!b.line->isVisible()) continue;
    LegendExportEntry e;
    e.location_id = id;
    e.name = b.line->name();
    e.color = b.line->pen().color().isValid() ? b.line->pen().color() : QColor(Qt::black);
    e.marker_shape = b.scatter ? b.scatter->markerShape() : QScatterSeries::MarkerShapeCircle;
    e.visible = true;
    if (show_trend && b.trend_fit) e.trend_text = format_velocity(*b.trend_fit);
    out.append(e);
  }
  return out;
}

bool TimeSeriesWindow::_save_legend_image(const QString& path, const QString& format) {
  const QList<LegendExportEntry> entries = _collect_legend_export_entries();
  if (entries.isEmpty()) {
    show_information(this, QStringLiteral("凡例"),
                     QStringLiteral("出力対象の凡例がありません．凡例で系列を表示にしてください．"));
    return false;
  }
  const bool png = format != QLatin1String("JPG");
  const QImage img = _render_legend_pixmap(entries, png ? LegendStyle::Transparent : LegendStyle::Plain);
  const PictureSave saved = save_picture(img, path, png ? "PNG" : "JPG");
  if (!saved.ok) {
    report_save_error(this, path, saved.error.isEmpty() ? SAVE_FAILED : saved.error);
    return false;
  }
  return true;
}

QImage TimeSeriesWindow::_render_legend_pixmap(const QList<LegendExportEntry>& entries, LegendStyle style) const {
  constexpr int margin = 8, sample_w = 58, sample_h = 20, gap = 8, extra = 6;
  const QFont font = tree->font();
  const QFontMetrics fm(font);
  struct Row {
    QString text;
    QRect box;
    int height;
  };
  QList<Row> rows;
  int widest = 1, total = 0;
  for (const LegendExportEntry& e : entries) {
    QString text = wrap_label_by_chars(e.name, legend_wrap_chars);
    if (e.trend_text) text += QLatin1Char('\n') + *e.trend_text;
    const QRect box = fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, text);
    const int h = std::max(sample_h, box.height()) + extra;
    widest = std::max(widest, box.width());
    total += h;
    rows.append({text, box, h});
  }
  QImage img(margin + sample_w + gap + widest + margin, margin + total + margin, QImage::Format_ARGB32);
  img.fill(style == LegendStyle::Transparent ? QColor(0, 0, 0, 0) : QColor(Qt::white));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(font);
  int y = margin;
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const Row& r = rows[i];
    paint_series_preview(p, QRect(margin, y + (r.height - sample_h) / 2, sample_w, sample_h), entries[i].color,
                         entries[i].marker_shape);
    p.setPen(QPen(Qt::black, 1));
    p.drawText(QRect(margin + sample_w + gap, y + (r.height - r.box.height()) / 2, widest, r.box.height()),
               Qt::AlignLeft | Qt::AlignVCenter, r.text);
    y += r.height;
  }
  return img;
}
