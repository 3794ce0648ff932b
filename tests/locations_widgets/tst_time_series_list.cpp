#include "axis_range_dialog.h"
#include "axis_ticks.h"
#include "scripted_dialogs.h"
#include "series_edit_dialog.h"
#include "series_row_delegate.h"
#include "test_main.h"
#include "ts_fixture.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QAbstractButton>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTreeWidget>

using namespace ts_fixture;

class TestTimeSeriesList : public QObject {
  Q_OBJECT
 private slots:
  void master_row_data();
  void master_row();
  void wrap_data();
  void wrap();
  void edit_dialog_data();
  void edit_dialog();
  void preview_shapes();
  void row_sample_and_button();
  void reference_and_trend();
  void reference_date_charted();
  void model_choice();
  void value_axis();
};

// Visibility of three locations, then a click on the master box (or a deletion of every row).
void TestTimeSeriesList::master_row_data() {
  QTest::addColumn<QList<bool>>("visible");
  QTest::addColumn<QString>("before");
  QTest::addColumn<int>("before_state");
  QTest::addColumn<QString>("action");
  QTest::addColumn<QString>("after");
  QTest::addColumn<int>("after_state");
  QTest::addColumn<QList<bool>>("visible_after");
  QTest::newRow("2 of 3 shown; click shows all")
      << QList<bool>{true, false, true} << "凡例リスト（2/3 表示）" << int(Qt::PartiallyChecked) << "click"
      << "凡例リスト（全て表示）" << int(Qt::Checked) << QList<bool>{true, true, true};
  QTest::newRow("all shown; untick hides all")
      << QList<bool>{true, true, true} << "凡例リスト（全て表示）" << int(Qt::Checked) << "untick"
      << "凡例リスト（全て非表示）" << int(Qt::Unchecked) << QList<bool>{false, false, false};
  QTest::newRow("none shown; tick shows all")
      << QList<bool>{false, false, false} << "凡例リスト（全て非表示）" << int(Qt::Unchecked) << "tick"
      << "凡例リスト（全て表示）" << int(Qt::Checked) << QList<bool>{true, true, true};
  QTest::newRow("last deleted") << QList<bool>{true, false, true} << "凡例リスト（2/3 表示）"
                                << int(Qt::PartiallyChecked) << "delete all"
                                << "凡例リスト" << int(Qt::Unchecked) << QList<bool>{};
}

void TestTimeSeriesList::master_row() {
  QFETCH(QList<bool>, visible);
  QFETCH(QString, before);
  QFETCH(int, before_state);
  QFETCH(QString, action);
  QFETCH(QString, after);
  QFETCH(int, after_state);
  QFETCH(QList<bool>, visible_after);
  Folder f(2);
  Chart c(f, {{0, 0}, {1, 1}, {2, 2}});
  for (int k = 0; k < 3; ++k) c.model.set_visible(c.id(k), visible[k]);
  c.settle();
  QTreeWidgetItem* m = c.w->master_item();
  QCOMPARE(m->text(0), before);
  QCOMPARE(int(m->checkState(0)), before_state);
  QSignalSpy vis(&c.model, &LocationModel::location_visibility_changed);
  if (action == "delete all") {
    ScopedDialogs d;
    for (int k = 0; k < 3; ++k) {
      d->push_dialog([&](QDialog& dlg) {
        auto& e = dynamic_cast<SeriesEditDialog&>(dlg);
        e.delete_button->click();
        return e.result();
      });
      d->push_button(QMessageBox::Yes);
      c.w->on_click_edit(c.id(0));
    }
  } else {
    // What a click does: the user's box turns to Checked (from partial or unticked) or Unchecked.
    m->setCheckState(0, action == "untick" ? Qt::Unchecked : Qt::Checked);
  }
  c.settle();
  QCOMPARE(m->text(0), after);
  QCOMPARE(int(m->checkState(0)), after_state);
  QList<bool> now;
  for (const LocationEntry* e : c.model.entries()) {
    now << e->visible;
    QCOMPARE(c.w->row(e->location_id.text())->checkState(0) == Qt::Checked, e->visible);
    QCOMPARE(c.w->has_series(e->location_id.text()), true);
  }
  QCOMPARE(now, visible_after);
  // One signal per location that changed, none for the others; the master text change itself
  // (done under _bulk_changing) reaches nothing.
  int changed = 0;
  for (int k = 0; k < visible_after.size(); ++k) changed += visible[k] != visible_after[k];
  if (action != "delete all") QCOMPARE(vis.size(), changed);
  QCOMPARE(m->childCount(), visible_after.size());
}

