/*
 * Supplies the palette names that can be chosen and maps a stored name onto one of them; a list
 * from names() fills the combo, and the same list should go to select() and current(), since both
 * resolve names against it through normalized().
 */
#include "palette_choices.h"

#include "color_bar.h"
#include "setting_row_values.h"

#include <QComboBox>

namespace palette_choices {

QStringList names() {
  QStringList list = ColorBar::available_palette_names();
  if (list.isEmpty()) return {DEFAULT_PALETTE};
  if (!list.contains(DEFAULT_PALETTE)) list.prepend(DEFAULT_PALETTE);
  return list;
}

QString normalized(const std::optional<QString>& name, const QStringList& listed) {
  if (!name || name->trimmed().isEmpty()) return DEFAULT_PALETTE;
  if (listed.contains(*name)) return *name;
  const QString lower = name->toLower();
  // Reached only without an exact match, so of two names differing only in case the exact one
  // wins.
  for (const QString& n : listed)
    if (n.toLower() == lower) return n;
  if (listed.contains(DEFAULT_PALETTE)) return DEFAULT_PALETTE;
  if (!listed.isEmpty()) return listed.first();
  return DEFAULT_PALETTE;
}

void fill_combo(QComboBox* combo, const QStringList& listed) {
  combo->clear();
  for (const QString& n : listed) combo->addItem(n, n);
  const int i = combo->findData(DEFAULT_PALETTE);
  combo->setCurrentIndex(i >= 0 ? i : (combo->count() > 0 ? 0 : -1));
}

void select(QComboBox* combo, const std::optional<QString>& name, const QStringList& listed) {
  // findData() compares case-sensitively, so the name is first turned into its listed spelling:
  // "DEFAULT" finds the entry "default".
  int i = combo->findData(normalized(name, listed));
  if (i < 0) i = combo->findData(DEFAULT_PALETTE);
  if (i < 0 && combo->count() > 0) i = 0;
  combo->setCurrentIndex(i);
}

QString current(const QComboBox* combo, const QStringList& listed) {
  const QString data = combo->currentData().toString();
  if (data.trimmed().isEmpty()) return DEFAULT_PALETTE;
  return normalized(data, listed);
}

}  // namespace palette_choices
