/*
 * Turns the arguments after "export" into Options and runs them: one folder of dated rasters in,
 * two or four GeoTIFFs out. parse() checks only what the command line alone can tell; run() checks
 * the folder, the number of dates and the output names before it starts the fit, and writes files
 * only once the whole fit has succeeded. The file names and the result maps are matched by
 * position, so output_names() and the list in run() must keep the same order.
 */
#include "velocity_export.h"

#include "option_cursor.h"

#include "log.h"
#include "raster_band.h"
#include "region_save.h"
#include "velocity_map.h"
#include "work_pool.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <vector>

namespace velocity_export {

namespace {

QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// Paths and error reasons pass through here on their way to the terminal.
QString term(const QString& text) {
  return mlog::escape_controls(text);
}

// YYYYMMDD or YYYY-MM-DD, a real calendar date.
std::optional<QDate> date_of(const QString& text) {
  for (const QString& format : {QStringLiteral("yyyyMMdd"), QStringLiteral("yyyy-MM-dd")}) {
    // The length picks the format, 8 or 10 characters. "20240230" has the right length but names
    // no real day, so it fails isValid() and ends as nullopt.
    if (text.size() != format.size()) continue;
    const QDate d = QDate::fromString(text, format);
    if (d.isValid()) return d;
  }
  return std::nullopt;
}

}  // namespace

// Compares whole arguments, so "--velocity=1" does not count.
bool wanted(const QStringList& args) {
  for (const QString& a : args) {
    if (a == QLatin1String("--")) return false;
    if (a == QLatin1String("--velocity")) return true;
  }
  return false;
}

// Stops at the first error and returns the options as filled so far, so a caller must look at ok()
// before using them.
Parsed parse(const QStringList& args, bool japanese) {
  Parsed p;
  Options& o = p.options;
  QStringList folders;
  // The cursor holds a reference to p.error: when flag() or value() fails, the message is already
  // in place and a bare "return p" is enough.
  OptionCursor c(args, japanese, p.error);
  while (c.next([&](const QString& operand) { folders << operand; })) {
    const QString& name = c.name();
    if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
      // Does not end the loop, so a bad option after --help is still reported.
      o.help = true;
    } else if (name == QLatin1String("--velocity")) {
      if (!c.flag()) return p;
    } else if (name == QLatin1String("--seasonal")) {
      if (!c.flag()) return p;
      o.seasonal = true;
    } else if (name == QLatin1String("--overwrite")) {
      if (!c.flag()) return p;
      o.overwrite = true;
    } else if (name == QLatin1String("--from") || name == QLatin1String("--to")) {
      const auto v = c.value();
      if (!v) return p;
      const auto d = date_of(*v);
      if (!d) {
        // Both texts carry %1 and %2. The two-argument arg() fills them in one pass, so a "%2"
        // typed by the user is not itself replaced.
        p.error = tr2(japanese, QStringLiteral("%1 には日付（YYYYMMDD または YYYY-MM-DD）を指定してください: %2"),
                      QStringLiteral("%1 needs a date (YYYYMMDD or YYYY-MM-DD), not %2"))
                      .arg(name, *v);
        return p;
      }
      (name == QLatin1String("--from") ? o.from : o.to) = *d;
    } else if (name == QLatin1String("--out") || name == QLatin1String("-o")) {
      const auto v = c.value();
      if (!v) return p;
      // "--out=" has a value, an empty one, so it gets past the check above and is refused here.
      if (v->isEmpty()) {
        p.error = tr2(japanese, QStringLiteral("--out に空のフォルダ名は指定できません"),
                      QStringLiteral("--out needs a folder name"));
        return p;
      }
      o.out_dir = *v;
    } else if (name == QLatin1String("--jobs") || name == QLatin1String("-j")) {
      const auto v = c.value();
      if (!v) return p;
      bool ok = false;
      // Base 10 only: " 4 " gives 4, while "0x10", "2.5" or a number too large for int leaves ok
      // false. 0 is refused because Options::jobs uses it for "not given".
      const int n = v->trimmed().toInt(&ok, 10);
      if (!ok || n < 1) {
        p.error = tr2(japanese, QStringLiteral("--jobs には1以上の整数を指定してください: %1").arg(*v),
                      QStringLiteral("--jobs needs a whole number of at least 1, not %1").arg(*v));
        return p;
      }
      o.jobs = n;
    } else {
      // argument() rather than name(), so that "--foo=1" is quoted as it was typed.
      p.error = tr2(japanese, QStringLiteral("--velocity と共に使えないオプションです: %1").arg(c.argument()),
                    QStringLiteral("not an option of --velocity: %1").arg(c.argument()));
      return p;
    }
  }
  // Before the checks below, so that --help works without a folder.
  if (o.help) return p;
  // Equal dates pass and make a span of one day.
  if (o.from && o.to && *o.from > *o.to) {
    p.error = tr2(japanese, QStringLiteral("--from は --to より後の日付にできません"),
                  QStringLiteral("--from must not be after --to"));
    return p;
  }
  if (folders.size() != 1) {
    p.error = tr2(japanese, QStringLiteral("--velocity には時系列データのフォルダを1つ指定してください"),
                  QStringLiteral("--velocity takes one time-series folder"));
    return p;
  }
  o.folder = folders.front();
  return p;
}

