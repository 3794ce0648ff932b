/*
 * Checks how PinOverlay keeps the pins of a scene in step with a LocationModel, and how
 * PinPixmapFactory draws them. A test changes the model or the arguments, calls sync() again and
 * reads the scene. The running counters items_made() and pixmaps_made() tell reuse from
 * rebuilding, which the scene alone cannot show. A plain linear to_pixel() stands in for
 * georeferencing, so expected positions can be worked out by hand.
 */
#include "pin_overlay.h"
#include "test_main.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Pixel = (lon × 10, −lat × 10); a longitude above 900 has no pixel.
std::optional<std::pair<double, double>> to_pixel(double lon, double lat) {
  if (lon > 900) return std::nullopt;
  return std::make_pair(lon * 10, -lat * 10);
}

// Read afresh for each sync, so a location removed from the model is missing from the next list.
QList<const LocationEntry*> all(const LocationModel& m) {
  return m.entries();
}

int pins_in(const QGraphicsScene& s) {
  int n = 0;
  for (QGraphicsItem* i : s.items())
    if (i->zValue() == PinOverlay::PIN_Z) ++n;
  return n;
}

}  // namespace

class TestPinOverlay : public QObject {
  Q_OBJECT
 private slots:
  void sync_rows_data();
  void sync_rows();
  void position_and_scale_data();
  void position_and_scale();
  void pixmaps_data();
  void pixmaps();
  void other_scene_and_clear();
};

// Each row: a change between a first sync and a second, and what the second sync must do.
void TestPinOverlay::sync_rows_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<int>("new_items");
  QTest::addColumn<int>("new_pixmaps");
  QTest::addColumn<int>("pins");
  QTest::addColumn<int>("visible_pins");
  QTest::newRow("nothing (a zoom or scroll)") << "none" << 0 << 0 << 3 << 3;
  // The pin is made anew and the old item leaves, so the scene still holds three. The pixmap comes
  // from the factory's cache, hence no new one.
  QTest::newRow("dirty id: one new item, no second") << "dirty" << 1 << 0 << 3 << 3;
  // The colour is written straight into the entry and no set mentions it; sync() must notice by
  // itself and give the existing item a new pixmap.
  QTest::newRow("unannounced colour change") << "recolour" << 0 << 1 << 3 << 3;
  QTest::newRow("announced style change") << "restyle" << 0 << 1 << 3 << 3;
  QTest::newRow("hidden") << "hide" << 0 << 0 << 3 << 2;
  // The count spans two syncs: the one that hides makes no item, the one that shows again makes
  // one.
  QTest::newRow("hidden then shown again") << "hide show" << 1 << 0 << 3 << 3;
  QTest::newRow("removed") << "remove" << 0 << 0 << 2 << 2;
  // The removal is not announced, so only the rebuild flag reveals it. The two remaining pins are
  // made again, from cached pixmaps.
  QTest::newRow("full rebuild after a silent removal") << "silent remove rebuild" << 2 << 0 << 2 << 2;
}

