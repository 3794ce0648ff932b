#include "geotiff_fixtures.h"
#include "location_csv.h"
#include "location_model.h"
#include "series_export.h"
#include "series_set.h"
#include "test_main.h"
#include "work_pool.h"

#include <QDate>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

using namespace geotiff_fixtures;

namespace {

// `dates` files on the fixture grid (4 × 5), the first of the stack's reference date: on date k
// (2023-02-01 + k days) pixel (row, col) holds row·5 + col + step·k, or no data at the listed
// (date, pixel index) cells.
struct SetStack {
  QTemporaryDir dir;
  explicit SetStack(int dates, double step, const QList<std::pair<int, int>>& nodata = {}) {
    const Grid g;
    for (int k = 0; k < dates; ++k) {
      std::vector<double> v = ramp(g, step * k);
      for (auto [d, px] : nodata)
        if (d == k) v[size_t(px)] = -9999;
      write_single(dir.path(), ts_name("20230201", QStringLiteral("202302%1").arg(k + 1, 2, 10, QChar('0'))), g, v,
                   GDT_Float32, -9999.0);
    }
  }
};

qint64 set_day(int d) {
  return QDate(2023, 2, d).startOfDay().toMSecsSinceEpoch();
}

// Locations at pixel centres, named as given, in a model over the stack; the set reads them all.
struct SetRig {
  LocationModel model;
  std::unique_ptr<SeriesSet> set;
  QStringList ids;
  SetRig(const SetStack& s, const QList<std::pair<int, int>>& pixels, const QStringList& names) {
    model.set_data_dir(s.dir.path());
    for (qsizetype i = 0; i < pixels.size(); ++i) {
      const auto [row, col] = pixels[i];
      ids << *model.add_location(36.0 - 0.001 * (row + 0.5), 139.0 + 0.001 * (col + 0.5), names[i]);
    }
    set = std::make_unique<SeriesSet>(model, model.get_real_dates());
    for (const QString& id : std::as_const(ids)) set->add(id);
  }
  bool read() {
    QSignalSpy done(set.get(), &SeriesSet::read_finished);
    if (!set->start_read()) return false;
    return done.wait(10000);
  }
};

using Charted = QList<double>;  // NaN: no value

SeriesValues charted_of(const Charted& v) {
  SeriesValues out;
  for (double x : v) out.push_back(std::isnan(x) ? std::nullopt : std::optional(x));
  return out;
}

}  // namespace

class TestSeriesSet : public QObject {
  Q_OBJECT
 private slots:
  void init() { WorkPool::set_shared_concurrency(2); }
  void cleanup() { WorkPool::set_shared_concurrency(WorkPool::default_concurrency()); }
  void reference_and_fit_data();
  void reference_and_fit();
  void visible_range_data();
  void visible_range();
  void tables();
  void cancelled_read();
};

// Pixels (0, 0), (1, 1) and (2, 3) over four dates of step 10; (0, 0) has no value on date 2.
void TestSeriesSet::reference_and_fit_data() {
  QTest::addColumn<int>("reference");  // −1: none
  QTest::addColumn<int>("location");
  QTest::addColumn<Charted>("charted");
  QTest::addColumn<double>("velocity");  // per year; NaN: no fit
  const double nan = std::nan("");
  QTest::newRow("absolute") << -1 << 1 << Charted{6, 16, 26, 36} << 10 * 365.25;
  QTest::newRow("absolute with a gap") << -1 << 0 << Charted{0, 10, nan, 30} << 10 * 365.25;
  QTest::newRow("the reference itself is flat 0, its gap a gap") << 0 << 0 << Charted{0, 0, nan, 0} << 0.0;
  QTest::newRow("relative: the reference's gap too") << 0 << 2 << Charted{13, 13, nan, 13} << 0.0;
  QTest::newRow("relative to a full series") << 1 << 0 << Charted{-6, -6, nan, -6} << 0.0;
}

