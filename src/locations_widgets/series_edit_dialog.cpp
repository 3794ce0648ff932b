/*
 * Builds the modal form that edits one series and keeps the answers for its caller. Colour and
 * marker shape live in members that change as soon as the user picks them, and the preview is
 * refreshed in the same step. The name and the reference tick stay in their widgets and are read
 * when asked for. Nothing is written to a model here, so a cancelled dialog has no effect as long
 * as the caller checks the result. Deletion closes the dialog through accept() as well, with a
 * flag that sets it apart.
 */
#include "series_edit_dialog.h"

#include "qtutils.h"
#include "series_legend.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The position in the list is also the index in the combo box.
const QList<std::pair<MarkerShape, QString>>& SeriesEditDialog::shapes() {
  static const QList<std::pair<MarkerShape, QString>> s = {
      {MarkerShape::Circle, QStringLiteral("円")},      {MarkerShape::Triangle, QStringLiteral("三角")},
      {MarkerShape::Rectangle, QStringLiteral("四角")}, {MarkerShape::RotatedRectangle, QStringLiteral("ひし形")},
      {MarkerShape::Star, QStringLiteral("星")},        {MarkerShape::Pentagon, QStringLiteral("五角形")},
  };
  return s;
}

SeriesEditDialog::SeriesEditDialog(QWidget* parent, const QString& name, const QColor& color, MarkerShape shape,
                                   const std::optional<QFont>& font)
    : QDialog(parent), _color(color), _shape(shape) {
  setWindowTitle(QStringLiteral("系列の編集"));
  setModal(true);
  if (font) setFont(*font);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(12, 12, 12, 12);
  outer->setSpacing(10);
  auto* form = new QFormLayout();
  form->setContentsMargins(0, 0, 0, 0);
  form->setHorizontalSpacing(10);
  form->setVerticalSpacing(8);

  name_edit = new QLineEdit(name, this);
  form->addRow(QStringLiteral("系列名"), name_edit);

  auto* colour_row = new QHBoxLayout();
  colour_row->setSpacing(6);
  color_chip = new QLabel(this);
  color_chip->setFixedSize(42, 18);
  color_button = new QPushButton(QStringLiteral("色を選択"), this);
  colour_row->addWidget(color_chip);
  colour_row->addWidget(color_button);
  colour_row->addStretch(1);
  form->addRow(QStringLiteral("色"), colour_row);

  marker_combo = new QComboBox(this);
  int current = -1;
  // Each entry carries its shape as an int, which the change handler casts back. The handler is
  // connected only after this loop: the first item added to an empty combo box becomes current,
  // and that signal would overwrite _shape with the circle.
  for (qsizetype i = 0; i < shapes().size(); ++i) {
    marker_combo->addItem(shapes()[i].second, int(shapes()[i].first));
    if (shapes()[i].first == shape) current = int(i);
  }
  if (current >= 0) marker_combo->setCurrentIndex(current);
  form->addRow(QStringLiteral("マーカー"), marker_combo);

  preview = new LegendPreviewWidget(_color, _shape, this);
  form->addRow(QStringLiteral("プレビュー"), preview);

  reference_box = new QCheckBox(QStringLiteral("この地点を基準点にする（他の系列を差で表示）"), this);
  form->addRow(QStringLiteral("基準点"), reference_box);
  outer->addLayout(form);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  delete_button = new QPushButton(QStringLiteral("系列を削除"), this);
  // Push buttons in a dialog are auto-default; without this, Enter could trigger the deletion
  // while the button has the focus.
  delete_button->setAutoDefault(false);
  buttons->addWidget(delete_button);
  buttons->addStretch(1);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->addWidget(box);
  outer->addLayout(buttons);

  _update_chip();
  connect(color_button, &QPushButton::clicked, this, &SeriesEditDialog::_choose_color);
  connect(marker_combo, &QComboBox::currentIndexChanged, this, [this](int i) {
    // Index −1 means no selection; its empty data would convert to 0 and be taken for a shape.
    if (i < 0) return;
    _shape = MarkerShape(marker_combo->itemData(i).toInt());
    preview->set_marker_shape(_shape);
  });
  connect(delete_button, &QPushButton::clicked, this, &SeriesEditDialog::_ask_delete);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Spaces at both ends are dropped, so a name of blanks only comes back empty.
QString SeriesEditDialog::series_name() const {
  return name_edit->text().trimmed();
}

bool SeriesEditDialog::reference_requested() const {
  return reference_box->isChecked();
}

void SeriesEditDialog::set_reference(bool is_reference) {
  reference_box->setChecked(is_reference);
}

// HexRgb leaves out the alpha, so the chip is opaque: pure red gives #ff0000.
void SeriesEditDialog::_update_chip() {
  color_chip->setStyleSheet(QStringLiteral("border: 1px solid #666; border-radius: 2px; background-color: %1;")
                                .arg(_color.name(QColor::HexRgb)));
}

void SeriesEditDialog::_choose_color() {
  const QColor c = dialogs().get_color(this, _color, QStringLiteral("色を選択"));
  // An invalid colour stands for no choice; the member, the chip and the preview then keep the old
  // one.
  if (!c.isValid()) return;
  _color = c;
  _update_chip();
  preview->set_color(_color);
}

void SeriesEditDialog::_ask_delete() {
  const auto answer = dialogs().message(this, QMessageBox::Question, QStringLiteral("確認"),
                                        QStringLiteral("この系列（地点）を削除します．よろしいですか？"),
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  // Any answer but Yes returns to the open dialog with the edits intact. After Yes the result is
  // the same as for OK, so the caller must look at delete_requested() before it applies the other
  // values.
  if (answer != QMessageBox::Yes) return;
  _delete = true;
  accept();
}