void TestPinOverlay::sync_rows() {
  QFETCH(QString, change);
  QFETCH(int, new_items);
  QFETCH(int, new_pixmaps);
  QFETCH(int, pins);
  QFETCH(int, visible_pins);
  QGraphicsScene scene;
  LocationModel m;
  const QString a = *m.add_location(1, 1), b = *m.add_location(2, 2), c = *m.add_location(3, 3);
  QHash<QString, PixelPoint> cache;
  PinOverlay ov;
  // The first sync names no changed ids and asks for a full build.
  ov.sync(&scene, all(m), cache, to_pixel, 1.0, nullptr, nullptr, nullptr, true);
  QCOMPARE(pins_in(scene), 3);
  const QPointF pos_b = ov.item(b)->pos();
  // Both counters only grow, so the second sync is judged by the difference from here.
  const int items0 = ov.items_made(), pix0 = ov.factory().pixmaps_made();

  QSet<QString> dirty, style, removed;
  bool rebuild = false;
  if (change == "dirty") dirty = {b};
  if (change == "recolour") m.get(b)->color = QColor("#123456");
  if (change == "restyle") {
    m.update_location(b, {.color = QColor("#654321")});
    style = {b};
  }
  if (change.startsWith("hide")) {
    m.set_visible(b, false);
    dirty = {b};
  }
  if (change == "hide show") {
    // A sync between hiding and showing, without which the overlay would never see the hidden
    // state.
    ov.sync(&scene, all(m), cache, to_pixel, 1.0, &dirty);
    QVERIFY(!ov.item(b)->isVisible());
    m.set_visible(b, true);
  }
  if (change == "remove") {
    m.remove_location(b);
    removed = {b};
  }
  if (change.startsWith("silent remove")) {
    m.remove_location(b, false);
    rebuild = true;
  }
  ov.sync(&scene, all(m), cache, to_pixel, 1.0, &dirty, &style, &removed, rebuild);

  QCOMPARE(ov.items_made() - items0, new_items);
  QCOMPARE(ov.factory().pixmaps_made() - pix0, new_pixmaps);
  QCOMPARE(pins_in(scene), pins);
  int visible = 0;
  for (const QString& id : {a, b, c})
    if (ov.item(id) && ov.item(id)->isVisible()) ++visible;
  QCOMPARE(visible, visible_pins);
  // Skipped where the location was removed or is hidden, as no pin is on show then.
  if (m.get(b) && m.get(b)->visible) {
    QCOMPARE(ov.item(b)->pos(), pos_b);
    // The pin shows the entry's present colour.
    const QImage img = ov.item(b)->pixmap().toImage();
    // One fully opaque pixel of the right colour is enough; blended edge pixels are passed over.
    bool found = false;
    for (int y = 0; y < img.height() && !found; ++y)
      for (int x = 0; x < img.width() && !found; ++x)
        found = qAlpha(img.pixel(x, y)) == 255 && QColor(img.pixel(x, y)).name() == m.get(b)->color.name();
    QVERIFY(found);
  }
}

void TestPinOverlay::position_and_scale_data() {
  QTest::addColumn<double>("scale");
  QTest::addColumn<bool>("cached");
  QTest::addColumn<double>("lon");
  QTest::addColumn<QPointF>("pos");
  // The location itself would map to (0, −3.5), so (20, 14) can only come from the cached pixel
  // times 2.
  QTest::newRow("scale 2, cached (10, 7)") << 2.0 << true << 0.0 << QPointF(20, 14);
  QTest::newRow("scale 0 as 1") << 0.0 << true << 0.0 << QPointF(10, 7);
  QTest::newRow("negative scale as 1") << -3.0 << true << 0.0 << QPointF(10, 7);
  QTest::newRow("computed, halves to even") << 1.0 << false << 0.25 << QPointF(2, -4);  // (2.5, −3.5)
  // A null point marks "no pin expected", so no row can use the origin as a real position.
  QTest::newRow("no pixel, no cache: no pin") << 1.0 << false << 1000.0 << QPointF();
}

void TestPinOverlay::position_and_scale() {
  QFETCH(double, scale);
  QFETCH(bool, cached);
  QFETCH(double, lon);
  QFETCH(QPointF, pos);
  QGraphicsScene scene;
  LocationModel m;
  const QString a = *m.add_location(0.35, lon);
  QHash<QString, PixelPoint> cache;
  if (cached) cache.insert(a, {10, 7});
  PinOverlay ov;
  ov.sync(&scene, all(m), cache, to_pixel, scale);
  if (pos.isNull()) {
    QCOMPARE(ov.item(a), nullptr);
    QCOMPARE(pins_in(scene), 0);
    // A failed conversion leaves no entry in the cache.
    QVERIFY(cache.isEmpty());
    return;
  }
  QCOMPARE(ov.item(a)->pos(), pos);
  // The pin keeps its size on screen while the view is zoomed.
  QVERIFY(ov.item(a)->flags() & QGraphicsItem::ItemIgnoresTransformations);
  const QPixmap pm = ov.item(a)->pixmap();
  // Shifts the pixmap left by half its width and up by its full height, so its bottom centre marks
  // the location.
  QCOMPARE(ov.item(a)->offset(), QPointF(-pm.width() / 2.0, -pm.height()));
  // A position computed during the sync is stored for later ones.
  QVERIFY(cache.contains(a));
}

