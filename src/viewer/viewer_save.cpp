// Viewer window: saving the layer rendering of a region (whole raster, rubber band, typed ranges),
// alone or from every synced window, and saving the view as seen.
#include "app_info.h"
#include "image_viewer.h"
#include "lat_lon_w.h"
#include "log.h"
#include "map_legend.h"
#include "qtutils.h"
#include "region_save.h"
#include "user_state.h"
#include "viewer.h"

#include "color_bar.h"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QRegularExpression>

#include <exception>
#include <functional>

namespace {

// The fourth filter saves the data values rather than the colours.
const QString VALUES_FILTER = QStringLiteral("GeoTIFF（値） (*.tif)");
const QString FILTERS = QStringLiteral("PNG (*.png);;JPEG (*.jpg *.jpeg);;TIFF (*.tif *.tiff);;") + VALUES_FILTER;

// Writes the region's data values to a path; absent where only a picture can be saved.
using ValuesWriter = std::function<region_save::WriteResult(const QString& path)>;

// PNG and GeoTIFF are written strip by strip, so their memory does not grow with the picture, and
// the whole raster is always allowed; the bound keeps a region typed far around the raster from
// writing gigabytes of white, and a JPEG, which is made whole, within a few GiB.
bool too_large_for(const region_save::PixelBox& box, int nx, int ny) {
  return region_save::picture_too_large(box.w, box.h) && qint64(box.w) * qint64(box.h) > qint64(nx) * qint64(ny);
}

bool too_large_for_jpeg(const region_save::Strips& picture) {
  return region_save::picture_too_large(picture.width, picture.height);
}

void warn_too_large(QWidget* parent, int w, int h) {
  show_warning(parent, QStringLiteral("注意"),
               region_save::too_large_text(w, h) + QStringLiteral("範囲を狭めてください．"));
}

// The whole raster's region as ((latmin, latmax), (lonmin, lonmax)).
std::optional<std::pair<std::pair<double, double>, std::pair<double, double>>> whole_region(const TifData& t) {
  if (!t.aff) return std::nullopt;
  const auto [ny, nx] = t.shape();
  const auto r = region_save::whole_region(*t.aff, nx, ny);
  if (!r) return std::nullopt;
  return std::pair{r->rlat, r->rlon};
}

// The first extension of a filter such as "TIFF (*.tif *.tiff)": "tif".
QString first_extension(const QString& filter) {
  static const QRegularExpression re(QStringLiteral("\\*\\.([A-Za-z0-9]+)"));
  const auto m = re.match(filter);
  return m.hasMatch() ? m.captured(1) : QString();
}

// The proposed name of a save: the phase layer's file name without its last extension, else the
// amplitude layer's, else "xxx"; then `suffix`.
QString proposed_name(const TifData& t, const QString& suffix) {
  QString stem = QStringLiteral("xxx");
  if (!t.phspath.isEmpty())
    stem = QFileInfo(t.phspath).completeBaseName();
  else if (!t.amppath.isEmpty())
    stem = QFileInfo(t.amppath).completeBaseName();
  return stem + suffix;
}

struct SavePath {
  QString path;
  bool values = false;  // the values filter was chosen
};

// The save dialog; the chosen path (a bare name gets the chosen filter's extension), or absent.
std::optional<SavePath> ask_save_path(QWidget* parent, const QString& proposed) {
  QFileDialog dialog(parent, QStringLiteral("保存"), proposed, FILTERS);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.selectFile(proposed);
  const auto answer = dialogs().exec_file_dialog(dialog);
  if (!answer || answer->files.isEmpty() || answer->files.first().isEmpty()) return std::nullopt;
  QString path = answer->files.first();
  if (QFileInfo(path).suffix().isEmpty()) {
    const QString ext = first_extension(answer->selected_filter);
    if (!ext.isEmpty()) path += QLatin1Char('.') + ext;
  }
  return SavePath{path, answer->selected_filter == VALUES_FILTER};
}

void report_write_error(QWidget* parent, const QString& path, const QString& reason) {
  MLOG_ERROR(QStringLiteral("save failed: %1: %2").arg(path, reason));
  show_critical(parent, QStringLiteral("保存エラー"),
                QStringLiteral("ファイルを保存できませんでした．\n%1\n%2").arg(QDir::toNativeSeparators(path), reason));
}

// The colour bar's picture when no writer is set: the status bar's colour bar as drawn, on white
// for JPEG and transparent for PNG.
bool write_colorbar(ColorBar* bar, const QString& path, QString* reason) {
  return bar && bar->save_image(path, reason).has_value();
}

// The legend drawn into a saved picture when the save page asks for it: the status bar's colour
// bar as it is drawn, and the dates of the layer shown.
std::optional<map_legend::Legend> legend_of(const QCheckBox* wanted, const ColorBar* bar, const TifData& t) {
  if (!wanted || !wanted->isChecked() || !bar) return std::nullopt;
  return map_legend::Legend{bar->look(), map_legend::title_of(t.phspath.isEmpty() ? t.amppath : t.phspath)};
}

// Steps shared by the region save and the seen view: ask for the path, write, ask about the
// colour bar once, remember the folder.
using ColorbarWriter = std::function<bool(const QString& path, QString* reason)>;

// The save folder: where the dialog opens, and what remembers the folder of a file saved.
struct SaveFolderUse {
  QString folder;
  std::function<void(const QString& saved)> remember;
};

SaveOutcome write_with_dialog(Viewer& v, const SaveFolderUse& folder, region_save::Strips picture,
                              const std::optional<GeoTransform>& gt, const QString& proposed,
                              std::optional<bool> save_cbar, const ColorbarWriter& write_cbar,
                              const ValuesWriter& write_values = {},
                              const std::optional<map_legend::Legend>& legend = std::nullopt) {
  const auto chosen = ask_save_path(&v, QDir(folder.folder).filePath(proposed));
  if (!chosen) return {false, save_cbar};
  const QString* path = &chosen->path;
  const auto format = region_save::format_for_path(*path);
  if (chosen->values) {
    // Values are no picture: no colour bar goes beside them.
    if (!write_values) {
      show_warning(&v, QStringLiteral("注意"),
                   QStringLiteral("値の GeoTIFF は範囲を指定した保存でのみ作成できます．保存しませんでした．"));
      return {false, save_cbar};
    }
    if (format != region_save::Format::GeoTiff) {
      show_warning(
          &v, QStringLiteral("注意"),
          QStringLiteral("値の GeoTIFF には .tif または .tiff の拡張子を指定してください．保存しませんでした．\n%1")
              .arg(QDir::toNativeSeparators(*path)));
      return {false, save_cbar};
    }
    const region_save::WriteResult written = write_values(*path);
    if (!written.ok) {
      report_write_error(&v, *path, written.error);
      return {false, save_cbar};
    }
    MLOG_INFO(QStringLiteral("saved values %1").arg(*path));
    folder.remember(QDir::fromNativeSeparators(*path));
    return {true, save_cbar};
  }
  if (!format) {
    show_warning(&v, QStringLiteral("注意"),
                 QStringLiteral("PNG，JPEG，TIFF のいずれかの拡張子を指定してください．保存しませんでした．\n%1")
                     .arg(QDir::toNativeSeparators(*path)));
    return {false, save_cbar};
  }
  if (*format == region_save::Format::GeoTiff && !gt) {
    show_warning(&v, QStringLiteral("注意"), QStringLiteral("位置情報がないため GeoTIFF では保存できません．"));
    return {false, save_cbar};
  }
  if (legend) picture = map_legend::with_legend(picture, *legend, gt, v.layers().crs, QGuiApplication::font());
  if (*format == region_save::Format::Jpeg && too_large_for_jpeg(picture)) {
    warn_too_large(&v, picture.width, picture.height);
    return {false, save_cbar};
  }
  const region_save::WriteResult written = *format == region_save::Format::GeoTiff
                                               ? region_save::write_rgba_geotiff(*path, picture, *gt, v.layers().crs)
                                               : region_save::write_picture(*path, picture, *format);
  if (!written.ok) {
    report_write_error(&v, *path, written.error);
    return {false, save_cbar};
  }
  MLOG_INFO(QStringLiteral("saved %1").arg(*path));

  if (!save_cbar)
    save_cbar = ask(QStringLiteral("カラーバーを別画像として保存しますか？"), APP_NAME + QStringLiteral("ビューア"));
  if (*save_cbar) {
    const QString cbar = region_save::colorbar_path(*path);
    QString reason;
    if (!write_cbar(cbar, &reason))
      report_write_error(&v, cbar, reason.isEmpty() ? QStringLiteral("カラーバー画像を書き込めませんでした") : reason);
  }
  folder.remember(QDir::fromNativeSeparators(*path));
  return {true, save_cbar};
}

}  // namespace