void TestTimeSeriesList::wrap_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("chars");
  QTest::addColumn<QStringList>("lines");
  const QString thirty = QStringLiteral("あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほ");
  QTest::newRow("30 chars in 12, 12, 6") << thirty << 12
                                         << QStringList{thirty.left(12), thirty.mid(12, 12), thirty.mid(24)};
  QTest::newRow("CR LF splits before cutting")
      << QStringLiteral("abc\r\ndefghijklmnopq") << 12 << QStringList{"abc", "defghijklmno", "pq"};
  QTest::newRow("lone CR") << QStringLiteral("ab\rcd") << 12 << QStringList{"ab", "cd"};
  QTest::newRow("exactly 12 stays") << QStringLiteral("123456789012") << 12 << QStringList{"123456789012"};
  QTest::newRow("code points, not UTF-16 units")
      << QString::fromUcs4(U"\U0001F600\U0001F600\U0001F600") << 2
      << QStringList{QString::fromUcs4(U"\U0001F600\U0001F600"), QString::fromUcs4(U"\U0001F600")};
  QTest::newRow("zero: unchanged") << QStringLiteral("a\r\nb") << 0 << QStringList{"a\r\nb"};
}

void TestTimeSeriesList::wrap() {
  QFETCH(QString, text);
  QFETCH(int, chars);
  QFETCH(QStringList, lines);
  const QString got = wrap_label_by_chars(text, chars);
  QCOMPARE(chars <= 0 ? QStringList{got} : got.split('\n'), lines);
  // The tree row shows the same wrapping at the window's 12 characters.
  if (chars == 12) {
    Folder f(1);
    Chart c(f, {{0, 0}}, {text});
    QCOMPARE(c.row(0)->text(0), got);
  }
}

// Each row works the edit dialog of the first of two locations.
void TestTimeSeriesList::edit_dialog_data() {
  QTest::addColumn<QString>("steps");
  QTest::addColumn<int>("updates");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("color");
  QTest::addColumn<int>("shape");
  QTest::addColumn<int>("locations");
  QTest::newRow("empty name + new colour: nothing") << "name=;color=#123456;ok" << 0 << "A"
                                                    << "#ff0000" << int(MarkerShape::Circle) << 2;
  QTest::newRow("same values: no signal") << "name=A;ok" << 0 << "A"
                                          << "#ff0000" << int(MarkerShape::Circle) << 2;
  QTest::newRow("rename, recolour, pentagon: one signal") << "name=  B  ;color=#123456;shape=5;ok" << 1 << "B"
                                                          << "#123456" << int(MarkerShape::Pentagon) << 2;
  QTest::newRow("colour dialog cancelled keeps colour") << "color=;shape=3;ok" << 1 << "A"
                                                        << "#ff0000" << int(MarkerShape::RotatedRectangle) << 2;
  QTest::newRow("cancel drops edits") << "name=Z;cancel" << 0 << "A"
                                      << "#ff0000" << int(MarkerShape::Circle) << 2;
  QTest::newRow("No keeps the dialog with its edits") << "name=C;delete=no;ok" << 1 << "C"
                                                      << "#ff0000" << int(MarkerShape::Circle) << 2;
  QTest::newRow("Yes deletes") << "name=C;delete=yes" << 0 << ""
                               << "" << 0 << 1;
}

