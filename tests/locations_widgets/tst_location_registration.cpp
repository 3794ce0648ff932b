#include "geotiff_fixtures.h"
#include "coordinate_transform.h"
#include "image_viewer.h"
#include "location_input_dialog.h"
#include "location_registration_controller.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"
#include "time_series_window.h"
#include "user_state.h"
#include "work_pool.h"

#include <QAction>
#include <QGraphicsPixmapItem>
#include <QLineEdit>
#include <QProgressDialog>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

using namespace geotiff_fixtures;

namespace {

// Shown whenever click mode ends, and also after a CSV import, a dialog or a refused entry that
// found click mode off.
const QString EXIT_TEXT = QStringLiteral("地点登録モードを解除しました．");
const QString NO_ROWS = QStringLiteral(
    "CSV に地点の行がありません．緯度，経度，地点名の見出し行に続けて，1 行に 1 地点ずつ書いてください．");
const QString RANGE_TEXT = QStringLiteral("緯度は -90 から 90，経度は -180 から 180 の範囲で入力してください．");

// `rows` distinct locations on the fixture grid and beside it.
QByteArray many_rows(int rows) {
  QByteArray body = "緯度,経度,地点名\n";
  // Latitude moves one step every 100 rows and longitude one step per row, so no pair repeats: row
  // 250 is 35.9002, 139.0050. Seven decimals keep the steps of 0.0001 apart when the file is read
  // back.
  for (int i = 0; i < rows; ++i)
    body += QByteArray::number(35.9 + 0.0001 * (i / 100), 'f', 7) + ',' +
            QByteArray::number(139.0 + 0.0001 * (i % 100), 'f', 7) + ",p\n";
  return body;
}

// A window with canvas, status bar and pin action around a controller, with a two-date
// time-series layer of the fixture grid (lon 139.000–139.005, lat 36.000–35.996) loaded or not.
struct Rig {
  QTemporaryDir dir;
  QWidget window;
  ImageViewer* canvas = new ImageViewer(&window);
  QStatusBar* status = new QStatusBar(&window);
  QAction* pin = new QAction(&window);
  TifData tif;
  double zoom = 1.0;  // the window's zoom, which the controller asks for
  LocationRegistrationController* ctrl;
  int generated = 0, destroyed = 0;

  explicit Rig(bool loaded = true) {
    pin->setCheckable(true);
    const Grid g;
    const QString ts = write_single(dir.path(), ts_name("20230101", "20230201"), g, ramp(g));
    write_single(dir.path(), ts_name("20230101", "20230202"), g, ramp(g, 100));
    if (loaded) {
      tif.load_phase(ts);
      tif.prepare_data();
    }
    ctrl = new LocationRegistrationController(
        &window, canvas, {[this] { return tif.has_render(); }, [this] { return tif.aff; }, [this] { return zoom; }},
        status, pin);
    // A release reaches the controller as the viewer hands it on: the place of the pixel named there.
    QObject::connect(canvas, &ImageViewer::mouseReleaseLoc, ctrl, [this](int x, int y) {
      if (!tif.aff) return;
      if (const auto ll = scene_to_pixel_centre_lonlat(x, y, zoom, *tif.aff))
        ctrl->add_location_at(ll->first, ll->second);
    });
    ctrl->set_datadir(ts);
    QObject::connect(ctrl, &LocationRegistrationController::tsw_generate, [this] { ++generated; });
    QObject::connect(ctrl, &LocationRegistrationController::tsw_destroy, [this] { ++destroyed; });
  }
  ~Rig() {
    if (ctrl->chart_window()) ctrl->chart_window()->set_die_silent(true);
  }
  QString csv(const QByteArray& body) {
    const QString p = dir.filePath(QStringLiteral("l%1.csv").arg(++csvs));
    QFile f(p);
    f.open(QIODevice::WriteOnly);
    f.write(body);
    return p;
  }
  int pins() const {
    int n = 0;
    for (QGraphicsItem* i : canvas->scene()->items())
      if (i->zValue() == PinOverlay::PIN_Z && i->isVisible()) ++n;
    return n;
  }
  void settle() {
    QTRY_VERIFY_WITH_TIMEOUT(!ctrl->importing(), 20000);
    QCoreApplication::processEvents();
    if (ctrl->chart_window()) QTRY_VERIFY(ctrl->chart_window()->series_ready());
    QCoreApplication::processEvents();
  }
  int csvs = 0;
};

// Scene position of the centre of pixel (row, col) at scale z.
QPoint scene_at(int row, int col, double z = 1.0) {
  // x comes from the column and y from the row. The cast cuts fractions: at scale 2, row 1, col 2
  // gives (5, 3), the exact centre, while at scale 1 row 3, col 3 gives (3, 3), the half being
  // lost.
  return QPoint(int((col + 0.5) * z), int((row + 0.5) * z));
}

std::function<int(QDialog&)> type_location(const QString& lat, const QString& lon, const QString& name,
                                           int result = QDialog::Accepted) {
  return [=](QDialog& d) {
    auto& dlg = dynamic_cast<LocationInputDialog&>(d);
    dlg.lat_edit()->setText(lat);
    dlg.lon_edit()->setText(lon);
    dlg.name_edit()->setText(name);
    return result;
  };
}

}  // namespace

