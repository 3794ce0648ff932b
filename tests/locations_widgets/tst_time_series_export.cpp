#include "atomic_file.h"
#include "image_viewer.h"
#include "location_input_dialog.h"
#include "location_registration_controller.h"
#include "log.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"
#include "ts_fixture.h"

#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QXmlStreamReader>
#include <QListWidget>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>

#include <gdal_priv.h>

#include <cerrno>
#include <cmath>
#include <cstring>

using namespace ts_fixture;
using Pixels = QList<std::pair<int, int>>;

namespace {

QStringList lines_of(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray b = f.readAll();
  if (!b.startsWith("\xEF\xBB\xBF")) return {QStringLiteral("no BOM")};
  QStringList l = QString::fromUtf8(b.mid(3)).split(QStringLiteral("\r\n"));
  if (!l.isEmpty() && l.last().isEmpty()) l.removeLast();
  return l;
}

QByteArray magic(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.read(4) : QByteArray();
}

const QByteArray PNG_MAGIC("\x89PNG", 4);
const QByteArray JPEG_MAGIC("\xFF\xD8\xFF", 3);

// Stands in for the viewer window in the folder exchange: the same accept rules and signal, tied to
// the controller as the window ties itself.
class FakeViewer : public QWidget {
  Q_OBJECT
 public:
  static inline QString folder;
  int emitted = 0;
  void remember_last_save_dir(const QString& path) {
    const QFileInfo fi(path);
    if (!fi.isFile() || fi.absolutePath() == folder) return;
    folder = fi.absolutePath();
    ++emitted;
    emit lsd_changed(path);
  }
 signals:
  void lsd_changed(const QString& path);
};

}  // namespace

class TestTimeSeriesExport : public QObject {
  Q_OBJECT
 private slots:
  void popup();
  void csv_data();
  void csv();
  void image_paths_data();
  void image_paths();
  void legend_images();
  void wide_csv();
  void locations_csv();
  void figure();
  void figure_layout_data();
  void figure_layout();
  void too_large_figure_data();
  void too_large_figure();
  void svg_figure_is_xml_data();
  void svg_figure_is_xml();
  void write_failure_keeps_file_data();
  void write_failure_keeps_file();
  void last_folder();
  void real_time_series();
};

void TestTimeSeriesExport::popup() {
  Folder f(1);
  Chart c(f, {{0, 0}});
  TimeSeriesWindow& w = *c.w;
  QFrame* popup = w.save_popup();
  auto* list = popup->findChild<QListWidget*>();
  QCOMPARE(popup->objectName(), QStringLiteral("ts_save_popup"));
  QCOMPARE(popup->findChild<QLabel*>()->text(), QStringLiteral("保存"));
  QCOMPARE(list->count(), 5);
  QCOMPARE(list->item(4)->text(), QStringLiteral("  地点をCSVで保存"));
  QCOMPARE(list->item(0)->text(), QStringLiteral("  グラフをCSVとして保存"));
  QCOMPARE(list->item(1)->data(Qt::UserRole).toString(), QStringLiteral("chart_image"));
  QVERIFY(!popup->isVisible());
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  w.save_action()->trigger();
  QTRY_VERIFY(popup->isVisible());
  QCOMPARE(list->currentRow(), 0);
  QVERIFY(list->width() >= 260);
  w.save_action()->trigger();
  QVERIFY(!popup->isVisible());
  // Cancelling the file dialog writes nothing and asks nothing more.
  ScopedDialogs d;
  d->push_file(std::nullopt);
  run_entry(w, "chart_csv");
  QCOMPARE(d->asked().size(), 1);
  QCOMPARE(d->asked()[0].title, QStringLiteral("グラフをCSVとして保存"));
  QCOMPARE(d->asked()[0].filters, QStringList{"CSV (*.csv)"});
  QVERIFY(d->file_dialogs()[0].selected.first().contains(QRegularExpression("timeseries_\\d{8}_\\d{6}\\.csv$")));
}

// Locations on pixels (row, col) of the fixture, values row·5 + col + 10·k on date k (3 dates).
void TestTimeSeriesExport::csv_data() {
  QTest::addColumn<Pixels>("pixels");
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QList<bool>>("shown");
  QTest::addColumn<int>("reference");
  QTest::addColumn<QStringList>("rows");  // name,date,value — coordinates checked separately
  using P = Pixels;
  QTest::newRow("two × three dates, by name then date")
      << P{{1, 1}, {0, 2}} << QStringList{"B", "A"} << QList<bool>{true, true} << -1
      << QStringList{"A,2023-02-01,2.000", "A,2023-02-02,12.000", "A,2023-02-03,22.000",
                     "B,2023-02-01,6.000", "B,2023-02-02,16.000", "B,2023-02-03,26.000"};
  QTest::newRow("two 地点1 interleave by date")
      << P{{1, 1}, {0, 2}} << QStringList{"地点1", "地点1"} << QList<bool>{true, true} << -1
      << QStringList{"地点1,2023-02-01,6.000",  "地点1,2023-02-01,2.000",  "地点1,2023-02-02,16.000",
                     "地点1,2023-02-02,12.000", "地点1,2023-02-03,26.000", "地点1,2023-02-03,22.000"};
  QTest::newRow("hidden series left out")
      << P{{1, 1}, {0, 2}} << QStringList{"B", "A"} << QList<bool>{true, false} << -1
      << QStringList{"B,2023-02-01,6.000", "B,2023-02-02,16.000", "B,2023-02-03,26.000"};
  QTest::newRow("outside the files: empty cells, not 0")
      << P{{9, 9}} << QStringList{"far"} << QList<bool>{true} << -1
      << QStringList{"far,2023-02-01,", "far,2023-02-02,", "far,2023-02-03,"};
  QTest::newRow("reference: relative values")
      << P{{1, 1}, {0, 2}} << QStringList{"B", "A"} << QList<bool>{true, true} << 1
      << QStringList{"A,2023-02-01,0.000", "A,2023-02-02,0.000", "A,2023-02-03,0.000",
                     "B,2023-02-01,4.000", "B,2023-02-02,4.000", "B,2023-02-03,4.000"};
  QTest::newRow("only hidden series: nothing written")
      << P{{1, 1}} << QStringList{"B"} << QList<bool>{false} << -1 << QStringList{};
}

