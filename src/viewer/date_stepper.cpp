/*
 * Steps through a series of dated rasters and reads their files, ahead of time if asked.
 * read_date_frame loads one file; DateReadAhead runs its reader on the shared pool for one path at
 * a time, with request starting a read and take collecting it or reading on the spot. DateStepper
 * ties slider, arrow keys and play timer to one current index: set_index moves it and emits
 * date_chosen, while mark_index only updates the display. Signal blockers keep the widget's own
 * updates from coming back as user input.
 */
#include "date_stepper.h"

#include "tifdata.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <gdal_priv.h>

#include <algorithm>
#include <utility>
#include <cmath>

// A failure is reported in error. The path is set in every case, and the georeference and size
// stay filled in when only the band fails.
DateFrame read_date_frame(const QString& path) {
  DateFrame f;
  f.path = path;
  QString err;
  const auto opened = TifData::open(path, &err);
  if (!opened) {
    f.error = err;
    return f;
  }
  f.aff = opened->aff;
  f.crs = opened->crs;
  f.rows = opened->rows;
  f.cols = opened->cols;
  GDALRasterBand* b = opened->ds->GetRasterCount() >= 1 ? opened->ds->GetRasterBand(1) : nullptr;
  if (!b) {
    f.error = QStringLiteral("band 1 is missing");
    return f;
  }
  f.band = RasterBand::read(b, &err);
  if (!f.band) f.error = err;
  return f;
}

// ---- read-ahead ----------------------------------------------------------------------------------

// Written by the pool's task, read only after the task has been waited for.
struct DateReadAhead::Slot {
  DateFrame frame;
};

DateReadAhead::DateReadAhead(Reader reader) : _reader(std::move(reader)) {}

DateReadAhead::~DateReadAhead() {
  clear();
}

void DateReadAhead::clear() {
  // A read nobody started is dropped; one running is let finish (it fills its own slot only).
  if (_task.valid() && !_task.cancel()) _task.wait();
  _task = {};
  _slot.reset();
  _path.clear();
}

void DateReadAhead::request(const QString& path) {
  if (path == _path) return;
  clear();
  if (path.isEmpty()) return;
  _path = path;
  _slot = std::make_shared<Slot>();
  // The task holds its own copies of the slot pointer, the reader and the path, so it uses no
  // member of this object.
  _task = WorkPool::shared().submit([slot = _slot, reader = _reader, path] { slot->frame = reader(path); });
}

DateFrame DateReadAhead::take(const QString& path) {
  if (!_path.isEmpty() && path == _path) {
    // The wait must come before the frame is moved out, as the task may still be writing it. The
    // path is then forgotten, so a second take of it reads the file again.
    _task.wait();
    const std::shared_ptr<Slot> slot = std::exchange(_slot, nullptr);
    _task = {};
    _path.clear();
    return std::move(slot->frame);
  }
  // No read for this path is pending: drop or finish any other one, then read on the calling
  // thread.
  clear();
  return _reader(path);
}

// ---- the control ---------------------------------------------------------------------------------

QString date_text(const QString& d) {
  // 20240131 becomes 2024-01-31; text of any other length is returned as it is.
  if (d.size() != 8) return d;
  return d.left(4) + QLatin1Char('-') + d.mid(4, 2) + QLatin1Char('-') + d.mid(6, 2);
}

DateStepper::DateStepper(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  row->setSpacing(6);
  play_button = new QToolButton(this);
  play_button->setCheckable(true);
  play_button->setText(QStringLiteral("▶"));
  play_button->setToolTip(QStringLiteral("日付を順に表示／停止"));
  slider = new QSlider(Qt::Horizontal, this);
  slider->setPageStep(1);
  // The canvas keeps the keys: the slider steps through them by the watch below.
  slider->setFocusPolicy(Qt::NoFocus);
  date_label = new QLabel(this);
  date_label->setMinimumWidth(date_label->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 (000/000)")));
  pace_box = new QDoubleSpinBox(this);
  pace_box->setRange(0.1, 60.0);
  pace_box->setSingleStep(0.5);
  pace_box->setDecimals(1);
  pace_box->setValue(1.0);
  pace_box->setSuffix(QStringLiteral(" 秒"));
  pace_box->setToolTip(QStringLiteral("再生の間隔"));
  row->addWidget(play_button);
  row->addWidget(slider, 1);
  row->addWidget(date_label);
  row->addWidget(pace_box);
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, &DateStepper::_tick);
  connect(slider, &QSlider::valueChanged, this, [this](int v) { set_index(v); });
  connect(play_button, &QToolButton::toggled, this, [this](bool on) { on ? play() : pause(); });
  connect(pace_box, &QDoubleSpinBox::valueChanged, this,
          [this](double s) { _timer->setInterval(int(std::lround(s * 1000))); });
  // The pace box got its value before its signal was connected, so the matching interval of 1 s is
  // set by hand.
  _timer->setInterval(1000);
}

