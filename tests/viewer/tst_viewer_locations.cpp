// A viewer window with a time-series layer: the pin page drives registration, the pin button ends
// click mode, the view update redraws the pins, and closing the window closes its chart silently.
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "time_series_window.h"
#include "viewer.h"
#include "viewer_test_settings.h"

#include <QAction>
#include <QGraphicsPixmapItem>
#include <QListWidget>
#include <QPointer>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

using namespace geotiff_fixtures;

class TstViewerLocations : public QObject {
  Q_OBJECT
 private slots:
  void pin_page_rows();
  void non_time_series_layer();
};

void TstViewerLocations::pin_page_rows() {
  QTemporaryDir dir;
  const Grid g = Grid{}.resized(40, 40);
  const QString ts = write_single(dir.path(), ts_name("20230101", "20230201"), g, ramp(g));
  write_single(dir.path(), ts_name("20230101", "20230213"), g, ramp(g, 5));
  ScopedDialogs d;
  auto* vp = new Viewer(nullptr, 0, small_tile_settings());
  Viewer& v = *vp;
  v.show();
  v.dropped_file(ts);
  QVERIFY(v.shows_time_series());
  LocationRegistrationController* c = v.locations();
  QCOMPARE(c->model()->main_data_path, std::optional<QString>(ts));

  emit v.widgets().pin_list->itemClicked(v.widgets().pin_list->item(0));  // click mode on
  QVERIFY(c->in_click_mode());
  QVERIFY(v.widgets().button(6)->isChecked());
  QCOMPARE(v.widgets().pin_list->currentRow(), 0);
  const double z = v.zoom();
  for (int k = 0; k < 3; ++k) emit v.widgets().canvas->mouseReleaseLoc(int((5 + 10 * k) * z), int((7 + 9 * k) * z));
  QTRY_VERIFY(c->chart_window() && c->chart_window()->series_ready());
  QCOMPARE(c->model()->size(), 3);
  QVERIFY(!v.widgets().layer_panel->isEnabled() || v.has_time_series_window());
  // Three pins in three colours.
  QSet<QString> colours;
  for (const LocationEntry* e : std::as_const(*c->model()).entries()) colours.insert(e->color.name());
  QCOMPARE(colours.size(), 3);
  QTRY_COMPARE(c->overlay().item_count(), 3);

  // Zooming moves every pin with the picture: it stays on its pixel at the new zoom.
  const QString first = c->model()->entries().first()->location_id.text();
  const QPointF pixel = c->overlay().item(first)->pos() / z;
  const double zoomed = z * 4;
  QString name;
  for (const auto& [n, factor] : Viewer::zoomlevels())
    if (factor == zoomed) name = n;
  for (int i = 0; i < v.widgets().zoom_list->count(); ++i)
    if (v.widgets().zoom_list->item(i)->data(Qt::UserRole).toString() == name)
      emit v.widgets().zoom_list->itemClicked(v.widgets().zoom_list->item(i));
  QCOMPARE(v.zoom(), zoomed);
  QTRY_COMPARE(c->overlay().item(first)->pos(), pixel * zoomed);

  // A view update asks for a redraw.
  const int before = c->redraws();
  v.update_view();
  QTRY_VERIFY(c->redraws() > before);

  // The pin button ends click mode without opening the page.
  v.toolbar_button6_clicked();
  QVERIFY(!c->in_click_mode());
  QCOMPARE(v.widgets().statusbar->currentMessage(), QStringLiteral("地点登録モードを解除しました．"));

  // Second row: the dialog (cancelled); third row: the CSV file dialog (cancelled).
  d->push_dialog([](QDialog&) { return int(QDialog::Rejected); });
  emit v.widgets().pin_list->itemClicked(v.widgets().pin_list->item(1));
  d->push_file(std::nullopt);
  emit v.widgets().pin_list->itemClicked(v.widgets().pin_list->item(2));
  QCOMPARE(d->count("dialog"), 1);
  QCOMPARE(d->count("file"), 1);

  // Closing the window closes its chart without asking.
  QPointer<TimeSeriesWindow> chart = c->chart_window();
  v.set_die_silent(true);
  v.delete_();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QVERIFY(!chart);
  QCOMPARE(d->count("message"), 0);
}

void TstViewerLocations::non_time_series_layer() {
  QTemporaryDir dir;
  const Grid g;
  const QString unw = write_single(dir.path(), unw_name(), g, ramp(g));
  ScopedDialogs d;
  Viewer v(nullptr, 0, small_tile_settings());
  v.dropped_file(unw);
  QVERIFY(!v.shows_time_series());
  QCOMPARE(v.locations()->model()->data_dir(), std::nullopt);
  v.toolbar_button6_clicked();
  QVERIFY(!v.locations()->in_click_mode());
  QCOMPARE(d->asked().size(), 0);
}

MIRELO_TEST_MAIN(TstViewerLocations)
#include "tst_viewer_locations.moc"