void TestTimeSeriesExport::csv() {
  QFETCH(Pixels, pixels);
  QFETCH(QStringList, names);
  QFETCH(QList<bool>, shown);
  QFETCH(int, reference);
  QFETCH(QStringList, rows);
  Folder f(3, 10.0);
  Chart c(f, pixels, names);
  for (int k = 0; k < shown.size(); ++k) c.model.set_visible(c.id(k), shown[k]);
  if (reference >= 0) c.w->set_reference(c.id(reference));
  c.settle();
  QTemporaryDir out;
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out.filePath("table")}, "CSV (*.csv)"});
  run_entry(*c.w, "chart_csv");
  const QString path = out.filePath("table.csv");
  if (rows.isEmpty()) {
    QVERIFY(!QFile::exists(path));
    QCOMPARE(d->asked().last().title, QStringLiteral("CSV"));
    QCOMPARE(d->asked().last().text, QStringLiteral("出力対象のデータがありません．凡例で系列を表示にしてください．"));
    QCOMPARE(d->asked().last().icon, QMessageBox::Information);
    return;
  }
  QCOMPARE(d->asked().size(), 1);  // no box after a successful export
  QStringList lines = lines_of(path);
  QCOMPARE(lines.size(), rows.size() + 1);
  QCOMPARE(lines.takeFirst(),
           QStringLiteral("緯度,経度,地点名,日付,") +
               (reference >= 0 ? reference_value_header(names[reference]) : QStringLiteral("変動量")));
  QStringList got;
  for (const QString& l : std::as_const(lines)) {
    const QStringList cells = l.split(',');
    QCOMPARE(cells.size(), 5);
    const int k = names.indexOf(cells[2]) >= 0 && names.count(cells[2]) == 1 ? int(names.indexOf(cells[2])) : -1;
    if (k >= 0) {  // the model's coordinates, shortest form
      QCOMPARE(cells[0], format_shortest(c.model.get(c.id(k))->lat));
      QCOMPARE(cells[1], format_shortest(c.model.get(c.id(k))->lon));
    }
    got << cells.mid(2).join(',');
  }
  QCOMPARE(got, rows);
  // The header comes first, with or without a reference.
  QVERIFY(lines_of(path).first().startsWith(QStringLiteral("緯度,")));
  QCOMPARE(TimeSeriesWindow::shared_save_folder()->remembered(), out.path());
}

void TestTimeSeriesExport::image_paths_data() {
  QTest::addColumn<QString>("filter");
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("saved");
  QTest::addColumn<bool>("jpeg");
  const QString png = "PNG (*.png)", jpg = "JPEG (*.jpg *.jpeg)";
  QTest::newRow("JPEG filter, chart") << jpg << "chart"
                                      << "chart.jpg" << true;
  QTest::newRow("PNG filter, chart.jpg") << png << "chart.jpg"
                                         << "chart.jpg" << true;
  QTest::newRow("JPEG filter, chart.png") << jpg << "chart.png"
                                          << "chart.png.jpg" << true;
  QTest::newRow("PNG filter, chart") << png << "chart"
                                     << "chart.png" << false;
  QTest::newRow("PNG filter, upper-case .JPEG") << png << "chart.JPEG"
                                                << "chart.JPEG" << true;
  QTest::newRow("PNG filter, chart.PNG") << png << "chart.PNG"
                                         << "chart.PNG" << false;
}

void TestTimeSeriesExport::image_paths() {
  QFETCH(QString, filter);
  QFETCH(QString, typed);
  QFETCH(QString, saved);
  QFETCH(bool, jpeg);
  Folder f(2);
  Chart c(f, {{0, 0}});
  QTemporaryDir out;
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out.filePath(typed)}, filter});
  d->push_button(QMessageBox::No);  // no legend
  run_entry(*c.w, "chart_image");
  QCOMPARE(d->asked()[0].title, QStringLiteral("グラフを画像として保存"));
  QCOMPARE(d->asked()[0].filters, QStringList({"PNG (*.png)", "JPEG (*.jpg *.jpeg)"}));
  QCOMPARE(d->asked()[1].text, QStringLiteral("凡例を別画像として保存しますか？"));
  QCOMPARE(d->asked()[1].title, QStringLiteral("Mirelo 時系列グラフ"));
  QCOMPARE(QDir(out.path()).entryList(QDir::Files), QStringList{saved});
  QCOMPARE(magic(out.filePath(saved)).left(jpeg ? 3 : 4), jpeg ? JPEG_MAGIC : PNG_MAGIC);
  QCOMPARE(QImage(out.filePath(saved)).size(), c.w->chart()->size());
}