void Viewer::_on_save_item_clicked(QListWidgetItem* item) {
  if (item) item->setSelected(false);
  if (tifdata.phspath.isEmpty() && tifdata.amppath.isEmpty()) {
    show_information(this, QStringLiteral("注意"),
                     QStringLiteral("画像が未表示です．AMP/PHASE を読み込んでから画像を保存してください．"));
    return;
  }
  if (item) {
    const QString name = item->data(Qt::UserRole).toString();
    MLOG_STEP(save_menu(name, int(save_names.indexOf(name))));
  }
  _hide_tool_popup();
}

void Viewer::save_menu(const QString&, int index) {
  switch (index) {
    case 0:
      if (const auto r = whole_region(tifdata)) save_data(r->first, r->second);
      break;
    case 1:
      wait_for_region = true;
      viewer->rb_mode();
      break;
    case 2: {
      const auto r = whole_region(tifdata);
      if (!r) return;
      LatLonW dialog(r->first.first, r->first.second, r->second.first, r->second.second, this);
      if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;
      const auto [rlat, rlon] = dialog.get_latlon();
      save_data(rlat, rlon);
      break;
    }
    case 3:
      save_seen_view();
      break;
    default:
      break;
  }
}

void Viewer::save_xywh(int x, int y, int w, int h) {
  if (!wait_for_region) return;
  wait_for_region = false;
  if (!tifdata.aff) return;
  const double z = zoomlevel;
  const auto tl = pixel_to_lonlat(x / z, y / z, *tifdata.aff);
  const auto br = pixel_to_lonlat((x + w) / z, (y + h) / z, *tifdata.aff);
  if (!tl || !br) return;
  save_data({br->second, tl->second}, {tl->first, br->first});
}

