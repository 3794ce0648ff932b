// Saving from real viewer windows: the save page's rows, the range dialog, the rubber band, the
// files written (read back with GDAL), the colour-bar question, synced windows under the real
// controller, the shared last-save folder, and the view as seen.
#include "atomic_file.h"
#include "color_bar.h"
#include "gdal_truth.h"
#include "geotiff_fixtures.h"
#include "image_viewer.h"
#include "lat_lon_w.h"
#include "map_legend.h"
#include "navigation_helpers.h"
#include "path_utils.h"
#include "popup_measures.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "tifdata.h"
#include "time_series_window.h"
#include "toolbar_utils.h"
#include "user_state.h"
#include "viewer_windows_ctrl.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGuiApplication>
#include <QImageReader>
#include <QListWidget>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <gdal.h>
#include <ogr_spatialref.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

using namespace geotiff_fixtures;
using namespace nav_test;

namespace {

// 1000 × 800 pixels of 0.001° from (139, 36): the whole raster is 139 … 140, 35.2 … 36.
const Grid BIG = Grid{.rows = 800, .cols = 1000, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.001, .dlat = -0.001};
// Coarse pixels (0.01°) so the status bar's three decimals resolve well below a pixel.
const Grid COARSE = Grid{.rows = 120, .cols = 160, .lon0 = 139.0, .lat0 = 36.0, .dlon = 0.01, .dlat = -0.01};

const QString ALL = QStringLiteral("全画像を保存");
const QString ONLY = QStringLiteral("この画像のみを保存");
const QString CBAR_QUESTION = QStringLiteral("カラーバーを別画像として保存しますか？");

struct GdalClose {
  void operator()(void* ds) const { GDALClose(ds); }
};
using Dataset = std::unique_ptr<void, GdalClose>;

Dataset open_gdal(const QString& path) {
  return Dataset(GDALOpen(QFile::encodeName(path).constData(), GA_ReadOnly));
}

// The four bands of a GeoTIFF as one RGBA picture.
QImage read_rgba(void* ds) {
  const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
  QImage img(w, h, QImage::Format_RGBA8888);
  if (GDALDatasetRasterIO(ds, GF_Read, 0, 0, w, h, img.bits(), w, h, GDT_Byte, 4, nullptr, 4, int(img.bytesPerLine()),
                          1) != CE_None)
    return {};
  return img;
}

FileDialogAnswer file(const QString& path) {
  return FileDialogAnswer{{path}, QString()};
}

int count_text(const ScriptedDialogs& d, const QString& text) {
  int n = 0;
  for (const auto& a : d.asked())
    if (a.text == text) ++n;
  return n;
}

// First differing pixel of two pictures, or empty when equal (compared as RGB, or RGBA).
QString diff(const QImage& a, const QImage& b, bool alpha) {
  if (a.size() != b.size())
    return QStringLiteral("size %1x%2 vs %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
  const QImage x = a.convertToFormat(QImage::Format_RGBA8888), y = b.convertToFormat(QImage::Format_RGBA8888);
  for (int r = 0; r < x.height(); ++r)
    for (int c = 0; c < x.width(); ++c) {
      QRgb p = x.pixel(c, r), q = y.pixel(c, r);
      if (!alpha) p |= 0xff000000u, q |= 0xff000000u;
      if (p != q) return QStringLiteral("pixel %1,%2: %3 vs %4").arg(c).arg(r).arg(p, 8, 16).arg(q, 8, 16);
    }
  return {};
}

}  // namespace

class TstViewerSave : public QObject {
  Q_OBJECT

  QTemporaryDir _dir;
  QTemporaryDir _user;
  QString _big, _coarse;

  std::unique_ptr<Viewer> window(const QString& path) {
    auto v = std::make_unique<Viewer>(nullptr, 0, offline_settings());
    ScopedDialogs d;
    d->push_button(QMessageBox::Yes);  // phase from the same interferogram
    v->load_drop(path);
    v->show();
    return v;
  }

  // The rendering the window shows, of the raster rectangle `r`, opaque (as a saved picture has it).
  static QImage shown(const Viewer& v, const QRect& r) {
    QImage img = v.layers().render_image(*v.tif_orvel_choice().kind, r).convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) img.scanLine(y)[x * 4 + 3] = 255;
    return img;
  }

  QString fresh_dir(const QString& name) {
    const QString d = _dir.filePath(name);
    QDir(d).removeRecursively();
    QDir().mkpath(d);
    return d;
  }

  void click_row(Viewer& v, int row) { emit v.widgets().save_list->itemClicked(v.widgets().save_list->item(row)); }

 private slots:
  void initTestCase() {
    path_utils::set_bases(qEnvironmentVariable("MIRELO_RESOURCE_DIR"), _user.path());
    QVERIFY(init_colors());
    GDALAllRegister();
    QDir().mkpath(_dir.filePath(QStringLiteral("big")));
    QDir().mkpath(_dir.filePath(QStringLiteral("coarse")));
    _big = write_dif(_dir.filePath(QStringLiteral("big")), BIG, filled(BIG, 80.0), ramp(BIG, 0.0));
    _coarse = write_dif(_dir.filePath(QStringLiteral("coarse")), COARSE, filled(COARSE, 80.0), ramp(COARSE, 0.0));
    QVERIFY(!_big.isEmpty() && !_coarse.isEmpty());
  }

  void save_page_has_four_rows_and_sizes_to_them() {
    auto v = window(_big);
    QCOMPARE(v->widgets().save_list->count(), 4);
    QCOMPARE(v->widgets().save_list->item(3)->data(Qt::UserRole).toString(), QStringLiteral("表示中の画面を保存"));
    v->widgets().button(2)->trigger();
    QTRY_VERIFY(v->widgets().popup->isVisible());
    QCOMPARE(v->widgets().save_list->height(), every_row_height(v->widgets().save_list));
  }