// The defaults named in both texts are set in Options and run(); a change there has to be made
// here twice.
QString help_text(bool japanese) {
  if (japanese)
    return QStringLiteral(
        "使い方: mirelo export --velocity [--from 日付 --to 日付] [--seasonal] [オプション] フォルダ\n"
        "\n"
        "フォルダの観測日の変動量データ（*.ts.cm.data.geo.tif）から，画素ごとに期間内の日付へ\n"
        "時系列グラフと同じモデルを当てはめ，変位速度（cm/年）とその標準誤差を，--seasonal では\n"
        "年周振幅（cm）とその標準誤差も，それぞれ float32 の GeoTIFF に書き出します（元データと\n"
        "同じ座標系・ジオトランスフォーム，値のない画素は NaN）．\n"
        "出力: 最初の日付_最後の日付.velocity.tif，.velocity_sigma.tif，\n"
        "      .seasonal_amplitude.tif，.seasonal_amplitude_sigma.tif\n"
        "\n"
        "オプション:\n"
        "  --from 日付, --to 日付  期間の最初と最後の日（その日を含む．YYYYMMDD または YYYY-MM-DD．\n"
        "                         既定: すべての日付）\n"
        "  --seasonal             年周・半年周の項を含むモデルで当てはめる\n"
        "  -o, --out フォルダ     出力先のフォルダ（既定: 現在のフォルダ）\n"
        "  --overwrite            既にある出力ファイルを置き換える\n"
        "  -j, --jobs 数          同時に使うスレッド数（既定: コア数）\n"
        "  -h, --help             このヘルプを表示する\n"
        "\n"
        "終了コード: 0 成功，1 失敗（標準エラーに1行），2 引数の誤り，130 中断．\n");
  return QStringLiteral(
      "Usage: mirelo export --velocity [--from DATE --to DATE] [--seasonal] [options] FOLDER\n"
      "\n"
      "Fits, at every pixel, the time-series chart's model to the dates of the span of the\n"
      "displacement files (*.ts.cm.data.geo.tif) in FOLDER, and writes the velocity (cm/year)\n"
      "and its standard error, with --seasonal also the annual amplitude (cm) and its standard\n"
      "error, each as a float32 GeoTIFF on the stack's CRS and geotransform (NaN where a pixel\n"
      "has no fit).\n"
      "Outputs: FIRST_LAST.velocity.tif, .velocity_sigma.tif,\n"
      "         .seasonal_amplitude.tif, .seasonal_amplitude_sigma.tif\n"
      "\n"
      "Options:\n"
      "  --from DATE, --to DATE first and last day of the span, included (YYYYMMDD or\n"
      "                         YYYY-MM-DD; default: every date)\n"
      "  --seasonal             fit the model with annual and semi-annual terms\n"
      "  -o, --out DIR          output folder (default: the current folder)\n"
      "  --overwrite            replace output files that exist\n"
      "  -j, --jobs N           threads (default: the cores)\n"
      "  -h, --help             show this help\n"
      "\n"
      "Exit status: 0 written, 1 failed (one line on stderr), 2 bad arguments, 130 interrupted.\n");
}

