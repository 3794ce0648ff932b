// Tile maths and the composition of map pictures from the disk cache (no network).
#include "static_map.h"
#include "test_main.h"
#include "tile_math.h"

#include "log_capture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

// Every address the tests compare starts with this host, so the default tile server of the
// settings does not enter the expected strings.
SystemSettings settings() {
  QJsonObject v = DEFAULT_SYSTEM_SETTINGS();
  v.insert(QStringLiteral("tile_server"), QStringLiteral("http://tiles.test"));
  return SystemSettings(v);
}

// The caller passes a folder of its own, a QTemporaryDir in each test here, so a tile cached by
// one test cannot satisfy another. The worker stays off, so what a test finds missing stays
// missing while it checks.
StaticMapOptions offline_options(const QString& cache) {
  StaticMapOptions o;
  o.cache_dir = cache;
  o.start_worker = false;
  return o;
}

// A tile whose pixel (x, y) has red x and green y: shows exactly which part was cropped.
QImage coordinate_tile() {
  // The tile is 256 pixels wide and high, so x and y run from 0 to 255 and fit a colour channel
  // exactly. Saved as PNG the values come back unchanged; a lossy format would blur the
  // coordinates.
  QImage img(256, 256, QImage::Format_RGB32);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) img.setPixel(x, y, qRgb(x, y, 77));
  return img;
}

// QImage does not create folders, so the path is made first. A QVERIFY that fails here returns
// from this helper only: the failure is recorded, but the calling test runs on.
void save_tile(const QString& path, const QImage& img, const char* format) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QVERIFY(img.save(path, format));
}

}  // namespace

// Qt Test runs the private slots in the order declared, and a slot ending in _data fills the rows
// for the slot of the same name. The first tests call the free functions with plain numbers; the
// later ones build a StaticMap over a temporary cache. No test relies on state left by another.
class TstTileMath : public QObject {
  Q_OBJECT
 private slots:
  void lon2x_values_data();
  void lon2x_values();
  void lat2y_values_data();
  void lat2y_values();
  void inverse_functions_round_trip();

  void ll2xy_ranges_data();
  void ll2xy_ranges();
  void tile_range_every_zoom_data();
  void tile_range_every_zoom();
  void tile_paths_and_addresses_data();
  void tile_paths_and_addresses();
  void tile_locs_wrap_and_order();

  void orvelmap_crops_the_box_inside_one_tile();
  void render_composes_cached_tiles_and_reports_missing();
  void render_across_the_antimeridian_wraps_columns();
  void draw_shows_the_png_marker_of_a_photo_tile();
  void draw_treats_an_undecodable_file_as_missing();
  void orvelmap_north_of_85_is_one_white_pixel();
};

// x counts tiles from the antimeridian eastwards: (lon + 180) / 360 * 2^zoom. So 138 at zoom 20
// gives 318 / 360 * 1048576 = 926242.13. Longitudes outside -180 … 180 wrap first: -190 becomes
// 170, and 350 / 360 * 2 = 1.944. 180 itself wraps to column 0, not to the column count.
void TstTileMath::lon2x_values_data() {
  QTest::addColumn<double>("lon");
  QTest::addColumn<int>("zoom");
  QTest::addColumn<double>("x");
  QTest::newRow("0 at zoom 0") << 0.0 << 0 << 0.5;
  QTest::newRow("180 wraps to -180") << 180.0 << 1 << 0.0;
  QTest::newRow("-180") << -180.0 << 1 << 0.0;
  QTest::newRow("-190 wraps to 170") << -190.0 << 1 << 1.9444444444444444;
  QTest::newRow("540 wraps to -180") << 540.0 << 2 << 0.0;
  QTest::newRow("179.999 at zoom 0") << 179.999 << 0 << 0.9999972222222223;
  QTest::newRow("138 at zoom 20") << 138.0 << 20 << 926242.1333333333;
  QTest::newRow("-179.999 at zoom 20") << -179.999 << 20 << 2.912711111125019;
  QTest::newRow("179.999 at zoom 20") << 179.999 << 20 << 1048573.087288889;
}

