/*
 * Builds the two buttons, the number field and the unit label, and keeps the field in step with
 * the choice. Toggling a button runs _sync_edit, which enables or empties the field, and both that
 * and typing end in _sync_mark, which colours a bad manual entry. Reading goes the other way:
 * text() feeds number(), number() feeds value(), and manual_problem() turns the first of these
 * that fails into a message. Where the field is changed with its signals blocked, _sync_mark is
 * called by hand.
 */
#include "radio_pair_with_text.h"

#include "decimal_text.h"
#include "signals_blocked.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

RadioPairWithText::RadioPairWithText(const QString& top_text, const QString& bottom_text, const QString& unit, int vmin,
                                     int vmax, int edit_width, QWidget* parent)
    : QWidget(parent), _vmin(vmin), _vmax(vmax) {
  radio_top = new QRadioButton(top_text, this);
  radio_bottom = new QRadioButton(bottom_text, this);
  // The group alone keeps the two exclusive: the buttons' own auto-exclusivity would also tie
  // them to other radio buttons of the same parent.
  radio_top->setAutoExclusive(false);
  radio_bottom->setAutoExclusive(false);
  radio_group = new QButtonGroup(this);
  radio_group->setExclusive(true);
  radio_group->addButton(radio_top);
  radio_group->addButton(radio_bottom);
  radio_top->setChecked(true);

  edit = new QLineEdit(this);
  edit->setPlaceholderText(QString());
  edit->setFixedWidth(edit_width);
  // No validator: a refused keystroke would silently change the number the user meant.
  connect(edit, &QLineEdit::textChanged, this, [this] { _sync_mark(); });

  label = new QLabel(this);
  set_unit(unit);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);
  grid->addWidget(radio_top, 0, 0, 1, 3);
  grid->addWidget(radio_bottom, 1, 0);
  grid->addWidget(edit, 1, 1);
  grid->addWidget(label, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 0);

  // Connected first, so that whoever listens to the toggles later sees the field already synced.
  connect(radio_top, &QRadioButton::toggled, this, [this] { _sync_edit(); });
  connect(radio_bottom, &QRadioButton::toggled, this, [this] { _sync_edit(); });
  // Nothing has toggled since the connections were made, so the starting state (automatic, field
  // disabled and empty) is set here by hand.
  _sync_edit();
}

void RadioPairWithText::set_unit(const QString& unit) {
  const QString u = unit.trimmed();
  {
    auto guard = signals_blocked({label});
    label->setText(u);
  }
  label->setVisible(!u.isEmpty());
}

bool RadioPairWithText::is_manual_selected() const {
  return radio_bottom->isChecked();
}

// Checking a button that is already checked emits no toggled signal, hence the explicit sync.
// Choosing automatic discards whatever was typed.
void RadioPairWithText::set_manual(bool manual) {
  (manual ? radio_bottom : radio_top)->setChecked(true);
  _sync_edit();
}

QString RadioPairWithText::text() const {
  return edit->text().trimmed();
}

// Both limits are inclusive. With limits -100 and 100, a field that parses as 150 gives number()
// 150 but value() nothing.
std::optional<double> RadioPairWithText::value() const {
  const auto v = number();
  if (!v || *v < _vmin || *v > _vmax) return std::nullopt;
  return v;
}

std::optional<double> RadioPairWithText::number() const {
  return parse_decimal_number(text());
}

// Tested from the broadest fault to the narrowest, so that the message names the real cause. The
// buttons are not consulted: an automatic pair has an empty field and would be reported as missing
// input, so ask only when manual is selected.
QString RadioPairWithText::manual_problem(const QString& end) const {
  if (text().isEmpty()) return end + QStringLiteral("で手動が選択されていますが未入力です．値を入力してください．");
  if (!number()) return end + QStringLiteral("で手動が選択されていますが数値ではありません．数値を入力してください．");
  if (!value())
    return end + QStringLiteral("で手動が選択されていますが範囲外です．%1 から %2 までの値を入力してください．")
                     .arg(decimal_text(_vmin), decimal_text(_vmax));
  return QString();
}

bool RadioPairWithText::is_marked() const {
  return _marked;
}

QString RadioPairWithText::value_text(double v) {
  return decimal_text(v);
}

// The mode is set first, because switching to automatic empties the field. The blocked setText
// does not reach the textChanged connection, so the mark is recomputed afterwards; a loaded value
// outside the limits is shown as it is, and marked.
void RadioPairWithText::load(const std::optional<double>& v) {
  set_manual(v.has_value());
  {
    auto guard = signals_blocked({edit});
    edit->setText(v ? value_text(*v) : QString());
  }
  _sync_mark();
}

void RadioPairWithText::_sync_mark() {
  // An empty manual field stays unmarked although manual_problem() reports it.
  const bool marked = is_manual_selected() && !text().isEmpty() && !value();
  // Leaves early when nothing changed, so that the style sheet is not set again on each keystroke.
  if (marked == _marked) return;
  _marked = marked;
  edit->setStyleSheet(marked ? QStringLiteral("QLineEdit { background-color: #ffd6d6; }") : QString());
  edit->setToolTip(marked ? QStringLiteral("数値を入力してください（例：-20.5）．") : QString());
}

void RadioPairWithText::_sync_edit() {
  const bool manual = is_manual_selected();
  edit->setEnabled(manual);
  if (!manual) {
    // Listeners to the field's textChanged are not told of this clearing; the toggle itself is
    // their notice.
    auto guard = signals_blocked({edit});
    edit->clear();
  }
  _sync_mark();
}