// The wide table through the pop-up: a date column and one column per shown location.
void TestTimeSeriesExport::wide_csv() {
  Folder f(3, 10.0, {{1, 6}});
  Chart c(f, {{0, 0}, {1, 1}, {3, 4}}, {"P", "Q", "R"});
  c.model.set_visible(c.id(2), false);
  c.settle();
  QTemporaryDir out;
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out.filePath("wide")}, "CSV (*.csv)"});
  run_entry(*c.w, "chart_csv_wide");
  QCOMPARE(d->asked()[0].title, QStringLiteral("グラフをCSV（日付×地点の表）として保存"));
  // Q (pixel 6) has no value on the second date.
  QCOMPARE(lines_of(out.filePath("wide.csv")),
           QStringList({"日付,P,Q", "2023-02-01,0.000,6.000", "2023-02-02,10.000,", "2023-02-03,20.000,26.000"}));
  // Relative to a reference, the headers say so.
  c.w->set_reference(c.id(0));
  c.settle();
  d->push_file(FileDialogAnswer{{out.filePath("rel.csv")}, "CSV (*.csv)"});
  run_entry(*c.w, "chart_csv_wide");
  QCOMPARE(lines_of(out.filePath("rel.csv")).first(), QStringLiteral("日付,P（基準点との差）,Q（基準点との差）"));
  QCOMPARE(lines_of(out.filePath("rel.csv")).last(), QStringLiteral("2023-02-03,0.000,6.000"));
  // Nothing shown: the "CSV" box and no file.
  c.model.set_all_visible(false);
  c.settle();
  d->push_file(FileDialogAnswer{{out.filePath("none.csv")}, "CSV (*.csv)"});
  run_entry(*c.w, "chart_csv_wide");
  QCOMPARE(d->asked().last().title, QStringLiteral("CSV"));
  QVERIFY(!QFile::exists(out.filePath("none.csv")));
}

// Every location, hidden ones too, in the import's format: our own import reads back the same
// locations in the same order, names and coordinates.
void TestTimeSeriesExport::locations_csv() {
  Folder f(2);
  Chart c(f, {{0, 0}, {1, 1}, {3, 4}}, {"P", "=Q,1", "R"});
  c.model.set_visible(c.id(2), false);
  c.settle();
  QTemporaryDir out;
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out.filePath("locs")}, "CSV (*.csv)"});
  run_entry(*c.w, "locations_csv");
  QCOMPARE(d->asked()[0].title, QStringLiteral("地点をCSVで保存"));
  const QList<CsvLocation> back = LocationModel::read_locations_from_csv(out.filePath("locs.csv"));
  QCOMPARE(back.size(), 3);
  const QList<const LocationEntry*> entries = std::as_const(c.model).entries();
  for (int i = 0; i < 3; ++i) {
    QCOMPARE(back[i].lat, entries[i]->lat);
    QCOMPARE(back[i].lon, entries[i]->lon);
    QCOMPARE(back[i].name, std::optional<QString>(entries[i]->name));
  }
  // No location: the "CSV" box and no file.
  c.model.clear();
  c.settle();
  d->push_file(FileDialogAnswer{{out.filePath("none.csv")}, "CSV (*.csv)"});
  run_entry(*c.w, "locations_csv");
  QCOMPARE(d->asked().last().title, QStringLiteral("CSV"));
  QVERIFY(!QFile::exists(out.filePath("none.csv")));
}

