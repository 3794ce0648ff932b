/*
 * Turns a span of a time-series stack's dates into a GIF or MP4 film while the window stays
 * usable. ask_and_start collects the choices and a path and hands them to start, which copies the
 * window's state into a Job and submits a task to the work pool. The task settles one colour range
 * for the span, then reads, renders, composes and encodes one date after another. Progress and
 * outcome return as queued calls on the GUI thread, where _on_finished drops _job and so ends
 * running().
 */
#include "film_export.h"

#include "layer_document.h"

#include "color_bar.h"
#include "colour_scale_rule.h"
#include "date_stepper.h"
#include "film_frame.h"
#include "log.h"
#include "qtutils.h"
#include "static_map.h"
#include "viewer.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QToolButton>

#include <exception>

// What the task needs, copied on the GUI thread when the film starts: the task never touches the
// window.
struct FilmExport::Job {
  Request request;
  // Parallel lists in the stack's order: dates[i] is the date of the file paths[i].
  QStringList dates, paths;
  TifData like;  // the window's layers: amplitude, grid, rendering options
  // The window's colour-scale row of the layer (absent for none): its automatic ends are taken
  // over the whole span, so that one scale holds every frame.
  QString key;
  // Without a row the task leaves the window's render range and colour bar as they were copied.
  std::optional<SettingRowValues> row;
  composition::Choice choice;
  QImage under;  // the map under the raster (null without one)
  ColourBarLook bar;
  QFont font;
  // Set on the GUI thread and read by the task and its parallel range scan, hence atomic.
  std::atomic<bool> cancelled{false};
};

// The exporter belongs to the viewer and the button to the date control. The button joins the
// control's row only if its layout is a QHBoxLayout. With f as the connection's context, the click
// handler is disconnected when the exporter goes.
FilmExport* FilmExport::attach(Viewer* viewer, DateStepper* stepper) {
  auto* f = new FilmExport(viewer);
  auto* button = new QToolButton(stepper);
  button->setText(ACTION_TEXT);
  button->setToolTip(QStringLiteral("表示中の時系列の観測日を GIF または MP4 の動画として保存します"));
  if (auto* row = qobject_cast<QHBoxLayout*>(stepper->layout())) row->addWidget(button);
  QObject::connect(button, &QToolButton::clicked, f, [f] { MLOG_STEP(f->ask_and_start()); });
  return f;
}

FilmExport::FilmExport(Viewer* viewer) : QObject(viewer), _viewer(viewer) {}

// The task posts calls to this object, so it must have ended before the object goes. A task no
// thread has taken yet is dropped; a running one sees the flag before its next frame and is waited
// for.
FilmExport::~FilmExport() {
  cancel();
  if (_task.valid() && !_task.cancel()) _task.wait();
}

// Only raises the flag. _job stays set, so running() holds and a new film is refused until the
// task has reported back through _on_finished.
void FilmExport::cancel() {
  if (_job) _job->cancelled = true;
}