void TestPinOverlay::pixmaps_data() {
  QTest::addColumn<QString>("icon");
  QTest::addColumn<int>("height");
  QTest::addColumn<QSize>("size");
  QTest::newRow("fallback marker at 34") << "missing.svg" << 34 << QSize(26, 34);
  QTest::newRow("fallback clamps 5 to 10") << "missing.svg" << 5 << QSize(10, 10);
  // A width of −1 is not compared; it follows from the icon's proportions.
  QTest::newRow("icon clamps 1000 to 256") << "" << 1000 << QSize(-1, 256);
  QTest::newRow("icon at 10") << "" << 10 << QSize(-1, 10);
}

void TestPinOverlay::pixmaps() {
  QFETCH(QString, icon);
  QFETCH(int, height);
  QFETCH(QSize, size);
  QTemporaryDir dir;
  // The named file does not exist in the fresh directory, which forces the drawn fallback marker.
  PinPixmapFactory f(icon.isEmpty() ? PinOverlay::DEFAULT_ICON : dir.filePath(icon));
  const QColor c("#00b5ff");
  const QPixmap pm = f.get_pixmap(c, height);
  QCOMPARE(pm.height(), size.height());
  if (size.width() > 0) QCOMPARE(pm.width(), size.width());
  // Same colour and height again: the count below must stay 1, so the second request is served
  // from the cache.
  f.get_pixmap(c, height);
  QCOMPARE(f.pixmaps_made(), 1);
  // Every opaque pixel is the flat colour.
  const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
  int opaque = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) == 255) {
        ++opaque;
        QCOMPARE(QColor(img.pixel(x, y)).name(), c.name());
      }
  // A fully transparent pixmap would pass the loop without a single comparison.
  QVERIFY(opaque > 0);
  if (icon == "missing.svg" && height == 34) {
    // At 26×34 the middle column is x = 13: the circle lies low, the stem above it, and x = 2
    // beside the stem is clear.
    QCOMPARE(qAlpha(img.pixel(13, 27)), 255);  // circle centre
    QCOMPARE(qAlpha(img.pixel(13, 10)), 255);  // stem
    QCOMPARE(qAlpha(img.pixel(2, 10)), 0);
  }
}

void TestPinOverlay::other_scene_and_clear() {
  QGraphicsScene s1, s2;
  LocationModel m;
  const QString a = *m.add_location(1, 1);
  QHash<QString, PixelPoint> cache;
  PinOverlay ov;
  ov.sync(&s1, all(m), cache, to_pixel, 1.0);
  ov.sync(&s2, all(m), cache, to_pixel, 1.0);  // an item of another scene is made anew here
  QCOMPARE(pins_in(s1), 0);
  QCOMPARE(pins_in(s2), 1);
  ov.clear(&s2);
  QCOMPARE(pins_in(s2), 0);
  QCOMPARE(ov.item(a), nullptr);
  {
    // A QGraphicsScene deletes its items when it is destroyed, so after this block the overlay's
    // pin no longer exists.
    QGraphicsScene gone;
    ov.sync(&gone, all(m), cache, to_pixel, 1.0);
  }
  ov.sync(&s1, all(m), cache, to_pixel, 1.0);  // the vanished scene's item is forgotten, not touched
  QCOMPARE(pins_in(s1), 1);
  // A null scene is accepted and leaves the pins as they are.
  ov.sync(nullptr, all(m), cache, to_pixel, 1.0);
  QCOMPARE(pins_in(s1), 1);
}

MIRELO_TEST_MAIN(TestPinOverlay)
#include "tst_pin_overlay.moc"