// The figure: the chosen printed size at the chosen resolution, the title over the chart, the
// legend inside the plot on request; PNG with its resolution recorded, and SVG.
void TestTimeSeriesExport::figure() {
  Folder f(4, 10.0);
  Chart c(f, {{0, 0}, {1, 1}}, {"P", "Q"});
  c.w->resize(900, 600);
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  c.settle();
  const QSizeF shown = c.w->chart()->size();
  // Named after the stack (its folder and date span), not after the file the map shows.
  QCOMPARE(c.w->default_figure_title(),
           QFileInfo(f.dir.path()).fileName() + QStringLiteral("  2023-02-01〜2023-02-04"));
  c.w->set_reference(c.id(1));
  QCOMPARE(c.w->default_figure_title(),
           QFileInfo(f.dir.path()).fileName() + QStringLiteral("  2023-02-01〜2023-02-04（基準点: Q）"));
  c.w->set_reference(std::nullopt);
  c.settle();

  QTemporaryDir out;
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& fd = dynamic_cast<ChartFigureDialog&>(dlg);
    if (fd.pixels->text() != QStringLiteral("1890 × 1181（PNG）")) return int(QDialog::Rejected);
    fd.title->setText(QStringLiteral("図の題"));
    fd.accept();
    return fd.result();
  });
  d->push_file(FileDialogAnswer{{out.filePath("fig")}, "PNG (*.png)"});
  run_entry(*c.w, "chart_figure");
  QCOMPARE(d->asked().last().title, QStringLiteral("グラフを図として保存"));
  QCOMPARE(d->asked().last().filters, QStringList({"PNG (*.png)", "SVG (*.svg)", "PDF (*.pdf)"}));
  const QImage img(out.filePath("fig.png"));
  QCOMPARE(img.size(), QSize(1890, 1181));  // 16 × 10 cm at 300 dpi
  QCOMPARE(img.dotsPerMeterX(), 11811);
  // The picture is laid out at its own size; the window's chart is back at its size.
  QCOMPARE(c.w->chart()->size(), shown);
  // Black title text in the band above the chart, none without a title (the series are coloured).
  auto dark_in = [](const QImage& im, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QRgb p = im.pixel(x, y);
        n += std::max({qRed(p), qGreen(p), qBlue(p)}) < 80;
      }
    return n;
  };
  const QRect title_band(0, 0, img.width(), 40);
  QVERIFY(dark_in(img, title_band) > 50);
  ChartFigureOptions o = c.w->figure_options();
  QCOMPARE(o.title, QStringLiteral("図の題"));
  o.title.clear();
  o.legend_inside = false;
  const QImage bare = c.w->render_chart_figure(o);
  QCOMPARE(dark_in(bare, title_band), 0);
  // The legend inside the plot, in a corner free of data, with the velocities.
  o.legend_inside = true;
  const QImage with_legend = c.w->render_chart_figure(o);
  const double scale = o.dpi / 96.0;
  const auto on_page = [scale](const QRectF& r) {
    return QRectF(r.topLeft() * scale, r.size() * scale).toAlignedRect();
  };
  const TimeSeriesWindow::FigureLayout fl = c.w->figure_layout(o);
  QVERIFY(!fl.legend.isEmpty() && fl.chart.plot.contains(fl.legend));
  const QRect corner = on_page(fl.legend);
  QVERIFY(dark_in(with_legend, corner) > dark_in(bare, corner) + 100);
  o.legend_velocities = false;
  QVERIFY(dark_in(c.w->render_chart_figure(o), on_page(c.w->figure_layout(o).legend)) < dark_in(with_legend, corner));
  // A different size and resolution.
  o.width_cm = 8;
  o.height_cm = 6;
  o.dpi = 150;
  QCOMPARE(c.w->render_chart_figure(o).size(), QSize(472, 354));

  // SVG: a vector picture of the printed size with the title.
  d->push_dialog([](QDialog& dlg) {
    dynamic_cast<ChartFigureDialog&>(dlg).title->setText(QStringLiteral("図の題"));
    return int(QDialog::Accepted);
  });
  d->push_file(FileDialogAnswer{{out.filePath("fig")}, "SVG (*.svg)"});
  run_entry(*c.w, "chart_figure");
  QFile svg(out.filePath("fig.svg"));
  QVERIFY(svg.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(svg.readAll());
  QVERIFY(text.contains(QStringLiteral("<svg")));
  QVERIFY(text.contains(QStringLiteral("width=\"160")));  // millimetres
  QVERIFY(text.contains(QStringLiteral("<title>図の題</title>")));
  QCOMPARE(c.w->chart()->size(), shown);
  // PDF: one page of the printed size (16 × 10 cm is 453.5 × 283.5 points), with its fonts.
  d->push_dialog([](QDialog& dlg) {
    dynamic_cast<ChartFigureDialog&>(dlg).title->setText(QStringLiteral("figure_title"));
    return int(QDialog::Accepted);
  });
  d->push_file(FileDialogAnswer{{out.filePath("fig")}, "PDF (*.pdf)"});
  run_entry(*c.w, "chart_figure");
  QFile pdf(out.filePath("fig.pdf"));
  QVERIFY(pdf.open(QIODevice::ReadOnly));
  const QByteArray doc = pdf.readAll();
  QVERIFY(doc.startsWith("%PDF-"));
  const QRegularExpressionMatch box =
      QRegularExpression(QStringLiteral("/MediaBox \\[0 0 ([0-9.]+) ([0-9.]+)\\]")).match(QString::fromLatin1(doc));
  QVERIFY(box.hasMatch());
  // Qt keeps page sizes in whole points.
  QVERIFY(std::abs(box.captured(1).toDouble() - 453.54) <= 1 && std::abs(box.captured(2).toDouble() - 283.46) <= 1);
  QVERIFY(doc.contains("/Font"));
  // The extension picks SVG whatever the filter.
  d->push_dialog([](QDialog&) { return int(QDialog::Accepted); });
  d->push_file(FileDialogAnswer{{out.filePath("fig2.svg")}, "PNG (*.png)"});
  run_entry(*c.w, "chart_figure");
  QVERIFY(QFile::exists(out.filePath("fig2.svg")) && !QFile::exists(out.filePath("fig2.svg.png")));
}

// Figures from 8 × 5 cm to 40 × 30 cm: the title's box holds its whole text (descenders and the
// underscore), smaller rather than cut when long; the value axis's title whole with its unit; the
// legend over no point or line and no date label, inside the plot or beside it; every label inside
// the figure; no marker of the map's date.
void TestTimeSeriesExport::figure_layout_data() {
  QTest::addColumn<double>("w_cm");
  QTest::addColumn<double>("h_cm");
  QTest::addColumn<int>("dpi");
  QTest::addColumn<int>("locations");
  QTest::addColumn<QString>("title");
  QTest::newRow("8 × 5 cm, 300 dpi") << 8.0 << 5.0 << 300 << 2 << "gjpqy_ 図_題";
  QTest::newRow("16 × 10 cm, 300 dpi") << 16.0 << 10.0 << 300 << 2 << "timeseries_gjpqy";
  QTest::newRow("40 × 30 cm, 72 dpi") << 40.0 << 30.0 << 72 << 2 << "gjpqy_";
  QTest::newRow("16 × 10 cm, 20 series") << 16.0 << 10.0 << 300 << 20 << "a_long_title_gjpqy_of_many_words_and_more";
  QTest::newRow("8 × 5 cm, 20 series, long title")
      << 8.0 << 5.0 << 600 << 20 << "a_very_long_title_gjpqy_of_many_many_words_and_yet_more_words";
}

