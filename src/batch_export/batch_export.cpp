#include "batch_export.h"

#include "animate_export.h"
#include "atomic_file.h"
#include "color_bar_painter.h"
#include "colour_scale_rule.h"
#include "export_inputs.h"
#include "file_identity.h"
#include "file_filter.h"
#include "composition_plan.h"
#include "console_text.h"
#include "layer_prompts.h"
#include "log.h"
#include "map_legend.h"
#include "path_utils.h"
#include "pixel_blend.h"
#include "region_save.h"
#include "resample.h"
#include "setting_row_spec.h"
#include "settings_file.h"
#include "static_map.h"
#include "tifdata.h"
#include "velocity_export.h"
#include "work_pool.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <cpl_error.h>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <gdal_priv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace batch_export {

namespace {

// The messages the loading flow of the current thread meant for a critical box.
thread_local QStringList t_messages;

// The answers of a user who accepts what the viewer offers while loading (the phase from the same
// interferogram, an amplitude layer found beside the file), or declines every offer; the boxes a
// failed load would show become the file's failure text.
class ExportPrompts : public LayerPrompts {
 public:
  explicit ExportPrompts(bool yes) : _yes(yes) {}
  bool ask(const QString&) override { return _yes; }
  void critical(const QString&, const QString& message) override { t_messages << message; }
  Files get_files(const std::optional<QStringList>&, const QString&) override { return {}; }

 private:
  const bool _yes;
};

// The run's answers for as long as it lasts; what was installed before (a window's boxes, when
// the export runs inside a process that has windows) comes back afterwards.
class ScopedPrompts {
 public:
  explicit ScopedPrompts(bool yes) : _before(installed_layer_prompts()) {
    set_layer_prompts(std::make_shared<ExportPrompts>(yes));
  }
  ~ScopedPrompts() { set_layer_prompts(_before); }
  ScopedPrompts(const ScopedPrompts&) = delete;
  ScopedPrompts& operator=(const ScopedPrompts&) = delete;

