#include "scripted_dialogs.h"
#include "test_main.h"
#include "time_series_window.h"
#include "toolbar_help_dialog.h"
#include "ts_fixture.h"

#include <QButtonGroup>
#include <QChart>
#include <QToolBar>
#include <QDateTimeAxis>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLineSeries>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QValueAxis>

using namespace geotiff_fixtures;
using ts_fixture::at;
using ts_fixture::day;
using ts_fixture::Folder;

namespace {

// The shared chart window, with its series and axes at hand.
struct WindowChart : ts_fixture::Chart {
  using ts_fixture::Chart::Chart;
  QLineSeries* line(int k) { return bundle(k).line; }
  std::pair<qint64, qint64> xr() {
    return {w->x_axis()->min().toMSecsSinceEpoch(), w->x_axis()->max().toMSecsSinceEpoch()};
  }
  std::pair<double, double> yr() { return {w->y_axis()->min(), w->y_axis()->max()}; }
};

}  // namespace

class TestTimeSeriesWindow : public QObject {
  Q_OBJECT
 private slots:
  void series_points();
  void padding_data();
  void padding();
  void automatic_and_manual_ranges();
  void range_dialog_data();
  void range_dialog();
  void title_toolbar_close();
};

void TestTimeSeriesWindow::series_points() {
  {  // One file: one point per series; the X range starts and ends at that date.
    Folder f(1);
    WindowChart c(f, {{1, 2}});
    QCOMPARE(c.line(0)->points(), QList<QPointF>({QPointF(day(1), 7)}));
    QCOMPARE(c.xr(), std::make_pair(day(1), day(1)));
  }
  {  // A location added later is charted; one without data on a date has a gap there, never 0.
    Folder f(4, 10.0, {{3, 0}});  // pixel (0, 0) has no data on the last date
    WindowChart c(f, {{2, 3}});
    c.model.add_location(at(0, 0).first, at(0, 0).second);
    c.model.add_location(at(9, 9).first, at(9, 9).second);  // outside the grid
    c.settle();
    QCOMPARE(c.line(0)->points().size(), 4);
    QCOMPARE(c.line(0)->points()[3], QPointF(day(4), 13 + 30));
    const SeriesBundle& b = *c.w->chart_items(c.model.entries()[1]->location_id.text());
    QCOMPARE(b.line->points(), QList<QPointF>({QPointF(day(1), 0), QPointF(day(2), 10), QPointF(day(3), 20)}));
    QCOMPARE(b.scatter->points(), b.line->points());
    QVERIFY(b.segments.isEmpty());  // the gap is at the end: nothing to bridge
    QVERIFY(c.line(2)->points().isEmpty());
    QCOMPARE(c.w->chart()->series().size(), 6);
  }
  {  // A gap in the middle breaks the line: two drawn runs, the reference line draws no stroke.
    Folder f(3);
    const Grid g;
    std::vector<double> v = ramp(g, 1);
    v[0] = std::nan("");
    write_single(f.dir.path(), QFileInfo(f.paths[1]).fileName(), g, v);
    Folder* ff = &f;
    ff->paths[1] = f.dir.filePath(QFileInfo(f.paths[1]).fileName());
    // Four dates so that both sides of the gap have two points.
    write_single(f.dir.path(), ts_name("20230201", "20230204"), g, ramp(g, 3));
    WindowChart c(f, {{0, 0}});
    const SeriesBundle& b = c.bundle(0);
    QCOMPARE(b.line->points().size(), 3);
    QCOMPARE(b.line->pen().style(), Qt::NoPen);
    QCOMPARE(b.segments.size(), 1);  // the run after the gap; a lone point before it is a marker
    QCOMPARE(b.segments[0]->points(), QList<QPointF>({QPointF(day(3), 2), QPointF(day(4), 3)}));
    c.model.update_location(b.location_id, {.color = QColor("#123456")});
    QCOMPARE(b.segments[0]->pen().color(), QColor("#123456"));
    QCOMPARE(b.line->pen().style(), Qt::NoPen);
    c.model.set_visible(b.location_id, false);
    QVERIFY(!b.segments[0]->isVisible());
  }
}

void TestTimeSeriesWindow::padding_data() {
  QTest::addColumn<double>("lo");
  QTest::addColumn<double>("hi");
  QTest::addColumn<double>("ymin");
  QTest::addColumn<double>("ymax");
  QTest::newRow("small spread: margin 1") << -0.2 << 0.3 << -1.2 << 1.3;
  QTest::newRow("wide spread: a tenth") << -30.0 << 20.0 << -35.0 << 25.0;
}