void TestTimeSeriesExport::figure_layout() {
  QFETCH(double, w_cm);
  QFETCH(double, h_cm);
  QFETCH(int, dpi);
  QFETCH(int, locations);
  QFETCH(QString, title);
  Folder f(4, 10.0);
  Pixels px;
  for (int k = 0; k < locations; ++k) px.append({k % 4, k / 4});
  Chart c(f, px);
  c.w->set_reference(c.id(0));
  c.model.update_location(c.id(0), {.name = QStringLiteral("基準にした長い名前の地点")});
  c.settle();
  c.w->set_map_date(QStringLiteral("20230202"));
  ChartFigureOptions o = c.w->figure_options();
  o.width_cm = w_cm;
  o.height_cm = h_cm;
  o.dpi = dpi;
  o.title = title;
  o.legend_inside = true;
  const TimeSeriesWindow::FigureLayout l = c.w->figure_layout(o);
  const QRectF page(QPointF(0, 0), l.size);
  QVERIFY(l.title_box.contains(l.title_text));
  QVERIFY(page.contains(l.title_box));
  QVERIFY(!l.title_box.intersects(l.chart.plot));
  // The value axis's title: every line fits the plot's height, the text and its unit whole.
  const QFontMetricsF tm(l.chart.y_title_font);
  QCOMPARE(l.chart.y_title_lines.join(QString()).remove(' '), c.w->chart()->y_title().remove(' '));
  QVERIFY(c.w->chart()->y_title().endsWith(QStringLiteral("[cm]")));
  for (const QString& line : l.chart.y_title_lines)
    QVERIFY(tm.horizontalAdvance(line) <= l.chart.y_title_box.height() + 0.01);
  QVERIFY(page.contains(l.chart.y_title_box));
  // Labels inside the figure, never over one another or the legend.
  QList<QRectF> texts;
  for (const auto& r : l.chart.y_labels) texts << r.first;
  for (const auto& r : l.chart.x_labels) texts << r.first;
  for (qsizetype i = 0; i < texts.size(); ++i) {
    QVERIFY(page.contains(texts[i]));
    QVERIFY(!texts[i].intersects(l.legend));
    for (qsizetype j = i + 1; j < texts.size(); ++j) QVERIFY(!texts[i].intersects(texts[j]));
  }
  QVERIFY(!l.legend.isEmpty() && page.contains(l.legend));
  // Beside the plot or not, the legend leaves the plot most of the figure.
  QVERIFY2(l.chart.plot.width() >= l.size.width() / 3, qPrintable(QString::number(l.chart.plot.width())));
  QCOMPARE(c.w->chart()->points_inside(l.legend, l.chart), 0);
  QCOMPARE(l.legend_rows + l.legend_hidden, locations);
  // No marker of the map's date in the figure: the column of the marker is as without it.
  const QImage with = c.w->render_chart_figure(o);
  c.w->set_map_date(QString());
  QCOMPARE(c.w->render_chart_figure(o), with);
}

// A figure whose picture would be too large to make is refused before anything is drawn, with the
// region saves' reason; its SVG, which has no pixels, is still written.
void TestTimeSeriesExport::too_large_figure_data() {
  QTest::addColumn<double>("cm");
  QTest::addColumn<int>("dpi");
  QTest::addColumn<QString>("format");
  QTest::addColumn<QString>("refusal");  // empty: written
  QTest::newRow("100 cm at 1200 dpi, PNG")
      << 100.0 << 1200 << "PNG"
      << "保存範囲が大きすぎます（47244 × 47244 画素）．図の大きさか解像度を小さくしてください．";
  QTest::newRow("35 cm at 1200 dpi, PNG")
      << 35.0 << 1200 << "PNG"
      << "保存範囲が大きすぎます（16535 × 16535 画素）．図の大きさか解像度を小さくしてください．";
  QTest::newRow("100 cm at 1200 dpi, SVG") << 100.0 << 1200 << "SVG"
                                           << "";
}

void TestTimeSeriesExport::too_large_figure() {
  QFETCH(double, cm);
  QFETCH(int, dpi);
  QFETCH(QString, format);
  QFETCH(QString, refusal);
  Folder f(3, 10.0);
  Chart c(f, {{0, 0}}, {"P"});
  ChartFigureOptions o = c.w->figure_options();
  o.width_cm = o.height_cm = cm;
  o.dpi = dpi;
  QTemporaryDir out;
  const QString path = out.filePath(format == "SVG" ? "fig.svg" : "fig.png");
  ScopedDialogs d;
  QCOMPARE(c.w->save_chart_figure(path, format, o), refusal.isEmpty());
  QCOMPARE(QFile::exists(path), refusal.isEmpty());
  if (refusal.isEmpty()) {
    QVERIFY(d->asked().isEmpty());
    return;
  }
  QCOMPARE(d->asked().size(), 1);
  QCOMPARE(d->asked()[0].title, QStringLiteral("注意"));
  QCOMPARE(d->asked()[0].text, refusal);
  QCOMPARE(d->asked()[0].icon, QMessageBox::Warning);
}

// Names (and so titles) hold what a user typed or a CSV brought, control characters included: the
// SVG figure is still a document an XML parser reads to its end, with every allowed character of
// the name in it.
void TestTimeSeriesExport::svg_figure_is_xml_data() {
  QTest::addColumn<QString>("nasty");
  QTest::addColumn<QString>("kept");  // what of it the document holds
  QTest::newRow("U+0001") << QStringLiteral("\x01") << QString();
  QTest::newRow("escape") << QStringLiteral("\x1b[31m") << QStringLiteral("[31m");
  QTest::newRow("NUL in the middle") << QString::fromUtf8("x\0y", 3) << QStringLiteral("xy");
  QTest::newRow("U+FFFE") << QString(QChar(0xFFFE)) << QString();
  QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QString(QChar(0xFFFD));
  QTest::newRow("markup characters") << QStringLiteral("<&>\"'") << QStringLiteral("<&>\"'");
  QTest::newRow("Japanese and an emoji") << QStringLiteral("地点\U0001F600") << QStringLiteral("地点\U0001F600");
}

