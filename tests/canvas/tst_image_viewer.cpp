/*
 * Checks an image canvas through its public surface: how layer tiles and map tiles are stored and
 * blended by position, how the drop hint reacts to files, and how mouse, wheel and resize events
 * become signals. The blending tests build a bare viewer and read pixels back from its scene,
 * while the input tests use a shown 400 by 300 window and send events straight to its viewport.
 * Signal spies record what comes out. Delivery is synchronous, so results are compared right after
 * an event is sent. One temporary directory is shared by the tests, and the path bases are reset
 * before each of them.
 */
#include "drop_overlay.h"
#include "image_viewer.h"

#include "path_utils.h"
#include "test_main.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QRubberBand>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>

#include <memory>

namespace {

// Fixture tiles are T wide, and the next tile to the right is placed at x = T, so neighbours touch
// without overlapping.
constexpr int T = 4;  // tile side of the blending fixtures

// Fills an image with one colour, alpha included, so the same helper makes opaque maps and fully
// transparent layers.
QImage solid(int w, int h, const QColor& c) {
  QImage img(w, h, QImage::Format_RGBA8888);
  img.fill(c);
  return img;
}

// A layer tile whose right half is no-data (alpha 0, with stray colour values behind it).
// Left half, by row: white | black, grey 200 | a half-transparent pixel.
QImage half_transparent_layer() {
  // Starts with alpha 0 everywhere and then overwrites columns 0 and 1, so columns 2 and 3 stay
  // no-data. The colour 10, 20, 30 behind them must not turn up in any blended result; if it did,
  // alpha was ignored.
  QImage img = solid(T, 2, QColor(10, 20, 30, 0));
  img.setPixelColor(0, 0, QColor(255, 255, 255));
  img.setPixelColor(1, 0, QColor(0, 0, 0));
  img.setPixelColor(0, 1, QColor(200, 200, 200));
  // Alpha 128 lies between no-data and opaque. It pins down that just alpha 0 counts as no-data in
  // these fixtures, and that a partly transparent pixel is blended at full strength.
  img.setPixelColor(1, 1, QColor(200, 100, 50, 128));
  return img;
}

// Reads back what the scene item at a position really displays. A position without an item gives a
// null image, whose pixel colours are invalid, so a colour comparison on it fails instead of
// passing by accident. The conversion gives callers one format whatever the pixmap holds.
QImage shown(const ImageViewer& v, int x, int y) {
  auto* item = v.pixmaps().value(QPoint(x, y), nullptr);
  if (!item) return QImage();
  return item->pixmap().toImage().convertToFormat(QImage::Format_RGBA8888);
}

// Counts by walking the scene and not the viewer's own map, so an item left behind in the scene
// after its map entry was replaced or erased would still be found. The crosshair is a pixmap item
// too and has to be left out.
int pixmap_items_at(const ImageViewer& v, int x, int y) {
  int n = 0;
  const auto items = v.scene()->items();
  for (auto* it : items)
    if (it->type() == QGraphicsPixmapItem::Type && it != v.crosshair() && it->pos() == QPointF(x, y)) ++n;
  return n;
}

// Delivers one mouse event at a viewport pixel. The argument button is the one that caused the
// event, and buttons is the state after it: a left release passes LeftButton with NoButton, and a
// move during a drag passes NoButton with LeftButton. The target is the viewport because a scroll
// area receives its mouse input there.
void send_mouse(ImageViewer& v, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QMouseEvent ev(type, QPointF(pos), QPointF(v.viewport()->mapToGlobal(pos)), button, buttons, mods);
  QApplication::sendEvent(v.viewport(), &ev);
}

// A press and release at the same pixel with no move in between, so it exercises the release
// actions without panning the view.
void left_click(ImageViewer& v, QPoint pos, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  send_mouse(v, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton, mods);
  send_mouse(v, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton, mods);
}

// The caller owns the result. Drag and drop events keep a bare pointer to it, so it has to outlive
// the events built from it.
std::unique_ptr<QMimeData> urls_mime(const QList<QUrl>& urls) {
  auto mime = std::make_unique<QMimeData>();
  mime->setUrls(urls);
  return mime;
}

// Each spy of the canvas's input signals, for "nothing was emitted" checks.
struct InputSpies {
  // A spy records from its construction on, so tests create this after the viewer is set up;
  // signals from adding the first tile or centring then stay out of the counts.
  explicit InputSpies(ImageViewer* v)
      : move(v, &ImageViewer::mouseMoveLoc),
        press(v, &ImageViewer::mousePressLoc),
        release(v, &ImageViewer::mouseReleaseLoc),
        ctrl(v, &ImageViewer::leftctrlLoc),
        shift(v, &ImageViewer::leftshft),
        sel_start(v, &ImageViewer::selLocR),
        sel(v, &ImageViewer::selXYWH),
        dragged(v, &ImageViewer::dragged_image) {}
  // Sums the eight input signals. Zoom, drop, resize and scroll signals are not part of it and
  // need spies of their own.
  int total() const {
    return move.count() + press.count() + release.count() + ctrl.count() + shift.count() + sel_start.count() +
           sel.count() + dragged.count();
  }
  QSignalSpy move, press, release, ctrl, shift, sel_start, sel, dragged;
};

}  // namespace

// Qt Test calls the private slots by name through the meta-object. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. Because the Q_OBJECT
// class lives in a .cpp file, its generated moc source is included at the end.
class TestImageViewer : public QObject {
  Q_OBJECT

 private slots:
  void init();

  // tiles and blending
  void layer_over_map();
  void layer_over_map_data();
  void map_without_layer_stands_alone();
  void incomplete_bookkeeping();
  void one_item_per_position();
  void remove_tile_and_its_bytes();
  void clear_orvel_shows_opaque_layer_again();
  void clears_keep_crosshair();
  void crosshair_with_and_without_icon();

  // drop hint and drag-and-drop
  void overlay_follows_image_loaded();
  void drag_over_empty_canvas();
  void drag_over_empty_canvas_data();
  void drop_refused_and_accepted();
  void drop_while_image_loaded();

  // mouse, wheel, view
  void mouse_ignored_on_empty_canvas();
  void wheel_steps();
  void wheel_steps_data();
  void left_release_modifiers();
  void left_release_modifiers_data();
  void pan_drag_moves_content_with_cursor();
  void drag_pressed_before_first_tile();
  void rubber_band_right_to_left();
  void ctrl_release_leaves_selection_pending();
  void double_click_centres();
  void center_on_and_vpcenter();
  void resize_and_scroll_notifications();