class TestLocationRegistration : public QObject {
  Q_OBJECT
 private slots:
  void click_mode();
  void click_charts_named_pixel_data();
  void click_charts_named_pixel();
  void csv_rows_data();
  void csv_rows();
  void dialog_rows_data();
  void dialog_rows();
  void csv_refused_data();
  void csv_refused();
  void csv_dialog_starts_in_the_last_folder();
  void csv_import_batched_data();
  void csv_import_batched();
  void csv_import_responsive();
  void csv_import_cancel_data();
  void csv_import_cancel();
  void csv_import_on_a_pool_of_one();
  void csv_box_after_import_can_be_answered_data();
  void csv_box_after_import_can_be_answered();
  void no_image();
  void pins_follow_zoom();
  void closing_chart_tears_down();
};

// A click charts the pixel that the status bar names at that position, at every zoom.
void TestLocationRegistration::click_charts_named_pixel_data() {
  QTest::addColumn<double>("zoom");
  QTest::addColumn<int>("step");  // scene units between clicks
  // At a quarter scale the 5×4 image is just over one scene unit wide and one high, so only x = 0
  // and x = 1 are clicked, naming columns 0 and 4.
  QTest::newRow("1/4") << 0.25 << 1;
  QTest::newRow("1") << 1.0 << 1;
  // A step of 3 within 8 units per pixel meets each column at two or more offsets, on both sides
  // of the rounding points.
  QTest::newRow("8") << 8.0 << 3;
}

void TestLocationRegistration::click_charts_named_pixel() {
  QFETCH(double, zoom);
  QFETCH(int, step);
  Rig r;
  ScopedDialogs d;
  r.ctrl->enter_click_mode();
  r.zoom = zoom;
  const Grid g;
  QList<std::pair<int, int>> named;
  for (int sy = 0; sy < g.rows * zoom; sy += step)
    for (int sx = 0; sx < g.cols * zoom; sx += step) {
      const auto [tx, ty] = scene_to_pixel_int_round(sx, sy, zoom);
      if (tx >= g.cols || ty >= g.rows) continue;
      const int before = r.ctrl->model()->size();
      emit r.canvas->mouseReleaseLoc(sx, sy);
      if (r.ctrl->model()->size() > before) named.append({tx, ty});
    }
  r.settle();
  QVERIFY(!named.isEmpty());
  QCOMPARE(r.ctrl->model()->size(), named.size());
  for (qsizetype k = 0; k < named.size(); ++k) {
    const QString id = r.ctrl->model()->entries()[k]->location_id.text();
    const QList<QPointF> line = r.ctrl->chart_window()->chart()->points(id);
    QVERIFY(!line.isEmpty());
    // The second date holds 100 + row·5 + col.
    QCOMPARE(line.last().y(), 100.0 + named[k].second * g.cols + named[k].first);
  }
}