void TestTimeSeriesList::edit_dialog() {
  QFETCH(QString, steps);
  QFETCH(int, updates);
  QFETCH(QString, name);
  QFETCH(QString, color);
  QFETCH(int, shape);
  QFETCH(int, locations);
  Folder f(1);
  Chart c(f, {{0, 0}, {1, 1}}, {"A", "other"});
  const QString id = c.id(0);
  QSignalSpy upd(&c.model, &LocationModel::location_updated);
  ScopedDialogs d;
  bool stayed_open = true, looks_right = true;
  d->push_dialog([&](QDialog& dlg) -> int {
    auto& e = dynamic_cast<SeriesEditDialog&>(dlg);
    looks_right = e.windowTitle() == QStringLiteral("系列の編集") && e.marker_combo->count() == 6 &&
                  e.marker_combo->itemText(3) == QStringLiteral("ひし形");
    for (const QString& step : steps.split(';')) {
      const QString key = step.section('=', 0, 0), value = step.section('=', 1);
      if (key == "name") e.name_edit->setText(value);
      if (key == "color") {
        d->push_color(value.isEmpty() ? QColor() : QColor(value));
        e.color_button->click();
        if (!value.isEmpty()) looks_right &= e.color_chip->styleSheet().contains(value);
      }
      if (key == "shape") e.marker_combo->setCurrentIndex(value.toInt());
      if (key == "delete") {
        d->push_button(value == "yes" ? QMessageBox::Yes : QMessageBox::No);
        e.delete_button->click();
        if (value == "no") {
          stayed_open =
              e.result() != QDialog::Accepted && !e.delete_requested() && e.name_edit->text() == QStringLiteral("C");
        }
        if (value == "yes") return e.result();
      }
      if (key == "ok") e.accept();
      if (key == "cancel") e.reject();
    }
    return e.result();
  });
  c.w->on_click_edit(id);
  c.settle();
  QVERIFY(stayed_open);
  QVERIFY(looks_right);
  QCOMPARE(upd.size(), updates);
  QCOMPARE(c.model.size(), locations);
  QCOMPARE(d->pending(), 0);
  if (locations == 1) {
    QVERIFY(!c.w->has_series(id) && !c.w->row(id) && !c.w->series().contains(id));
    QCOMPARE(d->asked()[1].text, QStringLiteral("この系列（地点）を削除します．よろしいですか？"));
    return;
  }
  const LocationEntry* e = c.model.get(id);
  QCOMPARE(e->name, name);
  QCOMPARE(e->color.name(), color);
  QCOMPARE(int(e->marker_shape), shape);
  // The chart and the row follow the model.
  c.w->resize(900, 600);
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  c.settle();
  QVERIFY(c.hover(c.pos(c.points(0).first())).startsWith(name + QStringLiteral("  ")));
  QVERIFY(colour_near(c.w->chart()->grab().toImage(), c.pos(c.points(0).first()), QColor(color)));
  QCOMPARE(c.w->legend_entries().first().marker_shape, MarkerShape(shape));
  QCOMPARE(c.row(0)->data(1, SeriesRowDelegate::ColorRole).value<QColor>().name(), color);
  QCOMPARE(c.row(0)->data(1, SeriesRowDelegate::ShapeRole).toInt(), shape);
  QCOMPARE(c.row(0)->text(0), name);
}

// A row's sample is painted in the location's colour and follows a recolour; a click on the row's
// edit button opens the edit dialog of that row's location, a click beside the button none.
void TestTimeSeriesList::row_sample_and_button() {
  Folder f(1);
  Chart c(f, {{0, 0}, {1, 1}}, {"A", "B"});
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  QTreeWidget* t = c.w->tree();
  auto sample_pixel = [&](int k) {
    const QRect s = SeriesRowDelegate::sample_rect(t->visualRect(t->indexFromItem(c.row(k), 1)));
    // On the sample's line, left of the marker.
    return t->viewport()->grab().toImage().pixelColor(s.left() + 10, s.top() + s.height() / 2 - 1).name();
  };
  QCOMPARE(sample_pixel(1), c.model.get(c.id(1))->color.name());
  c.model.update_location(c.id(1), {.name = "B", .color = QColor("#123456"), .marker_shape = MarkerShape::Star});
  c.settle();
  QCOMPARE(sample_pixel(1), QStringLiteral("#123456"));
  QCOMPARE(sample_pixel(0), c.model.get(c.id(0))->color.name());

  ScopedDialogs d;
  QStringList asked;
  for (int k = 0; k < 2; ++k)
    d->push_dialog([&](QDialog& dlg) {
      asked << dynamic_cast<SeriesEditDialog&>(dlg).name_edit->text();
      return int(QDialog::Rejected);
    });
  const QRect cell_a = t->visualRect(t->indexFromItem(c.row(0), 2));
  const QRect button_b = SeriesRowDelegate::button_rect(t->visualRect(t->indexFromItem(c.row(1), 2)));
  QVERIFY(cell_a.width() > SeriesRowDelegate::BUTTON_SIZE.width() + 2);
  // Beside A's button first: had it opened a dialog, that one would be asked first.
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, QPoint(cell_a.left() + 1, cell_a.center().y()));
  QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, button_b.center());
  QTRY_COMPARE(asked, QStringList{"B"});
  QCOMPARE(d->pending(), 1);
}

