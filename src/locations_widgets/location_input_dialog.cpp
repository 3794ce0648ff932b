/*
 * Asks for a latitude, a longitude and a name, and turns the typed text into numbers. OK closes
 * the dialog whatever was typed; the caller learns from values() whether the coordinates can be
 * used, and checks their range itself.
 */
#include "location_input_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>

LocationInputDialog::LocationInputDialog(QWidget* parent) : QDialog(parent) {
  setModal(true);
  setWindowTitle(QStringLiteral("地点登録"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout();
  _lat_edit = new QLineEdit(this);
  _lon_edit = new QLineEdit(this);
  _name_edit = new QLineEdit(this);
  form->addRow(QStringLiteral("緯度"), _lat_edit);
  form->addRow(QStringLiteral("経度"), _lon_edit);
  form->addRow(QStringLiteral("地点名"), _name_edit);
  layout->addLayout(form);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
}

std::optional<std::tuple<double, double, QString>> LocationInputDialog::values() const {
  auto number = [](const QString& text) -> std::optional<double> {
    const QByteArray b = text.trimmed().toUtf8();
    const char* first = b.constData();
    const char* last = first + b.size();
    // from_chars takes a leading minus but no plus, so "+35.5" is read from the 3 on.
    if (first != last && *first == '+') ++first;
    double v = 0;
    // The number must use up the whole trimmed text: "35.5N" stops at the N and is refused, as is
    // "35,5", since from_chars knows only the point whatever the locale.
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // NaN and infinities are no coordinates.
    if (first == last || ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  const auto lat = number(_lat_edit->text()), lon = number(_lon_edit->text());
  if (!lat || !lon) return std::nullopt;
  return std::make_tuple(*lat, *lon, _name_edit->text().trimmed());
}