void FilmExport::ask_and_start() {
  if (running()) return;
  const LayerDocument* doc = _viewer->document();
  if (!doc || doc->date_count() < 1) return;
  QStringList dates;
  for (int i = 0; i < doc->date_count(); ++i) dates << doc->date_at(i);
  FilmExportDialog dialog(dates, _viewer);
  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return;
  Request r = dialog.request();
  // With no format available the dialog still has its first entry selected, so the choice is
  // tested again here.
  if (!film::available(r.format)) {
    show_warning(_viewer, QStringLiteral("注意"), film::unavailable_text(r.format));
    return;
  }
  const QString ext = film::extension(r.format);
  // Names the film after the folder of the shown file: /data/stack/20230201.tif gives "stack", and
  // the proposal becomes stack_20230101-20230301.gif for that span.
  const QString stem = QFileInfo(QFileInfo(_viewer->layers().phspath).absolutePath()).fileName();
  const QString proposed =
      QDir(_viewer->save_folder().dir()).filePath(QStringLiteral("%1_%2-%3.%4").arg(stem, r.from, r.to, ext));
  QFileDialog fd(_viewer, QStringLiteral("保存"), proposed,
                 r.format == film::Format::Gif ? QStringLiteral("GIF (*.gif)") : QStringLiteral("MP4 (*.mp4)"));
  fd.setAcceptMode(QFileDialog::AcceptSave);
  fd.setFileMode(QFileDialog::AnyFile);
  fd.selectFile(proposed);
  const auto answer = dialogs().exec_file_dialog(fd);
  if (!answer || answer->files.isEmpty() || answer->files.first().isEmpty()) return;
  r.path = answer->files.first();
  if (QFileInfo(r.path).suffix().isEmpty()) r.path += QLatin1Char('.') + ext;
  QString why;
  if (!start(r, &why)) {
    show_critical(_viewer, QStringLiteral("保存エラー"), QStringLiteral("動画を保存できませんでした．\n%1").arg(why));
    return;
  }
  // _job can still be read here even if the task has already ended: _on_finished is queued and
  // cannot run before control returns to the event loop.
  auto* box = new QProgressDialog(QStringLiteral("動画を保存しています…"), QStringLiteral("キャンセル"), 0,
                                  int(_job->dates.size()), _viewer);
  box->setWindowTitle(ACTION_TEXT);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Without these two the box would reset and hide itself at the last frame, while the writer may
  // still be finishing the file.
  box->setAutoClose(false);
  box->setAutoReset(false);
  box->setMinimumDuration(0);
  connect(box, &QProgressDialog::canceled, this, &FilmExport::cancel);
  _box = box;
  box->show();
}

