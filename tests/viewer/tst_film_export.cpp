// 「動画として保存」 of a window on a time-series stack: every frame holds the window's whole-image
// save of its date (a GIF exactly, an MP4 within the codec's error), made on the work pool while
// the window goes on; cancelling or closing the window leaves no file; the dialog's choices.
#include "date_stepper.h"
#include "film_decode.h"
#include "film_export.h"
#include "film_frame.h"
#include "geotiff_fixtures.h"
#include "scripted_dialogs.h"
#include "test_main.h"
#include "viewer.h"
#include "viewer_test_settings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>

using namespace geotiff_fixtures;

Q_DECLARE_METATYPE(film::Format)

namespace {

// Dates whose values all run from -5 to 5 (the two first pixels), so that the window's automatic
// scale is one for every date and a save of each date shows the colours a film of one scale has.
struct Stack {
  QTemporaryDir dir;
  Grid g = Grid{}.resized(48, 64);
  QStringList dates, paths;
  // With `widening`, date k runs from -(k + 1) to k + 1 instead: each date has a scale of its own.
  explicit Stack(int n, bool widening = false) {
    QDate d(2023, 1, 5);
    for (int k = 0; k < n; ++k, d = d.addDays(12)) {
      std::vector<double> v(g.size());
      for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
          v[size_t(r) * size_t(g.cols) + size_t(c)] =
              std::clamp(std::sin(0.1 * c + 0.4 * k) * 2 + (r - 24) * 0.05 * k, -4.5, 4.5);
      const double end = widening ? k + 1.0 : 5.0;
      if (widening)
        for (double& x : v) x *= end / 5.0;
      v[0] = -end;
      v[1] = end;
      dates << d.toString(QStringLiteral("yyyyMMdd"));
      paths << write_single(dir.path(), ts_name(QStringLiteral("20230101"), dates.last()), g, v);
    }
  }
};

std::unique_ptr<Viewer> open_stack(const Stack& s) {
  auto v = std::make_unique<Viewer>(nullptr, 0, small_tile_settings());
  v->show();
  v->dropped_file(s.paths[0]);
  return v;
}

QToolButton* film_button(Viewer& v) {
  const auto buttons = v.widgets().date_stepper->findChildren<QToolButton*>();
  for (QToolButton* b : buttons)
    if (b->text() == FilmExport::ACTION_TEXT) return b;
  return nullptr;
}

// The window's 「画像全体を保存」 of the date shown, as a PNG at `path`.
bool whole_image_save(Viewer& v, ScriptedDialogs& d, const QString& path) {
  d.push_file(FileDialogAnswer{{path}, QString()});
  d.push_button(QMessageBox::No);  // no colour bar
  emit v.widgets().save_list->itemClicked(v.widgets().save_list->item(0));
  return QFile::exists(path);
}

}  // namespace

class TstFilmExport : public QObject {
  Q_OBJECT