 private:
  // Returns null when the window is not exposed in time. QVERIFY cannot be used inside it, since
  // that macro leaves with a plain return, so callers check the pointer themselves.
  std::unique_ptr<ImageViewer> _shown_viewer(bool with_tile = true);
  // Lives as long as the test object, so a file created by one test or data row is still there for
  // later ones. File names therefore matter: a row that relies on a missing file needs a name that
  // nothing else creates.
  QTemporaryDir _dir;
};

// Runs before each test function and each data row, so a test that redirects the path bases does
// not affect those after it.
void TestImageViewer::init() {
  path_utils::reset_bases();
}

std::unique_ptr<ImageViewer> TestImageViewer::_shown_viewer(bool with_tile) {
  auto v = std::make_unique<ImageViewer>();
  v->resize(400, 300);
  // The scene is made far larger than the window so that the scroll bars have room. With a scene
  // no larger than the viewport the view could not scroll, and the centring and panning checks
  // would be stuck at one position.
  v->setSceneRect(-10000, -10000, 20000, 20000);
  v->show();
  if (!QTest::qWaitForWindowExposed(v.get())) return nullptr;
  if (with_tile) {
    // The loaded flag and the presence of tiles are separate states. The flag is what hides the
    // drop hint, while the tile is what makes the canvas react to the mouse, so a normal viewer
    // needs both.
    v->set_image_loaded(true);
    v->add_image(solid(256, 256, Qt::red), 0, 0);
  }
  // Gives every caller the same start, with scene point 0, 0 near the middle of the viewport.
  v->center_on(0, 0);
  return v;
}

// ---- tiles and blending ------------------------------------------------------------------------

void TestImageViewer::layer_over_map_data() {
  // The formats vary while the expected colours do not, so blending must give the same result
  // whether or not an input has to be converted first. RGB32 and RGB888 maps carry no alpha, and
  // the premultiplied map is opaque, so no row changes the map's colours.
  QTest::addColumn<bool>("mult");
  QTest::addColumn<QImage::Format>("layer_format");
  QTest::addColumn<QImage::Format>("map_format");
  QTest::newRow("multiply") << true << QImage::Format_RGBA8888 << QImage::Format_RGBA8888;
  QTest::newRow("underlay") << false << QImage::Format_RGBA8888 << QImage::Format_RGBA8888;
  QTest::newRow("multiply, ARGB32 layer, RGB32 map") << true << QImage::Format_ARGB32 << QImage::Format_RGB32;
  QTest::newRow("underlay, ARGB32 layer, premultiplied map")
      << false << QImage::Format_ARGB32 << QImage::Format_ARGB32_Premultiplied;
  QTest::newRow("multiply, RGB888 map") << true << QImage::Format_RGBA8888 << QImage::Format_RGB888;
}

void TestImageViewer::layer_over_map() {
  QFETCH(bool, mult);
  QFETCH(QImage::Format, layer_format);
  QFETCH(QImage::Format, map_format);
  ImageViewer v;
  const QImage layer = half_transparent_layer().convertToFormat(layer_format);
  // Tile keys are scene coordinates and may be negative. The far position also shows that nothing
  // depends on the tile lying at the origin.
  v.add_image(layer, 2048, -2048);
  // Before the map arrives the tile shows as given, no-data transparent.
  QCOMPARE(shown(v, 2048, -2048).pixelColor(3, 0).alpha(), 0);
  // The mask kept for a layer tile is white where the layer has no data and black where it has
  // some. Pixel 2, 1 had alpha 0 and is white; pixel 1, 1 had alpha 128 and is black, so half
  // transparency counts as data.
  QCOMPARE(v.unused().value(QPoint(2048, -2048)).pixelColor(2, 1), QColor(255, 255, 255));
  QCOMPARE(v.unused().value(QPoint(2048, -2048)).pixelColor(1, 1), QColor(0, 0, 0));

  const QColor map(200, 180, 160);
  // The two flags are the blend mode (true multiplies, false puts the map underneath) and whether
  // the map tile is complete. The mask, made when the layer was added, decides which pixels take
  // the map's colour unchanged.
  v.mod_image(solid(T, 2, map).convertToFormat(map_format), 2048, -2048, mult, true);
  const QImage out = shown(v, 2048, -2048);
  QCOMPARE(out.size(), QSize(T, 2));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < T; ++x) QCOMPARE(out.pixelColor(x, y).alpha(), 255);
  // Outside the layer the map shows in both modes.
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < T; ++x) QCOMPARE(out.pixelColor(x, y), map);

  if (mult) {
    QCOMPARE(out.pixelColor(0, 0), map);                    // white keeps the map
    QCOMPARE(out.pixelColor(1, 0), QColor(0, 0, 0));        // black stays black
    QCOMPARE(out.pixelColor(0, 1), QColor(156, 141, 125));  // floor(200*200/255)=156, not 157
    // The layer colour 200, 100, 50 is multiplied with the map 200, 180, 160 and divided by 255,
    // rounding down: 156.8 gives 156, 70.5 gives 70 and 31.3 gives 31. Alpha 128 does not weaken
    // the layer.
    QCOMPARE(out.pixelColor(1, 1), QColor(156, 70, 31));    // half alpha still counts as layer
  } else {
    QCOMPARE(out.pixelColor(0, 0), QColor(255, 255, 255));
    QCOMPARE(out.pixelColor(1, 0), QColor(0, 0, 0));
    QCOMPARE(out.pixelColor(0, 1), QColor(200, 200, 200));
    // With the map underneath, the same pixel keeps its own colour at full opacity; nothing of the
    // map is mixed in.
    QCOMPARE(out.pixelColor(1, 1), QColor(200, 100, 50));
  }
  // The blended picture has to reuse the item made by add_image. A second item at the same
  // position would be drawn over the first and stay behind when one of them is removed.
  QCOMPARE(pixmap_items_at(v, 2048, -2048), 1);
  QVERIFY(v.orveltiles().contains(QPoint(2048, -2048)));
}