 private:
  std::shared_ptr<LayerPrompts> _before;
};

QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// A reason on one line of the terminal.
QString one_line(const QString& text) {
  return text.simplified();
}

// The map of the tile set `code` under the raster's area at the raster's resolution, from the
// cache (and the server when `online`).
std::pair<QImage, QStringList> map_under(const TifData& t, const QString& code, bool online,
                                         const SystemSettings& sysconf, QSize size) {
  StaticMapOptions o;
  o.start_worker = online;
  StaticMap map(false, sysconf, o);
  map.set_maptype(code);
  const GeoTransform& a = *t.aff;
  // One scene pixel is one raster pixel: the level the window draws at zoom 1.
  const int level = composition::map_level(std::fabs(a.a));
  const StaticMap::Span rlon{t.lonmin - a.a / 2, t.lonmax + a.a / 2};
  const StaticMap::Span rlat{t.latmin + a.e / 2, t.latmax - a.e / 2};
  if (online) {
    map.set_online(true);
    map.get_missing_tiles(level, rlon, rlat, true);
    // The worker fetches them. While tiles keep coming the wait goes on; after a while without a
    // new one (server unreachable, no proxy settings: the worker has ended) what came is drawn.
    using clock = std::chrono::steady_clock;
    std::size_t left = map.get_missing_tiles(level, rlon, rlat, false).size();
    auto last_progress = clock::now();
    while (left > 0 && clock::now() - last_progress < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::size_t now_left = map.get_missing_tiles(level, rlon, rlat, false).size();
      if (now_left < left) last_progress = clock::now();
      left = now_left;
    }
    map.stop();
  }
  auto [pic, missing] = map.orvelmap(level, rlon, rlat);
  if (pic.isNull()) return {QImage(), missing};
  const QImage opaque = pic.convertToFormat(QImage::Format_RGB32);
  return {resample::scale(resample::rows_of(opaque), QRectF(0, 0, opaque.width(), opaque.height()), size,
                          QRect(QPoint(0, 0), size), resample::Output::Opaque, false),
          missing};
}

struct FileOutcome {
  QString error;  // empty when written
  QString output;
  ColourBarSpec bar;
  QStringList missing_tiles;
};

// Outputs written so far: the line of an interrupted run says how many.
std::atomic<int> g_finished{0};
std::atomic<int> g_total{0};
std::atomic<bool> g_japanese{false};

QString exists_text(bool japanese, const QString& output) {
  return tr2(japanese, QStringLiteral("%1 は既にあります（置き換えるには --overwrite を指定）"),
             QStringLiteral("%1 exists (give --overwrite to replace it)"))
      .arg(QDir::toNativeSeparators(output));
}

FileOutcome export_one(const QString& input, const QString& output, const ExportOptions& options,
                       const CommonSettings& settings, const SystemSettings& sysconf, bool japanese,
                       const CommonRanges* common) {
  FileOutcome r;
  r.output = output;
  QString why;
  auto rendered = render_file(input, options, settings, sysconf, &why, japanese, common);
  if (!rendered) {
    r.error = why;
    return r;
  }
  const QString damaged_text =
      tr2(japanese, QStringLiteral("ファイルの一部が読めません"), QStringLiteral("part of the file cannot be read"));
  if (options.inset)
    rendered->picture =
        map_legend::with_legend(rendered->picture, {colour_bar_look(rendered->bar), map_legend::title_of(input)},
                                rendered->gt, rendered->crs, QGuiApplication::font());
  const auto replace = options.overwrite ? region_save::Replace::Allow : region_save::Replace::Refuse;
  const region_save::WriteResult written =
      options.format == ExportOptions::Format::GeoTiff
          ? region_save::write_rgba_geotiff(output, rendered->picture, rendered->gt, rendered->crs, replace)
          : region_save::write_picture(output, rendered->picture, region_save::Format::Png,
                                       region_save::PngEffort::Fast, replace);
  if (written.exists) {
    r.error = exists_text(japanese, output);
    return r;
  }
  // A strip that met a block it could not read stops the write: nothing is left at the output.
  if (rendered->damaged && rendered->damaged()) {
    r.error = damaged_text;
    return r;
  }
  if (!written.ok) {
    r.error = tr2(japanese, QStringLiteral("書き込めません: %1: %2"), QStringLiteral("cannot write %1: %2"))
                  .arg(QDir::toNativeSeparators(output), one_line(written.error));
    return r;
  }
  r.bar = rendered->bar;
  r.missing_tiles = rendered->missing_tiles;
  if (!options.colorbar) g_finished.fetch_add(1);
  return r;
}

// A file's device and inode: two names of one file compare equal, whatever the names.
struct FileId {
  unsigned long long dev = 0, ino = 0;
  auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> file_id(const QString& path, bool follow_links) {
#ifdef Q_OS_WIN
  // No inode: the volume and file index of the file system say the same.
  const auto id = file_identity(path, follow_links);
  if (!id) return std::nullopt;
  return FileId{id->volume, id->index};
#else
  struct stat st {};
  const QByteArray n = QFile::encodeName(path);
  if ((follow_links ? ::stat(n.constData(), &st) : ::lstat(n.constData(), &st)) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
#endif
}

// Why an output may not be written before any work is done: it is an input of this run (never
// replaced, whatever the options), or it exists and --overwrite was not given.
std::optional<QString> output_refusal(const QString& output, const std::set<FileId>& inputs, bool overwrite,
                                      bool japanese) {
  const auto here = file_id(output, false);
  if (!here) return std::nullopt;  // nothing at the name
  const auto target = file_id(output, true);
  if (inputs.count(*here) || (target && inputs.count(*target)))
    return tr2(japanese, QStringLiteral("出力 %1 は入力ファイルです．置き換えません"),
               QStringLiteral("output %1 is an input file; it is never replaced"))
        .arg(QDir::toNativeSeparators(output));
  if (!overwrite) return exists_text(japanese, output);
  return std::nullopt;
}

// The terminal's copy of a text: control characters as visible escapes, so that a file name or a
// library's message cannot move the cursor or colour the user's terminal.
QString term(const QString& text) {
  return mlog::escape_controls(text);
}

}  // namespace

CommonRanges common_ranges(const QStringList& files) {
  std::vector<std::optional<std::pair<QString, std::pair<double, double>>>> each(
      static_cast<std::size_t>(files.size()));
  WorkPool::shared().parallel_for(int(files.size()), [&](int i) {
    const QString& path = files[i];
    const auto [accepted, kind] = checkname(path);
    const auto key = colour_scale_rule::layer_key_from_filter(kind);
    if (!accepted || !key || *key == QLatin1String("dif") || !QFileInfo(path).isFile()) return;
    try {
      if (const auto r = colour_scale_rule::file_automatic_range(QFileInfo(path).absoluteFilePath(), *key))
        each[std::size_t(i)] = std::pair{*key, *r};
    } catch (const std::exception&) {
      // An unreadable file fails when it is rendered, with its own line; it adds nothing here.
    }
  });
  // The union of the files' ranges: for the symmetric rows the largest magnitude of all, for unw
  // the lowest minimum and the highest maximum.
  CommonRanges ranges;
  for (const auto& e : each) {
    if (!e) continue;
    const auto [key, r] = *e;
    auto it = ranges.find(key);
    if (it == ranges.end())
      ranges.insert(key, r);
    else
      *it = {std::min(it->first, r.first), std::max(it->second, r.second)};
  }
  return ranges;
}

std::optional<Rendered> render_file(const QString& path, const ExportOptions& options, const CommonSettings& settings,
                                    const SystemSettings& sysconf, QString* error, bool japanese,
                                    const CommonRanges* common) {
  const auto fail = [error](const QString& why) -> std::optional<Rendered> {
    if (error) *error = one_line(why);
    return std::nullopt;
  };
  const QFileInfo fi(path);
  if (!fi.exists()) return fail(tr2(japanese, QStringLiteral("ファイルがありません"), QStringLiteral("no such file")));
  QString gdal_why;
  if (!TifData::open(fi.absoluteFilePath(), &gdal_why))
    return fail(tr2(japanese, QStringLiteral("GeoTIFFとして読み込めません: "),
                    QStringLiteral("cannot be read as a GeoTIFF: ")) +
                gdal_why);

  // The window's loading flow, with the offers answered as the options say. The layers stay with
  // the picture, which is rendered from them a strip at a time while it is written.
  const auto layers = std::make_shared<TifData>();
  TifData& t = *layers;
  t_messages.clear();
  const LoadResult loaded = t.load_drop(fi.absoluteFilePath());
  if (!t.has_render() || !t.aff) {
    if (!t_messages.isEmpty()) return fail(t_messages.join(QLatin1Char(' ')));
    return fail(tr2(japanese, QStringLiteral("読み込めません"), QStringLiteral("cannot be loaded")));
  }
  const bool phase_loaded = loaded.phs_path.has_value();
  const bool amp_loaded = loaded.amp_path.has_value();

  // The layer panel as a new window has it: both layers on (the amplitude off with
  // --no-amplitude), the phase multiplied by the amplitude, the map on. The active layer is then
  // the phase layer when there is one.
  const std::optional<QString> image_path = phase_loaded ? loaded.phs_path : loaded.amp_path;
  std::optional<QString> key = colour_scale_rule::layer_key_from_filter(t.phsfilt);
  if (!key) key = colour_scale_rule::layer_key_from_path(image_path);
  const QString k = key.value_or(QString()).trimmed();

  Rendered out;
  out.bar.grey = amp_loaded && !phase_loaded;
  const SettingRowValues* row = k.isEmpty() ? nullptr : settings.row(k);
  if (row) {
    SettingRowValues rs = *row;
    if (options.palette) rs.palette = *options.palette;
    if (options.reversed) rs.reversed = *options.reversed;
    if (options.min_value) rs.min_value = *options.min_value;
    if (options.max_value) rs.max_value = *options.max_value;
    std::optional<std::pair<double, double>> automatic;
    if (k != QLatin1String("dif") && image_path) {
      if (common && common->contains(k))
        automatic = common->value(k);
      else
        automatic = colour_scale_rule::layers_automatic_range(t, *image_path, k);
    }
    const auto [mn, mx] = colour_scale_rule::scale_range(k, rs, automatic);
    RenderOptions ro;
    ro.palette_name = rs.palette;
    ro.reversed = rs.reversed;
    ro.doubled = rs.doubled;
    ro.min_value = mn;
    ro.max_value = mx;
    t.prepare_data(ro);
    out.bar.scale = true;
    out.bar.palette = rs.palette;
    out.bar.reversed = rs.reversed;
    out.bar.doubled = rs.doubled;
    out.bar.min_value = mn;
    out.bar.max_value = mx;
    if (phase_loaded) {
      const auto spec = row_spec(k);
      out.bar.unit = spec ? spec->unit : QStringLiteral("cm");
    }
    // Values that are all zero give a scale from 0 to 0, which would read "0 0 0".
    if (mn == mx && automatic && automatic->first == 0 && automatic->second == 0) out.bar.note = ALL_ZERO_NOTE;
  }

  composition::LayerState s;
  s.rendered = true;
  s.phase_loaded = phase_loaded;
  s.phase_on = true;
  s.phase_multiplied = true;
  s.amp_loaded = amp_loaded;
  s.amp_on = options.amplitude;
  s.amp_multiplied = false;
  s.map_on = options.map_code.has_value();
  const composition::Choice choice = composition::choose(s);
  if (!choice.kind) return fail(tr2(japanese, QStringLiteral("描画できません"), QStringLiteral("nothing to render")));

  const auto [ny, nx] = t.shape();
  const auto region = region_save::whole_region(*t.aff, nx, ny);
  const auto box = region ? region_save::pixel_box(region->rlat, region->rlon, *t.aff) : std::nullopt;
  if (!box || !box->valid())
    return fail(tr2(japanese, QStringLiteral("位置情報から画像の範囲を求められません"),
                    QStringLiteral("the georeference gives no picture box")));
  const RenderKind kind = *choice.kind;
  out.damaged = [layers] { return !layers->unreadable_parts().empty(); };
  out.picture = region_save::picture_strips(*box, nx, ny, [layers, kind](const QRect& r) {
    QImage strip = layers->render_image(kind, r);
    return layers->unreadable_parts().empty() ? strip : QImage();
  });
  out.gt = region_save::geotransform(*t.aff, region->rlon.first, region->rlat.second);
  out.crs = t.crs;

  if (options.map_code && choice.blend != pixel_blend::BlendMode::None && box->w == nx && box->h == ny) {
    // The layer as the canvas shows it: no-data pixels transparent, so the map shows through.
    const QImage layer = t.render_image(kind);
    auto [map, missing] = map_under(t, *options.map_code, options.online, sysconf, layer.size());
    out.missing_tiles = missing;
    if (!map.isNull()) {
      const pixel_blend::LayerOperand op = pixel_blend::layer_operand(layer);
      const QImage blended = pixel_blend::blend(op.whitened, map, op.mask, choice.blend);
      if (!blended.isNull()) out.picture = region_save::strips_of(blended);
    }
  }
  // Blocks met by the passes of the figures, or by the whole picture under a map.
  if (out.damaged())
    return fail(
        tr2(japanese, QStringLiteral("ファイルの一部が読めません"), QStringLiteral("part of the file cannot be read")));
  return out;
}

namespace {
constexpr int EXPORT_BAR_WIDTH = 640;
}  // namespace

ColourBarLook colour_bar_look(const ColourBarSpec& spec) {
  ColourBarLook look;
  QString palette = spec.scale ? spec.palette : QStringLiteral("default");
  look.colors = colour_bar_paint::palette_stops(palette, spec.scale && spec.doubled);
  look.grayscale = spec.grey;
  look.show_scale = spec.scale;
  if (spec.scale) {
    look.reversed = spec.reversed;
    look.scale_min = spec.min_value;
    look.scale_max = spec.max_value;
    look.unit = spec.unit;
    look.note = spec.note;
  }
  return look;
}

std::optional<QString> write_colorbar(const ColourBarSpec& spec, const QString& path, bool overwrite, QString* error) {
  const ColourBarLook look = colour_bar_look(spec);
  // The status bar's font, and the width the bar has always had here (a top-level widget's
  // first width).
  const QFont font = QGuiApplication::font();
  const QSize size(EXPORT_BAR_WIDTH, colour_bar_paint::height(look, QFontMetrics(font)));
  return colour_bar_paint::save(look, size, font, path, error,
                                overwrite ? AtomicFile::Replace::Allow : AtomicFile::Replace::Refuse);
}

QString output_path(const QString& input, const ExportOptions& options) {
  return QDir(options.out_dir).filePath(QFileInfo(input).completeBaseName() + QLatin1Char('.') + options.extension());
}

int run(const ExportOptions& options, const CommonSettings& settings, const SystemSettings& sysconf, QTextStream& out,
        QTextStream& err, bool japanese) {
  const QString me = QStringLiteral("mirelo export: ");
  const auto failure = [&](const QString& what, const QString& why) {
    err << me << term(what) << QStringLiteral(": ") << term(why) << Qt::endl;
  };
  if (options.animate) {
    // One film: the interrupted run's line counts it as the one output.
    g_total = 1;
    g_japanese = japanese;
    // The loading flow's offers are answered as for pictures: each frame is that date's picture.
    const ScopedPrompts prompts(true);
    const int status = animate_export::run(options, settings, sysconf, out, err, japanese);
    if (status == 0) g_finished = 1;
    return status;
  }
  QString list_error;
  const auto inputs = export_inputs::collect(options.files, options.files_from, options.recursive, japanese,
                                             &list_error, options.out_dir);
  if (!inputs) {
    err << me << term(list_error) << Qt::endl;
    return 2;
  }
  if (!QDir().mkpath(options.out_dir) || !QFileInfo(options.out_dir).isDir()) {
    failure(options.out_dir, tr2(japanese, QStringLiteral("出力先のフォルダを作れません"),
                                 QStringLiteral("cannot make the output folder")));
    return 1;
  }
  // Folders without products and folders that cannot be read: one line each, before the files.
  for (const export_inputs::Problem& problem : inputs->problems) failure(problem.what, problem.why);
  const QStringList& files = inputs->files;

  if (options.jobs > 0) WorkPool::set_shared_concurrency(options.jobs);
  // Every offer is accepted: --no-amplitude turns the amplitude layer off as the layer panel does,
  // since declining the offers would decline an interferogram's phase instead.
  const ScopedPrompts prompts(true);

  const int n = int(files.size());
  g_total = n;
  g_japanese = japanese;
  std::set<FileId> input_ids;
  for (const QString& input : files)
    if (const auto id = file_id(input, true)) input_ids.insert(*id);

  // The whole stack is read once before any picture, so that every picture has the same scale.
  std::optional<CommonRanges> common;
  if (options.range == ExportOptions::Range::Common) common = common_ranges(files);

  std::vector<QString> outputs(static_cast<std::size_t>(n));
  std::vector<FileOutcome> results(static_cast<std::size_t>(n));
  std::vector<WorkPool::Task> tasks(static_cast<std::size_t>(n));
  QHash<QString, int> taken;  // output path → the input that writes it
  WorkPool& pool = WorkPool::shared();
  for (int i = 0; i < n; ++i) {
    const QString input = files[i];
    outputs[i] = output_path(input, options);
    const QString key = QFileInfo(outputs[i]).absoluteFilePath();
    if (const auto it = taken.constFind(key); it != taken.constEnd()) {
      // Two inputs of one name would overwrite each other's picture.
      results[i].error = tr2(japanese, QStringLiteral("出力ファイル %1 は %2 の出力と重なります"),
                             QStringLiteral("output %1 is already that of %2"))
                             .arg(QDir::toNativeSeparators(outputs[i]), files[*it]);
      continue;
    }
    taken.insert(key, i);
    std::optional<QString> refusal = output_refusal(outputs[i], input_ids, options.overwrite, japanese);
    if (!refusal && options.colorbar)
      refusal = output_refusal(region_save::colorbar_path(outputs[i]), input_ids, options.overwrite, japanese);
    if (refusal) {
      results[i].error = *refusal;
      continue;
    }
    tasks[i] = pool.submit([&, i, input] {
      try {
        results[i] = export_one(input, outputs[i], options, settings, sysconf, japanese, common ? &*common : nullptr);
      } catch (const std::exception& e) {
        results[i].error = one_line(QString::fromUtf8(e.what()));
      }
    });
  }

  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const WorkPool::Task& task = tasks[i];
    // Help with the queued files while this one is being made elsewhere.
    while (task.valid() && !task.run_if_pending()) {
      if (!pool.run_pending()) {
        task.wait();
        break;
      }
    }
    FileOutcome& r = results[i];
    const QString input = files[i];
    if (r.error.isEmpty() && options.colorbar) {
      const QString cbar = region_save::colorbar_path(outputs[i]);
      QString why;
      if (write_colorbar(r.bar, cbar, options.overwrite, &why)) {
        g_finished.fetch_add(1);
      } else {
        r.error = why.isEmpty() ? tr2(japanese, QStringLiteral("カラーバー画像を書き込めません: %1"),
                                      QStringLiteral("cannot write the colour bar %1"))
                                      .arg(QDir::toNativeSeparators(cbar))
                                : why;
      }
    }
    const QString counter = QStringLiteral("[%1/%2] ").arg(i + 1).arg(n);
    if (!r.error.isEmpty()) {
      ++failed;
      out << counter << term(input) << tr2(japanese, QStringLiteral(" 失敗"), QStringLiteral(" failed")) << Qt::endl;
      failure(input, r.error);
      continue;
    }
    QString note;
    if (!r.missing_tiles.isEmpty())
      note = tr2(japanese, QStringLiteral("（地図タイル %1 枚なし）"), QStringLiteral(" (%1 map tiles missing)"))
                 .arg(r.missing_tiles.size());
    out << counter << term(input) << QStringLiteral(" -> ") << term(QDir::toNativeSeparators(outputs[i])) << note
        << Qt::endl;
  }
  return failed || !inputs->problems.isEmpty() ? 1 : 0;
}

namespace {

// Ends an interrupted run: the temporary files of the pictures being written go, the finished
// outputs stay, and one line says how many there are.
[[noreturn]] void end_interrupted() {
  AtomicFile::remove_all_temporaries();
  const bool japanese = g_japanese.load();
  const QString line =
      QStringLiteral("mirelo export: ") + tr2(japanese, QStringLiteral("中断しました（%1 / %2 ファイル完了）\n"),
                                              QStringLiteral("interrupted; %1 of %2 files finished\n"))
                                              .arg(g_finished.load())
                                              .arg(g_total.load());
  const QByteArray bytes = console_text::bytes(line);
  std::fflush(stdout);
  std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stderr);
  std::fflush(stderr);
  std::_Exit(130);
}

#ifdef Q_OS_WIN
BOOL WINAPI on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) end_interrupted();
  return FALSE;
}
#endif