// Each refusal comes before _job is set, so a false return leaves the exporter idle and no
// finished signal follows.
bool FilmExport::start(const Request& r, QString* why) {
  const auto fail = [why](const QString& text) {
    if (why) *why = text;
    return false;
  };
  if (running()) return fail(QStringLiteral("動画を保存しています"));
  const LayerDocument* doc = _viewer->document();
  const TifData& layers = _viewer->layers();
  const composition::Choice choice = _viewer->tif_orvel_choice();
  if (!doc || !layers.aff || !layers.oth || !choice.kind) return fail(QStringLiteral("画像が未表示です"));
  if (!film::available(r.format)) return fail(film::unavailable_text(r.format));
  auto job = std::make_shared<Job>();
  job->request = r;
  for (int i = 0; i < doc->date_count(); ++i) {
    const QString d = doc->date_at(i);
    // YYYYMMDD texts sort as dates do, so comparing strings is enough. Both ends are included:
    // from 20230115 to 20230301 keeps 20230201 and 20230301.
    if (d >= r.from && d <= r.to) {
      job->dates << d;
      job->paths << doc->path_at(i);
    }
  }
  if (job->dates.isEmpty()) return fail(QStringLiteral("期間に観測日がありません"));
  job->like = layers;
  job->choice = choice;
  // The map is drawn once, here on the GUI thread, and shared by all frames; it stays null when
  // the blend does not use it.
  if (choice.blend != composition::BlendMode::None && _viewer->map_engine())
    job->under = film::map_under(*_viewer->map_engine(), layers);
  job->bar = _viewer->widgets().colorbar->look();
  job->key = _viewer->active_layer_key().value_or(QString()).trimmed();
  if (!job->key.isEmpty()) job->row = _viewer->colour_scale().effective_row(job->key);
  job->font = QGuiApplication::font();
  _job = job;
  _task = WorkPool::shared().submit([this, job] {
    // Every way out of the task goes through finish. The queued call runs on the GUI thread and
    // carries its own copy of the path, since _on_finished drops the job.
    const auto finish = [this, job](bool ok, const QString& reason) {
      QMetaObject::invokeMethod(
          this, [this, ok, reason, path = job->request.path] { _on_finished(ok, path, reason); }, Qt::QueuedConnection);
    };
    try {
      RenderOptions render = job->like.render_options();
      if (job->row && job->key != QLatin1String("dif")) {
        // The span's common automatic range, as `mirelo export --animate` takes it.
        std::vector<std::optional<std::pair<double, double>>> each(std::size_t(job->paths.size()));
        // Each call writes only its own slot, so the vector needs no lock. After a cancel the
        // remaining slots stay empty and the frame loop below ends the task.
        WorkPool::shared().parallel_for(int(job->paths.size()), [&](int i) {
          if (!job->cancelled) each[std::size_t(i)] = colour_scale_rule::file_automatic_range(job->paths[i], job->key);
        });
        // The union of the files' ranges: (-3, 5) and (-1, 8) give (-3, 8). Files without a range
        // are passed over, and common stays empty if none has one.
        std::optional<std::pair<double, double>> common;
        for (const auto& r : each)
          if (r)
            common = common ? std::pair{std::min(common->first, r->first), std::max(common->second, r->second)} : *r;
        const auto [mn, mx] = colour_scale_rule::scale_range(job->key, *job->row, common);
        render.min_value = mn;
        render.max_value = mx;
        // The bar must carry the same ends as the rendering, or its labels would not match the
        // frames' colours.
        job->bar.scale_min = mn;
        job->bar.scale_max = mx;
        if (mn != mx) job->bar.note.clear();
      }
      std::unique_ptr<film::FilmWriter> writer;
      const int n = int(job->paths.size());
      for (int i = 0; i < n; ++i) {
        if (job->cancelled) {
          // There is no writer yet when the cancel came before the first frame.
          if (writer) writer->cancel();
          return finish(false, QString());
        }
        DateFrame f = read_date_frame(job->paths[i]);
        if (!f.band) return finish(false, QStringLiteral("読み込めません: %1: %2").arg(job->paths[i], f.error));
        // A fresh copy for each date keeps the window's amplitude, grid and options; only the band
        // and its path are replaced.
        TifData t = job->like;
        // The amplitude and the map lie on the window's grid, so a date with another transform or
        // size cannot be laid over them and ends the film.
        if (!(f.aff == *t.aff) || f.rows != t.shape().first || f.cols != t.shape().second)
          return finish(false, QStringLiteral("グリッドが異なります: %1").arg(job->paths[i]));
        t.oth = std::move(*f.band);
        t.phspath = job->paths[i];
        t.prepare_data(render);
        const QImage picture = film::layer_picture(t, job->choice, job->under);
        const QImage frame =
            film::compose_frame(picture, film::scaled_size(picture.size(), job->request.size), job->bar,
                                film::stamp_text(job->dates[i]), job->font, job->request.format == film::Format::Mp4);
        // Opened with the first frame because the film's size is known only once a frame has been
        // composed.
        if (!writer) {
          QString why;
          writer = film::FilmWriter::open(job->request.format, job->request.path, frame.size(), job->request.fps,
                                          AtomicFile::Replace::Allow, &why);
          if (!writer) return finish(false, why);
        }
        if (!writer->add(frame)) return finish(false, writer->error());
        QMetaObject::invokeMethod(
            this, [this, i, n] { _on_progress(i + 1, n); }, Qt::QueuedConnection);
      }
      // Catches a cancel that came during the last frame, after the loop's own check. The writer
      // exists here, since start refuses a span without dates.
      if (job->cancelled) {
        writer->cancel();
        return finish(false, QString());
      }
      if (!writer->finish()) return finish(false, writer->error());
      finish(true, QString());
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failure; otherwise _on_finished would not run and
      // running() would stay true.
      finish(false, QString::fromUtf8(e.what()));
    }
  });
  return true;
}

void FilmExport::_on_progress(int done, int total) {
  // _box is null when start was called without the dialogs, or once the user has closed the box,
  // which deletes it.
  if (_box) _box->setValue(done);
  emit progress(done, total);
}