void TstTileMath::lon2x_values() {
  QFETCH(double, lon);
  QFETCH(int, zoom);
  QFETCH(double, x);
  // The tolerance is in tiles: 1e-6 of a tile is far less than a pixel of a 256-pixel picture. A
  // failure prints 17 significant digits, enough to tell any two doubles apart.
  QVERIFY2(std::abs(lon2x(lon, zoom) - x) < 1e-6, qPrintable(QString::number(lon2x(lon, zoom), 'g', 17)));
}

// y counts tiles southwards from the north edge, so the equator lies at half the row count: 4 of 8
// at zoom 3. Latitudes of opposite sign mirror each other: the values for 85 and -85 add up to 1
// at zoom 0 and to 1048576 at zoom 20.
void TstTileMath::lat2y_values_data() {
  QTest::addColumn<double>("lat");
  QTest::addColumn<int>("zoom");
  QTest::addColumn<double>("y");
  QTest::newRow("equator at zoom 3") << 0.0 << 3 << 4.0;
  QTest::newRow("45 at zoom 1") << 45.0 << 1 << 0.7194500738304099;
  QTest::newRow("85 at zoom 0") << 85.0 << 0 << 0.0016379147860541843;
  QTest::newRow("-85 at zoom 0") << -85.0 << 0 << 0.9983620852139485;
  QTest::newRow("85 at zoom 20") << 85.0 << 20 << 1717.4781347015523;
  QTest::newRow("-85 at zoom 20") << -85.0 << 20 << 1046858.5218653013;
  QTest::newRow("36.4 at zoom 13") << 36.4 << 13 << 3205.6017690370527;
}

void TstTileMath::lat2y_values() {
  QFETCH(double, lat);
  QFETCH(int, zoom);
  QFETCH(double, y);
  QVERIFY2(std::abs(lat2y(lat, zoom) - y) < 1e-6, qPrintable(QString::number(lat2y(lat, zoom), 'g', 17)));
}

void TstTileMath::inverse_functions_round_trip() {
  for (int zoom : {0, 7, 20}) {
    // Longitude 180 is left out on purpose: lon2x wraps it to 0, so the way back gives -180 and no
    // round trip is possible.
    for (double lon : {-180.0, -179.999, -33.25, 0.0, 138.6, 179.999})
      QVERIFY(std::abs(x2lon(lon2x(lon, zoom), zoom) - lon) < 1e-9);
    for (double lat : {-85.0, -12.5, 0.0, 36.4, 85.0}) QVERIFY(std::abs(y2lat(lat2y(lat, zoom), zoom) - lat) < 1e-9);
  }
  // A whole number names the west or north edge of its tile, so 0 gives the edges of the whole
  // map: -180, and the Mercator limit of about 85.0511, where the projected world is a square.
  QCOMPARE(x2lon(0, 5), -180.0);
  QVERIFY(std::abs(y2lat(0, 0) - 85.0511287798066) < 1e-9);
}