void TestTimeSeriesWindow::padding() {
  QFETCH(double, lo);
  QFETCH(double, hi);
  QFETCH(double, ymin);
  QFETCH(double, ymax);
  QTemporaryDir dir;
  const Grid g;
  write_single(dir.path(), ts_name("20230101", "20230201"), g, filled(g, lo), GDT_Float64);
  write_single(dir.path(), ts_name("20230101", "20230202"), g, filled(g, hi), GDT_Float64);
  LocationModel m;
  m.set_data_dir(dir.path());
  m.add_location(at(1, 1).first, at(1, 1).second);
  TimeSeriesWindow w(m);
  w.set_die_silent(true);
  QTRY_VERIFY(w.series_ready());
  QTRY_COMPARE(w.y_axis()->min(), ymin);
  QCOMPARE(w.y_axis()->max(), ymax);
  const auto r = w.series().visible_range(true);
  // Both files name 2023-01-01, which neither holds: the series starts with 0 there (inside both
  // spreads, so the Y padding is that of the files' values).
  QCOMPARE(r->xmin.toMSecsSinceEpoch(), QDate(2023, 1, 1).startOfDay().toMSecsSinceEpoch());
  QCOMPARE(r->xmax.toMSecsSinceEpoch(), day(2));
}

void TestTimeSeriesWindow::automatic_and_manual_ranges() {
  Folder f(3, 100.0);
  WindowChart c(f, {{0, 0}});
  const auto x0 = c.xr();
  QCOMPARE(c.yr(), std::make_pair(-20.0, 220.0));
  // Hiding every series leaves both axes where they were.
  c.model.set_all_visible(false);
  c.settle();
  QCOMPARE(c.xr(), x0);
  QCOMPARE(c.yr(), std::make_pair(-20.0, 220.0));
  c.model.set_all_visible(true);
  // Manual X, automatic Y: a new location moves only Y.
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& a = dynamic_cast<AxisRangeDialog&>(dlg);
    a.x_mode()->button(1)->click();
    a.x_min()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(1) - 5000));
    a.x_max()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(9)));
    a.accept();
    return a.result();
  });
  c.w->zoom_action()->trigger();
  QVERIFY(!c.w->auto_x() && c.w->auto_y());
  c.model.add_location(at(3, 4).first, at(3, 4).second);  // 19 … 219
  c.settle();
  QCOMPARE(c.xr(), std::make_pair(day(1) - 5000, day(9)));
  QCOMPARE(c.yr(), std::make_pair(0.0 - 21.9, 219.0 + 21.9));
  c.model.set_visible(c.model.entries()[0]->location_id.text(), false);
  c.settle();
  QCOMPARE(c.xr(), std::make_pair(day(1) - 5000, day(9)));
  QCOMPARE(c.yr(), std::make_pair(19.0 - 20.0, 219.0 + 20.0));
}

// Each row works the dialog and presses OK (with a second OK when the first is refused).
void TestTimeSeriesWindow::range_dialog_data() {
  QTest::addColumn<QString>("action");
  QTest::addColumn<bool>("visible");
  QTest::addColumn<QStringList>("warnings");
  QTest::addColumn<bool>("auto_x");
  QTest::addColumn<bool>("auto_y");
  QTest::newRow("nothing shown: groups disabled, OK keeps all") << "" << false << QStringList() << true << true;
  QTest::newRow("manual Y, then back to automatic") << "y manual 5 6;y auto" << true << QStringList() << true << true;
  QTest::newRow("manual Y kept") << "y manual 5 6" << true << QStringList() << true << false;
  QTest::newRow("X min not before max") << "x manual swap" << true
                                        << QStringList({"X軸の最小は最大より前の時刻にしてください．"}) << false
                                        << true;
  QTest::newRow("Y min not below max") << "y manual 6 6" << true
                                       << QStringList({"Y軸の最小は最大より小さくしてください．"}) << true << false;
}