void TestTimeSeriesExport::svg_figure_is_xml() {
  QFETCH(QString, nasty);
  QFETCH(QString, kept);
  const QString name = QStringLiteral("A") + nasty + QStringLiteral("B");
  Folder f(3, 10.0);
  Chart c(f, {{0, 0}, {1, 1}}, {name, QStringLiteral("Q")});
  c.w->resize(900, 600);
  c.settle();
  ChartFigureOptions o = c.w->figure_options();
  o.title = name;
  o.legend_inside = true;
  QTemporaryDir out;
  const QString path = out.filePath("fig.svg");
  QVERIFY(c.w->save_chart_figure(path, "SVG", o));
  QFile svg(path);
  QVERIFY(svg.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&svg);
  QString title;
  QStringList texts;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("title"))
      title = xml.readElementText();
    else if (xml.name() == QLatin1String("text"))
      texts << xml.readElementText();
  }
  QVERIFY2(!xml.hasError(), qPrintable(xml.errorString() + QStringLiteral(" at line %1").arg(xml.lineNumber())));
  const QString shown = QStringLiteral("A") + kept + QStringLiteral("B");
  QCOMPARE(title, shown);
  // The figure's title and the legend's row of the location (a text is drawn in runs of one font).
  QVERIFY2(texts.join(QString()).count(shown) >= 2, qPrintable(texts.join(QLatin1Char('|'))));
}

void TestTimeSeriesExport::legend_images() {
  Folder f(3, 10.0);
  Chart c(f, {{0, 0}, {1, 1}}, {"P", "Q"});
  QTemporaryDir out;
  for (const bool jpeg : {false, true}) {
    ScopedDialogs d;
    d->push_file(FileDialogAnswer{{out.filePath(jpeg ? "c.jpeg" : "c.png")}, "PNG (*.png)"});
    d->push_button(QMessageBox::Yes);
    run_entry(*c.w, "chart_image");
    const QString legend = out.filePath(jpeg ? "c_legend.jpeg" : "c_legend.png");
    QCOMPARE(magic(legend).left(jpeg ? 3 : 4), jpeg ? JPEG_MAGIC : PNG_MAGIC);
    const QImage img(legend);
    QVERIFY(!img.isNull());
    const QColor corner = img.pixelColor(1, 1);
    if (jpeg)
      QVERIFY(corner.red() > 245 && corner.green() > 245 && corner.blue() > 245 && corner.alpha() == 255);
    else
      QCOMPARE(corner.alpha(), 0);
    // Two rows of at least 20 + 6 pixels between the margins of 8.
    QVERIFY(img.height() >= 8 + 2 * 26 + 8);
  }
  // The sample of the first row sits at x 8 … 66 in the series colour (line at its middle height).
  const QList<LegendExportEntry> entries = c.w->legend_entries();
  QCOMPARE(entries.size(), 2);
  const QImage plain = c.w->render_legend(entries, TimeSeriesWindow::LegendStyle::Transparent);
  const int row_h = (plain.height() - 16) / 2;
  QCOMPARE(plain.pixelColor(8 + 8, 8 + row_h / 2 - 1 + (row_h - 20) % 2).rgb() & 0xffffff,
           entries[0].color.rgb() & 0xffffff);
  // With the trend lines on, the legend carries each velocity.
  c.w->set_show_trend(true);
  const QList<LegendExportEntry> with = c.w->legend_entries();
  QCOMPARE(with[0].trend_text, std::optional<QString>(QStringLiteral("3652.500 ± 0.000 cm/年")));
  QVERIFY(c.w->render_legend(with, TimeSeriesWindow::LegendStyle::Plain).height() > plain.height());
  // Nothing shown: the "凡例" box and no file.
  c.model.set_all_visible(false);
  c.settle();
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out.filePath("none.png")}, "PNG (*.png)"});
  d->push_button(QMessageBox::Yes);
  run_entry(*c.w, "chart_image");
  QCOMPARE(d->asked().last().title, QStringLiteral("凡例"));
  QCOMPARE(d->asked().last().text, QStringLiteral("出力対象の凡例がありません．凡例で系列を表示にしてください．"));
  QVERIFY(!QFile::exists(out.filePath("none_legend.png")));
  // A chart save that fails asks nothing about the legend.
  d->clear();
  d->push_file(FileDialogAnswer{{out.filePath("missing/dir/x.png")}, "PNG (*.png)"});
  run_entry(*c.w, "chart_image");
  QCOMPARE(d->asked().size(), 2);  // the file dialog and one box
  QCOMPARE(d->asked()[1].text, QStringLiteral("画像の保存に失敗しました．"));
  QCOMPARE(d->asked()[1].icon, QMessageBox::Warning);
}

// A full disk in the middle of any save of the chart window: the critical "保存エラー" box with the
// system's text, an older file byte for byte, no new file, and no question that follows a save.
void TestTimeSeriesExport::write_failure_keeps_file_data() {
  QTest::addColumn<QString>("what");
  QTest::addColumn<bool>("existing");
  for (const char* what : {"csv", "chart", "legend"}) {
    QTest::addRow("%s over existing", what) << QString::fromLatin1(what) << true;
    QTest::addRow("%s to new name", what) << QString::fromLatin1(what) << false;
  }
}