void TestSeriesSet::reference_and_fit() {
  QFETCH(int, reference);
  QFETCH(int, location);
  QFETCH(Charted, charted);
  QFETCH(double, velocity);
  SetStack s(4, 10.0, {{2, 0}});
  SetRig c(s, {{0, 0}, {1, 1}, {2, 3}}, {"A", "B", "C"});
  QSignalSpy changed(c.set.get(), &SeriesSet::reference_changed);
  // SetRig before the values are in: relative series are empty until the reference is read.
  if (reference >= 0) QVERIFY(c.set->set_reference(c.ids[reference]));
  QCOMPARE(changed.size(), reference >= 0 ? 1 : 0);
  QVERIFY(c.read());
  const QString id = c.ids[location];
  QCOMPARE(c.set->charted_values(id), charted_of(charted));
  const SeriesSet::Series* series = c.set->get(id);
  QVERIFY(series->read);
  QVERIFY(series->trend_fit && series->model_fit.ok());
  QVERIFY(std::abs(series->trend_fit->velocity - velocity) < 1e-6);
  QVERIFY(std::abs(series->model_fit.velocity() - velocity) < 1e-6);
  // The model changes: every fit is made again.
  QVERIFY(c.set->set_model_spec({SeriesModelKind::Linear, double(set_day(3))}));
  QVERIFY(c.set->get(id)->model_fit.has_step());
  QVERIFY(!c.set->set_model_spec({SeriesModelKind::Linear, double(set_day(3))}));
  // The reference's location leaving takes the reference with it: absolute values again.
  if (reference >= 0 && reference != location) {
    c.set->remove({c.ids[reference]});
    QCOMPARE(changed.size(), 2);
    QCOMPARE(c.set->reference_id(), std::nullopt);
    QVERIFY(c.set->charted_values(id) != charted_of(charted));
  }
}

void TestSeriesSet::visible_range_data() {
  QTest::addColumn<double>("step");
  QTest::addColumn<bool>("hide_first");
  QTest::addColumn<double>("ymin");
  QTest::addColumn<double>("ymax");
  // Pixels (0, 0) and (0, 1) over two dates: 0 … step and 1 … 1 + step.
  QTest::newRow("small spread: margin 1") << 0.5 << false << -1.0 << 2.5;
  QTest::newRow("wide spread: a tenth") << 100.0 << false << -10.1 << 111.1;
  QTest::newRow("a hidden series is left out") << 100.0 << true << 1.0 - 10.0 << 101.0 + 10.0;
}

void TestSeriesSet::visible_range() {
  QFETCH(double, step);
  QFETCH(bool, hide_first);
  QFETCH(double, ymin);
  QFETCH(double, ymax);
  SetStack s(2, step);
  SetRig c(s, {{0, 0}, {0, 1}}, {"A", "B"});
  QCOMPARE(c.set->visible_range(), std::nullopt);  // nothing read yet
  QVERIFY(c.read());
  if (hide_first) c.model.set_visible(c.ids[0], false);
  const auto r = c.set->visible_range(true);
  QVERIFY(r);
  QCOMPARE(r->xmin.toMSecsSinceEpoch(), set_day(1));
  QCOMPARE(r->xmax.toMSecsSinceEpoch(), set_day(2));
  QVERIFY(std::abs(r->ymin - ymin) < 1e-9);
  QVERIFY(std::abs(r->ymax - ymax) < 1e-9);
  c.model.set_all_visible(false);
  QCOMPARE(c.set->visible_range(), std::nullopt);
  // A click near a point names the file's date nearest to it.
  QCOMPARE(c.set->file_date_nearest(double(set_day(1) + 3600000)), std::optional<QString>("20230201"));
  QCOMPARE(c.set->file_date_nearest(double(set_day(2) - 3600000)), std::optional<QString>("20230202"));
  QCOMPARE(c.set->file_date_nearest(double(set_day(9))), std::optional<QString>("20230202"));
}

