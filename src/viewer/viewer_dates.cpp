// Dates of a time-series stack on the map: the date control and the swap of the phase layer's
// values for another date's, without the loading flow's questions.
#include "date_stepper.h"
#include "exact_figures.h"
#include "image_viewer.h"
#include "location_registration_controller.h"
#include "log.h"
#include "special_menu.h"
#include "viewer.h"

#include <QFileInfo>
#include <QStatusBar>

void Viewer::_create_date_stepper() {
  date_stepper = new DateStepper(this);
  date_stepper->hide();
  date_stepper->watch_keys(viewer);
  connect(date_stepper, &DateStepper::date_chosen, this, [this](const QString& date, const QString& path) {
    if (show_date_file(path)) {
      // Only the window where the step was taken reports it: a followed step never comes back.
      if (sync && dates_synced()) emit datesync(vid, date_stack(), date);
      return;
    }
    // The date could not be shown: the control goes back to the one that is.
    date_stepper->pause();
    date_stepper->mark_index(_date_index(tifdata.phspath));
  });
}

int Viewer::_date_index(const QString& path) const {
  for (int i = 0; date_stepper && i < date_stepper->count(); ++i)
    if (QFileInfo(date_stepper->path_at(i)) == QFileInfo(path)) return i;
  return -1;
}

void Viewer::_sync_date_stepper() {
  if (!date_stepper) return;
  date_stepper->read_ahead.clear();
  if (!tsok) {
    date_stepper->set_dates({}, QString());
    date_stepper->hide();
    if (locreg) locreg->set_map_date(QString());
    return;
  }
  date_stepper->set_dates(locreg->model->get_real_dates(), tifdata.phspath);
  date_stepper->show();
  locreg->set_show_date([this](const QString& date) { show_date(date); });
  const int i = date_stepper->index();
  locreg->set_map_date(date_stepper->date_at(i));
  date_stepper->read_ahead.request(date_stepper->ahead_path());
}

bool Viewer::show_date(const QString& date) {
  if (!date_stepper) return false;
  const int i = date_stepper->index_of_date(date);
  if (i < 0) return false;
  if (i == date_stepper->index()) return true;
  // Through the control, so that its slider, label and the window agree.
  date_stepper->set_index(i);
  return date_stepper->index() == i && QFileInfo(tifdata.phspath) == QFileInfo(date_stepper->path_at(i));
}

QString Viewer::date_stack() const {
  if (!tsok || !date_stepper || date_stepper->index() < 0) return {};
  // The folder names the stack: windows that opened it by other paths (links) still meet.
  return QFileInfo(tifdata.phspath).canonicalPath();
}

bool Viewer::set_stack_date(const QString& stack, const QString& date) {
  if (stack.isEmpty() || date_stack() != stack) return false;
  const int i = date_stepper->index_of_date(date);
  if (i < 0) return false;
  // The window that stepped leads: this one's own play would pull the group apart.
  date_stepper->pause();
  return i == date_stepper->index() || show_date_file(date_stepper->path_at(i));
}

bool Viewer::show_date_file(const QString& path) {
  if (!tsok || !tifdata.oth || !tifdata.aff || !date_stepper) return false;
  if (QFileInfo(path) == QFileInfo(tifdata.phspath)) return true;
  DateFrame f = date_stepper->read_ahead.take(path);
  const QString name = QFileInfo(path).fileName();
  if (!f.band) {
    MLOG_WARNING(QStringLiteral("Cannot read date file %1: %2").arg(path, f.error));
    statusbar->showMessage(QStringLiteral("読み込めません: %1").arg(name));
    return false;
  }
  const auto [rows, cols] = tifdata.shape();
  if (!(f.aff == *tifdata.aff) || f.rows != rows || f.cols != cols || f.crs != tifdata.crs) {
    statusbar->showMessage(QStringLiteral("グリッドが異なるため表示できません: %1").arg(name));
    return false;
  }
  tifdata.oth = std::move(*f.band);
  tifdata.phspath = path;
  _last_phase_path = path;
  menu1->set_phase_label(path);
  // A pass for the date shown before ends; one for the amplitude goes on.
  _exact_figures->retain(tifdata.pending_figures());
  // As after a colour change: the window's scale renders the new values; view and pins stay.
  update_settings();
  _want_exact_figures();
  update_window_title();
  locreg->set_datadir(path);
  const int i = _date_index(path);
  date_stepper->mark_index(i);
  locreg->set_map_date(date_stepper->date_at(i));
  // The date that comes next on the way the user is going is read while this one is looked at.
  date_stepper->read_ahead.request(date_stepper->ahead_path());
  return true;
}