void TstTileMath::ll2xy_ranges_data() {
  QTest::addColumn<int>("zoom");
  QTest::addColumn<double>("west");
  QTest::addColumn<double>("east");
  QTest::addColumn<double>("south");
  QTest::addColumn<double>("north");
  QTest::addColumn<bool>("empty");
  QTest::addColumn<QList<int>>("range");  // xmin, xmax, ymin, ymax
  // The ends are tile positions rounded down: 138.6 gives 318.6 / 360 * 8192 = 7249.92, hence
  // column 7249. Rows grow southwards, so ymin comes from the north end: 36.4 lies at 3205.60,
  // hence 3205.
  QTest::newRow("Japan at zoom 13") << 13 << 138.0 << 138.6 << 36.0 << 36.4 << false
                                    << QList<int>{7236, 7249, 3205, 3216};
  // The north end is clamped to 85, which lies at 1717.48 at this level, hence row 1717. The east
  // end is 2.91 columns past 524288, hence 524290.
  QTest::newRow("north 86 uses 85") << 20 << 0.0 << 0.001 << 84.0 << 86.0 << false
                                    << QList<int>{524288, 524290, 1717, int(std::floor(lat2y(84.0, 20)))};
  QTest::newRow("whole world at zoom 0") << 0 << -200.0 << 200.0 << -90.0 << 90.0 << false << QList<int>{0, 0, 0, 0};
  // The longitudes are clamped just inside ±180, not wrapped: 180 would otherwise fall on column
  // 0. Column 2 is where -179.999 lies (2.91), and column 1048573 is where 179.999 lies.
  QTest::newRow("whole world at zoom 20")
      << 20 << -180.0 << 180.0 << -85.0 << 85.0 << false << QList<int>{2, 1048573, 1717, 1046858};
  // Once both ends are clamped to the same limit nothing is left between them, so the answer is no
  // range at all and not the row nearest the limit.
  QTest::newRow("wholly north of 85") << 5 << 10.0 << 20.0 << 86.0 << 88.0 << true << QList<int>{};
  QTest::newRow("wholly south of -85") << 5 << 10.0 << 20.0 << -89.0 << -86.0 << true << QList<int>{};
  QTest::newRow("west equals east") << 5 << 10.0 << 10.0 << 0.0 << 1.0 << true << QList<int>{};
}

void TstTileMath::ll2xy_ranges() {
  QFETCH(int, zoom);
  QFETCH(double, west);
  QFETCH(double, east);
  QFETCH(double, south);
  QFETCH(double, north);
  QFETCH(bool, empty);
  QFETCH(QList<int>, range);
  const auto r = tile_range(zoom, {west, east}, {south, north});
  // Checked before the numbers: a failed comparison leaves the test, so the next line reads a
  // range only when one was expected. For the empty rows the expected list is not used.
  QCOMPARE(!r.has_value(), empty);
  if (r) QCOMPARE((QList<int>{r->xmin, r->xmax, r->ymin, r->ymax}), range);
}

void TstTileMath::tile_range_every_zoom_data() {
  QTest::addColumn<int>("zoom");
  for (int z = 0; z <= MAX_TILE_ZOOM; ++z) QTest::addRow("zoom %d", z) << z;
}

