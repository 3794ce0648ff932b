/*
 * Turns a folder of dated displacement data into one film, a frame per observation date. After the
 * input and the target name have been checked, the colour range common to the chosen dates is
 * worked out, and frames are rendered on the shared work pool a few ahead of the writer. The
 * calling thread takes them back in submission order, so the film runs in date order however the
 * tasks finish. The tasks refer to locals of the calling function, so each exit taken while some
 * are outstanding must first drain the queue.
 */
#include "animate_export.h"

#include "batch_export.h"
#include "film_frame.h"
#include "film_writer.h"
#include "log.h"
#include "work_pool.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include <deque>
#include <exception>
#include <memory>
#include <optional>

namespace animate_export {

namespace {

// Where one `.arg` call follows the choice, both texts must carry the same place markers.
QString tr2(bool japanese, const QString& ja, const QString& en) {
  return japanese ? ja : en;
}

// Filled by one pool task and read by the writing loop only after waiting for that task. A
// non-empty `error` marks a failed frame, whose image is not used.
struct Frame {
  QImage image;
  QString error;
  int missing_tiles = 0;
};

}  // namespace

// `options.animate` must hold a format, as it is dereferenced unchecked. `first` and `last` are
// the dates really found, not the limits asked for.
QString output_path(const QString& folder, const QString& first, const QString& last, const ExportOptions& options) {
  // Cleaning drops a trailing slash, which would leave the file name empty: "/data/stack/" gives
  // "stack". Making the path absolute first gives "." a name too.
  const QString stem = QFileInfo(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())).fileName();
  return QDir(options.out_dir)
      .filePath(QStringLiteral("%1_%2-%3.%4").arg(stem, first, last, film::extension(*options.animate)));
}

