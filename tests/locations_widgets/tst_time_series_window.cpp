#include "scripted_dialogs.h"
#include "test_main.h"
#include "time_series_window.h"
#include "toolbar_help_dialog.h"
#include "ts_fixture.h"

#include <QButtonGroup>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

using namespace geotiff_fixtures;
using ts_fixture::at;
using ts_fixture::colour_near;
using ts_fixture::day;
using ts_fixture::Folder;

namespace {

// The shared chart window, with its series and axes at hand.
struct WindowChart : ts_fixture::Chart {
  using ts_fixture::Chart::Chart;
  QList<QPointF> line(int k) { return points(k); }
  std::pair<qint64, qint64> xr() {
    return {w->chart()->x_min().toMSecsSinceEpoch(), w->chart()->x_max().toMSecsSinceEpoch()};
  }
  std::pair<double, double> yr() { return {w->chart()->y_min(), w->chart()->y_max()}; }
  void show() {
    w->resize(900, 600);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    settle();
  }
  QImage picture() { return w->chart()->grab().toImage(); }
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
  void nearest_point_data();
  void nearest_point();
  void culled_outside_range();
  void date_ticks_data();
  void date_ticks();
  void labels_readable_data();
  void labels_readable();
};

void TestTimeSeriesWindow::series_points() {
  {  // One file: one point per series; the X range starts and ends at that date.
    Folder f(1);
    WindowChart c(f, {{1, 2}});
    QCOMPARE(c.line(0), QList<QPointF>({QPointF(day(1), 7)}));
    QCOMPARE(c.xr(), std::make_pair(day(1), day(1)));
  }
  {  // A location added later is charted; one without data on a date has a gap there, never 0.
    Folder f(4, 10.0, {{3, 0}});  // pixel (0, 0) has no data on the last date
    WindowChart c(f, {{2, 3}});
    c.model.add_location(at(0, 0).first, at(0, 0).second);
    c.model.add_location(at(9, 9).first, at(9, 9).second);  // outside the grid
    c.settle();
    QCOMPARE(c.line(0).size(), 4);
    QCOMPARE(c.line(0)[3], QPointF(day(4), 13 + 30));
    const QString id = c.id(1);
    QCOMPARE(c.w->chart()->points(id), QList<QPointF>({QPointF(day(1), 0), QPointF(day(2), 10), QPointF(day(3), 20)}));
    QCOMPARE(c.w->chart()->runs(id).size(), 1);  // the gap is at the end: one run
    QVERIFY(c.line(2).isEmpty());
    QVERIFY(c.w->chart()->runs(c.id(2)).isEmpty());
    QVERIFY(c.w->has_series(c.id(2)));
  }
  {  // A gap in the middle breaks the line: a lone point before it (a marker only) and a run after.
    Folder f(3);
    const Grid g;
    std::vector<double> v = ramp(g, 1);
    v[0] = std::nan("");
    write_single(f.dir.path(), QFileInfo(f.paths[1]).fileName(), g, v);
    // Four dates so that both sides of the gap have points.
    write_single(f.dir.path(), ts_name("20230201", "20230204"), g, ramp(g, 3));
    WindowChart c(f, {{0, 0}});
    const QString id = c.id(0);
    QCOMPARE(c.line(0).size(), 3);
    const QList<QList<QPointF>> runs = c.w->chart()->runs(id);
    QCOMPARE(runs, QList<QList<QPointF>>({{QPointF(day(1), 0)}, {QPointF(day(3), 2), QPointF(day(4), 3)}}));
    c.model.update_location(id, {.color = QColor("#123456")});
    c.show();
    // Painted: the line of the series' colour through each point's pixel and along the run;
    // nothing across the gap.
    const QImage img = c.picture();
    const QColor col("#123456");
    for (const QPointF& p : c.line(0)) QVERIFY2(colour_near(img, c.pos(p), col), qPrintable(QString::number(p.x())));
    QVERIFY(colour_near(img, (c.pos(runs[1][0]) + c.pos(runs[1][1])) / 2, col));
    const QPointF gap = (c.pos(runs[0][0]) + c.pos(runs[1][0])) / 2;
    QVERIFY(!colour_near(img, gap, col, 3));
    c.model.set_visible(id, false);
    c.settle();
    QVERIFY(!colour_near(c.picture(), (c.pos(runs[1][0]) + c.pos(runs[1][1])) / 2, col, 3));
  }
}

// The Y margin is a tenth of the spread but at least 1. From -0.2 to 0.3 a tenth is 0.05, so 1 is
// used; from -30 to 20 it is 5, giving -35 to 25.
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
  QTRY_COMPARE(w.chart()->y_min(), ymin);
  QCOMPARE(w.chart()->y_max(), ymax);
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
  // An action is a list of steps split by semicolons: the axis, then auto or manual, then either
  // "swap" to exchange the X bounds or two numbers for the Y bounds.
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
  // Equal bounds are refused too: the minimum has to be strictly smaller.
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
  QCOMPARE(w->chart()->x_format(), QStringLiteral("yyyy-MM-dd"));
  QCOMPARE(w->chart()->x_title(), QStringLiteral("年月日"));
  QCOMPARE(w->chart()->y_title(), QStringLiteral("値 [cm]"));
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

// Two series 4 apart on three dates (P: 0, 10, 20; Q: 4, 14, 24 at rows 0 and (0, 4)); the pointer
// goes near a value (given in values, moved by pixels): the read-out names the nearest point within
// a few pixels, with its unit, and a click there shows that point's date.
void TestTimeSeriesWindow::nearest_point_data() {
  QTest::addColumn<int>("date");  // 1 … 3
  QTest::addColumn<double>("value");
  QTest::addColumn<QPointF>("offset");
  QTest::addColumn<QString>("text");  // empty: nothing near
  QTest::addColumn<QString>("clicked");
  QTest::addColumn<bool>("relative");  // Q the reference: P charted 4 below it, Q at 0
  QTest::newRow("relative to Q: P's point") << 2 << -4.0 << QPointF(1, 1) << "P  2023-02-02  -4.000 cm"
                                            << "20230202" << true;
  QTest::newRow("relative to Q: Q's point") << 3 << 0.0 << QPointF(0, 0) << "Q  2023-02-03  0.000 cm"
                                            << "20230203" << true;
  QTest::newRow("on P's point") << 2 << 10.0 << QPointF(0, 0) << "P  2023-02-02  10.000 cm"
                                << "20230202" << false;
  QTest::newRow("a few pixels off") << 2 << 10.0 << QPointF(4, -3) << "P  2023-02-02  10.000 cm"
                                    << "20230202" << false;
  QTest::newRow("Q nearer") << 1 << 4.0 << QPointF(-2, 1) << "Q  2023-02-01  4.000 cm"
                            << "20230201" << false;
  QTest::newRow("last point, at the right edge") << 3 << 24.0 << QPointF(0, 0) << "Q  2023-02-03  24.000 cm"
                                                 << "20230203" << false;
  QTest::newRow("beyond the radius") << 2 << 10.0 << QPointF(SeriesChart::PICK_RADIUS + 4, 0) << ""
                                     << "" << false;
}

void TestTimeSeriesWindow::nearest_point() {
  QFETCH(int, date);
  QFETCH(double, value);
  QFETCH(QPointF, offset);
  QFETCH(QString, text);
  QFETCH(QString, clicked);
  QFETCH(bool, relative);
  Folder f(3, 10.0);
  WindowChart c(f, {{0, 0}, {0, 4}}, {"P", "Q"});
  if (relative) c.w->set_reference(c.id(1));
  c.show();
  const QPointF at = c.pos(QPointF(day(date), value)) + offset;
  QCOMPARE(c.hover(at), text);
  if (!text.isEmpty()) {
    // Inside the plot, whole, wherever the point lies.
    QVERIFY(c.w->chart()->plot_area().contains(c.w->chart()->hover_rect()));
    QVERIFY(c.w->chart()->hover_rect().width() >= QFontMetricsF(c.w->chart()->font()).horizontalAdvance(text));
  }
  QSignalSpy dates(c.w.get(), &TimeSeriesWindow::date_clicked);
  ts_fixture::click_at(*c.w, at);
  QCOMPARE(dates.size(), clicked.isEmpty() ? 0 : 1);
  if (!clicked.isEmpty()) QCOMPARE(dates[0][0].toString(), clicked);
  // Leaving the chart takes the read-out away.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(c.w->chart(), &leave);
  QCOMPARE(c.w->hover_text(), QString());
}

// Points outside the X range are neither drawn (not even in the margins beside the plot) nor
// answer the pointer.
void TestTimeSeriesWindow::culled_outside_range() {
  Folder f(4, 10.0);
  WindowChart c(f, {{0, 0}}, {"P"});
  c.model.update_location(c.id(0), {.color = QColor("#123456")});
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& a = dynamic_cast<AxisRangeDialog&>(dlg);
    a.x_mode()->button(1)->click();
    a.x_min()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(3)));
    a.x_max()->setDateTime(QDateTime::fromMSecsSinceEpoch(day(4)));
    a.accept();
    return a.result();
  });
  c.w->zoom_action()->trigger();
  c.show();
  const QImage img = c.picture();
  const QRectF plot = c.w->chart()->plot_area();
  const QColor col("#123456");
  int outside = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < int(plot.left()) - 2; ++x) outside += colour_near(img, QPointF(x, y), col, 0);
  QCOMPARE(outside, 0);
  QVERIFY(colour_near(img, c.pos(QPointF(day(4), 30)), col));
  const QPointF off = c.pos(QPointF(day(1), 0));
  QVERIFY(off.x() < plot.left());
  QCOMPARE(c.hover(QPointF(plot.left() + 1, off.y())), QString());
}