// The ranges at every zoom level, checked against the inverse functions and the symmetries of
// the projection rather than against the same formulas.
void TstTileMath::tile_range_every_zoom() {
  // The highest level is 30, where a side has 2^30 tiles. The count is held as long long; the last
  // index, 1073741823, still fits an int, as do the column numbers past the edge used further
  // down.
  QFETCH(int, zoom);
  const long long n = tiles_per_side(zoom);
  QCOMPARE(n, 1LL << zoom);
  const int last = int(n - 1);

  // The whole world, edges beyond the limits (+-180, +-85.05): clamped, so within the tiles, and
  // symmetric about the equator and the prime meridian.
  const auto world = tile_range(zoom, {-180.0, 180.0}, {-85.05, 85.05});
  QVERIFY(world);
  QCOMPARE(*world, *tile_range(zoom, {-TILE_MAX_LON, TILE_MAX_LON}, {-TILE_MAX_LAT, TILE_MAX_LAT}));
  QVERIFY(0 <= world->xmin && world->xmin <= world->xmax && world->xmax <= last);
  // Column c mirrors to column last - c, so the two ends of a symmetric range add up to the last
  // index. At zoom 20 this reads 2 + 1048573 = 1048575.
  QCOMPARE(world->xmin + world->xmax, last);
  QVERIFY(0 <= world->ymin && world->ymin <= world->ymax && world->ymax <= last);
  QCOMPARE(world->ymin + world->ymax, last);
  if (zoom == 0) QCOMPARE(*world, (TileRange{0, 0, 0, 0}));
  // 85.05 lies north of 85 (and inside the first row) at every level.
  QVERIFY(y2lat(world->ymin, zoom) >= TILE_MAX_LAT);
  QVERIFY(y2lat(world->ymin + 1, zoom) < TILE_MAX_LAT);

  // A small box: the tile holding its corners is the one whose edges (by the inverse functions)
  // enclose them.
  const double lon = 139.7001, lat = 35.6001;
  const auto r = tile_range(zoom, {lon, lon + 1e-9}, {lat - 1e-9, lat});
  QVERIFY(r);
  QCOMPARE(r->xmin, r->xmax);
  QCOMPARE(r->ymin, r->ymax);
  // A tile owns its west and north edges but not its east and south ones, as follows from rounding
  // down. The comparisons are therefore strict on one side only.
  QVERIFY(x2lon(r->xmin, zoom) <= lon && lon < x2lon(r->xmin + 1, zoom));
  QVERIFY(y2lat(r->ymin + 1, zoom) < lat && lat <= y2lat(r->ymin, zoom));
  // The middle half of that tile: its picture is the middle of the tile's picture.
  const TileBox mid{x2lon(r->xmin + 0.25, zoom), x2lon(r->xmin + 0.75, zoom), y2lat(r->ymin + 0.75, zoom),
                    y2lat(r->ymin + 0.25, zoom)};
  // A quarter of 256 pixels is 64 and half of it is 128, whatever the zoom level.
  QCOMPARE(tile_crop(zoom, mid, 256), QRect(64, 64, 128, 128));

  // Boxes that hold no tile: across the antimeridian (west > east), wholly north of 85, a line.
  QVERIFY(!tile_range(zoom, {170.0, -170.0}, {10.0, 20.0}));
  QVERIFY(!tile_range(zoom, {10.0, 20.0}, {85.05, 89.0}));
  QVERIFY(!tile_range(zoom, {-20.0, 20.0}, {-89.0, -85.05}));
  QVERIFY(!tile_range(zoom, {10.0, 10.0}, {0.0, 1.0}));

  // A picture across the antimeridian runs past the east edge and wraps to column 0 onwards.
  const TileRange across = picture_range(zoom, {170.0, -170.0}, {10.0, 20.0});
  QVERIFY(x2lon(across.xmin, zoom) <= 170.0 && 170.0 < x2lon(across.xmin + 1, zoom));
  const long long east_col = across.xmax >= n ? across.xmax - n : across.xmax;  // one tile at zoom 0
  QVERIFY(x2lon(double(east_col), zoom) <= -170.0 && -170.0 < x2lon(double(east_col + 1), zoom));
  QVERIFY(across.xmax >= across.xmin);
  const TileSet set{QStringLiteral("/c"), QStringLiteral("http://t"), QStringLiteral("pale")};
  // Its first and last columns (the columns between are many at the highest levels).
  const int w = std::min(across.xmax - across.xmin, 1);
  const auto locs = tile_locs(set, zoom, TileRange{across.xmax - w, across.xmax, across.ymin, across.ymin});
  QCOMPARE(qsizetype(locs.size()), qsizetype(w + 1));
  // The path and the address carry the wrapped column number, whereas `col` counts from the start
  // of the range asked for and so does not wrap.
  QCOMPARE(locs.back().path, tile_path(set.root, set.kind, zoom, east_col, across.ymin));
  QCOMPARE(locs.back().url, tile_url(set.server, set.kind, zoom, east_col, across.ymin));
  QCOMPARE(locs.back().col, w);
  QCOMPARE(tile_locs(set, zoom, TileRange{across.xmin, across.xmin, across.ymin, across.ymin}).front().path,
           tile_path(set.root, set.kind, zoom, across.xmin, across.ymin));
}