void TestImageViewer::map_without_layer_stands_alone() {
  ImageViewer v;
  const QImage map = solid(T, T, QColor(1, 2, 3));
  // Without a layer at the position there is nothing to multiply with, so the map's colours must
  // come through unchanged even though the multiply flag is set. No mask or layer entry may be
  // created either, because later blending would take it for a real layer.
  v.mod_image(map, -4, 8, true, true);
  QVERIFY(v.has_tile(-4, 8));
  QCOMPARE(shown(v, -4, 8).pixelColor(2, 2), QColor(1, 2, 3));
  QVERIFY(v.orveltiles().contains(QPoint(-4, 8)));
  QVERIFY(v.unused().isEmpty());
  QVERIFY(v.tiles().isEmpty());
}

void TestImageViewer::incomplete_bookkeeping() {
  ImageViewer v;
  QVERIFY(!v.has_tile(0, 0));
  QVERIFY(!v.has_completetile(0, 0));
  v.add_image(half_transparent_layer(), 0, 0);
  QVERIFY(v.has_tile(0, 0));
  QVERIFY(v.has_completetile(0, 0));

  // A map tile passed with false as its last argument marks the position incomplete: it has a
  // tile, but not a finished one. Passing true for the same position later takes the mark away
  // again.
  v.mod_image(solid(T, 2, Qt::gray), 0, 0, false, false);
  QVERIFY(v.has_tile(0, 0));
  QVERIFY(!v.has_completetile(0, 0));
  v.mod_image(solid(T, 2, Qt::gray), 0, 0, false, true);
  QVERIFY(v.has_completetile(0, 0));

  // Map-only positions are tracked the same way.
  v.mod_image(solid(T, 2, Qt::gray), T, 0, false, false);
  QVERIFY(v.has_tile(T, 0) && !v.has_completetile(T, 0));
  // Comparing the whole set also proves that position 0, 0 was removed from it by the complete map
  // tile above.
  QCOMPARE(v.incomplete(), QSet<QPoint>{QPoint(T, 0)});
}

void TestImageViewer::one_item_per_position() {
  ImageViewer v;
  v.add_image(solid(T, T, Qt::red), 0, 0);
  v.add_image(solid(T, T, Qt::blue), 0, 0);
  v.mod_image(solid(T, T, Qt::green), 0, 0, false, true);  // replaces the pixmap, adds no item
  // The second map-only tile at this position must replace the first and not be stacked on it,
  // which the item counts and the yellow pixel below confirm.
  v.mod_image(solid(T, T, Qt::green), T, 0, true, true);
  v.mod_image(solid(T, T, Qt::yellow), T, 0, true, true);
  QCOMPARE(pixmap_items_at(v, 0, 0), 1);
  QCOMPARE(pixmap_items_at(v, T, 0), 1);
  QCOMPARE(v.pixmaps().size(), 2);
  QCOMPARE(v.scene()->items().size(), 2);
  QCOMPARE(shown(v, 0, 0).pixelColor(0, 0), QColor(0, 0, 255));  // the later layer tile, underlaid
  QCOMPARE(shown(v, T, 0).pixelColor(0, 0), QColor(255, 255, 0));
}

// A position's bytes count every kept buffer once: an opaque layer tile is its own whitened
// picture and, under an underlaid map, its own shown picture; multiplying makes one more.
void TestImageViewer::remove_tile_and_its_bytes() {
  ImageViewer v;
  // Four bytes per pixel for a picture and one for the mask. With T = 4 that is 64 and 16 bytes,
  // so the expected totals for position 0, 0 are 80, then 144, then 208.
  const qint64 picture = qint64(T) * T * 4, mask = qint64(T) * T;
  // Builds a tile in an exact format. The format matters here because it decides whether the
  // viewer can share the given picture or has to keep a converted one, and so changes the byte
  // count.
  const auto in = [](QImage::Format f, const QColor& c) {
    QImage img(T, T, f);
    img.fill(c);
    return img;
  };
  v.add_image(in(QImage::Format_ARGB32, Qt::red), 0, 0);
  QCOMPARE(v.tile_bytes(0, 0), picture + mask);
  // The underlaid map has to be kept beside the layer, which adds one picture: 2 * 64 + 16 = 144
  // bytes. The layer is opaque, so the result looks like the layer itself and needs no buffer of
  // its own.
  v.mod_image(in(QImage::Format_RGB32, Qt::gray), 0, 0, false, false);
  QCOMPARE(v.tile_bytes(0, 0), 2 * picture + mask);
  // Replacing the map at the same position must not count the old one. The one extra picture is
  // the multiplied result, which matches neither input: 3 * 64 + 16 = 208 bytes.
  v.mod_image(in(QImage::Format_RGB32, Qt::gray), 0, 0, true, false);
  QCOMPARE(v.tile_bytes(0, 0), 3 * picture + mask);
  // A position with just a map has no mask and shows the map picture itself, so it costs a single
  // picture of 64 bytes.
  v.mod_image(in(QImage::Format_RGB32, Qt::gray), T, 0, false, false);
  QCOMPARE(v.tile_bytes(T, 0), picture);
  // A layer tile that has to be converted is shown from a picture of its own.
  v.add_image(in(QImage::Format_RGBA8888, Qt::blue), 2 * T, 0);
  QCOMPARE(v.tile_bytes(2 * T, 0), 2 * picture + mask);
  // A position that was never filled reports zero bytes, as does a removed one further down.
  QCOMPARE(v.tile_bytes(3 * T, 0), 0);

  // Removal has to reach every container that is keyed by position, as well as the scene. A
  // leftover mask or incomplete mark would be applied to the next tile placed here.
  v.remove_tile(0, 0);
  QVERIFY(!v.has_tile(0, 0));
  QVERIFY(!v.tiles().contains(QPoint(0, 0)) && !v.orveltiles().contains(QPoint(0, 0)));
  QVERIFY(!v.unused().contains(QPoint(0, 0)) && !v.incomplete().contains(QPoint(0, 0)));
  QCOMPARE(v.tile_bytes(0, 0), 0);
  QCOMPARE(pixmap_items_at(v, 0, 0), 0);
  // The other positions are untouched.
  QVERIFY(v.has_tile(T, 0) && v.incomplete().contains(QPoint(T, 0)));
  // Left are the map-only item at T and the layer item at 2 * T.
  QCOMPARE(v.scene()->items().size(), 2);
}