void TestLocationRegistration::click_mode() {
  Rig r;
  ScopedDialogs d;
  emit r.canvas->mouseReleaseLoc(5, 5);  // not in click mode: nothing
  QCOMPARE(r.ctrl->model()->size(), 0);
  r.ctrl->enter_click_mode();
  QVERIFY(r.pin->isChecked());
  QCOMPARE(r.status->currentMessage(),
           QStringLiteral("地点登録モード: 画像上をクリックして地点を追加します．再度ピンアイコンで解除します．"));
  r.zoom = 2;
  const QPoint p = scene_at(1, 2, 2);  // pixel (2.5, 1.5)
  emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  const QPoint q = scene_at(3, 4, 2);
  emit r.canvas->mouseReleaseLoc(q.x(), q.y());
  r.settle();
  QCOMPARE(r.ctrl->model()->size(), 2);
  QVERIFY(r.ctrl->in_click_mode());
  const LocationEntry* e = r.ctrl->model()->entries()[0];
  // The pin stands on pixel (2, 2) at scale 2: (2.5, 1.5) halves to even.
  QCOMPARE(r.ctrl->overlay().item(e->location_id.text())->pos(), QPointF(2 * 2, 2 * 2));
  QCOMPARE(r.generated, 1);
  QVERIFY(r.ctrl->chart_window() && r.ctrl->chart_window()->isVisible());
  // 1200×700 where the screen has room, else shrunk to its available area, frame included (the
  // offscreen screen is narrower than 1200).
  const QRect avail = r.ctrl->chart_window()->screen()->availableGeometry();
  const QSize shown = r.ctrl->chart_window()->size();
  QVERIFY2(avail.contains(r.ctrl->chart_window()->geometry()),
           qPrintable(QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height())));
  QVERIFY(shown.width() <= 1200 && shown.width() >= std::min(1200, avail.width() - 50));
  QVERIFY(shown.height() <= 700 && shown.height() >= std::min(700, avail.height() - 50));
  // The status bar names pixel (2, 2) there (halves to even): row 2, col 2 holds 12 and 112.
  const QList<QPointF> line = r.ctrl->chart_window()->chart()->points(e->location_id.text());
  // The stack's reference date 2023-01-01 (no file) first, at 0.
  QCOMPARE(line.size(), 3);
  QCOMPARE(line[0], QPointF(QDate(2023, 1, 1).startOfDay().toMSecsSinceEpoch(), 0));
  QCOMPARE(line[2].y(), 112.0);
  QCOMPARE(r.pins(), 2);
  QCOMPARE(r.ctrl->overlay().item(e->location_id.text())->pos(), QPointF(4, 4));
  QCOMPARE(d->asked().size(), 0);
  // The duplicate was reported in the status bar before the third click replaced it.
  r.ctrl->exit_click_mode();
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
  QVERIFY(!r.pin->isChecked());
  r.ctrl->enter_click_mode();
  emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  QCOMPARE(r.status->currentMessage(), QStringLiteral("クリック追加: 既に登録済み（%1,%2）")
                                           .arg(QString::number(e->lat, 'f', 7), QString::number(e->lon, 'f', 7)));
}

void TestLocationRegistration::csv_rows_data() {
  QTest::addColumn<QByteArray>("first");   // registered before (empty: none)
  QTest::addColumn<QByteArray>("second");  // the CSV read in the test
  QTest::addColumn<int>("locations");
  QTest::addColumn<bool>("window");
  QTest::addColumn<QString>("box");  // "title|text" of the one box shown, or empty
  // The second row has no name on purpose; it must receive the numbered default, checked at the
  // end of csv_rows().
  const QByteArray two = "緯度,経度,地点名\n35.9985,139.0025,a\n35.9975,139.0035,\n";
  QTest::newRow("all new: window, no box") << QByteArray() << two << 2 << true << QString();
  // A summary box appears only when rows were skipped; a file whose rows are all new needs none,
  // as the window shows the result.
  QTest::newRow("all known: summary with 0")
      << two << two << 2 << true << "読み込み結果|追加: 0 件，重複などでスキップ: 2 件";
  // The latitudes differ by 1e-8 degree, which counts as the same place. The place lies far off
  // the fixture image and is registered with a chart all the same.
  QTest::newRow("same coordinates twice") << QByteArray() << QByteArray("緯度,経度,地点名\n1,2,a\n1.00000001,2,b\n")
                                          << 1 << true << "読み込み結果|追加: 1 件，重複などでスキップ: 1 件";
  QTest::newRow("header only: says so") << QByteArray() << QByteArray("緯度,経度,地点名\n") << 0 << false
                                        << "注意|" + NO_ROWS;
  QTest::newRow("unreadable: critical box")
      << QByteArray() << QByteArray("lat,lon\n") << 0 << false
      << "読み込みエラー|必須列が見つかりません。以下の名称を持つ列名ヘッダ行が記述されているか確認してください\n必須: "
         "['地点名', '経度', '緯度']\n実際: ['lat', 'lon']\n不足: ['地点名', '経度', '緯度']";
}