void TestTimeSeriesExport::write_failure_keeps_file() {
  QFETCH(QString, what);
  QFETCH(bool, existing);
  Folder f(3, 10.0);
  Chart c(f, {{0, 0}, {1, 1}}, {"P", "Q"});
  QTemporaryDir out;
  // The legend goes beside the chart image: a_legend.png for a.png.
  const QString path = out.filePath(what == "csv" ? "a.csv" : what == "chart" ? "a.png" : "a_legend.png");
  if (existing) {
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file");
  }
  // The legend's save is the second file made: the chart before it is written whole.
  int files = 0;
  const int failing = what == "legend" ? 2 : 1;
  AtomicFile::set_fault_hook([&](AtomicFile::Step s) {
    if (s == AtomicFile::Step::Create) ++files;
    return s == AtomicFile::Step::Write && files >= failing ? ENOSPC : 0;
  });
  ScopedDialogs d;
  if (what == "csv") {
    d->push_file(FileDialogAnswer{{path}, "CSV (*.csv)"});
    run_entry(*c.w, "chart_csv");
  } else if (what == "chart") {
    d->push_file(FileDialogAnswer{{path}, "PNG (*.png)"});
    run_entry(*c.w, "chart_image");
  } else {
    d->push_file(FileDialogAnswer{{out.filePath("a.png")}, "PNG (*.png)"});
    d->push_button(QMessageBox::Yes);
    run_entry(*c.w, "chart_image");
  }
  AtomicFile::set_fault_hook(nullptr);
  const auto& boxes = d->asked();
  QCOMPARE(boxes.last().title, QStringLiteral("保存エラー"));
  QCOMPARE(boxes.last().text, QString::fromLocal8Bit(std::strerror(ENOSPC)));
  QCOMPARE(boxes.last().icon, QMessageBox::Critical);
  // Only a chart written whole asks about its legend.
  if (what != "legend")
    for (const auto& b : boxes) QVERIFY(b.text != QStringLiteral("凡例を別画像として保存しますか？"));
  if (existing) {
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("an older file"));
  }
  // Nothing but the older file (and, for the legend, the chart written before it).
  QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), (existing ? 1 : 0) + (what == "legend"));
}

// A save into a new folder is proposed next, in this and any other window, and reaches the viewer
// through the controller; a folder deleted meanwhile gives way to the home folder.
void TestTimeSeriesExport::last_folder() {
  Folder f(1);
  QTemporaryDir base;
  QDir(base.path()).mkpath("first");
  QDir(base.path()).mkpath("second");
  FakeViewer viewer;
  ImageViewer* canvas = new ImageViewer(&viewer);
  QStatusBar* status = new QStatusBar(&viewer);
  QAction* pin = new QAction(&viewer);
  TifData tif;
  tif.load_phase(f.paths.first());
  tif.prepare_data();
  auto* ctrl = new LocationRegistrationController(
      &viewer, canvas, {[&tif] { return tif.has_render(); }, [&tif] { return tif.aff; }, [] { return 1.0; }}, status,
      pin);
  // The viewer's side of the exchange, as the viewer wires it.
  ctrl->set_window_save_dir([&viewer](const QString& path) { viewer.remember_last_save_dir(path); });
  QObject::connect(&viewer, &FakeViewer::lsd_changed, ctrl, &LocationRegistrationController::update_lsdtsw);
  ctrl->set_datadir(f.paths.first());
  // The chart as the controller opens it on the first location.
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& in = dynamic_cast<LocationInputDialog&>(dlg);
    in.lat_edit()->setText(QString::number(at(0, 0).first, 'f', 7));
    in.lon_edit()->setText(QString::number(at(0, 0).second, 'f', 7));
    return int(QDialog::Accepted);
  });
  ctrl->add_location_by_dialog();
  QPointer<TimeSeriesWindow> w = ctrl->chart_window();
  QVERIFY(w);
  w->set_die_silent(true);
  QTRY_VERIFY(w->series_ready());
  QSignalSpy lsd(w.data(), &TimeSeriesWindow::lsd_changed);

  d->push_file(FileDialogAnswer{{base.filePath("first/t")}, "CSV (*.csv)"});
  run_entry(*w, "chart_csv");
  QCOMPARE(TimeSeriesWindow::shared_save_folder()->remembered(), base.filePath("first"));
  QCOMPARE(FakeViewer::folder, base.filePath("first"));  // reached the viewer
  QCOMPARE(lsd.size(), 1);                               // and the echo stopped there
  QCOMPARE(viewer.emitted, 1);
  // The viewer saves elsewhere: the window follows, once.
  QFile g(base.filePath("second/view.png"));
  QVERIFY(g.open(QIODevice::WriteOnly));
  g.close();
  viewer.remember_last_save_dir(base.filePath("second/view.png"));
  QCOMPARE(TimeSeriesWindow::shared_save_folder()->remembered(), base.filePath("second"));
  QCOMPARE(lsd.size(), 2);
  QCOMPARE(viewer.emitted, 2);
  // A second window proposes the same folder.
  LocationModel m2;
  m2.set_data_dir(f.dir.path());
  m2.add_location(at(1, 1).first, at(1, 1).second);
  TimeSeriesWindow w2(m2);
  w2.set_die_silent(true);
  QTRY_VERIFY(w2.series_ready());
  d->push_file(std::nullopt);
  run_entry(w2, "chart_image");
  QCOMPARE(d->file_dialogs().last().directory, base.filePath("second"));
  // A save that writes nothing leaves the folder as it was.
  w2.remember_last_save_dir(base.filePath("first/never-written.csv"));
  QCOMPARE(TimeSeriesWindow::shared_save_folder()->remembered(), base.filePath("second"));
  // The folder deleted: the home folder is proposed.
  QVERIFY(QDir(base.filePath("second")).removeRecursively());
  d->push_file(std::nullopt);
  run_entry(*w, "chart_csv");
  QCOMPARE(d->file_dialogs().last().directory, QDir::homePath());
  delete ctrl;  // and its chart
  QVERIFY(!w);
}