// The tables from the set and the model alone: the shown, read series in order with the model's
// names; the reference named in the value column and in the wide headers; every location, hidden
// ones too, in the location file.
void TestSeriesSet::tables() {
  SetStack s(2, 10.0);
  SetRig c(s, {{0, 0}, {1, 1}, {2, 2}}, {"B", "A", "C"});
  QVERIFY(c.read());
  c.model.set_visible(c.ids[2], false);
  const auto text = [](const QByteArray& b) { return QString::fromUtf8(b.mid(3)).split(QStringLiteral("\r\n")); };
  const auto ll = [&](int k) {
    const LocationEntry* e = c.model.entries()[k];
    return format_shortest(e->lat) + ',' + format_shortest(e->lon);
  };
  const QString ll0 = ll(0), ll1 = ll(1);
  QCOMPARE(text(series_csv(*c.set)),
           QStringList({"緯度,経度,地点名,日付,変動量", ll1 + ",A,2023-02-01,6.000", ll1 + ",A,2023-02-02,16.000",
                        ll0 + ",B,2023-02-01,0.000", ll0 + ",B,2023-02-02,10.000", ""}));
  QCOMPARE(text(series_wide_csv(*c.set)),
           QStringList({"日付,B,A", "2023-02-01,0.000,6.000", "2023-02-02,10.000,16.000", ""}));
  c.set->set_reference(c.ids[1]);
  QCOMPARE(text(series_csv(*c.set)).first(), QStringLiteral("緯度,経度,地点名,日付,") + reference_value_header("A"));
  QCOMPARE(text(series_csv(*c.set)).last(2).first(), ll0 + QStringLiteral(",B,2023-02-02,-6.000"));
  QCOMPARE(text(series_wide_csv(*c.set)).first(), QStringLiteral("日付,B（基準点との差）,A（基準点との差）"));
  // The location file reads back as the same locations, the hidden one included.
  const QList<CsvLocation> back = LocationModel::parse_locations_csv(locations_csv(c.model));
  QCOMPARE(back.size(), 3);
  for (int i = 0; i < 3; ++i) {
    QCOMPARE(back[i].lat, c.model.entries()[i]->lat);
    QCOMPARE(back[i].name, std::optional<QString>(c.model.entries()[i]->name));
  }
  // Nothing shown: no table; no location: no file.
  c.model.set_all_visible(false);
  QVERIFY(series_csv(*c.set).isEmpty());
  QVERIFY(series_wide_csv(*c.set).isEmpty());
  c.model.clear();
  QVERIFY(locations_csv(c.model).isEmpty());
}

// A cancelled read reports its locations as not read, and keeps no value; a set destroyed while it
// reads returns without waiting for the read to end.
void TestSeriesSet::cancelled_read() {
  SetStack s(3, 1.0);
  {
    // One thread: the read waits for the next turn of the event loop, so it is cancelled unstarted.
    WorkPool::set_shared_concurrency(1);
    SetRig c(s, {{0, 0}, {1, 1}}, {"A", "B"});
    QSignalSpy cancelled(c.set.get(), &SeriesSet::read_cancelled);
    QSignalSpy finished(c.set.get(), &SeriesSet::read_finished);
    QVERIFY(c.set->start_read());
    QVERIFY(c.set->reading());
    c.set->cancel_read();
    QVERIFY(cancelled.wait(5000));
    QCOMPARE(cancelled.first().first().toStringList(), c.ids);
    QCOMPARE(finished.size(), 0);
    QVERIFY(!c.set->reading());
    QVERIFY(!c.set->get(c.ids[0])->read);
    // A later read goes on as usual (a location the model does not hold reads nothing).
    c.set->add(QStringLiteral("not registered"));
    QVERIFY(c.set->start_read());
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().toStringList(), QStringList{QStringLiteral("not registered")});
  }
  {
    WorkPool::set_shared_concurrency(2);
    SetRig c(s, {{0, 0}, {1, 1}}, {"A", "B"});
    QVERIFY(c.set->start_read());
    c.set.reset();  // waits at most for the file being read
  }
  {
    // A location removed while it is read is left out of the result.
    SetRig c(s, {{0, 0}, {1, 1}}, {"A", "B"});
    QSignalSpy finished(c.set.get(), &SeriesSet::read_finished);
    QVERIFY(c.set->start_read());
    c.set->remove({c.ids[0]});
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.first().first().toStringList(), QStringList{c.ids[1]});
    QVERIFY(!c.set->get(c.ids[0]));
  }
}

MIRELO_TEST_MAIN(TestSeriesSet)
#include "tst_series_set.moc"