void TstTileMath::tile_paths_and_addresses_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<int>("zoom");
  QTest::addColumn<long long>("x");
  QTest::addColumn<long long>("y");
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("url");
  QTest::newRow("zoom 0") << "pale" << 0 << 0LL << 0LL << "/cache/pale/0/0/0.png"
                          << "http://tiles.test/xyz/pale/0/0/0.png";
  QTest::newRow("photo") << "seamlessphoto" << 13 << 7236LL << 3205LL << "/cache/seamlessphoto/13/7236/3205.jpg"
                         << "http://tiles.test/xyz/seamlessphoto/13/7236/3205.jpg";
  // The last index at level 30 is 2^30 - 1 = 1073741823. The shift is done on a long long to match
  // the type of the data column.
  QTest::newRow("highest level, last tile") << "std" << MAX_TILE_ZOOM << (1LL << MAX_TILE_ZOOM) - 1
                                            << (1LL << MAX_TILE_ZOOM) - 1 << "/cache/std/30/1073741823/1073741823.png"
                                            << "http://tiles.test/xyz/std/30/1073741823/1073741823.png";
  QTest::newRow("unknown code is png") << "blank" << 5 << 31LL << 0LL << "/cache/blank/5/31/0.png"
                                       << "http://tiles.test/xyz/blank/5/31/0.png";
}

void TstTileMath::tile_paths_and_addresses() {
  QFETCH(QString, kind);
  QFETCH(int, zoom);
  QFETCH(long long, x);
  QFETCH(long long, y);
  QFETCH(QString, path);
  QFETCH(QString, url);
  QCOMPARE(tile_path(QStringLiteral("/cache"), kind, zoom, x, y), path);
  QCOMPARE(tile_url(QStringLiteral("http://tiles.test"), kind, zoom, x, y), url);
  // A folder name holding '%' is taken as it is.
  QCOMPARE(tile_path(QStringLiteral("/c%1"), kind, zoom, x, y), QStringLiteral("/c%1") + path.mid(6));
}

void TstTileMath::tile_locs_wrap_and_order() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  // The map's geometry is the free functions', and remembers the zoom for `tile_locs`.
  QCOMPARE(map.ll2xy(2, {0, 1}, {0, 1}), tile_range(2, {0, 1}, {0, 1}));
  QCOMPARE(map.zoom(), 2);
  // At zoom 2 a side has four tiles, so column 4 wraps to 0 and row -1 wraps to 3. Columns 3 to 4
  // and rows -1 to 0 thus give 3/3, 3/0, 0/3 and 0/0 in that order.
  const auto locs = map.tile_locs(3, 4, -1, 0);
  QCOMPARE(int(locs.size()), 4);
  // Column by column, north to south; numbers past either edge wrap to the other side.
  QCOMPARE(locs[0].path, dir.path() + QStringLiteral("/pale/2/3/3.png"));
  QCOMPARE(locs[1].path, dir.path() + QStringLiteral("/pale/2/3/0.png"));
  QCOMPARE(locs[2].path, dir.path() + QStringLiteral("/pale/2/0/3.png"));
  QCOMPARE(locs[3].url, QStringLiteral("http://tiles.test/xyz/pale/2/0/0.png"));
  // The place in the picture is the offset from the first column and row asked for, so the tile
  // 0/0 sits at column 1, row 1.
  QCOMPARE((QList<int>{locs[3].col, locs[3].row}), (QList<int>{1, 1}));
  // A change of map type changes the folder and the file ending, but keeps the remembered zoom.
  map.set_maptype(QStringLiteral("seamlessphoto"));
  QCOMPARE(map.tile_locs(0, 0, 0, 0)[0].url, QStringLiteral("http://tiles.test/xyz/seamlessphoto/2/0/0.jpg"));
}

