/*
 * A bar with a play button, a slider, a date label and a pace box that steps through the dates of
 * a LayerDocument. It keeps no index of its own: set_index emits date_asked and then reads the
 * document again, so whoever answers the signal must change the document before returning for the
 * step to count. The document's signals lead back to _show_document, which updates the controls
 * with the slider's signals blocked, so that showing a date never asks for one.
 */
#include "date_stepper.h"

#include "layer_document.h"

#include <QDoubleSpinBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <utility>
#include <cmath>

// ---- the control ---------------------------------------------------------------------------------

QString date_text(const QString& d) {
  // Eight characters are cut 4-2-2, so 12345678 gives 1234-56-78; text of another length passes
  // unchanged.
  if (d.size() != 8) return d;
  return d.left(4) + QLatin1Char('-') + d.mid(4, 2) + QLatin1Char('-') + d.mid(6, 2);
}

DateStepper::DateStepper(LayerDocument* document, QWidget* parent) : QWidget(parent), _doc(document) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 2, 6, 2);
  row->setSpacing(6);
  _play_button = new QToolButton(this);
  _play_button->setCheckable(true);
  _play_button->setText(QStringLiteral("▶"));
  _play_button->setToolTip(QStringLiteral("日付を順に表示／停止"));
  _slider = new QSlider(Qt::Horizontal, this);
  _slider->setPageStep(1);
  // The canvas keeps the keys: the slider steps through them by the watch below.
  _slider->setFocusPolicy(Qt::NoFocus);
  _date_label = new QLabel(this);
  // Room for three-digit counts, so the slider does not change its width as the text changes.
  _date_label->setMinimumWidth(_date_label->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 (000/000)")));
  _pace_box = new QDoubleSpinBox(this);
  _pace_box->setRange(0.1, 60.0);
  _pace_box->setSingleStep(0.5);
  _pace_box->setDecimals(1);
  _pace_box->setValue(1.0);
  _pace_box->setSuffix(QStringLiteral(" 秒"));
  _pace_box->setToolTip(QStringLiteral("再生の間隔"));
  row->addWidget(_play_button);
  row->addWidget(_slider, 1);
  row->addWidget(_date_label);
  row->addWidget(_pace_box);
  _timer = new QTimer(this);
  connect(_timer, &QTimer::timeout, this, &DateStepper::_tick);
  connect(_slider, &QSlider::valueChanged, this, [this](int v) { set_index(v); });
  connect(_play_button, &QToolButton::toggled, this, [this](bool on) { on ? play() : pause(); });
  connect(_pace_box, &QDoubleSpinBox::valueChanged, this,
          [this](double s) { _timer->setInterval(int(std::lround(s * 1000))); });
  // The box got its value before its signal was connected, so the first interval is set by hand.
  _timer->setInterval(1000);
  // New dates stop a play of the old ones.
  connect(_doc, &LayerDocument::stack_changed, this, [this] {
    pause();
    _show_document();
  });
  connect(_doc, &LayerDocument::date_changed, this, &DateStepper::_show_document);
  _show_document();
}

int DateStepper::count() const {
  return _doc->date_count();
}

int DateStepper::index() const {
  return _doc->date_index();
}

void DateStepper::_show_document() {
  const int i = index();
  // Without the block, a new range or value would come back through valueChanged as a request for
  // a date.
  const QSignalBlocker block(_slider);
  _slider->setRange(0, std::max(0, count() - 1));
  _slider->setValue(std::max(0, i));
  _slider->setEnabled(count() > 1);
  _play_button->setEnabled(count() > 1);
  _date_label->setText(i < 0 ? QStringLiteral("----------")
                             : QStringLiteral("%1 (%2/%3)").arg(date_text(_doc->date_at(i))).arg(i + 1).arg(count()));
}

bool DateStepper::set_index(int i) {
  if (count() == 0) return false;
  // Requests past either end stop at the first or last date, and asking for the date already shown
  // emits nothing.
  i = std::clamp(i, 0, count() - 1);
  if (i == index()) return false;
  emit date_asked(i);
  // A date that could not be shown: the slider goes back to the one that is.
  _show_document();
  return index() == i;
}

void DateStepper::play() {
  if (count() < 2) return;
  // From the last date, playing starts again at the first.
  if (index() >= count() - 1) set_index(0);
  // Calling play() again while playing neither restarts the running interval nor repeats the
  // signal.
  if (!_timer->isActive()) {
    _timer->start();
    emit playing_changed(true);
  }
  // The button may not have been clicked; setting it from here must not fire toggled and call
  // play() again.
  const QSignalBlocker block(_play_button);
  _play_button->setChecked(true);
  _play_button->setText(QStringLiteral("❚❚"));
}

void DateStepper::pause() {
  // Read before the stop, so that listeners hear of a pause only if something was playing; every
  // change of the stack calls this.
  const bool was = _timer->isActive();
  _timer->stop();
  const QSignalBlocker block(_play_button);
  _play_button->setChecked(false);
  _play_button->setText(QStringLiteral("▶"));
  if (was) emit playing_changed(false);
}

bool DateStepper::playing() const {
  return _timer->isActive();
}

double DateStepper::pace() const {
  return _pace_box->value();
}

void DateStepper::set_pace(double seconds) {
  // The box limits the value to 0.1 to 60 seconds with one decimal, and its signal sets the timer:
  // 100 becomes 60.0, or 60000 ms.
  _pace_box->setValue(seconds);
}

void DateStepper::_tick() {
  step(1);
  // Stops on reaching the last date instead of waiting one more interval there.
  if (index() >= count() - 1) pause();
}

void DateStepper::watch_keys(QWidget* w) {
  w->installEventFilter(this);
}

bool DateStepper::eventFilter(QObject* watched, QEvent* event) {
  // A bar that has been hidden leaves the arrow keys to the watched widget.
  if (event->type() == QEvent::KeyPress && isVisibleTo(window()) && count() > 0) {
    auto* k = static_cast<QKeyEvent*>(event);
    // Arrow keys may carry the keypad modifier, which is let through; with Shift, Ctrl or Alt they
    // go on to the widget. A key taken here is consumed even at the first or last date.
    if ((k->key() == Qt::Key_Left || k->key() == Qt::Key_Right) && !(k->modifiers() & ~Qt::KeypadModifier)) {
      step(k->key() == Qt::Key_Left ? -1 : 1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