// The sample: the line across, the marker in the middle; an unknown shape is a circle.
void TestTimeSeriesList::preview_shapes() {
  auto draw = [](int shape) {
    QImage img(58, 20, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    paint_series_preview(p, img.rect(), Qt::red, MarkerShape(shape));
    return img;
  };
  const QImage circle = draw(int(MarkerShape::Circle));
  QCOMPARE(draw(99), circle);
  QCOMPARE(circle.pixelColor(7, 10), QColor(Qt::red));   // line from x1 = 6
  QCOMPARE(circle.pixelColor(29, 10), QColor(Qt::red));  // marker centre at xm = 29
  QCOMPARE(circle.pixelColor(29, 2).alpha(), 0);         // nothing above the marker
  for (MarkerShape s : {MarkerShape::Rectangle, MarkerShape::RotatedRectangle, MarkerShape::Triangle, MarkerShape::Star,
                        MarkerShape::Pentagon})
    QVERIFY2(draw(int(s)) != circle, qPrintable(QString::number(int(s))));
  // The rotated square reaches 4·√2 up from the centre; the upright one only 4 (plus its pen).
  QVERIFY(draw(int(MarkerShape::RotatedRectangle)).pixelColor(29, 4).alpha() > 0);
  QCOMPARE(draw(int(MarkerShape::Rectangle)).pixelColor(29, 4).alpha(), 0);
  QImage empty(10, 10, QImage::Format_ARGB32);
  empty.fill(Qt::transparent);
  const QImage before = empty;
  QPainter p(&empty);
  paint_series_preview(p, QRect(0, 0, 0, 10), Qt::red, MarkerShape::Circle);
  p.end();
  QCOMPARE(empty, before);
}

// Pixel (row, col) holds row·5 + col + 10·k on date k; (0, 0) has no value on date 2.
void TestTimeSeriesList::reference_and_trend() {
  Folder f(4, 10.0, {{2, 0}});
  Chart c(f, {{1, 1}, {0, 0}, {2, 3}}, {"P", "R", "Q"});
  QCOMPARE(c.w->chart()->y_title(), QStringLiteral("値 [cm]"));
  // The reference through the row's menu.
  QMenu menu;
  c.w->build_row_menu(menu, c.id(1));
  QCOMPARE(menu.actions().first()->text(), QStringLiteral("この地点を基準点にする"));
  menu.actions().first()->trigger();
  c.settle();
  QCOMPARE(c.w->reference_id(), std::optional<QString>(c.id(1)));
  QCOMPARE(c.w->chart()->y_title(), QStringLiteral("値（基準点「R」との差） [cm]"));
  QVERIFY(c.row(1)->text(0).endsWith(QStringLiteral("（基準点）")));
  // The reference is flat 0 (its gap stays a gap); the others are relative, with the gap there too.
  QCOMPARE(c.points(1), QList<QPointF>({{double(day(1)), 0}, {double(day(2)), 0}, {double(day(4)), 0}}));
  QCOMPARE(c.points(0), QList<QPointF>({{double(day(1)), 6}, {double(day(2)), 6}, {double(day(4)), 6}}));
  QCOMPARE(c.points(2), QList<QPointF>({{double(day(1)), 13}, {double(day(2)), 13}, {double(day(4)), 13}}));
  // Relative velocities are 0; the tooltip says so.
  QVERIFY(std::abs(c.series(0).trend_fit->velocity) < 1e-9);
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("（基準点との差）")));
  // Trend lines only while the option is on; none in the chart by default.
  const auto curves = [&] {
    int n = 0;
    for (int k = 0; k < c.model.size(); ++k) n += !c.w->chart()->model_curve(c.id(k)).isEmpty();
    return n;
  };
  QCOMPARE(curves(), 0);
  c.w->trend_action()->trigger();
  QVERIFY(c.w->show_trend() && !c.w->chart()->model_curve(c.id(0)).isEmpty());
  QCOMPARE(curves(), 3);
  QCOMPARE(SeriesChart::model_pen(Qt::red).style(), Qt::DashLine);
  // The edit dialog clears the reference: absolute values and the plain title come back.
  ScopedDialogs d;
  d->push_dialog([](QDialog& dlg) {
    auto& e = dynamic_cast<SeriesEditDialog&>(dlg);
    if (!e.reference_requested()) return 0;
    e.reference_box->setChecked(false);
    e.accept();
    return e.result();
  });
  c.w->on_click_edit(c.id(1));
  c.settle();
  QCOMPARE(c.w->reference_id(), std::nullopt);
  QCOMPARE(c.w->chart()->y_title(), QStringLiteral("値 [cm]"));
  QCOMPARE(c.row(1)->text(0), QStringLiteral("R"));
  QCOMPARE(c.points(0).first(), QPointF(day(1), 6));
  // Absolute: 10 per day = 3652.5 per year; the trend line runs along the data.
  QVERIFY(std::abs(c.series(0).trend_fit->velocity - 3652.5) < 1e-6);
  QVERIFY(std::abs(c.w->chart()->model_curve(c.id(0)).last().y() - 36) < 1e-6);
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("3652.500 ± 0.000 cm/年")));
  // Deleting the reference location leaves the relative view as well.
  c.w->set_reference(c.id(2));
  c.settle();
  c.model.remove_location(c.id(2));
  c.settle();
  QCOMPARE(c.w->reference_id(), std::nullopt);
  QCOMPARE(c.points(0).first(), QPointF(day(1), 6));
  c.w->trend_action()->trigger();
  // Trend lines gone; R's line broken at its gap.
  QCOMPARE(curves(), 0);
  QCOMPARE(c.w->chart()->runs(c.id(1)).size(), 2);
  // Hover: the nearest point's date and value; far away nothing.
  c.w->resize(900, 600);
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  c.settle();
  const QPointF p = c.pos(QPointF(day(2), 16));
  QCOMPARE(c.hover(p + QPointF(3, 2)), QStringLiteral("P  2023-02-02  16.000 cm"));
  QCOMPARE(c.hover(QPointF(-500, -500)), QString());
}