void TstTileMath::orvelmap_crops_the_box_inside_one_tile() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  const int z = 10;
  // A box well inside tile (900, 400): from 0.25 to 0.75 of its width, 0.1 to 0.6 of its height.
  const double west = x2lon(900.25, z), east = x2lon(900.75, z);
  const double north = y2lat(400.1, z), south = y2lat(400.6, z);
  save_tile(map.cache_path(z, 900, 400), coordinate_tile(), "PNG");
  const auto rendered = map.render(z, {west, east}, {south, north});
  // render gives whole tiles, so the picture is the full 256 pixels although the box covers half
  // of them. Cutting to the box is what orvelmap adds.
  QCOMPARE(rendered.image.size(), QSize(256, 256));
  QVERIFY(rendered.missing.isEmpty());
  const auto [img, missing] = map.orvelmap(z, {west, east}, {south, north});
  QVERIFY(missing.isEmpty());
  QCOMPARE(img.size(), QSize(128, 128));
  // Top-left of the crop is pixel (64, 26) of the tile: round(256 * 0.1) = 26.
  QCOMPARE(QColor(img.pixel(0, 0)), QColor(qRgb(64, 26, 77)));
  // The far corner proves the size as well as the start: 64 + 127 = 191 and 26 + 127 = 153.
  QCOMPARE(QColor(img.pixel(127, 127)), QColor(qRgb(191, 153, 77)));
}

void TstTileMath::render_composes_cached_tiles_and_reports_missing() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  const int z = 3;
  // Tiles (2..3) x (1..2); (2,1) opaque red, (3,2) half transparent blue; the others not cached.
  QImage red(256, 256, QImage::Format_RGB32);
  red.fill(Qt::red);
  // This tile needs an alpha channel, and starts fully transparent; the loop then makes its upper
  // 128 rows opaque blue. It shows that tiles are painted over white and not copied.
  QImage see_through(256, 256, QImage::Format_ARGB32);
  see_through.fill(Qt::transparent);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 256; ++x) see_through.setPixel(x, y, qRgba(0, 0, 255, 255));
  save_tile(map.cache_path(z, 2, 1), red, "PNG");
  save_tile(map.cache_path(z, 3, 2), see_through, "PNG");
  // The box runs from the middle of one tile to the middle of the next both ways, so it touches
  // four tiles, and the cropped picture is one tile large.
  const double west = x2lon(2.5, z), east = x2lon(3.5, z), north = y2lat(1.5, z), south = y2lat(2.5, z);
  const auto r = map.render(z, {west, east}, {south, north});
  QCOMPARE(r.range, (StaticMap::Range{2, 3, 1, 2}));
  QCOMPARE(r.image.size(), QSize(512, 512));
  // Missing tiles are listed in the order of tile_locs, column by column, so (2,2) comes before
  // (3,1).
  QCOMPARE(r.missing, (QStringList{map.cache_path(z, 2, 2), map.cache_path(z, 3, 1)}));
  QCOMPARE(QColor(r.image.pixel(10, 10)), QColor(Qt::red));
  QCOMPARE(QColor(r.image.pixel(300, 10)), QColor(Qt::white));   // (3,1) missing: white
  QCOMPARE(QColor(r.image.pixel(300, 260)), QColor(Qt::blue));   // opaque half of (3,2)
  QCOMPARE(QColor(r.image.pixel(300, 500)), QColor(Qt::white));  // transparent half of (3,2)
  const auto [img, missing] = map.orvelmap(z, {west, east}, {south, north});
  QCOMPARE(missing, r.missing);
  QCOMPARE(img.size(), QSize(256, 256));
  // The crop starts 128 pixels into the composed picture both ways, so its first pixel still
  // belongs to the red tile.
  QCOMPARE(QColor(img.pixel(0, 0)), QColor(Qt::red));
}

void TstTileMath::render_across_the_antimeridian_wraps_columns() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  const auto r = map.render(2, {170.0, -170.0}, {10.0, 20.0});
  QCOMPARE(r.range.xmin, 3);
  QCOMPARE(r.range.xmax, 4);  // column 0 counted past the edge
  QCOMPARE(r.image.width(), 512);
  // The missing paths name column 0, not 4: the file names use the wrapped number, although the
  // range keeps the unwrapped one for the width of two tiles.
  QCOMPARE(r.missing, (QStringList{map.cache_path(2, 3, 1), map.cache_path(2, 0, 1)}));
}

