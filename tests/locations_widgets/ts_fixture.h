#pragma once

// A data folder of small time-series files and a chart window over it, shared by the list and
// export tests.
#include "geotiff_fixtures.h"
#include "time_series_window.h"

#include <QCoreApplication>
#include <QDate>
#include <QAction>
#include <QFrame>
#include <QListWidget>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

namespace ts_fixture {

using namespace geotiff_fixtures;

// Files on the fixture grid (4 × 5); value at pixel (row, col) on date k (2023-02-01 + k days):
// row·5 + col + step·k. `nodata` marks (date index, pixel index) cells without data. The files
// name the first date as the stack's reference, which the first file holds: the series are the
// files' values alone (a stack whose reference date has no file is charted with its zero in
// `reference_date_charted`).
struct Folder {
  QTemporaryDir dir;
  QStringList paths;
  explicit Folder(int dates, double step = 1.0, const QList<std::pair<int, int>>& nodata = {}) {
    const Grid g;
    for (int k = 0; k < dates; ++k) {
      std::vector<double> v = ramp(g, step * k);
      for (auto [d, px] : nodata)
        if (d == k) v[size_t(px)] = -9999;
      paths << write_single(dir.path(), ts_name("20230201", QStringLiteral("202302%1").arg(k + 1, 2, 10, QChar('0'))),
                            g, v, GDT_Float32, -9999.0);
    }
  }
};

// Latitude/longitude of the centre of pixel (row, col).
inline std::pair<double, double> at(int row, int col) {
  return {36.0 - 0.001 * (row + 0.5), 139.0 + 0.001 * (col + 0.5)};
}

inline qint64 day(int d) {
  return QDate(2023, 2, d).startOfDay().toMSecsSinceEpoch();
}

// The hover read-out after the pointer moved to `pos` of the chart.
inline QString hover_at(TimeSeriesWindow& w, const QPointF& pos) {
  QWidget* chart = w.chart();
  QMouseEvent move(QEvent::MouseMove, pos, chart->mapToGlobal(pos), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(chart, &move);
  return w.hover_text();
}

// A left click at `pos` of the chart.
inline void click_at(TimeSeriesWindow& w, const QPointF& pos) {
  QWidget* chart = w.chart();
  QMouseEvent press(QEvent::MouseButtonPress, pos, chart->mapToGlobal(pos), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(chart, &press);
}

// Runs one entry of the save pop-up as a click would: the pop-up is opened from the toolbar and
// the entry activated in its list.
inline void run_entry(TimeSeriesWindow& w, const QString& key) {
  w.save_action()->trigger();
  QTRY_VERIFY(w.save_popup()->isVisible());
  auto* list = w.save_popup()->findChild<QListWidget*>();
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(Qt::UserRole).toString() == key) {
      emit list->itemActivated(list->item(i));
      return;
    }
  QFAIL(qPrintable(QStringLiteral("no entry ") + key));
}

// Whether a pixel within `r` of `at` has about colour `c` (antialiased edges blend a little).
inline bool colour_near(const QImage& img, const QPointF& at, const QColor& c, int r = 1) {
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const QPoint q(int(std::lround(at.x())) + dx, int(std::lround(at.y())) + dy);
      if (!img.rect().contains(q)) continue;
      const QColor p = img.pixelColor(q);
      if (std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 60)
        return true;
    }
  return false;
}

struct Chart {
  LocationModel model;
  std::unique_ptr<TimeSeriesWindow> w;
  explicit Chart(const Folder& f, const QList<std::pair<int, int>>& pixels = {}, const QStringList& names = {}) {
    model.set_data_dir(f.dir.path());
    model.set_main_data_path(f.paths.first());
    for (qsizetype i = 0; i < pixels.size(); ++i)
      model.add_location(at(pixels[i].first, pixels[i].second).first, at(pixels[i].first, pixels[i].second).second,
                         i < names.size() ? std::optional<QString>(names[i]) : std::nullopt);
    w = std::make_unique<TimeSeriesWindow>(model);
    w->set_die_silent(true);
    settle();
  }
  void settle() {
    QTRY_VERIFY(w->series_ready());
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  }
  QString id(int k) { return model.entries()[k]->location_id.text(); }
  // What the chart draws of the k-th location, and its data.
  QList<QPointF> points(int k) { return w->chart()->points(id(k)); }
  const SeriesSet::Series& series(int k) { return *w->series().get(id(k)); }
  // Where a value lies on the chart.
  QPointF pos(const QPointF& value) { return w->chart()->map_to_position(value); }
  QTreeWidgetItem* row(int k) { return w->row(id(k)); }
  // The hover read-out after the pointer moved to `pos` of the chart's viewport.
  QString hover(const QPointF& pos) { return hover_at(*w, pos); }
};

}  // namespace ts_fixture