// A stack whose files name 2023-01-01, which none holds: each series with a value starts from 0
// there, the trend runs through it, the hover marks it; a location off the files stays empty.
void TestTimeSeriesList::reference_date_charted() {
  Folder f(0);
  const Grid g;
  f.paths << write_single(f.dir.path(), ts_name("20230101", "20230201"), g, ramp(g, 10), GDT_Float32, -9999.0);
  f.paths << write_single(f.dir.path(), ts_name("20230101", "20230202"), g, ramp(g, 20), GDT_Float32, -9999.0);
  Chart c(f, {{1, 2}, {9, 9}}, {"P", "Q"});
  const double ref = double(QDate(2023, 1, 1).startOfDay().toMSecsSinceEpoch());
  QCOMPARE(c.points(0), QList<QPointF>({{ref, 0}, {double(day(1)), 17}, {double(day(2)), 27}}));
  QVERIFY(c.points(1).isEmpty());
  c.w->set_show_trend(true);
  c.settle();
  QVERIFY(c.series(0).trend_fit);
  QCOMPARE(c.series(0).trend_fit->points, 3);
  c.w->resize(900, 600);
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  c.settle();
  const auto hover = [&](const QPointF& at) { return c.hover(c.pos(at)); };
  QCOMPARE(hover({ref, 0}), QStringLiteral("P  2023-01-01  0.000 cm（基準日）"));
  QCOMPARE(hover({double(day(2)), 27}), QStringLiteral("P  2023-02-02  27.000 cm"));
}