void TestTimeSeriesWindow::range_dialog() {
  QFETCH(QString, action);
  QFETCH(bool, visible);
  QFETCH(QStringList, warnings);
  QFETCH(bool, auto_x);
  QFETCH(bool, auto_y);
  Folder f(3, 100.0);
  WindowChart c(f, {{0, 0}});
  if (!visible) {
    c.model.set_all_visible(false);
    c.settle();
  }
  const auto x0 = c.xr();
  const auto y0 = c.yr();
  ScopedDialogs d;
  bool groups_enabled = true;
  d->push_dialog([&](QDialog& dlg) {
    auto& a = dynamic_cast<AxisRangeDialog&>(dlg);
    groups_enabled = a.x_group()->isEnabled() && a.y_group()->isEnabled();
    for (const QString& step : action.split(';', Qt::SkipEmptyParts)) {
      const QStringList w = step.split(' ');
      const bool x = w[0] == "x";
      (x ? a.x_mode() : a.y_mode())->button(w[1] == "auto" ? 0 : 1)->click();
      if (w.size() > 2 && w[2] == "swap") {
        const QDateTime t = a.x_min()->dateTime();
        a.x_min()->setDateTime(a.x_max()->dateTime());
        a.x_max()->setDateTime(t);
      } else if (w.size() > 3) {
        a.y_min()->setValue(w[2].toDouble());
        a.y_max()->setValue(w[3].toDouble());
      }
    }
    a.accept();
    if (a.result() != QDialog::Accepted) {  // refused: put it right and press OK again
      a.x_min()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(1)));
      a.x_max()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(3)));
      a.y_min()->setValue(1);
      a.y_max()->setValue(2);
      a.accept();
    }
    return a.result();
  });
  c.w->zoom_action()->trigger();
  QCOMPARE(groups_enabled, visible);
  QStringList shown;
  for (const auto& q : d->asked())
    if (q.kind == "message") shown << q.text;
  QCOMPARE(shown, warnings);
  QCOMPARE(c.w->auto_x(), auto_x);
  QCOMPARE(c.w->auto_y(), auto_y);
  if (!visible || (auto_x && auto_y)) {
    QCOMPARE(c.xr(), x0);
    QCOMPARE(c.yr(), y0);  // automatic Y set to the padded data range at once
  } else if (action == "y manual 5 6") {
    QCOMPARE(c.yr(), std::make_pair(5.0, 6.0));
    c.model.add_location(at(3, 4).first, at(3, 4).second);
    c.settle();
    QCOMPARE(c.yr(), std::make_pair(5.0, 6.0));
  }
}

void TestTimeSeriesWindow::title_toolbar_close() {
  QTemporaryDir dir;
  const Grid g;
  const QString p = write_single(dir.path(), QStringLiteral("20200101_20210101.ts.cm.data.geo.tif"), g, filled(g, 1));
  LocationModel m;
  m.set_data_dir(dir.path());
  m.add_location(at(0, 0).first, at(0, 0).second);
  QCOMPARE(TimeSeriesWindow::window_title(std::nullopt), QStringLiteral("Mirelo 時系列グラフ"));
  m.set_main_data_path(p);
  auto* w = new TimeSeriesWindow(m);
  QCOMPARE(w->windowTitle(), QStringLiteral("20200101_20210101.ts.cm.data.geo.tif - Mirelo 時系列グラフ"));
  QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
  QCOMPARE(w->toolbar()->actions().size(), 5);  // save, range, trend, spacer, help
  QCOMPARE(w->zoom_action()->toolTip(), QStringLiteral("グラフX軸・Y軸の表示範囲を調整"));
  QVERIFY(w->zoom_action()->text().isEmpty() && !w->zoom_action()->icon().isNull());
  QVERIFY(!w->chart()->legend()->isVisible());
  QCOMPARE(w->x_axis()->format(), QStringLiteral("yyyy-MM-dd"));
  QCOMPARE(w->x_axis()->titleText(), QStringLiteral("年月日"));
  QCOMPARE(w->y_axis()->titleText(), QStringLiteral("値 [cm]"));
  QPointer<TimeSeriesWindow> alive(w);
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& h = dynamic_cast<ToolbarHelpDialog&>(dlg);
    return h.text_labels().size() == 4 && h.windowTitle() == QStringLiteral("ヘルプ") ? 1 : 0;
  });
  w->help_action()->trigger();
  QCOMPARE(d->pending(), 0);
  w->show();
  d->push_button(QMessageBox::No);
  w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(alive);
  QCOMPARE(w->series().ids().size(), 1);
  QCOMPARE(d->asked().last().title, QStringLiteral("確認"));
  QCOMPARE(d->asked().last().text, QStringLiteral("全ての地点を選択解除し時系列グラフウィンドウを閉じますか？"));
  d->push_button(QMessageBox::Yes);
  w->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(!alive);
  QCOMPARE(d->pending(), 0);
}

MIRELO_TEST_MAIN(TestTimeSeriesWindow)
#include "tst_time_series_window.moc"