// SIGINT and SIGTERM are taken by one thread of their own (every other thread has them blocked),
// so that the clean-up runs as ordinary code, not inside a signal handler.
void install_interrupt_handling() {
#ifdef Q_OS_WIN
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    end_interrupted();
  }).detach();
#endif
}

}  // namespace

namespace {

// `mirelo export --velocity ...`: options of its own, the same interruption and exit codes.
int velocity_main(const QStringList& args, bool japanese, QTextStream& out, QTextStream& err) {
  const velocity_export::Parsed parsed = velocity_export::parse(args, japanese);
  if (!parsed.ok()) {
    err << QStringLiteral("mirelo export: ") << term(parsed.error) << Qt::endl;
    return 2;
  }
  if (parsed.options.help) {
    out << velocity_export::help_text(japanese);
    out.flush();
    return 0;
  }
  CPLSetErrorHandler(CPLQuietErrorHandler);
  return velocity_export::run(parsed.options, out, err, japanese, g_finished, g_total);
}

}  // namespace

int export_main(int argc, char** argv) {
  // Before anything is opened: a closed standard input is told from a file that took its number.
  export_inputs::note_standard_input();
  // Before any thread exists, so that every thread inherits the blocked signals.
  install_interrupt_handling();
  // The report's lines are UTF-8 (QTextStream's encoding) on every platform.
  console_text::use_utf8();
  // No window is ever shown: the program needs no display, and does not take a running viewer's
  // place (the single-instance lock is neither read nor written).
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Standard output is the report of the run and standard error its failures, one line each: the
  // log's copy of its records and Qt's remarks (no runtime folder for a user without a session)
  // would drown them.
  mlog::set_echo(false);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
      std::fputs(console_text::bytes(mlog::escape_controls(text) + QLatin1Char('\n')).constData(), stderr);
    if (type == QtFatalMsg) std::abort();
    MLOG_INFO(QStringLiteral("Qt: ") + text);
  });
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Mirelo"));
  const bool japanese = ExportOptions::locale_is_japanese();
  QTextStream out(stdout);
  QTextStream err(stderr);
  g_japanese = japanese;
  if (velocity_export::wanted(app.arguments().mid(2))) return velocity_main(app.arguments().mid(2), japanese, out, err);
  const ExportOptions::Parsed parsed = ExportOptions::parse(app.arguments().mid(2), japanese);
  if (!parsed.ok()) {
    err << QStringLiteral("mirelo export: ") << term(parsed.error) << Qt::endl;
    return 2;
  }
  if (parsed.options.help) {
    out << ExportOptions::help_text(japanese);
    out.flush();
    return 0;
  }
  // GDAL's own error printing would add lines to the failure lines; its message still reaches
  // them through the reader.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  if (!init_colors()) {
    err << QStringLiteral("mirelo export: ")
        << tr2(japanese, QStringLiteral("カラーパレットファイルを読み込めません: "),
               QStringLiteral("cannot read the palette file: "))
        << term(const_rc_path(QString::fromLatin1(load_color::PALETTE_FILE_NAME))) << Qt::endl;
    return 2;
  }
  if (parsed.options.palette && !COLORS().contains(*parsed.options.palette)) {
    QStringList names = COLORS().keys();
    names.sort();
    err << QStringLiteral("mirelo export: ")
        << term(tr2(japanese, QStringLiteral("パレット %1 はありません．使えるパレット: %2"),
                    QStringLiteral("no palette %1; the palettes are: %2"))
                    .arg(*parsed.options.palette, names.join(QStringLiteral(", "))))
        << Qt::endl;
    return 2;
  }
  const int status = run(parsed.options, load_settings(), load_system_settings(), out, err, japanese);
#ifdef Q_OS_WIN
  // Every picture is written and reported. On Windows the worker threads' own ending (joined by
  // the pool's destructor at exit) now and then crashed in the system's thread clean-up, which
  // turned a finished run into an access violation: the process ends here, with the run's status.
  out.flush();
  err.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
#endif
  return status;
}

}  // namespace batch_export