// Returns 0 on success, 2 when the first input is no folder (an empty list included), and 1 for
// every other failure reported here.
int run(const ExportOptions& options, const CommonSettings& settings, const SystemSettings& sysconf, QTextStream& out,
        QTextStream& err, bool japanese) {
  const QString me = QStringLiteral("mirelo export: ");
  const auto line = [&](const QString& text) { err << me << mlog::escape_controls(text) << Qt::endl; };
  const QString folder = options.files.value(0);
  if (!QFileInfo(folder).isDir()) {
    line(tr2(japanese, QStringLiteral("%1 はフォルダではありません").arg(folder),
             QStringLiteral("%1 is not a folder").arg(folder)));
    return 2;
  }
  const QMap<QString, QString> dates = film::stack_dates(folder);
  if (dates.isEmpty()) {
    line(tr2(japanese, QStringLiteral("%1 に観測日の変動量データがありません").arg(folder),
             QStringLiteral("%1 holds no time-series dates").arg(folder)));
    return 1;
  }
  const QStringList chosen = film::span(dates, options.from, options.to);
  if (chosen.isEmpty()) {
    line(tr2(japanese, QStringLiteral("%1 から %2 までの観測日がありません（%3 から %4）"),
             QStringLiteral("no date from %1 to %2 (the stack runs from %3 to %4)"))
             .arg(options.from.isEmpty() ? dates.firstKey() : options.from,
                  options.to.isEmpty() ? dates.lastKey() : options.to, dates.firstKey(), dates.lastKey()));
    return 1;
  }
  const film::Format format = *options.animate;
  const QString target = output_path(folder, chosen.first(), chosen.last(), options);
  if (!QDir().mkpath(options.out_dir)) {
    line(tr2(japanese, QStringLiteral("出力先のフォルダを作れません: %1"),
             QStringLiteral("cannot make the output folder %1"))
             .arg(options.out_dir));
    return 1;
  }
  // Checked before any rendering, to fail early; the writer is given the same rule again when it
  // opens the target.
  if (!options.overwrite && QFileInfo::exists(target)) {
    line(tr2(japanese, QStringLiteral("%1 は既にあります（置き換えるには --overwrite を指定）"),
             QStringLiteral("%1 exists (give --overwrite to replace it)"))
             .arg(QDir::toNativeSeparators(target)));
    return 1;
  }

  QStringList paths;
  // `paths` runs parallel to `chosen`: index i means the same date in both.
  for (const QString& d : chosen) paths << dates.value(d);
  // One scale for every frame: the span's common range, as --range common gives it.
  ExportOptions o = options;
  o.range = ExportOptions::Range::Common;
  const batch_export::CommonRanges common = batch_export::common_ranges(paths);
  const QFont font = QGuiApplication::font();
  const bool even = format == film::Format::Mp4;

  // Runs on pool threads, several at once, so it only reads what it captures. Failures come back
  // in `error`.
  const auto make = [&, common](int i) {
    Frame f;
    QString why;
    auto r = batch_export::render_file(paths[i], o, settings, sysconf, &why, japanese, &common);
    if (!r) {
      f.error = why;
      return f;
    }
    const QImage picture = r->picture.rows(0, r->picture.height);
    if (picture.isNull()) {
      f.error = tr2(japanese, QStringLiteral("画像を作れません"), QStringLiteral("cannot make the picture"));
      return f;
    }
    f.missing_tiles = int(r->missing_tiles.size());
    f.image = film::compose_frame(picture, film::scaled_size(picture.size(), options.size),
                                  batch_export::colour_bar_look(r->bar), film::stamp_text(chosen[i]), font, even);
    return f;
  };

  // Frames are made a few ahead on the work pool and written in date order here.
  WorkPool& pool = WorkPool::shared();
  // Bounds the memory held in pictures: with a concurrency of 8, at most 8 frames are queued
  // besides the one being written.
  const int ahead = std::max(2, pool.concurrency());
  const int n = int(paths.size());
  std::deque<std::pair<WorkPool::Task, std::shared_ptr<Frame>>> queue;
  int submitted = 0;
  const auto refill = [&] {
    while (submitted < n && int(queue.size()) < ahead) {
      // The slot is owned by both the task and the queue, so it outlives whichever lets go first.
      auto slot = std::make_shared<Frame>();
      const int i = submitted++;
      queue.emplace_back(pool.submit([slot, i, &make] {
        // An exception becomes this frame's error, so the loop reports it under the right date.
        try {
          *slot = make(i);
        } catch (const std::exception& e) {
          slot->error = QString::fromUtf8(e.what()).simplified();
        }
      }),
                         slot);
    }
  };
  // A task that can no longer be cancelled is waited for, because it still uses `make` and the
  // locals behind it.
  const auto drain = [&] {
    for (auto& [task, slot] : queue)
      if (!task.cancel()) task.wait();
    queue.clear();
  };

  std::unique_ptr<film::FilmWriter> writer;
  QSize size;
  int missing = 0;
  refill();
  for (int i = 0; i < n; ++i) {
    // Copied, not referenced: the pop destroys the queue's element. The front exists for every i,
    // since a refill follows each pop while dates remain.
    auto [task, slot] = queue.front();
    queue.pop_front();
    task.wait();
    // Refilled before the frame is written, so the pool keeps rendering meanwhile.
    refill();
    const QString input = QDir::toNativeSeparators(paths[i]);
    const auto fail = [&](const QString& why) {
      out << QStringLiteral("[%1/%2] ").arg(i + 1).arg(n) << mlog::escape_controls(input)
          << tr2(japanese, QStringLiteral(" 失敗"), QStringLiteral(" failed")) << Qt::endl;
      line(input + QStringLiteral(": ") + why);
      drain();
      if (writer) writer->cancel();
      return 1;
    };
    if (!slot->error.isEmpty()) return fail(slot->error);
    // Opened only now because the film's size is that of the first finished picture; if that frame
    // fails, no writer is ever opened.
    if (!writer) {
      size = slot->image.size();
      QString why;
      bool exists = false;
      writer = film::FilmWriter::open(format, target, size, options.fps,
                                      options.overwrite ? AtomicFile::Replace::Allow : AtomicFile::Replace::Refuse,
                                      &why, &exists);
      if (!writer) {
        drain();
        line(tr2(japanese, QStringLiteral("書き込めません: %1: %2"), QStringLiteral("cannot write %1: %2"))
                 .arg(QDir::toNativeSeparators(target), why));
        return 1;
      }
    }
    if (slot->image.size() != size)
      return fail(tr2(japanese, QStringLiteral("ほかの観測日と画像の大きさが違います"),
                      QStringLiteral("the picture's size differs from the other dates'")));
    if (!writer->add(slot->image))
      return fail(tr2(japanese, QStringLiteral("書き込めません: %1: %2"), QStringLiteral("cannot write %1: %2"))
                      .arg(QDir::toNativeSeparators(target), writer->error()));
    // Summed over frames, not distinct tiles: 2 tiles missing on each of 12 dates count as 24.
    missing += slot->missing_tiles;
    out << QStringLiteral("[%1/%2] ").arg(i + 1).arg(n) << film::stamp_text(chosen[i]) << QLatin1Char(' ')
        << mlog::escape_controls(input) << Qt::endl;
  }
  // No drain is needed here: the loop has taken and awaited all n tasks. The writer exists because
  // `chosen` was not empty.
  if (!writer->finish()) {
    line(tr2(japanese, QStringLiteral("書き込めません: %1: %2"), QStringLiteral("cannot write %1: %2"))
             .arg(QDir::toNativeSeparators(target), writer->error()));
    return 1;
  }
  QString note;
  if (missing > 0)
    note =
        tr2(japanese, QStringLiteral("（地図タイル のべ %1 枚なし）"), QStringLiteral(" (%1 map tiles missing in all)"))
            .arg(missing);
  out << QStringLiteral("-> ") << mlog::escape_controls(QDir::toNativeSeparators(target)) << note << Qt::endl;
  return 0;
}

}  // namespace animate_export