// Twelve dates, 2023-02-01 … 12, with 2 per day and a jump of 5 from 2023-02-07 on.
struct StepFolder : Folder {
  StepFolder() : Folder(0) {
    const Grid g;
    for (int k = 0; k < 12; ++k)
      paths << write_single(dir.path(), ts_name("20230201", QStringLiteral("202302%1").arg(k + 1, 2, 10, QChar('0'))),
                            g, ramp(g, 2.0 * k + (k >= 6 ? 5.0 : 0.0)), GDT_Float32, -9999.0);
  }
};

// The model control above the chart: linear at start (the trend line's numbers), a step at a
// chosen date, the seasonal terms; the tooltip reads each term, the curve follows the model, and
// the ± RMS bars sit on the points.
void TestTimeSeriesList::model_choice() {
  StepFolder f;
  Chart c(f, {{0, 0}}, {"P"});
  const QString id = c.id(0);
  const SeriesSet::Series& fits = c.series(0);
  QCOMPARE(c.w->model_spec(), SeriesModelSpec{});
  QCOMPARE(c.w->model_combo()->currentText(), QStringLiteral("線形"));
  QVERIFY(fits.model_fit.ok() && fits.trend_fit);
  QCOMPARE(fits.model_fit.velocity(), fits.trend_fit->velocity);
  QVERIFY(fits.model_fit.rms > 1);  // the jump is left in the residuals
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("残差RMS: ")));
  QVERIFY(!c.row(0)->toolTip(0).contains(QStringLiteral("段差")));

  // Error bars: one per point, ± the residual RMS around it; none while the series is hidden.
  QVERIFY(c.w->error_bar_lines().isEmpty());
  c.w->error_bar_check()->setChecked(true);
  QVERIFY(c.w->show_error_bars());
  const QList<QLineF> bars = c.w->error_bar_lines();
  const QList<QPointF> pts = c.points(0);
  QCOMPARE(bars.size(), pts.size());
  for (qsizetype i = 0; i < bars.size(); ++i) {
    QCOMPARE(bars[i].x1(), pts[i].x());
    QVERIFY(std::abs((bars[i].y1() + bars[i].y2()) / 2 - pts[i].y()) < 1e-9);
    QVERIFY(std::abs(bars[i].y2() - bars[i].y1() - 2 * fits.model_fit.rms) < 1e-9);
  }
  c.w->resize(900, 600);
  c.w->show();
  QVERIFY(QTest::qWaitForWindowExposed(c.w.get()));
  c.settle();
  const QImage with_bars = c.w->chart()->grab().toImage();
  c.w->set_show_error_bars(false);
  QVERIFY(!c.w->error_bar_check()->isChecked());
  QVERIFY(c.w->chart()->grab().toImage() != with_bars);  // the bars were painted
  c.w->set_show_error_bars(true);
  c.model.set_visible(c.id(0), false);
  QVERIFY(c.w->error_bar_lines().isEmpty());
  c.model.set_visible(c.id(0), true);

  // A step on 2023-02-07: the jump and the velocity come out exactly, and the curve stands upright there.
  c.w->step_date()->setDate(QDate(2023, 2, 7));
  c.w->step_check()->setChecked(true);
  QCOMPARE(c.w->model_spec().step_ms, std::optional<double>(double(day(7))));
  QVERIFY(c.w->show_trend() && !c.w->chart()->model_curve(id).isEmpty());
  QVERIFY(std::abs(fits.model_fit.velocity() - 2 * 365.25) < 1e-6);
  QVERIFY(std::abs(*fits.model_fit.step() - 5) < 1e-9);
  QVERIFY(fits.model_fit.rms < 1e-9);
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("速度: 730.500 ± 0.000 cm/年")));
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("段差: 5.000 ± 0.000 cm")));
  const QList<QPointF> curve = c.w->chart()->model_curve(id);
  QCOMPARE(curve.first().x(), double(day(1)));
  QCOMPARE(curve.last().x(), double(day(12)));
  bool upright = false;
  for (qsizetype i = 1; i < curve.size(); ++i)
    upright |= curve[i].x() - curve[i - 1].x() <= 1 && std::abs(curve[i].y() - curve[i - 1].y() - 5) < 1e-6;
  QVERIFY(upright);
  for (const QPointF& p : c.points(0)) QVERIFY(std::abs(fits.model_fit.value_at(p.x()) - p.y()) < 1e-6);

  // Seasonal terms as well: seven terms on twelve dates; the read-out names the amplitudes.
  c.w->model_combo()->setCurrentIndex(1);
  QCOMPARE(c.w->model_spec().kind, SeriesModelKind::Seasonal);
  QVERIFY(fits.model_fit.ok());
  QCOMPARE(fits.model_fit.terms, 7);
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("年周振幅: ")));
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("半年周振幅: ")));
  QVERIFY(c.w->chart()->model_curve(id).size() > 100);

  // Back to the plain line: the trend line's two points again.
  c.w->step_check()->setChecked(false);
  c.w->model_combo()->setCurrentIndex(0);
  QCOMPARE(c.w->model_spec(), SeriesModelSpec{});
  QCOMPARE(c.w->chart()->model_curve(id).size(), 2);
  QCOMPARE(c.w->chart()->model_curve(id).last().y(), fits.trend_fit->value_at(double(day(12))));
}