// Three points on the converted PyRate time series, the second made the reference: it charts flat
// at 0, the others relative; the CSV holds GDAL's pixel values minus the reference's, and the chart
// and legend images open.
void TestTimeSeriesExport::real_time_series() {
  const QString src = qEnvironmentVariable("MIRELO_REALDATA_DIR") + QStringLiteral("/pyrate-small-ts-CONVERTED");
  const QStringList files = QDir(src).entryList({QStringLiteral("tscuml_*.tif")}, QDir::Files, QDir::Name);
  if (files.size() != 12) QSKIP("real time series not present");
  QTemporaryDir dir;
  dir.setAutoRemove(qEnvironmentVariableIsEmpty("MIRELO_KEEP_TEST_OUTPUT"));
  for (const QString& f : files)
    QVERIFY(QFile::copy(src + '/' + f, dir.filePath(f.mid(7, 17) + QStringLiteral(".ts.cm.data.geo.tif"))));
  // (row, col): valid throughout; the reference, valid throughout; NaN on the last date only.
  const std::pair<int, int> pixels[] = {{2, 5}, {10, 30}, {27, 22}};
  LocationModel m;
  m.set_data_dir(dir.path());
  for (auto [row, col] : pixels) m.add_location(-34.17 - 0.000833333 * (row + 0.5), 150.91 + 0.000833333 * (col + 0.5));
  TimeSeriesWindow w(m);
  w.set_die_silent(true);
  w.resize(1200, 700);
  w.show();
  QVERIFY(QTest::qWaitForWindowExposed(&w));
  QTRY_VERIFY(w.series_ready());
  const QString ref = m.entries()[1]->location_id.text();
  w.set_reference(ref);
  w.set_show_trend(true);
  QCoreApplication::processEvents();
  for (const QPointF& p : w.chart()->points(ref)) QCOMPARE(p.y(), 0.0);
  // The twelve files and the stack's reference date 2006-06-19, which none holds.
  QCOMPARE(w.chart()->points(ref).size(), 13);

  const QString out = dir.filePath("out");
  QVERIFY(QDir().mkpath(out));
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{out + "/series.csv"}, "CSV (*.csv)"});
  run_entry(w, "chart_csv");
  d->push_file(FileDialogAnswer{{out + "/chart"}, "PNG (*.png)"});
  d->push_button(QMessageBox::Yes);
  run_entry(w, "chart_image");
  const QImage chart(out + "/chart.png"), legend(out + "/chart_legend.png");
  QVERIFY(!chart.isNull() && !legend.isNull());
  QCOMPARE(chart.size(), w.chart()->size());

  // GDAL's values, read here without the program's reader.
  GDALAllRegister();
  QList<std::array<float, 3>> px;
  const QStringList tifs = QDir(dir.path()).entryList({"*.ts.cm.data.geo.tif"}, QDir::Files, QDir::Name);
  for (const QString& t : tifs) {
    auto* ds = GDALDataset::FromHandle(GDALOpen(dir.filePath(t).toUtf8().constData(), GA_ReadOnly));
    QVERIFY(ds);
    std::array<float, 3> v{};
    for (int k = 0; k < 3; ++k)
      QCOMPARE(ds->GetRasterBand(1)->RasterIO(GF_Read, pixels[k].second, pixels[k].first, 1, 1, &v[size_t(k)], 1, 1,
                                              GDT_Float32, 0, 0, nullptr),
               CE_None);
    px.append(v);
    GDALClose(GDALDataset::ToHandle(ds));
  }
  QStringList lines = lines_of(out + "/series.csv");
  QCOMPARE(lines.takeFirst(), QStringLiteral("緯度,経度,地点名,日付,") + reference_value_header(m.entries()[1]->name));
  QCOMPARE(lines.size(), 39);
  int empty = 0, zero = 0;
  for (const QString& l : std::as_const(lines)) {
    const QStringList cells = l.split(',');
    const int k = cells[2] == "地点1" ? 0 : cells[2] == "地点2" ? 1 : 2;
    if (cells[3] == "2006-06-19") {  // the reference date: every series starts from 0 there
      QCOMPARE(cells[4], QStringLiteral("0.000"));
      ++zero;
      continue;
    }
    const int date = int(tifs.indexOf(QRegularExpression("^\\d{8}_" + QString(cells[3]).remove('-') + ".*")));
    QVERIFY(date >= 0);
    const float a = px[date][size_t(k)], r = px[date][1];
    if (std::isnan(a) || std::isnan(r)) {
      QCOMPARE(cells[4], QString());
      ++empty;
    } else {
      QCOMPARE(cells[4], format_value3(double(a) - double(r)));
    }
  }
  QCOMPARE(empty, 1);
  QCOMPARE(zero, 3);
  if (!dir.autoRemove()) {
    QTest::qWait(50);
    w.grab().save(out + "/window.png");
    qInfo() << "output kept in" << out;
  }
}

MIRELO_TEST_MAIN(TestTimeSeriesExport)
#include "tst_time_series_export.moc"