// run() pairs these names by index with its maps: velocity, its error, amplitude, its error.
// "20200101" and "20201231" give "20200101_20201231.velocity.tif" first.
QStringList output_names(const QString& first, const QString& last, bool seasonal) {
  const QString stem = first + QLatin1Char('_') + last;
  QStringList names{stem + QStringLiteral(".velocity.tif"), stem + QStringLiteral(".velocity_sigma.tif")};
  if (seasonal)
    names << stem + QStringLiteral(".seasonal_amplitude.tif") << stem + QStringLiteral(".seasonal_amplitude_sigma.tif");
  return names;
}

// Every failure returns at once; files already written by then stay where they are.
int run(const Options& options, QTextStream& out, QTextStream& err, bool japanese, std::atomic<int>& finished,
        std::atomic<int>& total) {
  const QString me = QStringLiteral("mirelo export: ");
  // Returns 1 so that callers can write "return failure(...)". simplified() folds line breaks in
  // the reason into single spaces, which keeps the message on one line.
  const auto failure = [&](const QString& what, const QString& why) {
    err << me << term(what) << QStringLiteral(": ") << term(why.simplified()) << Qt::endl;
    return 1;
  };
  const QString folder = QDir::toNativeSeparators(options.folder);
  // Also false for a regular file, which gets the same message.
  if (!QFileInfo(options.folder).isDir())
    return failure(folder, tr2(japanese, QStringLiteral("フォルダがありません"), QStringLiteral("no such folder")));
  QString why;
  const std::optional<VelocityStack> stack = open_velocity_stack(options.folder, &why);
  if (!stack) return failure(folder, why);

  VelocitySpan span;
  // Both ends become local midnight at the start of their day. An end not given keeps the default
  // of VelocitySpan.
  if (options.from) span.from_ms = double(options.from->startOfDay().toMSecsSinceEpoch());
  if (options.to) span.to_ms = double(options.to->startOfDay().toMSecsSinceEpoch());
  const VelocityModel model = options.seasonal ? VelocityModel::Seasonal : VelocityModel::Linear;
  // Indices into stack->dates, not dates. Taking front() and back() as the first and last date
  // relies on their ascending order.
  const std::vector<int> in_span = velocity_span_dates(stack->dates, span);
  const int needed = velocity_model_terms(model);
  // A fit needs at least as many dates as the model has terms. The return also keeps front() and
  // back() below from being called on an empty list.
  if (int(in_span.size()) < needed)
    return failure(folder, tr2(japanese, QStringLiteral("期間内の日付は %1 個です．当てはめには %2 個以上必要です"),
                               QStringLiteral("the span holds %1 dates; the fit needs at least %2"))
                               .arg(in_span.size())
                               .arg(needed));
  const QString first = stack->dates[size_t(in_span.front())].text;
  const QString last = stack->dates[size_t(in_span.back())].text;

  // mkpath() also succeeds when the folder is already there.
  if (!QDir().mkpath(options.out_dir) || !QFileInfo(options.out_dir).isDir())
    return failure(options.out_dir, tr2(japanese, QStringLiteral("出力先のフォルダを作れません"),
                                        QStringLiteral("cannot make the output folder")));
  // In the check that follows, exists() looks through a symbolic link and is false when its target
  // is gone; isSymLink() catches that case.
  QStringList outputs;
  for (const QString& name : output_names(first, last, options.seasonal))
    outputs << QDir(options.out_dir).filePath(name);
  // Refused before the work: an hour of fitting should not end in "exists".
  if (!options.overwrite)
    for (const QString& o : outputs)
      if (QFileInfo(o).exists() || QFileInfo(o).isSymLink())
        return failure(o, tr2(japanese, QStringLiteral("既にあります（置き換えるには --overwrite を指定）"),
                              QStringLiteral("exists (give --overwrite to replace it)")));
  // Set only after the refusals above, so a run that never starts its work leaves the count
  // untouched.
  total = int(outputs.size());

  // Has to come before the fit that uses the threads; 0 leaves the pool as it is.
  if (options.jobs > 0) WorkPool::set_shared_concurrency(options.jobs);
  // The numbered placeholders let the two languages order the facts differently with one chain of
  // arg() calls, each filling the lowest numbers still open.
  out << tr2(japanese, QStringLiteral("%1: %2 – %3 の %4 日付，%5 × %6 画素"),
             QStringLiteral("%1: %4 dates from %2 to %3, %5 x %6 pixels"))
             .arg(term(folder), first, last)
             .arg(in_span.size())
             .arg(stack->cols)
             .arg(stack->rows)
      << Qt::endl;
  int last_tenth = 0;
  const VelocityResult result = compute_velocity_maps(
      stack->dates, span, model, QRect(0, 0, stack->cols, stack->rows), nullptr, [&](int64_t done, int64_t all) {
        // Whole tenths, rounded down: 37 of 100 gives 3, printed as 30%. The max() avoids a
        // division by zero when there is nothing to do.
        const int tenth = int(done * 10 / std::max<int64_t>(all, 1));
        // Prints a line only when a new tenth is reached, so at most ten lines for a full run; 0%
        // is not shown.
        if (tenth <= last_tenth) return;
        last_tenth = tenth;
        out << tr2(japanese, QStringLiteral("読み込みと当てはめ %1%"), QStringLiteral("reading and fitting %1%"))
                   .arg(tenth * 10)
            << Qt::endl;
      });
  // No output file has been touched yet, so a failed fit leaves existing results as they were.
  if (!result.ok()) return failure(folder, result.error);

  const VelocityMaps& maps = result.maps;
  // Same order as output_names(). Without --seasonal there are only two outputs, so the amplitude
  // entries are never read. The pointers refer into result, which must outlive the loop.
  const std::vector<const std::vector<double>*> quantities{&maps.velocity, &maps.velocity_sigma, &maps.annual_amplitude,
                                                           &maps.annual_amplitude_sigma};
  const region_save::PixelBox whole{0, 0, stack->cols, stack->rows};
  for (qsizetype i = 0; i < outputs.size(); ++i) {
    const std::vector<double>& values = *quantities[size_t(i)];
    // Narrows to the float32 of the file; NaN stays NaN.
    std::vector<float> f(values.begin(), values.end());
    // Without a no-data value of its own the file declares NaN, the value of a pixel without a fit.
    const RasterBand band = RasterBand::from_floats(stack->rows, stack->cols, std::move(f));
    // Refuse is passed on although the names were checked earlier: a file may have appeared during
    // the fit, and w.exists then reports it.
    const region_save::WriteResult w = region_save::write_values_geotiff(
        outputs[i], band, whole, stack->aff, stack->crs,
        options.overwrite ? region_save::Replace::Allow : region_save::Replace::Refuse);
    if (!w.ok) {
      if (w.exists)
        return failure(outputs[i], tr2(japanese, QStringLiteral("既にあります（置き換えるには --overwrite を指定）"),
                                       QStringLiteral("exists (give --overwrite to replace it)")));
      return failure(outputs[i],
                     tr2(japanese, QStringLiteral("書き込めません: "), QStringLiteral("cannot write: ")) + w.error);
    }
    // Counted only after the write has succeeded, so an interrupted run does not count the file it
    // was working on.
    finished.fetch_add(1);
    out << QStringLiteral("-> ") << term(QDir::toNativeSeparators(outputs[i])) << Qt::endl;
  }
  return 0;
}

}  // namespace velocity_export