// Too few dates for the seasonal model: the reason instead of numbers, and no curve. The value
// axis names the unit and ticks on round steps whatever its range.
void TestTimeSeriesList::value_axis() {
  Folder f(4, 0.7);
  Chart c(f, {{0, 0}, {3, 4}}, {"P", "Q"});
  c.w->set_model_spec({SeriesModelKind::Seasonal, std::nullopt});
  c.w->set_show_trend(true);
  QVERIFY(!c.series(0).model_fit.ok());
  QVERIFY(c.w->chart()->model_curve(c.id(0)).isEmpty());
  QVERIFY(c.row(0)->toolTip(0).contains(QStringLiteral("日付が足りません（値のある日付 4，必要 6）")));
  QCOMPARE(c.w->model_combo()->currentIndex(), 1);

  QCOMPARE(c.w->chart()->y_title(), QStringLiteral("値 [cm]"));
  SeriesChart& chart = *c.w->chart();
  for (const auto& [lo, hi] : {std::pair{-4.7, 1.4}, std::pair{0.0, 0.3}, std::pair{-35.0, 25.0}}) {
    chart.set_y_range(lo, hi);
    const double step = *chart.y_tick_step();
    QCOMPARE(step, nice_tick_step(lo, hi, 8));
    QCOMPARE(chart.y_tick_decimals(), tick_decimals(step));
    // Ticks on the multiples of the step (anchored at 0), within the range.
    for (const double t : chart.y_ticks()) {
      QVERIFY(t >= lo - 1e-9 && t <= hi + 1e-9);
      QVERIFY(std::abs(t / step - std::round(t / step)) < 1e-6);
    }
  }
  QCOMPARE(*chart.y_tick_step(), 10.0);
  // Limits at the ends of the doubles (as the range dialog allows): equal parts, no endless ticks.
  chart.set_y_range(-1e308, 1e308);
  QCOMPARE(chart.y_tick_step(), std::nullopt);
  QCOMPARE(chart.y_ticks().size(), 5);
  chart.set_y_range(-1, 1);
  QCOMPARE(*chart.y_tick_step(), 0.5);
  QCOMPARE(chart.y_ticks(), QList<double>({-1, -0.5, 0, 0.5, 1}));

  // A jump from a tiny range to a wide one ticks with the new round step only, never the old step
  // over the new range (tens of thousands of ticks and labels).
  // Typed in the range dialog, manual Y.
  ScopedDialogs d;
  const auto set_y = [&](double lo, double hi) {
    d->push_dialog([lo, hi](QDialog& dlg) {
      auto& r = dynamic_cast<AxisRangeDialog&>(dlg);
      r.y_mode()->button(1)->click();
      r.y_min()->setValue(lo);
      r.y_max()->setValue(hi);
      r.accept();
      return r.result();
    });
    c.w->zoom_action()->trigger();
  };
  set_y(-0.001, 0.001);
  QCOMPARE(*chart.y_tick_step(), 0.0005);
  set_y(-100.0, 100.0);
  QCOMPARE(*chart.y_tick_step(), 50.0);
  QCOMPARE(chart.y_ticks().size(), 5);
  QVERIFY(chart.current_layout().y_labels.size() <= 5);
}

MIRELO_TEST_MAIN(TestTimeSeriesList)
#include "tst_time_series_list.moc"