// Date ticks on round dates (days, the first of months, of years) at local midnight, within the
// range, as many as the width holds without their labels touching.
void TestTimeSeriesWindow::date_ticks_data() {
  QTest::addColumn<QDate>("from");
  QTest::addColumn<QDate>("to");
  QTest::addColumn<QString>("kind");  // day, month or year: what every tick's date is the first of
  QTest::newRow("three days") << QDate(2023, 2, 1) << QDate(2023, 2, 3) << "day";
  QTest::newRow("two years") << QDate(2021, 3, 5) << QDate(2023, 2, 1) << "month";
  QTest::newRow("thirty years") << QDate(1995, 6, 1) << QDate(2025, 6, 1) << "year";
}

void TestTimeSeriesWindow::date_ticks() {
  QFETCH(QDate, from);
  QFETCH(QDate, to);
  QFETCH(QString, kind);
  Folder f(1);
  WindowChart c(f, {{0, 0}});
  c.w->chart()->set_x_range(from.startOfDay(), to.startOfDay());
  const QFont font = c.w->chart()->font();
  const double width = 600;
  const QList<QDateTime> ticks = c.w->chart()->x_ticks(width, font);
  const double label = QFontMetricsF(font).horizontalAdvance(QStringLiteral("0000-00-00"));
  QVERIFY(ticks.size() >= 2);
  QVERIFY(ticks.size() * label <= width);
  for (const QDateTime& t : ticks) {
    QVERIFY(t >= from.startOfDay() && t <= to.startOfDay());
    QCOMPARE(t.time(), QTime(0, 0));
    if (kind != "day") QCOMPARE(t.date().day(), 1);
    if (kind == "year") QCOMPARE(t.date().month(), 1);
  }
  // Evenly spaced in their unit.
  if (kind == "day")
    for (qsizetype i = 2; i < ticks.size(); ++i)
      QCOMPARE(ticks[i - 1].date().daysTo(ticks[i].date()), ticks[0].date().daysTo(ticks[1].date()));
}