void FilmExport::_on_finished(bool ok, const QString& path, const QString& reason) {
  // Cleared before the box closes: a closing QProgressDialog emits canceled, and cancel() then
  // finds no job. Listeners to finished also see running() false and may start another film.
  _job.reset();
  _task = {};
  if (_box) _box->close();
  if (ok) {
    MLOG_INFO(QStringLiteral("saved film %1").arg(path));
    _viewer->remember_save_path(QDir::fromNativeSeparators(path));
  } else if (!reason.isEmpty()) {
    MLOG_ERROR(QStringLiteral("film failed: %1: %2").arg(path, reason));
    show_critical(_viewer, QStringLiteral("保存エラー"),
                  QStringLiteral("動画を保存できませんでした．\n%1\n%2").arg(QDir::toNativeSeparators(path), reason));
  }
  emit finished(ok, path, reason);
}

FilmExportDialog::FilmExportDialog(const QStringList& dates, QWidget* parent) : QDialog(parent) {
  setWindowTitle(FilmExport::ACTION_TEXT);
  auto* form = new QFormLayout(this);
  from = new QComboBox(this);
  to = new QComboBox(this);
  for (const QString& d : dates) {
    // The item shows the dashed date and keeps the raw YYYYMMDD as its data, which request() and
    // the order check read.
    from->addItem(date_text(d), d);
    to->addItem(date_text(d), d);
  }
  from->setCurrentIndex(0);
  // The whole span is preselected. The caller passes at least one date, so the index is 0 or more.
  to->setCurrentIndex(int(dates.size()) - 1);
  form->addRow(QStringLiteral("開始日"), from);
  form->addRow(QStringLiteral("終了日"), to);
  fps = new QSpinBox(this);
  fps->setRange(1, 60);
  fps->setValue(2);
  fps->setSuffix(QStringLiteral(" コマ/秒"));
  form->addRow(QStringLiteral("速さ"), fps);
  format = new QComboBox(this);
  format->addItem(QStringLiteral("GIF"), int(film::Format::Gif));
  format->addItem(QStringLiteral("MP4 (H.264)"), int(film::Format::Mp4));
  QStringList missing;
  auto* model = qobject_cast<QStandardItemModel*>(format->model());
  for (int i = 0; i < format->count(); ++i) {
    const auto f = film::Format(format->itemData(i).toInt());
    if (film::available(f)) continue;
    missing << film::unavailable_text(f);
    // An unavailable format stays listed but cannot be picked; the note below gives the reason.
    if (model && model->item(i)) model->item(i)->setEnabled(false);
  }
  // Selects the first available format, so MP4 at index 1 when GIF is missing.
  for (int i = 0; i < format->count(); ++i)
    if (film::available(film::Format(format->itemData(i).toInt()))) {
      format->setCurrentIndex(i);
      break;
    }
  form->addRow(QStringLiteral("形式"), format);
  size = new QSpinBox(this);
  size->setRange(0, 8192);
  size->setSingleStep(100);
  // Shown in place of the minimum, 0, which stands for the raster's own size.
  size->setSpecialValueText(QStringLiteral("元の大きさ"));
  size->setSuffix(QStringLiteral(" 画素（長辺）"));
  form->addRow(QStringLiteral("大きさ"), size);
  note = new QLabel(missing.join(QLatin1Char('\n')), this);
  note->setVisible(!missing.isEmpty());
  form->addRow(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    // OK does nothing while the start lies after the end. Equal dates pass and make a film of one
    // frame.
    if (from->currentData().toString() <= to->currentData().toString()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

// Leaves path empty; ask_and_start fills it after the save dialog.
FilmExport::Request FilmExportDialog::request() const {
  FilmExport::Request r;
  r.from = from->currentData().toString();
  r.to = to->currentData().toString();
  r.format = film::Format(format->currentData().toInt());
  r.fps = fps->value();
  r.size = size->value();
  return r;
}