void DateStepper::set_dates(const QMap<QString, QString>& dates, const QString& current_path) {
  pause();
  // keys() and values() come in the same order, sorted by key, so one index serves both lists.
  _dates = dates.keys();
  _paths = dates.values();
  const QString current = QFileInfo(current_path).absoluteFilePath();
  _index = -1;
  _direction = 1;
  for (int i = 0; i < count(); ++i)
    if (QFileInfo(_paths[i]).absoluteFilePath() == current) _index = i;
  const QSignalBlocker block(slider);
  slider->setRange(0, std::max(0, count() - 1));
  slider->setValue(std::max(0, _index));
  slider->setEnabled(count() > 1);
  play_button->setEnabled(count() > 1);
  _show_label();
}

void DateStepper::mark_index(int i) {
  if (i < 0 || i >= count()) return;
  if (_index >= 0 && i != _index) _direction = i < _index ? -1 : 1;
  _index = i;
  const QSignalBlocker block(slider);
  slider->setValue(i);
  _show_label();
}

// Gives the neighbour in the direction of the last move, or the other one at an end of the list:
// of 5 dates, index 4 reached going forward gives 3. With no current date or fewer than two dates
// it is −1.
int DateStepper::ahead_index() const {
  if (_index < 0 || count() < 2) return -1;
  const int ahead = _index + _direction;
  return ahead >= 0 && ahead < count() ? ahead : _index - _direction;
}

bool DateStepper::set_index(int i) {
  if (count() == 0) return false;
  i = std::clamp(i, 0, count() - 1);
  if (i == _index) return false;
  // The index moves before the signal, so receivers already see the new date.
  mark_index(i);
  emit date_chosen(_dates[i], _paths[i]);
  return true;
}

void DateStepper::_show_label() {
  date_label->setText(_index < 0
                          ? QStringLiteral("----------")
                          : QStringLiteral("%1 (%2/%3)").arg(date_text(_dates[_index])).arg(_index + 1).arg(count()));
}

void DateStepper::play() {
  if (count() < 2) return;
  // From the last date, playing starts again at the first.
  if (_index >= count() - 1) set_index(0);
  if (!_timer->isActive()) {
    _timer->start();
    emit playing_changed(true);
  }
  const QSignalBlocker block(play_button);
  play_button->setChecked(true);
  play_button->setText(QStringLiteral("❚❚"));
}

void DateStepper::pause() {
  const bool was = _timer->isActive();
  _timer->stop();
  const QSignalBlocker block(play_button);
  play_button->setChecked(false);
  play_button->setText(QStringLiteral("▶"));
  if (was) emit playing_changed(false);
}

bool DateStepper::playing() const {
  return _timer->isActive();
}

double DateStepper::pace() const {
  return pace_box->value();
}

void DateStepper::set_pace(double seconds) {
  // Going through the box limits the pace to 0.1 … 60 s, and its signal sets the timer.
  pace_box->setValue(seconds);
}

void DateStepper::_tick() {
  step(1);
  // Stops on arriving at the last date, not one interval later.
  if (_index >= count() - 1) pause();
}

void DateStepper::watch_keys(QWidget* w) {
  w->installEventFilter(this);
}

bool DateStepper::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && isVisibleTo(window()) && count() > 0) {
    auto* k = static_cast<QKeyEvent*>(event);
    // The keypad modifier is allowed because some platforms set it for the arrow keys themselves;
    // with Ctrl, Shift or Alt the event passes on. A handled key is consumed, so the watched
    // widget does not get it.
    if ((k->key() == Qt::Key_Left || k->key() == Qt::Key_Right) && !(k->modifiers() & ~Qt::KeypadModifier)) {
      step(k->key() == Qt::Key_Left ? -1 : 1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