 private slots:
  void frames_are_the_window_pictures_data() {
    QTest::addColumn<film::Format>("format");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("size");
    QTest::newRow("gif, whole stack") << film::Format::Gif << 0 << 5 << 0;
    QTest::newRow("gif, three dates") << film::Format::Gif << 1 << 3 << 0;
    // 4:2:0 colour: the film is made larger, where the codec's error is that of a watched film.
    QTest::newRow("mp4, whole stack") << film::Format::Mp4 << 0 << 5 << 192;
  }
  void frames_are_the_window_pictures() {
    QFETCH(film::Format, format);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(int, size);
    if (!film::available(format)) QSKIP("this build cannot write the format");
    Stack s(5);
    ScopedDialogs d;
    auto v = open_stack(s);
    QVERIFY(v->shows_time_series());
    QToolButton* button = film_button(*v);
    QVERIFY(button);
    auto* job = v->findChild<FilmExport*>();
    QVERIFY(job);
    QSignalSpy progress(job, &FilmExport::progress);
    QSignalSpy finished(job, &FilmExport::finished);

    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("film.") + film::extension(format));
    d->push_dialog([&](QDialog& dialog) {
      auto* f = qobject_cast<FilmExportDialog*>(&dialog);
      if (!f) return int(QDialog::Rejected);
      f->from->setCurrentIndex(first);
      f->to->setCurrentIndex(first + count - 1);
      f->format->setCurrentIndex(f->format->findData(int(format)));
      f->size->setValue(size);
      return int(QDialog::Accepted);
    });
    d->push_file(FileDialogAnswer{{target}, QString()});
    button->click();
    // The click returns while the film is being made on the pool.
    QVERIFY(job->running() || !finished.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QVERIFY2(finished.first().at(0).toBool(), qPrintable(finished.first().at(2).toString()));
    QCOMPARE(progress.size(), count);
    QVERIFY(!job->running());

    const QList<QImage> frames = film_decode::frames(target, format);
    QCOMPARE(frames.size(), count);
    for (int i = 0; i < count; ++i) {
      QVERIFY(v->show_date(s.dates[first + i]));
      const QString png = out.filePath(QStringLiteral("date%1.png").arg(i));
      QVERIFY(whole_image_save(*v, *d, png));
      QImage picture = QImage(png).convertToFormat(QImage::Format_RGB32);
      if (size > 0)
        picture =
            picture.scaled(film::scaled_size(picture.size(), size), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      const QImage part = frames[i].copy(QRect(QPoint(0, 0), picture.size()));
      if (format == film::Format::Gif) {
        const QString diff = film_decode::first_difference(picture, part);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("frame %1: %2").arg(i).arg(diff)));
      } else {
        const double db = film_decode::psnr(picture, part);
        QVERIFY2(db > 35, qPrintable(QStringLiteral("frame %1: PSNR %2 dB").arg(i).arg(db)));
      }
    }
    QVERIFY(frames.first() != frames.last());
  }

  // Dates of different ranges share one scale in the film: the span's, which the window shows for
  // the widest date by itself and for the others once its scale is set to those ends by hand.
  void one_scale_over_the_span() {
    if (!film::available(film::Format::Gif)) QSKIP("no GIF in this build");
    Stack s(4, true);
    ScopedDialogs d;
    auto v = open_stack(s);
    auto* job = v->findChild<FilmExport*>();
    QVERIFY(job);
    QSignalSpy finished(job, &FilmExport::finished);
    QTemporaryDir out;
    FilmExport::Request r;
    r.from = s.dates.first();
    r.to = s.dates.last();
    r.path = out.filePath(QStringLiteral("film.gif"));
    QVERIFY(job->start(r));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
    QVERIFY(finished.first().at(0).toBool());
    const QList<QImage> frames = film_decode::frames(r.path, film::Format::Gif);
    QCOMPARE(frames.size(), 4);

    QVERIFY(v->show_date(s.dates.last()));
    QVERIFY(whole_image_save(*v, *d, out.filePath(QStringLiteral("last.png"))));
    const QImage last = QImage(out.filePath(QStringLiteral("last.png"))).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(film_decode::first_difference(last, frames.last().copy(QRect(QPoint(0, 0), last.size()))), QString());

    QVERIFY(v->show_date(s.dates.first()));
    QVERIFY(whole_image_save(*v, *d, out.filePath(QStringLiteral("own.png"))));
    const QImage own = QImage(out.filePath(QStringLiteral("own.png"))).convertToFormat(QImage::Format_RGB32);
    QVERIFY(film_decode::first_difference(own, frames.first().copy(QRect(QPoint(0, 0), own.size()))) != QString());
    SettingRowValues row = v->colour_scale().initial_row(QStringLiteral("ts"));
    row.min_value = -4;
    row.max_value = 4;
    v->set_colour_override(QStringLiteral("ts"), row);
    QVERIFY(whole_image_save(*v, *d, out.filePath(QStringLiteral("first.png"))));
    const QImage first = QImage(out.filePath(QStringLiteral("first.png"))).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(film_decode::first_difference(first, frames.first().copy(QRect(QPoint(0, 0), first.size()))), QString());
  }

  // A cancelled film and a window closed while its film is made leave neither film nor temporary.
  void cancel_or_close_leaves_no_file_data() {
    QTest::addColumn<bool>("close_window");
    QTest::newRow("cancel") << false;
    QTest::newRow("close the window") << true;
  }
  void cancel_or_close_leaves_no_file() {
    QFETCH(bool, close_window);
    if (!film::available(film::Format::Gif)) QSKIP("no GIF in this build");
    Stack s(40);
    ScopedDialogs d;
    auto v = open_stack(s);
    auto* job = v->findChild<FilmExport*>();
    QVERIFY(job);
    QSignalSpy finished(job, &FilmExport::finished);
    QTemporaryDir out;
    FilmExport::Request r;
    r.from = s.dates.first();
    r.to = s.dates.last();
    r.size = 1024;  // frames that take a while
    r.path = out.filePath(QStringLiteral("film.gif"));
    QVERIFY(job->start(r));
    if (close_window) {
      v.reset();
    } else {
      job->cancel();
      QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);
      QCOMPARE(finished.first().at(0).toBool(), false);
      QCOMPARE(finished.first().at(2).toString(), QString());
    }
    QVERIFY(QDir(out.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
  }

  // The span runs over the stack's dates; a format this build lacks cannot be chosen and is said.
  void dialog_choices() {
    const QStringList dates{QStringLiteral("20230105"), QStringLiteral("20230117"), QStringLiteral("20230129")};
    FilmExportDialog dialog(dates);
    QCOMPARE(dialog.from->count(), 3);
    QCOMPARE(dialog.from->itemText(1), QStringLiteral("2023-01-17"));
    QCOMPARE(dialog.request().from, dates.first());
    QCOMPARE(dialog.request().to, dates.last());
    auto* model = qobject_cast<QStandardItemModel*>(dialog.format->model());
    QVERIFY(model);
    bool all = true;
    for (int i = 0; i < dialog.format->count(); ++i) {
      const auto f = film::Format(dialog.format->itemData(i).toInt());
      QCOMPARE(model->item(i)->isEnabled(), film::available(f));
      all = all && film::available(f);
      if (!film::available(f)) QVERIFY(dialog.note->text().contains(film::unavailable_text(f)));
    }
    QCOMPARE(dialog.note->isVisibleTo(&dialog), !all);
    // A span that runs backwards is not taken.
    dialog.from->setCurrentIndex(2);
    dialog.to->setCurrentIndex(0);
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible() || dialog.result() != QDialog::Accepted);
  }
};

MIRELO_TEST_MAIN(TstFilmExport)
#include "tst_film_export.moc"