  // The whole raster in each format: the proposed name and folder, the filters, the full size
  // with the last row and column, and the georeference of the GeoTIFF.
  void whole_raster_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("png") << "whole.png";
    QTest::newRow("jpeg") << "whole.jpeg";
    QTest::newRow("tif") << "whole.tif";
  }

  void whole_raster() {
    QFETCH(QString, name);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("whole"));
    SaveFolder::shared()->set(out);
    ScopedDialogs d;
    d->push_file(file(out + QLatin1Char('/') + name));
    d->push_button(QMessageBox::No);
    click_row(*v, 0);
    QCOMPARE(d->pending(), 0);
    const auto& asked = d->asked().first();
    QCOMPARE(asked.title, QStringLiteral("保存"));
    QCOMPARE(asked.filters,
             QStringList({"PNG (*.png)", "JPEG (*.jpg *.jpeg)", "TIFF (*.tif *.tiff)", "GeoTIFF（値） (*.tif)"}));
    QCOMPARE(d->file_dialogs().first().directory, out);
    QCOMPARE(QFileInfo(d->file_dialogs().first().selected.value(0)).fileName(),
             QStringLiteral("dif_20230105-20230212.data.geo.png"));
    const QString path = out + QLatin1Char('/') + name;
    const QImage want = shown(*v, QRect(0, 0, 1000, 800));
    if (name.endsWith(QLatin1String(".tif"))) {
      Dataset ds = open_gdal(path);
      QVERIFY(ds);
      QCOMPARE(GDALGetRasterCount(ds.get()), 4);
      double gt[6];
      QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
      QVERIFY(std::fabs(gt[0] - 139.0) < 1e-9 && std::fabs(gt[3] - 36.0) < 1e-9);
      QCOMPARE(gt[1], 0.001);
      QCOMPARE(gt[5], -0.001);
      QVERIFY(QString::fromUtf8(GDALGetProjectionRef(ds.get())).contains(QLatin1String("4326")));
      const QString dd = diff(read_rgba(ds.get()), want, true);
      QVERIFY2(dd.isEmpty(), qPrintable(dd));
    } else {
      const QImage back(path);
      QCOMPARE(back.size(), QSize(1000, 800));
      if (name.endsWith(QLatin1String(".png"))) {
        const QString dd = diff(back, want, false);
        QVERIFY2(dd.isEmpty(), qPrintable(dd));
      } else {
        QCOMPARE(QImageReader(path).format(), QByteArray("jpeg"));
      }
    }
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{name});
  }

  // Pixels without data are transparent in the saved PNG and GeoTIFF (read back by GDAL), every
  // other pixel of the raster opaque.
  void no_data_is_transparent_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("png") << "holes.png";
    QTest::newRow("tif") << "holes.tif";
  }
  void no_data_is_transparent() {
    QFETCH(QString, name);
    const Grid g = Grid{}.resized(30, 40);
    std::vector<double> values = ramp(g, 1.0);
    const std::set<size_t> holes{0, 41, 77, g.size() - 1};
    for (size_t i : holes) values[i] = -9999;
    const QString src = write_single(fresh_dir(QStringLiteral("holes_in")), velocity_name(QStringLiteral("qe")), g,
                                     values, GDT_Float32, -9999.0);
    auto v = window(src);
    const QString out = fresh_dir(QStringLiteral("holes"));
    ScopedDialogs d;
    d->push_file(file(out + QLatin1Char('/') + name));
    d->push_button(QMessageBox::No);
    click_row(*v, 0);
    QCOMPARE(d->pending(), 0);
    Dataset ds = open_gdal(out + QLatin1Char('/') + name);
    QVERIFY(ds);
    QCOMPARE(GDALGetRasterCount(ds.get()), 4);
    QCOMPARE(GDALGetRasterXSize(ds.get()), 40);
    QCOMPARE(GDALGetRasterYSize(ds.get()), 30);
    std::vector<uint8_t> alpha(g.size());
    QCOMPARE(GDALRasterIO(GDALGetRasterBand(ds.get(), 4), GF_Read, 0, 0, 40, 30, alpha.data(), 40, 30, GDT_Byte, 0, 0),
             CE_None);
    for (size_t i = 0; i < alpha.size(); ++i) QCOMPARE(int(alpha[i]), holes.count(i) ? 0 : 255);
  }

  // Typed ranges half outside the raster: white outside (alpha 0 in the GeoTIFF), the origin at
  // the entered corner.
  void typed_regions_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("lonmin");
    QTest::addColumn<double>("lonmax");
    QTest::addColumn<double>("latmin");
    QTest::addColumn<double>("latmax");
    QTest::addColumn<QRect>("box");  // the region in raster pixels
    QTest::newRow("half outside, tif") << "half.tif" << 138.5 << 139.5 << 35.2 << 36.0 << QRect(-500, 0, 1000, 800);
    QTest::newRow("half outside, png") << "half.png" << 139.5 << 140.5 << 35.5 << 36.3 << QRect(500, -300, 1000, 800);
  }

  void typed_regions() {
    QFETCH(QString, name);
    QFETCH(double, lonmin);
    QFETCH(double, lonmax);
    QFETCH(double, latmin);
    QFETCH(double, latmax);
    QFETCH(QRect, box);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("typed"));
    ScopedDialogs d;
    d->push_dialog([&](QDialog& dlg) {
      auto& w = dynamic_cast<LatLonW&>(dlg);
      w.lat_min_box->setValue(latmin);
      w.lat_max_box->setValue(latmax);
      w.lon_min_box->setValue(lonmin);
      w.lon_max_box->setValue(lonmax);
      return int(QDialog::Accepted);
    });
    d->push_file(file(out + QLatin1Char('/') + name));
    d->push_button(QMessageBox::No);
    click_row(*v, 2);
    QCOMPARE(d->pending(), 0);
    const QString path = out + QLatin1Char('/') + name;
    // Expected: white transparent outside the raster, the raster's pixels opaque inside.
    QImage want(box.size(), QImage::Format_RGBA8888);
    want.fill(QColor(255, 255, 255, 0));
    const QRect inside = box.intersected(QRect(0, 0, 1000, 800));
    if (!inside.isEmpty()) {
      const QImage piece = shown(*v, inside);
      for (int y = 0; y < piece.height(); ++y)
        for (int x = 0; x < piece.width(); ++x)
          want.setPixel(inside.x() - box.x() + x, inside.y() - box.y() + y, piece.pixel(x, y));
    }
    if (name.endsWith(QLatin1String(".tif"))) {
      Dataset ds = open_gdal(path);
      QVERIFY(ds);
      QCOMPARE(GDALGetRasterCount(ds.get()), 4);
      double gt[6];
      QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
      QCOMPARE(gt[0], lonmin);
      QCOMPARE(gt[3], latmax);
      const QString dd = diff(read_rgba(ds.get()), want, true);
      QVERIFY2(dd.isEmpty(), qPrintable(dd));
    } else {
      const QString dd = diff(QImage(path), want, false);
      QVERIFY2(dd.isEmpty(), qPrintable(dd));
    }
  }

  // The values filter: the phase layer's own samples (band 2 of the interferogram) as float32,
  // cut to the part of the region on the raster, origin at the cut's corner; no colour-bar
  // question. A name without .tif, or the seen view, saves nothing.
  void values_region_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("seen_view");
    QTest::addColumn<QString>("written");  // empty: nothing is written, a warning is shown
    QTest::newRow("bare name") << "vals" << false << "vals.tif";
    QTest::newRow("tiff") << "vals.tiff" << false << "vals.tiff";
    QTest::newRow("png name") << "vals.png" << false << "";
    QTest::newRow("seen view") << "view.tif" << true << "";
  }

  void values_region() {
    QFETCH(QString, name);
    QFETCH(bool, seen_view);
    QFETCH(QString, written);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("values"));
    ScopedDialogs d;
    if (!seen_view)
      d->push_dialog([&](QDialog& dlg) {
        auto& w = dynamic_cast<LatLonW&>(dlg);
        w.lat_min_box->setValue(35.2);
        w.lat_max_box->setValue(35.9);
        w.lon_min_box->setValue(138.5);
        w.lon_max_box->setValue(139.25);
        return int(QDialog::Accepted);
      });
    d->push_file(FileDialogAnswer{{out + QLatin1Char('/') + name}, QStringLiteral("GeoTIFF（値） (*.tif)")});
    if (seen_view)
      QVERIFY(!v->save_seen_view().success);
    else
      click_row(*v, 2);
    QCOMPARE(d->pending(), 0);
    QCOMPARE(count_text(*d, CBAR_QUESTION), 0);
    if (written.isEmpty()) {
      QCOMPARE(d->asked().last().title, QStringLiteral("注意"));
      QVERIFY(QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty());
      return;
    }
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), QStringList{written});
    // Region columns −500 … 249 and rows 100 … 799: on the raster, columns 0 … 249.
    Dataset ds = open_gdal(out + QLatin1Char('/') + written);
    QVERIFY(ds);
    QCOMPARE(GDALGetRasterCount(ds.get()), 1);
    QCOMPARE(GDALGetRasterDataType(GDALGetRasterBand(ds.get(), 1)), GDT_Float32);
    QCOMPARE(GDALGetRasterXSize(ds.get()), 250);
    QCOMPARE(GDALGetRasterYSize(ds.get()), 700);
    double gt[6];
    QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
    QVERIFY(std::fabs(gt[0] - 139.0) < 1e-12);
    QVERIFY(std::fabs(gt[3] - 35.9) < 1e-12);
    QCOMPARE(gt[1], 0.001);
    QCOMPARE(gt[5], -0.001);
    QVERIFY(QString::fromUtf8(GDALGetProjectionRef(ds.get())).contains(QLatin1String("4326")));
    Dataset src = open_gdal(_big);
    QVERIFY(src);
    std::vector<float> a(250 * 700), b(250 * 700);
    QCOMPARE(
        GDALRasterIO(GDALGetRasterBand(src.get(), 2), GF_Read, 0, 100, 250, 700, a.data(), 250, 700, GDT_Float32, 0, 0),
        CE_None);
    QCOMPARE(
        GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Read, 0, 0, 250, 700, b.data(), 250, 700, GDT_Float32, 0, 0),
        CE_None);
    QVERIFY(a == b);
    QVERIFY(a.front() != a.back());  // a ramp, not one value
  }

  // A projected file is shown through a warp, but its values are saved on its own grid: its CRS,
  // its geotransform moved to the first pixel that the region covers, its very samples, clipped
  // to the file (everything checked against GDAL's reading of both files).
  void values_of_a_projected_file_data() {
    QTest::addColumn<QPointF>("from");  // the region's corners in the file's pixels
    QTest::addColumn<QPointF>("to");
    QTest::newRow("inside") << QPointF(10.3, 12.6) << QPointF(40.2, 45.5);
    QTest::newRow("beyond the west and north edges") << QPointF(-7.5, -9.2) << QPointF(21.4, 17.8);
  }
  void values_of_a_projected_file() {
    QFETCH(QPointF, from);
    QFETCH(QPointF, to);
    const Grid utm = utm_54n(Grid{}.resized(60, 50));
    const QString in = fresh_dir(QStringLiteral("utm_in"));
    std::vector<double> values = ramp(utm, 0.25);
    values[7] = -9999;
    const QString src_path = write_single(in, velocity_name(QStringLiteral("qu")), utm, values, GDT_Float32, -9999.0);
    QVERIFY(!src_path.isEmpty());
    const GdalTruth truth(src_path);
    QVERIFY(truth.from_lonlat);
    // The region: the lon/lat box of the file's points `from` and `to`, to the dialog's 7 decimals.
    const auto a = truth.lonlat(from.x(), from.y()), b = truth.lonlat(to.x(), to.y());
    const auto round7 = [](double v) { return std::round(v * 1e7) / 1e7; };
    const double lonmin = round7(std::min(a.first, b.first)), lonmax = round7(std::max(a.first, b.first));
    const double latmin = round7(std::min(a.second, b.second)), latmax = round7(std::max(a.second, b.second));
    auto v = window(src_path);
    QVERIFY(v->layers().oth);
    const QString out = fresh_dir(QStringLiteral("utm_out"));
    ScopedDialogs d;
    d->push_dialog([&](QDialog& dlg) {
      auto& w = dynamic_cast<LatLonW&>(dlg);
      w.lat_min_box->setValue(latmin);
      w.lat_max_box->setValue(latmax);
      w.lon_min_box->setValue(lonmin);
      w.lon_max_box->setValue(lonmax);
      return int(QDialog::Accepted);
    });
    d->push_file(FileDialogAnswer{{out + QStringLiteral("/vals.tif")}, QStringLiteral("GeoTIFF（値） (*.tif)")});
    click_row(*v, 2);
    QCOMPARE(d->pending(), 0);
    Dataset ds = open_gdal(out + QStringLiteral("/vals.tif"));
    QVERIFY(ds);
    // The file's CRS, not the warp's.
    OGRSpatialReference got_srs, src_srs;
    QCOMPARE(got_srs.importFromWkt(GDALGetProjectionRef(ds.get())), OGRERR_NONE);
    QVERIFY(src_srs.importFromEPSG(32654) == OGRERR_NONE);
    QVERIFY(got_srs.IsSame(&src_srs));
    double gt[6];
    QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
    QCOMPARE(gt[1], truth.gt[1]);
    QCOMPARE(gt[2], truth.gt[2]);
    QCOMPARE(gt[4], truth.gt[4]);
    QCOMPARE(gt[5], truth.gt[5]);
    // The origin is a pixel corner of the file: the first pixel of the cut.
    const double fx = (gt[0] - truth.gt[0]) / truth.gt[1], fy = (gt[3] - truth.gt[3]) / truth.gt[5];
    const int x0 = int(std::lround(fx)), y0 = int(std::lround(fy));
    QVERIFY(std::fabs(fx - x0) < 1e-9 && std::fabs(fy - y0) < 1e-9);
    // The pixels the region's corners fall in, clipped to the file, bound the cut.
    double cx0 = 1e9, cy0 = 1e9, cx1 = -1e9, cy1 = -1e9;
    for (const auto& [lon, lat] : {std::pair{lonmin, latmin}, {lonmin, latmax}, {lonmax, latmin}, {lonmax, latmax}}) {
      const auto [px, py] = truth.pixel(lon, lat);
      cx0 = std::min(cx0, px), cx1 = std::max(cx1, px), cy0 = std::min(cy0, py), cy1 = std::max(cy1, py);
    }
    const int want_x0 = std::max(0, int(std::floor(cx0))), want_y0 = std::max(0, int(std::floor(cy0)));
    const int want_x1 = std::min(utm.cols, int(std::ceil(cx1))), want_y1 = std::min(utm.rows, int(std::ceil(cy1)));
    QCOMPARE(x0, want_x0);
    QCOMPARE(y0, want_y0);
    const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
    QCOMPARE(x0 + w, want_x1);
    QCOMPARE(y0 + h, want_y1);
    int has_nodata = 0;
    QCOMPARE(GDALGetRasterNoDataValue(GDALGetRasterBand(ds.get(), 1), &has_nodata), -9999.0);
    QVERIFY(has_nodata);
    std::vector<float> want(size_t(w) * size_t(h)), got(want.size());
    QCOMPARE(
        GDALRasterIO(GDALGetRasterBand(truth.ds.get(), 1), GF_Read, x0, y0, w, h, want.data(), w, h, GDT_Float32, 0, 0),
        CE_None);
    QCOMPARE(GDALRasterIO(GDALGetRasterBand(ds.get(), 1), GF_Read, 0, 0, w, h, got.data(), w, h, GDT_Float32, 0, 0),
             CE_None);
    QVERIFY(want == got);
  }

  // The dialog shows the whole raster's extent to seven decimals (a pixel's worth), latitude
  // bounded by 85; a cancelled dialog ends the save.
  void range_dialog_rounds_and_clamps_data() {
    QTest::addColumn<double>("lon0");
    QTest::addColumn<double>("lat0");
    QTest::addColumn<QList<double>>("shown");  // latmin, latmax, lonmin, lonmax
    QTest::newRow("every decimal of a pixel")
        << 139.00372 << 36.00628 << QList<double>{35.20628, 36.00628, 139.00372, 140.00372};
    QTest::newRow("beyond the seventh decimal")
        << 139.0000123456 << 36.00000004 << QList<double>{35.2, 36.0, 139.0000123, 140.0000123};
    QTest::newRow("beyond 85") << 10.0 << 86.3 << QList<double>{85.0, 85.0, 10.0, 11.0};
    QTest::newRow("beyond 180") << 179.5 << 1.0 << QList<double>{0.2, 1.0, 179.5, 180.0};
  }

  void range_dialog_rounds_and_clamps() {
    QFETCH(double, lon0);
    QFETCH(double, lat0);
    QFETCH(QList<double>, shown);
    const QString sub = fresh_dir(QStringLiteral("grid"));
    const Grid g = BIG.shifted(lon0 - BIG.lon0, lat0 - BIG.lat0);
    const QString path = write_dif(sub, g, filled(g, 80.0), ramp(g, 0.0));
    auto v = window(path);
    ScopedDialogs d;
    QList<double> seen;
    QString title;
    int decimals = 0;
    double step = 0;
    d->push_dialog([&](QDialog& dlg) {
      auto& w = dynamic_cast<LatLonW&>(dlg);
      seen = {w.lat_min_box->value(), w.lat_max_box->value(), w.lon_min_box->value(), w.lon_max_box->value()};
      title = w.windowTitle();
      decimals = w.lat_min_box->decimals();
      step = w.lon_max_box->singleStep();
      return int(QDialog::Rejected);
    });
    click_row(*v, 2);
    QCOMPARE(d->pending(), 0);
    QCOMPARE(d->asked().size(), 1);  // cancelled: no file dialog
    QCOMPARE(seen, shown);
    QCOMPARE(title, QStringLiteral("保存画像の範囲指定"));
    QCOMPARE(decimals, 7);
    QCOMPARE(step, 0.01);
    QVERIFY(!v->widgets().popup->isVisible());
  }

  // A rubber band at zoom 2: the box is the band's rectangle in raster pixels.
  void rubber_band_region() {
    auto v = window(_big);
    v->zoom_to(QStringLiteral("2"));
    const QString out = fresh_dir(QStringLiteral("band"));
    ScopedDialogs d;
    click_row(*v, 1);
    QVERIFY(v->is_waiting_for_region());
    QCOMPARE(v->widgets().canvas->mode(), ImageViewer::MODE_RB);
    QCOMPARE(d->asked().size(), 0);
    const QPoint from(40, 30), to(240, 130);
    const QPointF s0 = v->widgets().canvas->mapToScene(from);
    d->push_file(file(out + QStringLiteral("/band.png")));
    d->push_button(QMessageBox::No);
    drag(*v, from, to);
    QCOMPARE(d->pending(), 0);
    QVERIFY(!v->is_waiting_for_region());
    const QImage back(out + QStringLiteral("/band.png"));
    QCOMPARE(back.size(), QSize(100, 50));
    // An odd scene position lies half a raster pixel off the grid: either neighbour may be taken.
    bool found = false;
    for (int x : {int(std::floor(s0.x() / 2)), int(std::ceil(s0.x() / 2))})
      for (int y : {int(std::floor(s0.y() / 2)), int(std::ceil(s0.y() / 2))})
        found = found || diff(back, shown(*v, QRect(x, y, 100, 50)), false).isEmpty();
    QVERIFY2(found, qPrintable(QStringLiteral("band from scene %1,%2").arg(s0.x()).arg(s0.y())));
  }

  // What must not write anything: a click without a drag, a path of another kind, a write that
  // fails, a region beside the raster, a region too large to hold; each says why, none asks about
  // the colour bar or moves the last folder.
  void refused_saves_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("fragment");  // of the box's text
    QTest::newRow("click without drag") << "click"
                                        << "注意"
                                        << "幅または高さがありません";
    QTest::newRow("other extension") << "bmp"
                                     << "注意"
                                     << "PNG，JPEG，TIFF";
    QTest::newRow("missing folder") << "missing"
                                    << "保存エラー"
                                    << "no/such";
    // 10000 × 10000 pixels of white beside the raster.
    QTest::newRow("wholly outside") << "outside"
                                    << "注意"
                                    << "保存範囲が画像と重なっていないため保存しません";
    // 30000 × 20000 pixels, the raster among them: 2.4 GB of RGBA.
    QTest::newRow("too large") << "huge"
                               << "注意"
                               << "保存範囲が大きすぎます（30000 × 20000 画素）";
  }

  void refused_saves() {
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, fragment);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("refused"));
    const QString before = _dir.path();
    SaveFolder::shared()->set(before);
    ScopedDialogs d;
    QString path;
    if (kind == QLatin1String("click")) {
      click_row(*v, 1);
      drag(*v, QPoint(50, 50), QPoint(50, 50));
    } else if (kind == QLatin1String("outside") || kind == QLatin1String("huge")) {
      const bool huge = kind == QLatin1String("huge");
      d->push_dialog([&](QDialog& dlg) {
        auto& w = dynamic_cast<LatLonW&>(dlg);
        w.lat_min_box->setValue(huge ? 20.0 : 10.0);
        w.lat_max_box->setValue(huge ? 40.0 : 20.0);
        w.lon_min_box->setValue(huge ? 120.0 : 100.0);
        w.lon_max_box->setValue(huge ? 150.0 : 110.0);
        return int(QDialog::Accepted);
      });
      click_row(*v, 2);
    } else {
      path = kind == QLatin1String("bmp") ? out + QStringLiteral("/x.bmp") : out + QStringLiteral("/no/such/x.png");
      d->push_file(file(path));
      click_row(*v, 0);
    }
    QCOMPARE(d->pending(), 0);
    const auto& last = d->asked().last();
    QCOMPARE(last.kind, QStringLiteral("message"));
    QCOMPARE(last.title, title);
    // Paths are shown with the system's separators.
    QVERIFY2(last.text.contains(QDir::toNativeSeparators(fragment)), qPrintable(last.text));
    if (!path.isEmpty()) QVERIFY2(last.text.contains(QDir::toNativeSeparators(path)), qPrintable(last.text));
    // A region that cannot be saved is refused before the save dialog.
    if (path.isEmpty()) QCOMPARE(d->count(QStringLiteral("file")), 0);
    QCOMPARE(count_text(*d, CBAR_QUESTION), 0);
    QVERIFY(QDir(out).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QCOMPARE(SaveFolder::shared()->remembered(), before);
  }

  // A full disk while the picture is written: the "保存エラー" box with the system's text, an older
  // file byte for byte, no temporary file, no colour-bar question and the folder not remembered.
  void full_disk_keeps_existing_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("existing");
    for (const char* name : {"small.png", "small.jpg", "small.tif"}) {
      QTest::addRow("%s over existing", name) << QString::fromLatin1(name) << true;
      QTest::addRow("%s to new name", name) << QString::fromLatin1(name) << false;
    }
  }

  void full_disk_keeps_existing() {
    QFETCH(QString, name);
    QFETCH(bool, existing);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("full"));
    const QString before = _dir.path();
    SaveFolder::shared()->set(before);
    const QString path = out + QLatin1Char('/') + name;
    if (existing) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("34 bytes of an older small picture");
    }
    // PNG and JPEG fail in their writes; the GeoTIFF, written by GDAL, at its rename.
    const AtomicFile::Step step =
        name.endsWith(QLatin1String(".tif")) ? AtomicFile::Step::Rename : AtomicFile::Step::Write;
    AtomicFile::set_fault_hook([step](AtomicFile::Step s) { return s == step ? ENOSPC : 0; });
    ScopedDialogs d;
    d->push_file(file(path));
    click_row(*v, 0);
    AtomicFile::set_fault_hook(nullptr);
    QCOMPARE(d->pending(), 0);
    const auto& last = d->asked().last();
    QCOMPARE(last.title, QStringLiteral("保存エラー"));
    QVERIFY2(last.text.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(last.text));
    QCOMPARE(count_text(*d, CBAR_QUESTION), 0);
    QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden), existing ? QStringList{name} : QStringList{});
    if (existing) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), QByteArray("34 bytes of an older small picture"));
    }
    QCOMPARE(SaveFolder::shared()->remembered(), before);
  }

  // The colour bar beside the picture: x.jpeg → x_colorbar.jpg, x.tif → x_colorbar.png; without
  // a writer set, the status bar's colour bar is drawn into that file.
  void colour_bar_beside_picture_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cbar");
    QTest::addColumn<bool>("hook");
    QTest::newRow("jpeg, writer") << "x.jpeg"
                                  << "x_colorbar.jpg" << true;
    QTest::newRow("tif, writer") << "x.tif"
                                 << "x_colorbar.png" << true;
    QTest::newRow("png, drawn") << "x.png"
                                << "x_colorbar.png" << false;
    QTest::newRow("JPG, drawn") << "x.JPG"
                                << "x_colorbar.jpg" << false;
  }

  void colour_bar_beside_picture() {
    QFETCH(QString, name);
    QFETCH(QString, cbar);
    QFETCH(bool, hook);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("cbar"));
    QStringList written;
    if (hook) {
      Viewer::Tuning t;
      t.colorbar_image_writer = [&](const QString& p) {
        written << p;
        return true;
      };
      v->tune(std::move(t));
    }
    ScopedDialogs d;
    d->push_file(file(out + QLatin1Char('/') + name));
    d->push_button(QMessageBox::Yes);
    click_row(*v, 0);
    QCOMPARE(d->pending(), 0);
    const QString want = out + QLatin1Char('/') + cbar;
    if (hook) {
      QCOMPARE(written, QStringList{want});
    } else {
      QImageReader r(want);
      QCOMPARE(r.format(), cbar.endsWith(QLatin1String(".jpg")) ? QByteArray("jpeg") : QByteArray("png"));
      QVERIFY(r.size().width() > 0);
    }
  }

  // With the save page's box ticked, the picture gets its legend drawn in: the colour bar (the
  // palette's colours, where the plain picture has the layer), the layer's dates, and a scale bar
  // whose drawn length is the ground distance it names, to within a pixel (measured by PROJ from
  // the written file's geotransform). The picture keeps its size and georeference.
  void legend_drawn_in_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("png") << "map.png";
    QTest::newRow("tif") << "map.tif";
  }
  void legend_drawn_in() {
    QFETCH(QString, name);
    auto v = window(_big);
    const QString out = fresh_dir(QStringLiteral("legend"));
    const auto save_whole = [&](const QString& file_name, bool legend) {
      v->widgets().save_legend->setChecked(legend);
      ScopedDialogs d;
      d->push_file(file(out + QLatin1Char('/') + file_name));
      d->push_button(QMessageBox::No);
      click_row(*v, 0);
      return d->pending() == 0;
    };
    QVERIFY(save_whole(QStringLiteral("plain.tif"), false));
    QVERIFY(save_whole(name, true));
    Dataset plain_ds = open_gdal(out + QStringLiteral("/plain.tif"));
    Dataset ds = open_gdal(out + QLatin1Char('/') + name);
    QVERIFY(plain_ds && ds);
    QCOMPARE(GDALGetRasterCount(ds.get()), 4);
    const QImage plain = read_rgba(plain_ds.get()), got = read_rgba(ds.get());
    QCOMPARE(got.size(), QSize(1000, 800));
    const map_legend::Legend legend{v->widgets().colorbar->look(), map_legend::title_of(_big)};
    QCOMPARE(legend.title, QStringLiteral("2023-01-05 – 2023-02-12"));
    const GeoTransform gt{0.001, 0, 139.0, 0, -0.001, 36.0};
    const map_legend::Layout l = map_legend::layout(got.size(), legend, gt, v->layers().crs, QGuiApplication::font());
    QCOMPARE(l.size, got.size());
    // The colour bar: every colour of the palette, where the plain picture shows the layer.
    QSet<QRgb> in_bar;
    int changed = 0;
    for (int y = l.bar.top(); y <= l.bar.bottom(); ++y)
      for (int x = l.bar.left(); x <= l.bar.right(); ++x) {
        in_bar.insert(got.pixel(x, y));
        changed += got.pixel(x, y) != plain.pixel(x, y);
      }
    QVERIFY2(changed > l.bar.width() * l.bar.height() / 2, qPrintable(QString::number(changed)));
    for (const auto& c : v->layers().palette_rgb())
      QVERIFY2(in_bar.contains(qRgb(c[0], c[1], c[2])), qPrintable(QColor(c[0], c[1], c[2]).name()));
    // The scale bar: a black line of exactly its pixels, white around its ends.
    QVERIFY(l.scale_bar);
    const int y = l.scale.y() + map_legend::SCALE_LINE / 2, x0 = l.scale.x(), n = l.scale_bar->pixels;
    for (int x = x0; x < x0 + n; ++x) QCOMPARE(got.pixel(x, y), qRgb(0, 0, 0));
    QVERIFY(got.pixel(x0 - 1, y) != qRgb(0, 0, 0));
    QVERIFY(got.pixel(x0 + n, y) != qRgb(0, 0, 0));
    // The distance it names, against the ground length of its pixels on the written grid.
    static const QRegularExpression re(QStringLiteral("^([0-9.]+) (k?m)$"));
    const auto m = re.match(l.scale_bar->text);
    QVERIFY2(m.hasMatch(), qPrintable(l.scale_bar->text));
    const double named = m.captured(1).toDouble() * (m.captured(2) == QLatin1String("km") ? 1000 : 1);
    double g[6];  // the picture's grid (a PNG has none of its own: that of the same picture as GeoTIFF)
    QCOMPARE(GDALGetGeoTransform(name.endsWith(QLatin1String(".tif")) ? ds.get() : plain_ds.get(), g), CE_None);
    const double lon0 = g[0] + g[1] * x0, lon1 = g[0] + g[1] * (x0 + n), lat = g[3] + g[5] * (y + 0.5);
    OGRSpatialReference wgs84, aeqd;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    QCOMPARE(aeqd.importFromProj4(QStringLiteral("+proj=aeqd +lat_0=%1 +lon_0=%2 +datum=WGS84")
                                      .arg(lat, 0, 'f', 12)
                                      .arg(lon0, 0, 'f', 12)
                                      .toLatin1()
                                      .constData()),
             OGRERR_NONE);
    aeqd.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> t(OGRCreateCoordinateTransformation(&wgs84, &aeqd));
    QVERIFY(t);
    double ex = lon1, ny = lat;
    QVERIFY(t->Transform(1, &ex, &ny));
    const double ground = std::hypot(ex, ny), pixel_metres = ground / n;
    QVERIFY2(std::fabs(ground - named) <= pixel_metres,
             qPrintable(QStringLiteral("%1 px are %2 m, named %3 m").arg(n).arg(ground).arg(named)));
    // Outside the box the picture is the plain one.
    for (int yy = 0; yy < got.height(); yy += 7)
      for (int x = 0; x < got.width(); x += 7)
        if (!l.box.contains(x, yy)) QCOMPARE(got.pixel(x, yy), plain.pixel(x, yy));
  }

  // Two synced windows under the controller: "only this" saves one, "all" shows two file
  // dialogs and one colour-bar question, cancel saves nothing.
  void synced_windows() {
    ViewerWindowsCtrl ctrl(offline_settings(), CommonSettings{}, ViewerWindowsCtrl::ViewerFactory{},
                           [] { return QDateTime::currentDateTime(); });
    ctrl.end_program = [] {};
    QStringList cbars;
    for (const QString& p : {_big, _coarse}) {
      Viewer* v = ctrl.vadd();
      ScopedDialogs d;
      d->push_button(QMessageBox::Yes);
      v->load_drop(p);
      Viewer::Tuning t;
      t.colorbar_image_writer = [&cbars](const QString& path) {
        cbars << QFileInfo(path).fileName();
        return true;
      };
      v->tune(std::move(t));
    }
    Viewer* a = ctrl.viewers.at(0);
    Viewer* b = ctrl.viewers.at(1);
    a->widgets().button(5)->trigger();
    QVERIFY(a->is_synced() && b->is_synced());
    const QString out = fresh_dir(QStringLiteral("synced"));
    {
      ScopedDialogs d;
      d->push_custom(ButtonLabel(ONLY));
      d->push_file(file(out + QStringLiteral("/only.png")));
      d->push_button(QMessageBox::Yes);
      click_row(*a, 0);
      QCOMPARE(d->pending(), 0);
      QCOMPARE(d->asked().first().title, QStringLiteral("保存対象を選択してください"));
      QCOMPARE(d->asked().first().text, QStringLiteral("同期表示中の全画像を保存しますか？"));
      QCOMPARE(d->count(QStringLiteral("file")), 1);
    }
    {
      ScopedDialogs d;
      d->push_custom(ButtonLabel(ALL));
      d->push_file(file(out + QStringLiteral("/a.tif")));
      d->push_button(QMessageBox::Yes);
      d->push_file(file(out + QStringLiteral("/b.tif")));
      click_row(*a, 0);
      QCOMPARE(d->pending(), 0);
      QCOMPARE(d->count(QStringLiteral("file")), 2);
      QCOMPARE(count_text(*d, CBAR_QUESTION), 1);
    }
    {
      ScopedDialogs d;
      d->push_custom(ButtonLabel(QMessageBox::Cancel));
      click_row(*b, 0);
      QCOMPARE(d->pending(), 0);
      QCOMPARE(d->asked().size(), 1);
    }
    QCOMPARE(cbars, QStringList({"only_colorbar.png", "a_colorbar.png", "b_colorbar.png"}));
    // Each window cut the same region from its own raster: b's GeoTIFF starts at a's corner.
    Dataset da = open_gdal(out + QStringLiteral("/a.tif")), db = open_gdal(out + QStringLiteral("/b.tif"));
    QVERIFY(da && db);
    double ga[6], gb[6];
    QCOMPARE(GDALGetGeoTransform(da.get(), ga), CE_None);
    QCOMPARE(GDALGetGeoTransform(db.get(), gb), CE_None);
    QCOMPARE(ga[0], gb[0]);
    QCOMPARE(ga[3], gb[3]);
    QCOMPARE(gb[1], 0.01);
    QCOMPARE(GDALGetRasterXSize(db.get()), 100);  // 1° of 0.01° pixels
    QCOMPARE(GDALGetRasterYSize(db.get()), 80);
  }

  // One folder for every window: the next dialog of another window opens where the last save
  // went; the change is announced once, and a missing file or the same folder changes nothing.
  void last_save_folder_is_shared() {
    auto a = window(_big);
    auto b = window(_coarse);
    SaveFolder::shared()->set(QStringLiteral("/no/such/folder"));
    const QString charts = TimeSeriesWindow::shared_save_folder()->remembered();
    QSignalSpy spy_a(a.get(), &Viewer::lsd_changed);
    QSignalSpy spy_b(b.get(), &Viewer::lsd_changed);
    const QString out = fresh_dir(QStringLiteral("shared"));
    ScopedDialogs d;
    d->push_file(file(out + QStringLiteral("/one.png")));
    d->push_button(QMessageBox::No);
    click_row(*a, 0);
    QCOMPARE(d->file_dialogs().first().directory, QDir::homePath());  // a missing folder falls back
    QCOMPARE(b->save_folder().remembered(), out);                     // one folder for both windows
    QCOMPARE(user_state().last_dir(UserState::SAVE), out);            // kept for the next run as well
    // No time-series window is open: the charts keep a folder of their own.
    QCOMPARE(TimeSeriesWindow::shared_save_folder()->remembered(), charts);
    QCOMPARE(spy_a.size(), 1);
    QCOMPARE(spy_a.first().first().toString(), out + QStringLiteral("/one.png"));
    d->push_file(file(out + QStringLiteral("/two.png")));
    d->push_button(QMessageBox::No);
    click_row(*b, 0);
    QCOMPARE(d->file_dialogs().at(1).directory, out);
    QCOMPARE(spy_b.size(), 0);  // same folder: no echo
    b->remember_save_path(_dir.filePath(QStringLiteral("nothing.png")));
    b->remember_save_path(QString());
    QCOMPARE(SaveFolder::shared()->remembered(), out);
    QCOMPARE(spy_b.size(), 0);
  }

  // The view as seen: the picture is the viewport's grab, pixel for pixel; the GeoTIFF's corners
  // are the positions the status bar reads at the viewport's corners.
  void seen_view_data() {
    QTest::addColumn<QString>("zoom");
    QTest::newRow("zoom 1") << "1";
    QTest::newRow("zoom 2") << "2";
    QTest::newRow("zoom 1/2") << "1/2";
  }

  void seen_view() {
    QFETCH(QString, zoom);
    auto v = window(_coarse);
    v->zoom_to(zoom);
    QCoreApplication::processEvents();
    const QString out = fresh_dir(QStringLiteral("seen"));
    ScopedDialogs d;
    d->push_file(file(out + QStringLiteral("/seen.png")));
    d->push_button(QMessageBox::No);
    click_row(*v, 3);
    d->push_file(file(out + QStringLiteral("/seen.tif")));
    d->push_button(QMessageBox::No);
    click_row(*v, 3);
    QCOMPARE(d->pending(), 0);
    QCOMPARE(QFileInfo(d->file_dialogs().first().selected.value(0)).fileName(),
             QStringLiteral("dif_20230105-20230212.data.geo_view.png"));
    const QImage grab = v->widgets().canvas->viewport()->grab().toImage();
    QString dd = diff(QImage(out + QStringLiteral("/seen.png")), grab, false);
    QVERIFY2(dd.isEmpty(), qPrintable(dd));
    Dataset ds = open_gdal(out + QStringLiteral("/seen.tif"));
    QVERIFY(ds);
    dd = diff(read_rgba(ds.get()), grab, true);
    QVERIFY2(dd.isEmpty(), qPrintable(dd));
    double gt[6];
    QCOMPARE(GDALGetGeoTransform(ds.get(), gt), CE_None);
    const int w = GDALGetRasterXSize(ds.get()), h = GDALGetRasterYSize(ds.get());
    // The read-out names the centre of the raster pixel nearest the point, to three decimals.
    const double px_lon = std::fabs(COARSE.dlon) + 0.0005, px_lat = std::fabs(COARSE.dlat) + 0.0005;
    static const QRegularExpression re(QStringLiteral("緯度: (-?[0-9.]+) 経度: (-?[0-9.]+)"));
    for (const QPoint& corner : {QPoint(0, 0), QPoint(w - 1, h - 1), QPoint(w - 1, 0), QPoint(0, h - 1)}) {
      const QPointF s = v->widgets().canvas->mapToScene(corner);
      v->update_statusbar(int(s.x()), int(s.y()));
      const auto m = re.match(v->widgets().statusbar->currentMessage());
      QVERIFY2(m.hasMatch(), qPrintable(v->widgets().statusbar->currentMessage()));
      const double lon = gt[0] + corner.x() * gt[1] + corner.y() * gt[2];
      const double lat = gt[3] + corner.x() * gt[4] + corner.y() * gt[5];
      QVERIFY2(
          std::fabs(lon - m.captured(2).toDouble()) <= px_lon && std::fabs(lat - m.captured(1).toDouble()) <= px_lat,
          qPrintable(QStringLiteral("corner %1,%2: GeoTIFF %3,%4, status bar %5")
                         .arg(corner.x())
                         .arg(corner.y())
                         .arg(lon, 0, 'f', 5)
                         .arg(lat, 0, 'f', 5)
                         .arg(v->widgets().statusbar->currentMessage())));
    }
  }
};

MIRELO_TEST_MAIN(TstViewerSave)
#include "tst_viewer_save.moc"
