#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QComboBox;

// The palette list offered by the colour settings dialogs, and how a stored name maps onto it.
namespace palette_choices {

// The palette store's names, sorted; "default" first when the store lacks it (alone when the
// store is empty).
QStringList names();

// A missing or blank name gives "default"; a listed name is kept; a name that matches a listed
// one ignoring case gives the listed spelling; otherwise "default" when listed, else the first
// listed name, else "default".
QString normalized(const std::optional<QString>& name, const QStringList& listed);

// Fills the combo: each entry shows the name and carries it as its data; starts at "default"
// (or at the first entry).
void fill_combo(QComboBox* combo, const QStringList& listed);

// Selects the entry of the normalised name ("default", or the first entry, when it is missing).
void select(QComboBox* combo, const std::optional<QString>& name, const QStringList& listed);

// The combo's current name, normalised; "default" when blank.
QString current(const QComboBox* combo, const QStringList& listed);

}  // namespace palette_choices