void TestLocationRegistration::csv_rows() {
  QFETCH(QByteArray, first);
  QFETCH(QByteArray, second);
  QFETCH(int, locations);
  QFETCH(bool, window);
  QFETCH(QString, box);
  Rig r;
  ScopedDialogs d;
  if (!first.isEmpty()) {
    d->push_file(FileDialogAnswer{{r.csv(first)}, {}});
    r.ctrl->add_locations_by_csv();
    r.settle();
    r.ctrl->chart_window()->move(300, 200);
  }
  const QPoint where = r.ctrl->chart_window() ? r.ctrl->chart_window()->pos() : QPoint();
  d->clear();
  r.ctrl->enter_click_mode();
  d->push_file(FileDialogAnswer{{r.csv(second)}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  QCOMPARE(d->asked().first().title, QStringLiteral("CSVを選択"));
  QCOMPARE(d->asked().first().filters, QStringList({"CSV Files (*.csv)", "All Files (*)"}));
  QCOMPARE(d->asked().size(), box.isEmpty() ? 1 : 2);
  if (!box.isEmpty()) QCOMPARE(d->asked()[1].title + "|" + d->asked()[1].text, box);
  QCOMPARE(r.ctrl->model()->size(), locations);
  QCOMPARE(bool(r.ctrl->chart_window()), window);
  QCOMPARE(r.generated, window ? 1 : 0);
  if (!first.isEmpty()) QCOMPARE(r.ctrl->chart_window()->pos(), where);  // the open window stays where it is
  QCOMPARE(r.pins(), locations);
  QVERIFY(!r.ctrl->in_click_mode());
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
  if (locations == 2) QCOMPARE(r.ctrl->model()->entries()[1]->name, QStringLiteral("地点2"));
}

void TestLocationRegistration::dialog_rows_data() {
  QTest::addColumn<QString>("lat");
  QTest::addColumn<QString>("lon");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("warning");
  QTest::addColumn<int>("points");  // of the new series; -1: no location
  // Two file dates plus the reference date make three points.
  QTest::newRow("inside") << "35.9985"
                          << "139.0025" << int(QDialog::Accepted) << QString() << 3;  // with the reference date
  // Off the image the series is wholly empty; not even the reference date is drawn.
  QTest::newRow("outside the extent: accepted, no values") << "10"
                                                           << "20" << int(QDialog::Accepted) << QString() << 0;
  // The coordinates are valid, so only the rejection can be what keeps the location out.
  QTest::newRow("cancelled") << "1"
                             << "2" << int(QDialog::Rejected) << QString() << -1;
  QTest::newRow("not a number") << "abc"
                                << "2" << int(QDialog::Accepted) << "緯度と経度は数値で入力してください．" << -1;
  QTest::newRow("latitude 1000") << "1000"
                                 << "139" << int(QDialog::Accepted) << RANGE_TEXT << -1;
  QTest::newRow("longitude 200") << "35"
                                 << "200" << int(QDialog::Accepted) << RANGE_TEXT << -1;
}

void TestLocationRegistration::dialog_rows() {
  QFETCH(QString, lat);
  QFETCH(QString, lon);
  QFETCH(int, result);
  QFETCH(QString, warning);
  QFETCH(int, points);
  Rig r;
  ScopedDialogs d;
  r.ctrl->enter_click_mode();
  d->push_dialog(type_location(lat, lon, QStringLiteral(" 駅 "), result));
  r.ctrl->add_location_by_dialog();
  r.settle();
  QVERIFY(!r.ctrl->in_click_mode());  // accepted or not, the dialog ends click mode
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
  if (!warning.isEmpty()) {
    QCOMPARE(d->asked().last().title, QStringLiteral("入力エラー"));
    QCOMPARE(d->asked().last().text, warning);
  }
  QCOMPARE(d->pending(), 0);
  if (points < 0) {
    QCOMPARE(r.ctrl->model()->size(), 0);
    QVERIFY(!r.ctrl->chart_window());
    return;
  }
  const LocationEntry* e = r.ctrl->model()->entries().first();
  QCOMPARE(e->name, QStringLiteral("駅"));
  QCOMPARE(r.ctrl->chart_window()->chart()->points(e->location_id.text()).size(), points);
  QCOMPARE(r.pins(), 1);  // outside the image the pin still stands, off the raster
}

// Files that register nothing: a box says why, and no chart window (with its empty date axis)
// appears.
void TestLocationRegistration::csv_refused_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<int>("icon");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("text");
  QTest::newRow("empty file") << QByteArray() << int(QMessageBox::Information) << "注意" << NO_ROWS;
  // Lines starting with # and lines of blanks are passed over, which leaves the same outcome as an
  // empty file.
  QTest::newRow("comments and blanks only")
      << QByteArray("# 地点\n\n  \n") << int(QMessageBox::Information) << "注意" << NO_ROWS;
  QTest::newRow("latitude 1000")
      << QByteArray("緯度,経度,地点名\n35,139,a\n1000,139,b\n") << int(QMessageBox::Critical) << "読み込みエラー"
      << "ファイル3行目の読み込みに失敗しました\n「緯度」列の値「1000」が範囲外です（-90 から 90 まで）";
  // The columns are swapped here, so 200 is judged as a longitude only if columns are found by
  // their header names.
  QTest::newRow("longitude 200")
      << QByteArray("経度,緯度,地点名\n200,35,a\n") << int(QMessageBox::Critical) << "読み込みエラー"
      << "ファイル2行目の読み込みに失敗しました\n「経度」列の値「200」が範囲外です（-180 から 180 まで）";
  // One row too many refuses the file; it is not cut down to the limit.
  QTest::newRow("more than the limit") << many_rows(LocationModel::MAX_LOCATIONS + 1) << int(QMessageBox::Warning)
                                       << "読み込みエラー"
                                       << QStringLiteral(
                                              "地点が多すぎます．1 つの画像に登録できる地点は %1 "
                                              "件までです．\n登録済み: 0 件，この CSV の新しい地点: %2 件")
                                              .arg(LocationModel::MAX_LOCATIONS)
                                              .arg(LocationModel::MAX_LOCATIONS + 1);
  // One byte over the limit. Made of # alone, the content would count as a comment and give the
  // mild notice, so the critical box shows that size is judged first.
  QTest::newRow("above the size limit") << QByteArray(LocationModel::MAX_CSV_BYTES + 1, '#')
                                        << int(QMessageBox::Critical) << "読み込みエラー"
                                        << "CSV の読み込みに失敗しました．ファイルが大きすぎます（上限 4 MiB）．";
}

void TestLocationRegistration::csv_refused() {
  QFETCH(QByteArray, body);
  QFETCH(int, icon);
  QFETCH(QString, title);
  QFETCH(QString, text);
  Rig r;
  ScopedDialogs d;
  d->push_file(FileDialogAnswer{{r.csv(body)}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  QCOMPARE(d->asked().size(), 2);
  QCOMPARE(int(d->asked()[1].icon), icon);
  QCOMPARE(d->asked()[1].title, title);
  QCOMPARE(d->asked()[1].text, text);
  QCOMPARE(r.ctrl->model()->size(), 0);
  QVERIFY(!r.ctrl->chart_window());
  QCOMPARE(r.generated, 0);
  QCOMPARE(r.pins(), 0);
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
}

// The CSV dialog opens where the last CSV was taken from.
void TestLocationRegistration::csv_dialog_starts_in_the_last_folder() {
  Rig r;
  ScopedDialogs d;
  // A header alone registers nothing, which shows that the folder is remembered even when an
  // import brings no location.
  const QString file = r.csv("緯度,経度,地点名\n");
  d->push_file(FileDialogAnswer{{file}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  // Cancels the second file dialog; what counts is the folder it was opened with.
  d->push_file(std::nullopt);
  r.ctrl->add_locations_by_csv();
  QCOMPARE(d->file_dialogs().size(), 2);
  QCOMPARE(d->file_dialogs()[1].directory, QFileInfo(file).absolutePath());
  QCOMPARE(user_state().last_dir(UserState::CSV), QFileInfo(file).absolutePath());
  // user_state() outlives the Rig, whose temporary folder is about to vanish, so the folder is
  // forgotten for the tests that follow.
  user_state().reset();
}

// However many rows, the model announces one batch and the pins are synced once.
void TestLocationRegistration::csv_import_batched_data() {
  QTest::addColumn<int>("rows");
  QTest::newRow("1") << 1;
  QTest::newRow("300") << 300;
  QTest::newRow("the limit") << LocationModel::MAX_LOCATIONS;
}

void TestLocationRegistration::csv_import_batched() {
  QFETCH(int, rows);
  Rig r;
  ScopedDialogs d;
  QSignalSpy each(r.ctrl->model(), &LocationModel::location_added);
  QSignalSpy batches(r.ctrl->model(), &LocationModel::locations_added);
  r.settle();
  const int syncs = r.ctrl->redraws();
  d->push_file(FileDialogAnswer{{r.csv(many_rows(rows))}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  QCOMPARE(r.ctrl->model()->size(), rows);
  QCOMPARE(each.size(), 0);
  QCOMPARE(batches.size(), 1);
  QCOMPARE(batches.first().first().toStringList().size(), rows);
  QCOMPARE(r.ctrl->redraws(), syncs + 1);
  QCOMPARE(r.pins(), rows);
  // The chart is laid out once for the batch and once more when its values are in.
  QVERIFY2(r.ctrl->chart_window()->refreshes() <= 2, qPrintable(QString::number(r.ctrl->chart_window()->refreshes())));
  QCOMPARE(r.ctrl->chart_window()->series().ids().size(), rows);
  QCOMPARE(r.ctrl->chart_window()->master_item()->childCount(), rows);
  QVERIFY(r.ctrl->chart_window()->master_item()->isExpanded());
  // A long batch is built and read unseen; the chart is shown again once it is in.
  QVERIFY(r.ctrl->chart_window()->chart()->isVisible());
  QVERIFY(r.ctrl->chart_window()->chart()->updatesEnabled());
}

// A timer keeps being served while the largest accepted file is imported, and while a file of
// 100 000 rows is read and refused. The bound is a loose guard against a frozen window (a 100 000-row
// file once froze it for minutes), wide enough for a loaded two-core machine running tests side by
// side; bench_location_import measures the gaps themselves.
void TestLocationRegistration::csv_import_responsive() {
  for (const int rows : {LocationModel::MAX_LOCATIONS, 100000}) {
    Rig r;
    ScopedDialogs d;
    const QString path = r.csv(many_rows(rows));
    if (rows > LocationModel::MAX_LOCATIONS) d->push_button(QMessageBox::Ok);
    d->push_file(FileDialogAnswer{{path}, {}});
    QElapsedTimer since;
    qint64 worst = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] { worst = std::max(worst, since.restart()); });
    since.start();
    tick.start();
    r.ctrl->add_locations_by_csv();
    const qint64 call = since.elapsed();
    r.settle();
    QVERIFY2(call < 2000, qPrintable(QString::number(call)));
    QVERIFY2(worst < 6000, qPrintable(QStringLiteral("%1 rows: %2 ms").arg(rows).arg(worst)));
    QCOMPARE(r.ctrl->model()->size(), rows > LocationModel::MAX_LOCATIONS ? 0 : rows);
  }
}

// Cancel takes back the whole import (what it registered leaves again), and keeps what was there
// before; a chart left without locations closes.
void TestLocationRegistration::csv_import_cancel_data() {
  QTest::addColumn<bool>("before");    // one location registered before the import
  QTest::addColumn<int>("cancel_at");  // progress value at which the user cancels
  QTest::newRow("while reading") << false << 0;
  QTest::newRow("while charting") << false << 1;
  QTest::newRow("while charting, one kept") << true << 1;
}

void TestLocationRegistration::csv_import_cancel() {
  QFETCH(bool, before);
  QFETCH(int, cancel_at);
  Rig r;
  ScopedDialogs d;
  if (before) {
    d->push_dialog(type_location("35.9985", "139.0025", "a"));
    r.ctrl->add_location_by_dialog();
    r.settle();
  }
  d->cancel_progress_at(cancel_at);
  d->push_file(FileDialogAnswer{{r.csv(many_rows(LocationModel::MAX_LOCATIONS - 1))}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  r.settle();
  QCOMPARE(r.ctrl->model()->size(), before ? 1 : 0);
  QCOMPARE(bool(r.ctrl->chart_window()), before);
  QCOMPARE(r.pins(), before ? 1 : 0);
  QCOMPARE(r.ctrl->overlay().item_count(), before ? 1 : 0);
  if (before) {
    QCOMPARE(r.ctrl->chart_window()->series().ids().size(), 1);
    QCOMPARE(r.ctrl->chart_window()->master_item()->childCount(), 1);
  }
  QVERIFY(!r.ctrl->in_click_mode());
}

// On one core the work pool has no thread of its own: the file is still read, and a refusal still
// told.
void TestLocationRegistration::csv_import_on_a_pool_of_one() {
  struct PoolOfOne {
    PoolOfOne() { WorkPool::set_shared_concurrency(1); }
    ~PoolOfOne() { WorkPool::set_shared_concurrency(WorkPool::default_concurrency()); }
  } pool;
  {
    Rig r;
    ScopedDialogs d;
    d->push_file(FileDialogAnswer{{r.csv(many_rows(3))}, {}});
    r.ctrl->add_locations_by_csv();
    r.settle();
    QCOMPARE(r.ctrl->model()->size(), 3);
    d->push_file(FileDialogAnswer{{r.csv(QByteArray())}, {}});
    r.ctrl->add_locations_by_csv();
    r.settle();
    QCOMPARE(d->asked().size(), 3);
    QCOMPARE(d->asked()[2].text, NO_ROWS);
  }
}

// With the real progress box: the box that ends an import (a refusal or the summary) is the one the
// user can answer, however long it stays open, and no progress box is left to show itself later.
void TestLocationRegistration::csv_box_after_import_can_be_answered_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("title");
  QTest::newRow("more than the limit") << many_rows(LocationModel::MAX_LOCATIONS + 1) << "読み込みエラー";
  QTest::newRow("empty file") << QByteArray() << "注意";
  QTest::newRow("latitude 1000") << QByteArray("緯度,経度,地点名\n1000,139,b\n") << "読み込みエラー";
  QTest::newRow("duplicate rows") << QByteArray("緯度,経度,地点名\n36,139,a\n36,139,b\n") << "読み込み結果";
}

void TestLocationRegistration::csv_box_after_import_can_be_answered() {
  QFETCH(QByteArray, body);
  QFETCH(QString, title);
  Rig r;
  r.window.show();
  ScopedDialogs d;
  d->use_real_progress();
  d->hold_notices(2 * DialogSeam::PROGRESS_MIN_DURATION_MS);
  d->push_file(FileDialogAnswer{{r.csv(body)}, {}});
  r.ctrl->add_locations_by_csv();
  r.settle();
  QCOMPARE(d->asked().size(), 2);
  QCOMPARE(d->asked()[1].title, title);
  QVERIFY(d->asked()[1].answerable);
  // The next box can be answered too, and no progress box comes up after it.
  d->push_dialog(type_location("abc", "139", "a"));
  r.ctrl->add_location_by_dialog();
  QCOMPARE(d->asked().size(), 4);
  QCOMPARE(d->asked()[3].title, QStringLiteral("入力エラー"));
  QVERIFY(d->asked()[3].answerable);
  QTest::qWait(2 * DialogSeam::PROGRESS_MIN_DURATION_MS);
  QVERIFY(r.window.findChildren<QProgressDialog*>().isEmpty());
  QVERIFY(!r.ctrl->importing());
}

void TestLocationRegistration::no_image() {
  Rig r(false);
  ScopedDialogs d;
  r.ctrl->enter_click_mode();
  QVERIFY(!r.ctrl->in_click_mode());
  QCOMPARE(d->asked().last().title, QStringLiteral("注意"));
  QCOMPARE(
      d->asked().last().text,
      QStringLiteral("画像が未表示のため，地点登録 は実行できません．AMP/PHASE を読み込んでから実行してください．"));
  // The refusal also reports click mode as ended, although it never began.
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
  r.ctrl->add_locations_by_csv();
  QVERIFY(d->asked().last().text.contains(QStringLiteral("CSV読み込み")));
  // Without an image the import is refused before a file is asked for.
  QCOMPARE(d->count("file"), 0);
}

void TestLocationRegistration::pins_follow_zoom() {
  Rig r;
  ScopedDialogs d;
  d->push_dialog(type_location("35.9975", "139.0035", ""));  // pixel (3.5, 2.5) → (4, 2)
  r.ctrl->add_location_by_dialog();
  r.settle();
  const QString id = r.ctrl->model()->entries().first()->location_id.text();
  QCOMPARE(r.ctrl->overlay().item(id)->pos(), QPointF(4, 2));
  const int syncs = r.ctrl->redraws();
  const int made = r.ctrl->overlay().items_made();
  // The window zooms, and its view update asks for the pins again, more than once in a turn.
  r.zoom = 4;
  r.ctrl->schedule_redraw();
  r.zoom = 8;
  r.ctrl->schedule_redraw();
  QCoreApplication::processEvents();
  QCOMPARE(r.ctrl->redraws(), syncs + 1);  // coalesced
  QCOMPARE(r.ctrl->overlay().item(id)->pos(), QPointF(32, 16));
  QCOMPARE(r.ctrl->overlay().items_made(), made);
  // Clicks at this zoom land on the same pixel grid.
  r.ctrl->enter_click_mode();
  const QPoint p(24, 20);  // the status bar names pixel (3, 2), the typed location's, here at zoom 8
  emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  QCOMPARE(r.status->currentMessage().left(12), QStringLiteral("クリック追加: 既に登録"));
}

void TestLocationRegistration::closing_chart_tears_down() {
  Rig r;
  ScopedDialogs d;
  r.ctrl->enter_click_mode();
  for (int k = 0; k < 3; ++k) {
    const QPoint p = scene_at(k, k);
    emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  }
  r.settle();
  QCOMPARE(r.pins(), 3);
  d->push_button(QMessageBox::No);
  r.ctrl->chart_window()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(r.ctrl->chart_window());
  QCOMPARE(r.ctrl->model()->size(), 3);
  d->push_button(QMessageBox::Yes);
  r.ctrl->chart_window()->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(!r.ctrl->chart_window());
  QCOMPARE(r.destroyed, 1);
  QCOMPARE(r.pins(), 0);  // at once, before any redraw
  QCOMPARE(r.ctrl->model()->size(), 0);
  QCOMPARE(r.ctrl->overlay().item_count(), 0);
  QVERIFY(!r.ctrl->in_click_mode());
  QCOMPARE(r.status->currentMessage(), EXIT_TEXT);
  r.settle();
  r.ctrl->enter_click_mode();
  const QPoint p = scene_at(3, 3);
  emit r.canvas->mouseReleaseLoc(p.x(), p.y());
  r.settle();
  const LocationEntry* e = r.ctrl->model()->entries().first();
  QCOMPARE(e->name, QStringLiteral("地点1"));
  QCOMPARE(e->color, QColor("#FF0000"));
  QCOMPARE(e->marker_shape, MarkerShape::Circle);
  QCOMPARE(r.pins(), 1);
  QCOMPARE(r.generated, 2);
}

// The generated meta-object code is included after the class because a Q_OBJECT class declared in
// a .cpp file needs it in the same translation unit.
MIRELO_TEST_MAIN(TestLocationRegistration)
#include "tst_location_registration.moc"
