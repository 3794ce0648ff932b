// Dates of a time-series stack on the map: the date control over the document's dates, and what the
// window does once the document shows another date (the phase layer's values swapped for that
// date's, without the loading flow's questions).
#include "date_stepper.h"
#include "film_export.h"
#include "layer_document.h"
#include "location_registration_controller.h"
#include "log.h"
#include "special_menu.h"
#include "viewer.h"

#include <QFileInfo>
#include <QStatusBar>

void Viewer::_create_date_stepper() {
  date_stepper = new DateStepper(_doc, this);
  date_stepper->hide();
  date_stepper->watch_keys(viewer);
  FilmExport::attach(this, date_stepper);
  connect(date_stepper, &DateStepper::date_asked, this, [this](int i) {
    // The date could not be shown: the control stops where it is.
    if (!_show_date_index(i, false)) date_stepper->pause();
  });
  connect(_doc, &LayerDocument::date_changed, this, &Viewer::_date_shown);
}

bool Viewer::_show_date_index(int i, bool followed) {
  if (!tsok) return false;
  QString detail;
  const LayerDocument::DateStep r = _doc->show_date_at(i, followed, &detail);
  const QString path = _doc->path_at(i);
  const QString name = QFileInfo(path).fileName();
  switch (r) {
    case LayerDocument::DateStep::Shown:
    case LayerDocument::DateStep::Same:
      return true;
    case LayerDocument::DateStep::NoDate:
      return false;
    case LayerDocument::DateStep::Unreadable:
      MLOG_WARNING(QStringLiteral("Cannot read date file %1: %2").arg(path, detail));
      statusbar->showMessage(QStringLiteral("読み込めません: %1").arg(name));
      return false;
    case LayerDocument::DateStep::OtherGrid:
      statusbar->showMessage(QStringLiteral("グリッドが異なるため表示できません: %1").arg(name));
      return false;
  }
  return false;
}

void Viewer::_date_shown(const QString& date, const QString& path, bool followed) {
  menu1->set_phase_label(path);
  // As after a colour change: the window's scale renders the new values; view and pins stay.
  update_settings();
  _want_exact_figures();
  update_window_title();
  locreg->set_datadir(path);
  locreg->set_map_date(date);
  // Only the window where the step was taken reports it: a followed step never comes back.
  if (sync && dates_synced() && !followed) emit datesync(vid, date_stack(), date);
}

void Viewer::_sync_date_stepper() {
  if (!tsok) {
    _doc->set_stack({});
    date_stepper->hide();
    if (locreg) locreg->set_map_date(QString());
    return;
  }
  _doc->set_stack(locreg->model()->get_real_dates());
  date_stepper->show();
  locreg->set_show_date([this](const QString& date) { show_date(date); });
  locreg->set_map_date(_doc->date_at(_doc->date_index()));
}

bool Viewer::show_date(const QString& date) {
  const int i = _doc->index_of_date(date);
  if (i < 0) return false;
  if (i == _doc->date_index()) return true;
  if (_show_date_index(i, false)) return true;
  date_stepper->pause();
  return false;
}

QString Viewer::date_stack() const {
  if (!tsok) return {};
  return _doc->stack();
}

bool Viewer::set_stack_date(const QString& stack, const QString& date) {
  if (stack.isEmpty() || date_stack() != stack) return false;
  const int i = _doc->index_of_date(date);
  if (i < 0) return false;
  // The window that stepped leads: this one's own play would pull the group apart.
  date_stepper->pause();
  return _show_date_index(i, true);
}