void TestImageViewer::clear_orvel_shows_opaque_layer_again() {
  ImageViewer v;
  v.add_image(half_transparent_layer(), 0, 0);
  v.mod_image(solid(T, 2, QColor(200, 180, 160)), 0, 0, true, false);
  v.mod_image(solid(T, 2, Qt::gray), T, 0, true, false);
  // Drops the map tiles but keeps the layers. Positions that had a layer are redrawn from the
  // stored opaque picture, and positions that had just a map lose their item.
  v.clear_orvel();

  QVERIFY(v.orveltiles().isEmpty());
  QVERIFY(!v.has_tile(T, 0));  // map-only position is empty now
  QCOMPARE(pixmap_items_at(v, T, 0), 0);
  QCOMPARE(pixmap_items_at(v, 0, 0), 1);
  const QImage out = shown(v, 0, 0);
  QCOMPARE(out.pixelColor(3, 0), QColor(255, 255, 255));  // no-data became opaque white
  QCOMPARE(out.pixelColor(1, 1), QColor(200, 100, 50));   // layer pixels made opaque
  QCOMPARE(out.pixelColor(0, 1), QColor(200, 200, 200));
  // Clearing the maps leaves the incomplete marks alone, so even the position that is now empty
  // stays in the set, unlike after remove_tile.
  QCOMPARE(v.incomplete(), (QSet<QPoint>{QPoint(0, 0), QPoint(T, 0)}));

  // The no-data mask outlives the map: a new map shows through the same pixels again.
  v.mod_image(solid(T, 2, QColor(9, 8, 7)), 0, 0, false, true);
  QCOMPARE(shown(v, 0, 0).pixelColor(3, 0), QColor(9, 8, 7));
  QCOMPARE(shown(v, 0, 0).pixelColor(0, 1), QColor(200, 200, 200));
}

void TestImageViewer::clears_keep_crosshair() {
  ImageViewer v;
  v.set_image_loaded(true);
  v.add_image(half_transparent_layer(), 0, 0);
  v.mod_image(solid(T, 2, Qt::gray), 0, 0, true, false);
  v.mod_image(solid(T, 2, Qt::gray), T, 0, true, false);
  // Leaving out the last argument gives a z value of 100, which puts rectangles above the tiles;
  // the second call shows that a caller can choose another height.
  auto* rect = v.addRect(1, 2, 30, 40, Qt::red);
  QCOMPARE(rect->zValue(), 100.0);
  QCOMPARE(rect->rect(), QRectF(1, 2, 30, 40));
  QCOMPARE(v.addRect(0, 0, 5, 5, Qt::blue, 7)->zValue(), 7.0);
  v.move_crosshair(50, 50);

  v.clear_images();
  QVERIFY(v.pixmaps().isEmpty() && v.tiles().isEmpty() && v.orveltiles().isEmpty());
  QVERIFY(v.unused().isEmpty() && v.incomplete().isEmpty());
  // clear_images removes tiles with their masks and marks but not the annotations, which leaves
  // two rectangles and the crosshair as the three scene items. clear_all also removes the
  // rectangles, leaving one.
  QCOMPARE(v.rects().size(), 2);
  QVERIFY(v.crosshair());
  QCOMPARE(v.scene()->items().size(), 3);

  v.clear_all();
  QVERIFY(v.rects().isEmpty());
  QCOMPARE(v.scene()->items().size(), 1);
  QCOMPARE(v.scene()->items().first(), v.crosshair());
  // A fresh layer tile after the clear gets a fresh mask.
  v.add_image(solid(T, 2, Qt::black), 0, 0);
  // The tile cleared earlier had no data at pixel 3, 0, while the new one is opaque there. If the
  // old mask had survived the clear, the white map would show at that pixel instead of black.
  v.mod_image(solid(T, 2, Qt::white), 0, 0, false, true);
  QCOMPARE(shown(v, 0, 0).pixelColor(3, 0), QColor(0, 0, 0));
}

void TestImageViewer::crosshair_with_and_without_icon() {
  // The pass with the icon has to come first: the second pass redirects the path bases, and they
  // stay redirected until init runs again. Both passes then expect the same size, position and
  // item handling, so the crosshair must work without its icon file.
  for (const bool icon_present : {true, false}) {
    if (!icon_present) path_utils::set_bases(_dir.path(), QString());  // no icons there
    QCOMPARE(QFile::exists(const_rc_path(QStringLiteral("icons/21_cross_hair.svg"))), icon_present);
    ImageViewer v;
    v.move_crosshair(100, 60);
    auto* ch = v.crosshair();
    QVERIFY(ch);
    // move_crosshair takes the point to mark and shifts the item by 16, half of the 32 pixel icon
    // size: 100 - 16 = 84 and 60 - 16 = 44.
    QCOMPARE(ch->pos(), QPointF(84, 44));
    QCOMPARE(ch->zValue(), 1000.0);
    const QImage img = ch->pixmap().toImage();
    // The picture fits a 32 by 32 box and fills it in at least one direction, which allows for an
    // icon that is not square.
    QVERIFY(img.width() <= 32 && img.height() <= 32);
    QVERIFY(img.width() == 32 || img.height() == 32);
    int painted = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) painted += img.pixelColor(x, y).alpha() > 0;
    // An item with an empty or fully transparent pixmap would pass the position checks, so a
    // minimum number of painted pixels is required as well.
    QVERIFY2(painted > 20, "the crosshair must be visible");

    v.move_crosshair(10, 10);
    QCOMPARE(v.crosshair(), ch);  // moved, not recreated
    QCOMPARE(ch->pos(), QPointF(-6, -6));
    // Unlike move_crosshair, this places the item's corner at the given point without the shift of
    // 16. It must also leave a single item in the scene although a crosshair already exists.
    v.gen_crosshair(5, 6);
    QCOMPARE(v.crosshair()->pos(), QPointF(5, 6));
    QCOMPARE(v.scene()->items().size(), 1);
    v.del_crosshair();
    QVERIFY(!v.crosshair());
    QVERIFY(v.scene()->items().isEmpty());
    // Deleting again with no crosshair present has to do nothing.
    v.del_crosshair();
  }
}

// ---- drop hint and drag-and-drop ---------------------------------------------------------------