// With 1 or 120 series, and a reference of a long name: every value label whole in the margin
// beside the plot, none overlapping; the axis title whole with its unit, inside the chart.
void TestTimeSeriesWindow::labels_readable_data() {
  QTest::addColumn<int>("locations");
  QTest::addColumn<QString>("reference");
  QTest::newRow("one") << 1 << "";
  QTest::newRow("120") << 120 << "";
  QTest::newRow("120, long reference name") << 120 << "とても長い名前の基準点とても長い名前の基準点とても長い名前";
}

void TestTimeSeriesWindow::labels_readable() {
  QFETCH(int, locations);
  QFETCH(QString, reference);
  Folder f(3, 10.0);
  WindowChart c(f);
  QList<CsvLocation> rows;
  for (int i = 0; i < locations; ++i) {
    const auto [lat, lon] = at(i % 4, (i / 4) % 5);
    rows.append({lat + 0.00001 * (i / 20), lon + 0.00001 * (i / 20), QStringLiteral("地点%1").arg(i + 1)});
  }
  c.model.add_locations(rows);
  c.settle();
  if (!reference.isEmpty()) {
    c.model.update_location(c.id(0), {.name = reference});
    c.w->set_reference(c.id(0));
    c.settle();
  }
  c.show();
  const SeriesChart::Layout l = c.w->chart()->current_layout();
  const QFontMetricsF fm(l.font);
  QVERIFY(l.y_labels.size() >= 2);
  for (qsizetype i = 0; i < l.y_labels.size(); ++i) {
    const auto& [r, text] = l.y_labels[i];
    QVERIFY(!text.contains(QChar(0x2026)) && !text.contains(QChar(0x22EE)));
    QVERIFY(r.width() >= fm.horizontalAdvance(text) - 0.01);
    QVERIFY(r.left() >= l.y_title_box.right() && r.right() <= l.plot.left());
    if (i > 0) QVERIFY(!r.intersects(l.y_labels[i - 1].first));
  }
  const QString title = c.w->chart()->y_title();
  QVERIFY(title.endsWith(QStringLiteral("[cm]")));
  QCOMPARE(l.y_title_lines.join(QString()).remove(' '), QString(title).remove(' '));
  const QFontMetricsF tm(l.y_title_font);
  for (const QString& line : l.y_title_lines) QVERIFY(tm.horizontalAdvance(line) <= l.y_title_box.height() + 0.01);
  QVERIFY(QRectF(c.w->chart()->rect()).contains(l.y_title_box));
}

MIRELO_TEST_MAIN(TestTimeSeriesWindow)
#include "tst_time_series_window.moc"