void Viewer::save_data(std::pair<double, double> rlat, std::pair<double, double> rlon) {
  // A click without a drag, or a minimum above its maximum: nothing to save in any window.
  if (!(rlat.first < rlat.second) || !(rlon.first < rlon.second)) {
    show_warning(this, QStringLiteral("注意"),
                 QStringLiteral("保存範囲の幅または高さがありません．範囲を指定し直してください．"));
    return;
  }
  if (!sync) {
    save(rlat, rlon, std::nullopt);
    return;
  }
  const QString all = QStringLiteral("全画像を保存");
  const QString only = QStringLiteral("この画像のみを保存");
  const auto answer =
      ask_with_custom_buttons(this, QStringLiteral("同期表示中の全画像を保存しますか？"),
                              {all, only, QMessageBox::Cancel}, QStringLiteral("保存対象を選択してください"));
  if (label_is(answer, all))
    emit saveall(rlat.first, rlat.second, rlon.first, rlon.second);
  else if (label_is(answer, only))
    save(rlat, rlon, std::nullopt);
}

SaveOutcome Viewer::save(std::pair<double, double> rlat, std::pair<double, double> rlon,
                         std::optional<bool> save_cbar) {
  const composition::Choice choice = tif_orvel_choice();
  if (!tifdata.aff || !choice.kind) return {false, save_cbar};
  const auto [ny, nx] = tifdata.shape();
  const auto box = region_save::pixel_box(rlat, rlon, *tifdata.aff);
  if (!box || !box->valid()) {
    show_warning(this, QStringLiteral("注意"),
                 QStringLiteral("保存範囲の幅または高さが1画素に満たないため保存しません．"));
    return {false, save_cbar};
  }
  // A region beside the raster would be a picture of white alone, and its size is not bounded
  // by the raster's: typed far away it takes gigabytes before any question is asked.
  if (region_save::cut(*box, nx, ny).source.isEmpty()) {
    show_warning(this, QStringLiteral("注意"),
                 QStringLiteral("保存範囲が画像と重なっていないため保存しません．範囲を指定し直してください．"));
    return {false, save_cbar};
  }
  if (too_large_for(*box, nx, ny)) {
    warn_too_large(this, box->w, box->h);
    return {false, save_cbar};
  }
  // A saved picture is the exact one: figures still being computed are made here first.
  _settle_figures();
  const RenderKind kind = *choice.kind;
  // Rendered a strip at a time while the file is written.
  const region_save::Strips picture =
      region_save::picture_strips(*box, nx, ny, [this, kind](const QRect& r) { return tifdata.render_image(kind, r); });
  const GeoTransform gt = region_save::geotransform(*tifdata.aff, rlon.first, rlat.second);
  // The values of the phase-like layer (the amplitude when there is none): on the file's own grid
  // (a file placed on the map through a warp keeps its CRS and pixels), else on the layer's.
  const RasterBand* band = tifdata.phs   ? &*tifdata.phs
                           : tifdata.oth ? &*tifdata.oth
                           : tifdata.amp ? &*tifdata.amp
                                         : nullptr;
  const QString source = tifdata.phs || tifdata.oth ? tifdata.phspath : tifdata.amppath;
  const int source_band = tifdata.phs ? 2 : 1;
  ValuesWriter values;
  if (band && band->rows() == ny && band->cols() == nx)
    values = [this, band, b = *box, source, source_band,
              region = region_save::Region{rlat, rlon}](const QString& path) {
      if (auto own =
              region_save::write_file_values_geotiff(path, source, source_band, region, *tifdata.aff, tifdata.crs))
        return *own;
      return region_save::write_values_geotiff(path, *band, b, *tifdata.aff, tifdata.crs);
    };
  return write_with_dialog(
      *this, {_get_last_save_dir(), [this](const QString& p) { remember_save_path(p); }}, picture, gt,
      proposed_name(tifdata, QStringLiteral(".png")), save_cbar,
      [this](const QString& p, QString* r) { return _write_colorbar_image(p, r); }, values,
      legend_of(save_legend, colorbar, tifdata));
}