void TestImageViewer::overlay_follows_image_loaded() {
  auto v = _shown_viewer(false);
  QVERIFY(v);
  DropOverlay* ov = v->drop_overlay();
  QCOMPARE(ov->objectName(), QStringLiteral("dropOverlay"));
  QVERIFY(ov->isVisible());
  QVERIFY(ov->testAttribute(Qt::WA_TransparentForMouseEvents));
  // The hint keeps a margin of 6 pixels inside the viewport, and the same margin must hold after
  // the window is resized.
  QCOMPARE(ov->geometry(), v->viewport()->rect().adjusted(6, 6, -6, -6));
  v->resize(500, 420);
  QCOMPARE(ov->geometry(), v->viewport()->rect().adjusted(6, 6, -6, -6));

  QCOMPARE(ov->state(), QStringLiteral("idle"));
  QCOMPARE(ov->label()->text(), QStringLiteral("GeoTIFFをドラッグ＆ドロップ"));
  // The expected colours come from the overlay's own palette, so the comparison does not depend on
  // the desktop theme.
  const QPalette pal = ov->palette();
  const QColor hl = pal.color(QPalette::Highlight);
  const QColor tx = pal.color(QPalette::Text);
  ov->set_state(QStringLiteral("ok"));
  // Each arg call fills all places of the lowest remaining number, so one set of three colour
  // values serves both the border and the background.
  QCOMPARE(ov->styleSheet(), QStringLiteral("QFrame#dropOverlay {border: 2px solid rgba(%1,%2,%3,200);border-radius: "
                                            "10px;background-color: rgba(%1,%2,%3,100);}")
                                 .arg(hl.red())
                                 .arg(hl.green())
                                 .arg(hl.blue()));
  QCOMPARE(ov->label()->styleSheet(),
           QStringLiteral("QLabel {color: rgba(%1,%2,%3,220);font-weight: 600;font-size: 16px;}")
               .arg(tx.red())
               .arg(tx.green())
               .arg(tx.blue()));
  QCOMPARE(ov->label()->text(), QStringLiteral("ドロップして開く"));
  ov->set_state(QStringLiteral("ng"));
  QCOMPARE(ov->label()->text(), QStringLiteral("GeoTIFF以外のファイルには対応していません"));
  QVERIFY(ov->styleSheet().contains(QStringLiteral("2px solid")));

  // Recomputing the visibility resets a shown overlay to idle; loading an image hides it.
  v->add_image(solid(T, T, Qt::red), 0, 0);
  QVERIFY(ov->isVisible());
  QCOMPARE(ov->state(), QStringLiteral("idle"));
  QVERIFY(ov->styleSheet().contains(QStringLiteral("2px dashed")));
  v->set_image_loaded(true);
  QVERIFY(!ov->isVisible());
  QVERIFY(v->is_image_loaded());
  // Emptying the canvas does not touch the loaded flag, so the hint stays hidden until the flag
  // itself is set to false.
  v->clear_all();
  QVERIFY(!ov->isVisible());
  v->set_image_loaded(false);
  QVERIFY(ov->isVisible());
}

void TestImageViewer::drag_over_empty_canvas_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<bool>("create");
  QTest::addColumn<QString>("state");
  // To be accepted a file must exist and end in a TIFF suffix, in upper or lower case. The last
  // row has .tif in the middle of the name, which must not be enough.
  QTest::newRow("result.TIFF") << "result.TIFF" << true << "ok";
  QTest::newRow("lower .tif") << "dif_20230105-20230212.data.geo.tif" << true << "ok";
  QTest::newRow("png") << "picture.png" << true << "ng";
  QTest::newRow("tif that does not exist") << "gone.tif" << false << "ng";
  QTest::newRow("tif in name only") << "x.tif.txt" << true << "ng";
}

void TestImageViewer::drag_over_empty_canvas() {
  QFETCH(QString, name);
  QFETCH(bool, create);
  QFETCH(QString, state);
  auto v = _shown_viewer(false);
  QVERIFY(v);
  const QString path = _dir.filePath(name);
  if (create) {
    // An empty file will do, so the check during a drag depends on the name and on the file's
    // existence and not on its contents.
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  const auto mime = urls_mime({QUrl::fromLocalFile(path)});
  const QPoint at(100, 100);
  QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &enter);
  QCOMPARE(v->drop_overlay()->state(), state);
  // Enter is always taken (so that leave and drop still arrive); only a supported file gets an action.
  QVERIFY(enter.isAccepted());
  QCOMPARE(enter.dropAction() != Qt::IgnoreAction, state == QLatin1String("ok"));

  QDragMoveEvent move(at + QPoint(5, 5), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &move);
  QCOMPARE(v->drop_overlay()->state(), state);
  // A move is refused outright for an unsupported file, in contrast to the enter event.
  QCOMPARE(move.isAccepted(), state == QLatin1String("ok"));

  QDragLeaveEvent leave;
  QApplication::sendEvent(v->viewport(), &leave);
  QCOMPARE(v->drop_overlay()->state(), QStringLiteral("idle"));
}

void TestImageViewer::drop_refused_and_accepted() {
  auto v = _shown_viewer(false);
  QVERIFY(v);
  QSignalSpy dropped(v.get(), &ImageViewer::dropped_file);
  const QString png = _dir.filePath(QStringLiteral("map.png"));
  const QString tif = _dir.filePath(QStringLiteral("result.TIFF"));
  for (const QString& p : {png, tif}) {
    QFile f(p);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }

  // Not a local file, no URL at all, a .png: refused, hint back to idle.
  auto web = urls_mime({QUrl(QStringLiteral("https://example.invalid/a.tif"))});
  auto text = std::make_unique<QMimeData>();
  // The text is the path of a real, supported file, so a refusal here shows that plain text is not
  // taken as a file.
  text->setText(tif);
  auto png_mime = urls_mime({QUrl::fromLocalFile(png), QUrl::fromLocalFile(tif)});  // only the first counts
  for (QMimeData* m : {web.get(), text.get(), png_mime.get()}) {
    // A drag is played in its natural order, enter and then drop, so that the hint first turns to
    // ng and the drop can be seen to bring it back to idle.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, m, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &enter);
    QCOMPARE(v->drop_overlay()->state(), QStringLiteral("ng"));
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, m, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(v->viewport(), &drop);
    QVERIFY(!drop.isAccepted());
    QCOMPARE(v->drop_overlay()->state(), QStringLiteral("idle"));
  }
  QCOMPARE(dropped.count(), 0);

  auto ok = urls_mime({QUrl::fromLocalFile(tif)});
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, ok.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &enter);
  QCOMPARE(v->drop_overlay()->state(), QStringLiteral("ok"));
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, ok.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &drop);
  QVERIFY(drop.isAccepted());
  QCOMPARE(drop.dropAction(), Qt::CopyAction);
  QCOMPARE(dropped.count(), 1);
  QCOMPARE(dropped.at(0).at(0).toString(), tif);
  QCOMPARE(v->drop_overlay()->state(), QStringLiteral("idle"));

  // A drag entering at the frame of the view itself is handled alike.
  QDragEnterEvent enter_view(QPoint(1, 1), Qt::CopyAction, ok.get(), Qt::LeftButton, Qt::NoModifier);
  // Sent to the view and not to its viewport, which takes a different route through the scroll
  // area; the count of two below shows that this drop is reported once and not twice.
  QApplication::sendEvent(v.get(), &enter_view);
  QVERIFY(enter_view.isAccepted());
  QCOMPARE(v->drop_overlay()->state(), QStringLiteral("ok"));
  QDropEvent on_view(QPointF(1, 1), Qt::CopyAction, ok.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v.get(), &on_view);
  QVERIFY(on_view.isAccepted());
  QCOMPARE(dropped.count(), 2);
}

