/*
 * A fixed-size panel with a row each for the phase layer, the amplitude layer and the map tiles.
 * The check states of its switches and toggles are the only record of what is chosen: status()
 * reads them afresh, and a change of any of them sends the whole status through status_changed.
 * The label setters name what is loaded and unlock the layer rows, while next() moves through
 * three preset views by setting the same controls.
 */
#include "special_menu.h"

#include "switch.h"
#include "toggle.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

namespace {

// A row label keeps its whole text (the layer's path is its tool tip) but never widens the panel,
// whose size is fixed: a file name longer than its column ends in an ellipsis.
class RowLabel : public QLabel {
 public:
  RowLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    // Ignored makes the layout disregard the text's width, so the label gets just what its column
    // has to give.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRect r = contentsRect();
    // Shortened anew at each paint from the current width, while text() keeps the full string.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
    style()->drawItemText(&painter, r, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
  }
};

}  // namespace

SpecialMenu::SpecialMenu(QWidget* parent) : QFrame(parent) {
  setFixedSize(PANEL_WIDTH, PANEL_HEIGHT);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(4);

  s1 = new Switch(this);
  s2 = new Switch(this);
  s3 = new Switch(this);
  t1 = new Toggle(this);
  t2 = new Toggle(this);
  l1 = new RowLabel(QStringLiteral("位相レイヤ: (未読込)"), this);
  l2 = new RowLabel(QStringLiteral("振幅レイヤ: (未読込)"), this);
  l3 = new RowLabel(QStringLiteral("Orvelタイル: (不明な地図)"), this);
  b1 = new QPushButton(QStringLiteral("選択..."), this);
  b2 = new QPushButton(QStringLiteral("選択..."), this);

  grid->addWidget(s1, 0, 0);
  grid->addWidget(t1, 0, 1);
  grid->addWidget(l1, 0, 2);
  grid->addWidget(b1, 0, 3);
  grid->addWidget(s2, 1, 0);
  grid->addWidget(t2, 1, 1);
  grid->addWidget(l2, 1, 2);
  grid->addWidget(b2, 1, 3);
  grid->addWidget(s3, 2, 0);
  grid->addWidget(l3, 2, 2);
  grid->setColumnStretch(2, 1);

  // Set before the connections below, so building the panel sends no status. This is the
  // phase-over-amplitude view of next().
  s1->setChecked(true);
  s2->setChecked(true);
  s3->setChecked(true);
  t1->setChecked(true);
  t2->setChecked(false);
  // The layer rows react only once their layer is loaded.
  s1->setEnabled(false);
  t1->setEnabled(false);
  s2->setEnabled(false);
  t2->setEnabled(false);

  for (auto* sw : {s1, s2, s3}) connect(sw, &QCheckBox::toggled, this, &SpecialMenu::_emit_status);
  for (auto* tg : {t1, t2}) connect(tg, &QPushButton::toggled, this, &SpecialMenu::_emit_status);
  // A click changes nothing in the status but still sends it.
  for (auto* b : {b1, b2}) connect(b, &QPushButton::clicked, this, &SpecialMenu::_emit_status);
}

QSize SpecialMenu::sizeHint() const {
  return QSize(PANEL_WIDTH, PANEL_HEIGHT);
}

void SpecialMenu::_emit_status() {
  emit status_changed(status());
}

SpecialMenu::Status SpecialMenu::status() const {
  Status st;
  // Check states count even while a row is disabled, so a layer can be reported as on before it is
  // loaded.
  st.phase = Layer{s1->isChecked(), t1->isChecked()};
  st.amp = Layer{s2->isChecked(), t2->isChecked()};
  st.orvel = s3->isChecked();
  return st;
}

void SpecialMenu::set_phase_label(const QString& path) {
  l1->setText(QStringLiteral("位相レイヤ:") + QFileInfo(path).fileName());
  l1->setToolTip(path);
  // Enabling leaves the check states alone and so sends no status.
  s1->setEnabled(true);
  t1->setEnabled(true);
}

void SpecialMenu::set_amp_label(const QString& path) {
  l2->setText(QStringLiteral("振幅レイヤ:") + QFileInfo(path).fileName());
  l2->setToolTip(path);
  s2->setEnabled(true);
  t2->setEnabled(true);
}

void SpecialMenu::clear_amp_label() {
  l2->setText(QStringLiteral("振幅レイヤ: (未読込)"));
  l2->setToolTip(QString());
  s2->setEnabled(false);
  t2->setEnabled(false);
}

void SpecialMenu::set_map_label(const std::optional<QString>& map_name, const std::optional<bool>& is_online) {
  // An absent argument keeps the value of an earlier call: a new map name given alone leaves the
  // offline mark as it was.
  if (map_name) _map_name = *map_name;
  if (is_online) _is_online = *is_online;
  QString text = QStringLiteral("Orvelタイル: ") + _map_name;
  if (!_is_online) text += QStringLiteral(" (オフライン)");
  l3->setText(text);
}

void SpecialMenu::enable_load(bool flag) {
  b1->setEnabled(flag);
  b2->setEnabled(flag);
}

void SpecialMenu::next() {
  // Read once, before the controls change. From the initial state, repeated calls give amplitude
  // alone, phase alone, then phase over amplitude again. Each setChecked() that changes something
  // sends its own status, so receivers also see the states in between.
  const Status st = status();
  // Switches change even while disabled: which layers are loaded is the view's business.
  if (st.amp.on && !st.amp.multiplied && !st.phase.on) {
    // phase alone
    s1->setChecked(true);
    t1->setChecked(false);
    // Switched off last, so no status in between reports both layers off; the next branch keeps
    // the same order.
    s2->setChecked(false);
  } else if (st.amp.on && !st.amp.multiplied && st.phase.on && st.phase.multiplied) {
    // amplitude alone
    s2->setChecked(true);
    t2->setChecked(false);
    s1->setChecked(false);
  } else {
    // phase over amplitude
    s1->setChecked(true);
    t1->setChecked(true);
    s2->setChecked(true);
    t2->setChecked(false);
  }
}