void TstTileMath::draw_shows_the_png_marker_of_a_photo_tile() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  map.set_maptype(QStringLiteral("seamlessphoto"));
  // Called only to set the zoom that draw uses; the returned range is not needed.
  map.ll2xy(4, {0, 1}, {0, 1});
  QImage grey(256, 256, QImage::Format_RGB32);
  grey.fill(QColor(128, 128, 128));
  QString jpg = map.cache_path(4, 5, 6);
  QVERIFY(jpg.endsWith(QLatin1String(".jpg")));
  // The marker has the path of the photo with the last four characters, ".jpg", replaced by
  // ".png".
  save_tile(jpg.left(jpg.size() - 4) + QStringLiteral(".png"), grey, "PNG");
  QImage img(256, 256, QImage::Format_RGB32);
  img.fill(Qt::white);
  QVERIFY(map.draw(img, 5, 5, 6, 6).isEmpty());
  QCOMPARE(QColor(img.pixel(100, 100)), QColor(128, 128, 128));
  // The photo itself wins over the marker once it is there.
  QImage photo(256, 256, QImage::Format_RGB32);
  photo.fill(QColor(0, 200, 0));
  save_tile(jpg, photo, "JPEG");
  QVERIFY(map.draw(img, 5, 5, 6, 6).isEmpty());
  // JPEG is lossy, so the colour is checked by limits. The grey marker, 128 in each channel, fails
  // both, so the picture must have been painted anew from the photo.
  QVERIFY(qGreen(img.pixel(100, 100)) > 180 && qRed(img.pixel(100, 100)) < 30);
}

void TstTileMath::draw_treats_an_undecodable_file_as_missing() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  map.ll2xy(4, {0, 1}, {0, 1});
  const QString path = map.cache_path(4, 1, 1);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  // A valid PNG signature with rubbish behind it: the file looks like a picture by its first bytes
  // and its name, and fails only when it is decoded.
  f.write(QByteArrayLiteral("\x89PNG\r\n\x1a\n truncated"));
  f.close();
  // The capture must exist before draw runs, since it is draw that writes the message checked at
  // the end.
  LogCapture log;
  QImage img(256, 256, QImage::Format_RGB32);
  img.fill(Qt::white);
  QCOMPARE(map.draw(img, 1, 1, 1, 1), QStringList{path});
  QCOMPARE(QColor(img.pixel(5, 5)), QColor(Qt::white));
  // Gone from the cache, so the next request pass asks for it again.
  QVERIFY(!QFileInfo::exists(path));
  QVERIFY(log.contains(QStringLiteral("cache file does not decode")));
}

void TstTileMath::orvelmap_north_of_85_is_one_white_pixel() {
  QTemporaryDir dir;
  StaticMap map(false, settings(), offline_options(dir.path()));
  const auto [img, missing] = map.orvelmap(6, {10.0, 11.0}, {86.0, 89.0});
  // The caller gets a real picture of one pixel even when the box holds no tiles, not a null image
  // it would have to test for.
  QCOMPARE(img.size(), QSize(1, 1));
  QCOMPARE(QColor(img.pixel(0, 0)), QColor(Qt::white));
  QVERIFY(missing.isEmpty());
  QVERIFY(map.get_missing_tiles(6, {10.0, 11.0}, {86.0, 89.0}, true).empty());
  // A box beyond the limit must not leave requests behind either: no tile is named as missing, and
  // nothing waits in the queue.
  QVERIFY(map.queue_snapshot().empty());
}

// The tests only paint, save and read QImage objects, which works without a GUI application.
MIRELO_TEST_GUILESS_MAIN(TstTileMath)
#include "tst_tile_math.moc"