void TestImageViewer::drop_while_image_loaded() {
  auto v = _shown_viewer(true);
  QVERIFY(v);
  QVERIFY(!v->drop_overlay()->isVisible());
  QSignalSpy dropped(v.get(), &ImageViewer::dropped_file);
  const QString tif = _dir.filePath(QStringLiteral("second.tif"));
  QFile f(tif);
  QVERIFY(f.open(QIODevice::WriteOnly));
  auto mime = urls_mime({QUrl::fromLocalFile(tif)});
  QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &enter);
  // A loaded image does not stop a new file from being dropped. The drop is reported as usual,
  // while the hidden hint keeps its idle state and does not appear.
  QVERIFY(enter.isAccepted());
  QCOMPARE(v->drop_overlay()->state(), QStringLiteral("idle"));  // hidden: not restyled
  QDropEvent drop(QPointF(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(v->viewport(), &drop);
  QVERIFY(drop.isAccepted());
  QCOMPARE(dropped.count(), 1);
  QVERIFY(!v->drop_overlay()->isVisible());
}

// ---- mouse, wheel, view ------------------------------------------------------------------------

void TestImageViewer::mouse_ignored_on_empty_canvas() {
  auto v = _shown_viewer(false);
  QVERIFY(v);
  v->addRect(0, 0, 10, 10, Qt::red);  // rectangles and crosshair are no tiles
  v->move_crosshair(0, 0);
  const QPointF centre = v->vpcenter();
  InputSpies spies(v.get());
  for (const bool rb : {false, true}) {
    // The second pass repeats the same events in selection mode, where a press on an empty canvas
    // must not create a rubber band.
    if (rb) v->rb_mode();
    send_mouse(*v, QEvent::MouseButtonPress, QPoint(100, 100), Qt::LeftButton, Qt::LeftButton);
    send_mouse(*v, QEvent::MouseMove, QPoint(50, 40), Qt::NoButton, Qt::LeftButton);
    send_mouse(*v, QEvent::MouseMove, QPoint(60, 40), Qt::NoButton, Qt::NoButton);
    // The release is sent once with Ctrl and once without, since each takes a different path and
    // would report a different signal on a canvas with a tile.
    send_mouse(*v, QEvent::MouseButtonRelease, QPoint(50, 40), Qt::LeftButton, Qt::NoButton, Qt::ControlModifier);
    send_mouse(*v, QEvent::MouseButtonRelease, QPoint(50, 40), Qt::LeftButton, Qt::NoButton);
    send_mouse(*v, QEvent::MouseButtonDblClick, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send_mouse(*v, QEvent::MouseButtonPress, QPoint(100, 100), Qt::RightButton, Qt::RightButton);
  }
  QCOMPARE(spies.total(), 0);
  QCOMPARE(v->vpcenter(), centre);
  QVERIFY(!v->rubber_band());

  // The same input on a canvas with a tile does report.
  v->add_image(solid(T, T, Qt::red), 0, 0);
  left_click(*v, QPoint(100, 100));
  QCOMPARE(spies.press.count(), 1);
  QCOMPARE(spies.release.count(), 1);
}

void TestImageViewer::wheel_steps_data() {
  QTest::addColumn<int>("delta");
  QTest::addColumn<double>("steps");
  // The steps are the delta divided by 180, rounded to the nearest whole number with ties going to
  // the even one: 90 / 180 = 0.5 gives 0, 270 / 180 = 1.5 gives 2 and 450 / 180 = 2.5 gives 2.
  // Rounding halves away from zero would break the tie rows.
  QTest::newRow("90 is a tie, to even 0") << 90 << 0.0;
  QTest::newRow("60") << 60 << 0.0;
  QTest::newRow("120 one notch") << 120 << 1.0;
  QTest::newRow("240") << 240 << 1.0;
  QTest::newRow("270 is a tie, to even 2") << 270 << 2.0;
  QTest::newRow("-120") << -120 << -1.0;
  QTest::newRow("-270") << -270 << -2.0;
  QTest::newRow("-90") << -90 << 0.0;
  QTest::newRow("450 is a tie, to even 2") << 450 << 2.0;
}

void TestImageViewer::wheel_steps() {
  QFETCH(int, delta);
  QFETCH(double, steps);
  for (const bool with_tile : {false, true}) {  // the wheel reports on an empty canvas too
    auto v = _shown_viewer(with_tile);
    QVERIFY(v);
    const QPointF centre = v->vpcenter();
    QSignalSpy zoom(v.get(), &ImageViewer::zoomChanged);
    QWheelEvent ev(QPointF(100, 100), QPointF(v->viewport()->mapToGlobal(QPoint(100, 100))), QPoint(), QPoint(0, delta),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(v->viewport(), &ev);
    // The signal is emitted even when the rounded step is 0, so receivers have to cope with a zoom
    // change of nothing.
    QCOMPARE(zoom.count(), 1);
    QCOMPARE(zoom.at(0).at(0).toDouble(), steps);
    QCOMPARE(v->vpcenter(), centre);  // the wheel does not scroll
  }
}

void TestImageViewer::left_release_modifiers_data() {
  QTest::addColumn<int>("mods");
  QTest::addColumn<int>("ctrl");
  QTest::addColumn<int>("shift");
  QTest::addColumn<int>("dragged");
  QTest::newRow("plain") << int(Qt::NoModifier) << 0 << 0 << 1;
  QTest::newRow("ctrl") << int(Qt::ControlModifier) << 1 << 0 << 0;
  QTest::newRow("shift") << int(Qt::ShiftModifier) << 0 << 1 << 0;
  // Ctrl wins when both modifiers are held, so a release leads to one of the three actions and not
  // to two.
  QTest::newRow("ctrl+shift") << int(Qt::ControlModifier | Qt::ShiftModifier) << 1 << 0 << 0;
}

void TestImageViewer::left_release_modifiers() {
  QFETCH(int, mods);
  QFETCH(int, ctrl);
  QFETCH(int, shift);
  QFETCH(int, dragged);
  auto v = _shown_viewer();
  QVERIFY(v);
  InputSpies spies(v.get());
  const QPoint at(120, 80);
  // The expected point is taken before the click, while the mapping from viewport to scene is
  // known to be unchanged.
  const QPoint scene_at = v->mapToScene(at).toPoint();
  left_click(*v, at, Qt::KeyboardModifiers(mods));
  QCOMPARE(spies.press.count(), 1);
  QCOMPARE(spies.press.at(0).at(0).toInt(), scene_at.x());
  QCOMPARE(spies.press.at(0).at(1).toInt(), scene_at.y());
  QCOMPARE(spies.release.count(), 1);
  QCOMPARE(spies.ctrl.count(), ctrl);
  if (ctrl) QCOMPARE(spies.ctrl.at(0), (QVariantList{scene_at.x(), scene_at.y()}));
  QCOMPARE(spies.shift.count(), shift);
  // A plain release reports the end of a drag even though the mouse never moved, so receivers
  // cannot take the signal as proof that the view was panned.
  QCOMPARE(spies.dragged.count(), dragged);

  // Other buttons report press and release but no left-button action.
  send_mouse(*v, QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton, Qt::ControlModifier);
  send_mouse(*v, QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton, Qt::ControlModifier);
  QCOMPARE(spies.press.count(), 2);
  QCOMPARE(spies.release.count(), 2);
  QCOMPARE(spies.ctrl.count(), ctrl);
  QCOMPARE(spies.dragged.count(), dragged);
}

void TestImageViewer::pan_drag_moves_content_with_cursor() {
  auto v = _shown_viewer();
  QVERIFY(v);
  InputSpies spies(v.get());
  const QPointF c0 = v->vpcenter();
  const QPoint start(200, 150);
  const QPoint end(160, 120);
  // Both points are mapped before the move, because panning scrolls the view and changes what each
  // pixel maps to.
  const QPointF under_end_before = v->mapToScene(end);
  const QPointF under_start_before = v->mapToScene(start);
  send_mouse(*v, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  QCOMPARE(v->viewport()->cursor().shape(), Qt::ClosedHandCursor);
  send_mouse(*v, QEvent::MouseMove, end, Qt::NoButton, Qt::LeftButton);
  // The scene point that was under the start point is now under the cursor.
  QCOMPARE(v->mapToScene(end), under_start_before);
  // The cursor goes from 200, 150 to 160, 120, which is 40 left and 30 up. The content follows it,
  // so the centre of the view moves by the opposite amount, 40 right and 30 down.
  QCOMPARE(v->vpcenter(), c0 + QPointF(40, 30));
  QCOMPARE(spies.move.count(), 1);
  // The move signal carries the scene point under the cursor as it was before this step scrolled
  // the view, not the one found there afterwards.
  QCOMPARE(spies.move.at(0), (QVariantList{int(under_end_before.x()), int(under_end_before.y())}));
  QCOMPARE(spies.dragged.count(), 0);
  send_mouse(*v, QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
  QCOMPARE(spies.dragged.count(), 1);
  QCOMPARE(v->viewport()->cursor().shape(), Qt::ArrowCursor);

  // Hover reports the position under the cursor and moves nothing.
  send_mouse(*v, QEvent::MouseMove, QPoint(10, 20), Qt::NoButton, Qt::NoButton);
  QCOMPARE(spies.move.count(), 2);
  const QPoint hover = v->mapToScene(QPoint(10, 20)).toPoint();
  QCOMPARE(spies.move.at(1), (QVariantList{hover.x(), hover.y()}));
  QCOMPARE(v->vpcenter(), c0 + QPointF(40, 30));
}

void TestImageViewer::drag_pressed_before_first_tile() {
  auto v = _shown_viewer(false);
  QVERIFY(v);
  send_mouse(*v, QEvent::MouseButtonPress, QPoint(390, 290), Qt::LeftButton, Qt::LeftButton);  // ignored
  v->add_image(solid(T, T, Qt::red), 0, 0);
  const QPointF c0 = v->vpcenter();
  send_mouse(*v, QEvent::MouseMove, QPoint(100, 100), Qt::NoButton, Qt::LeftButton);
  // The first move with the button held just records where the cursor is. Using the ignored press
  // at 390, 290 as the start would shift the view by 290, 190 at once.
  QCOMPARE(v->vpcenter(), c0);  // no jump from a position the canvas never took
  send_mouse(*v, QEvent::MouseMove, QPoint(90, 80), Qt::NoButton, Qt::LeftButton);
  // From 100, 100 to 90, 80 is 10 left and 20 up, so panning now works from the recorded position.
  QCOMPARE(v->vpcenter(), c0 + QPointF(10, 20));
}

void TestImageViewer::rubber_band_right_to_left() {
  auto v = _shown_viewer();
  QVERIFY(v);
  InputSpies spies(v.get());
  v->rb_mode();
  QCOMPARE(v->mode(), QStringLiteral("rb"));
  // The drag runs up and to the left, so its start is the bottom right corner. Without putting the
  // corners in order, the width and height would come out as -200.
  const QPoint from(300, 250);
  const QPoint to(100, 50);
  const QPoint scene_from = v->mapToScene(from).toPoint();
  const QPoint scene_to = v->mapToScene(to).toPoint();
  send_mouse(*v, QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  QCOMPARE(spies.sel_start.count(), 1);
  QCOMPARE(spies.sel_start.at(0).at(0).toString(), QStringLiteral("rb"));
  QVERIFY(v->rubber_band() && v->rubber_band()->isVisible());
  QCOMPARE(v->dragMode(), QGraphicsView::RubberBandDrag);

  send_mouse(*v, QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
  // A QRect built from two corners includes both, so the band is 201 pixels wide, while the signal
  // reports the distance between the points, 300 - 100 = 200.
  QCOMPARE(v->rubber_band()->geometry(), QRect(to, from));
  // Moves during a selection just resize the band; the position signal stays silent until the
  // selection is over.
  QCOMPARE(spies.move.count(), 0);

  send_mouse(*v, QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  QCOMPARE(spies.sel.count(), 1);
  QCOMPARE(spies.sel.at(0),
           (QVariantList{scene_to.x(), scene_to.y(), scene_from.x() - scene_to.x(), scene_from.y() - scene_to.y()}));
  QCOMPARE(spies.sel.at(0).at(2).toInt(), 200);
  QCOMPARE(spies.sel.at(0).at(3).toInt(), 200);
  // A finished selection returns the canvas to view mode by itself, so rb_mode has to be called
  // again for each new selection.
  QCOMPARE(v->mode(), QStringLiteral("view"));
  QVERIFY(!v->rubber_band()->isVisible());
  QCOMPARE(v->dragMode(), QGraphicsView::NoDrag);
  QCOMPARE(spies.dragged.count(), 0);

  // Back in view mode, a drag pans again.
  left_click(*v, QPoint(10, 10));
  QCOMPARE(spies.sel.count(), 1);
  QCOMPARE(spies.dragged.count(), 1);
}

void TestImageViewer::ctrl_release_leaves_selection_pending() {
  auto v = _shown_viewer();
  QVERIFY(v);
  InputSpies spies(v.get());
  v->rb_mode();
  send_mouse(*v, QEvent::MouseButtonPress, QPoint(50, 60), Qt::LeftButton, Qt::LeftButton);
  // With Ctrl held, the release reports the Ctrl click and stops there. The selection is neither
  // sent nor dropped, and its start point has to survive.
  send_mouse(*v, QEvent::MouseButtonRelease, QPoint(150, 160), Qt::LeftButton, Qt::NoButton, Qt::ControlModifier);
  QCOMPARE(spies.ctrl.count(), 1);
  QCOMPARE(spies.sel.count(), 0);
  QCOMPARE(v->mode(), QStringLiteral("rb"));
  QVERIFY(v->rubber_band()->isVisible());

  // No new press is sent. The release ends the pending selection from the first press at 50, 60 to
  // 150, 160, which gives 100 by 100.
  send_mouse(*v, QEvent::MouseButtonRelease, QPoint(150, 160), Qt::LeftButton, Qt::NoButton);
  QCOMPARE(spies.sel.count(), 1);
  QCOMPARE(spies.sel.at(0).at(2).toInt(), 100);
  QCOMPARE(spies.sel.at(0).at(3).toInt(), 100);
  QCOMPARE(v->mode(), QStringLiteral("view"));
  QVERIFY(!v->rubber_band()->isVisible());
}

void TestImageViewer::double_click_centres() {
  auto v = _shown_viewer();
  QVERIFY(v);
  const QPointF target = v->mapToScene(QPoint(300, 200));
  send_mouse(*v, QEvent::MouseButtonDblClick, QPoint(300, 200), Qt::LeftButton, Qt::LeftButton);
  const QPointF c = v->vpcenter();
  // Scroll bars hold whole numbers, so the centre can be off by up to one unit and an exact
  // comparison would be too strict.
  QVERIFY2(qAbs(c.x() - target.x()) <= 1 && qAbs(c.y() - target.y()) <= 1, "double-click centres on the point");
  const QPointF before_right = v->vpcenter();
  send_mouse(*v, QEvent::MouseButtonDblClick, QPoint(20, 20), Qt::RightButton, Qt::RightButton);
  QCOMPARE(v->vpcenter(), before_right);
}

void TestImageViewer::center_on_and_vpcenter() {
  auto v = _shown_viewer();
  QVERIFY(v);
  // The points lie well inside the scene rectangle, so the scroll bars are not clamped at an end
  // and the tolerance of one covers rounding alone.
  for (const QPointF p : {QPointF(1000, 500), QPointF(-3000, 2500), QPointF(0, 0)}) {
    v->center_on(p.x(), p.y());
    const QPointF c = v->vpcenter();
    QVERIFY2(qAbs(c.x() - p.x()) <= 1 && qAbs(c.y() - p.y()) <= 1,
             qPrintable(QStringLiteral("%1,%2").arg(c.x()).arg(c.y())));
  }
  // vpcenter is the point under viewport pixel (w div 2, h div 2).
  const QSize vp = v->viewport()->size();
  QCOMPARE(v->vpcenter(), v->mapToScene(QPoint(vp.width() / 2, vp.height() / 2)));
}

void TestImageViewer::resize_and_scroll_notifications() {
  auto v = _shown_viewer(false);
  QVERIFY(v);
  QSignalSpy resized(v.get(), &ImageViewer::resized_image);
  QSignalSpy scrolled(v.get(), &ImageViewer::scrolled_image);
  v->resize(420, 320);
  QCOMPARE(resized.count(), 0);  // nothing shown yet
  v->add_image(solid(T, T, Qt::red), 0, 0);
  v->resize(440, 330);
  QCOMPARE(resized.count(), 1);

  // Resizing can move the scroll bars as well, so earlier notifications are thrown away before the
  // counting starts.
  scrolled.clear();
  // The flag silences the signal without stopping the scrolling. Notifications are dropped and not
  // queued: after the flag is cleared, the next change brings the count to one, not three.
  v->block_scroll_notify = true;
  v->horizontalScrollBar()->setValue(v->horizontalScrollBar()->value() + 10);
  v->verticalScrollBar()->setValue(v->verticalScrollBar()->value() + 10);
  QCOMPARE(scrolled.count(), 0);
  v->block_scroll_notify = false;
  v->horizontalScrollBar()->setValue(v->horizontalScrollBar()->value() + 10);
  QCOMPARE(scrolled.count(), 1);
  v->verticalScrollBar()->setValue(v->verticalScrollBar()->value() + 10);
  // Each bar reports on its own, so a diagonal move done through both bars gives two
  // notifications.
  QCOMPARE(scrolled.count(), 2);
}

MIRELO_TEST_MAIN(TestImageViewer)
#include "tst_image_viewer.moc"