std::pair<QImage, std::optional<GeoTransform>> Viewer::seen_view() const {
  if (!tifdata.aff || !tifdata.has_render()) return {QImage(), std::nullopt};
  QWidget* vp = viewer->viewport();
  const QPixmap shot = vp->grab();
  const double dpr = shot.devicePixelRatio() > 0 ? shot.devicePixelRatio() : 1.0;
  // The canvas is the raster's grid scaled by the zoom: one picture pixel spans 1 / (z · dpr)
  // raster pixels, from the scene point at the viewport's top-left corner.
  const QPointF s = viewer->mapToScene(QPoint(0, 0));
  const double k = 1.0 / (zoomlevel * dpr);
  const GeoTransform& a = *tifdata.aff;
  const auto origin = pixel_to_lonlat(s.x() / zoomlevel, s.y() / zoomlevel, a);
  if (!origin) return {shot.toImage(), std::nullopt};
  return {shot.toImage().convertToFormat(QImage::Format_RGBA8888),
          GeoTransform{a.a * k, a.b * k, origin->first, a.d * k, a.e * k, origin->second}};
}

SaveOutcome Viewer::save_seen_view(std::optional<bool> save_cbar) {
  const auto [picture, gt] = seen_view();
  if (picture.isNull()) return {false, save_cbar};
  return write_with_dialog(
      *this, {_get_last_save_dir(), [this](const QString& p) { remember_save_path(p); }},
      region_save::strips_of(picture), gt, proposed_name(tifdata, QStringLiteral("_view.png")), save_cbar,
      [this](const QString& p, QString* r) { return _write_colorbar_image(p, r); }, {},
      legend_of(save_legend, colorbar, tifdata));
}

bool Viewer::_write_colorbar_image(const QString& path, QString* reason) const {
  return _colorbar_image_writer ? _colorbar_image_writer(path) : write_colorbar(colorbar, path, reason);
}

QString Viewer::_get_last_save_dir() const {
  return _save_folder->dir();
}

void Viewer::remember_save_path(const QString& fpath) {
  // Only a changed folder is announced: the time-series window answers with the same path, which
  // then changes nothing here, so the exchange ends after one echo.
  if (!_save_folder->remember(fpath)) return;
  user_state().remember_dir(UserState::SAVE, _save_folder->remembered());
  emit lsd_changed(fpath);
}
